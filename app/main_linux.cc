#include "app/run_program.h"
#include "platform/linux/terminal/terminal.h"

int main(int argc, char** argv) {
  OpenClosedStandardStreams();
  GuardTerminal();
  return RunProgram(argc, argv);
}

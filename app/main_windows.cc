#include "app/run_program.h"
#include "platform/windows/pending_file.h"

int wmain(int argc, wchar_t** argv) {
  GuardConsole();
  return RunProgram(argc, argv);
}

// The whole run, from the arguments to the exit status.
#pragma once

#include "base/native.h"

// Parses the arguments, starts the imaging library, finds the encoder, makes sure files can be
// created where the captures go, watches the clipboard until a key is pressed, and returns the exit
// status: 0 after the watch, 1 for any failure before it. --version and --help print the version
// or the usage text and return 0 before anything else (1 when standard output takes nothing).
int RunProgram(int argc, const NativeChar* const* argv);

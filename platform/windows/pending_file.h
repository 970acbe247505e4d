// The temporary file a save is writing, and the end of the process that removes it first.
#pragma once

#include "base/native.h"

// Installs the console control handler: Ctrl+C, Ctrl+Break, closing the console, signing out and
// shutting down end the process through EndInterrupted.
void GuardConsole();

// Ends the process as Windows ends a console program on Ctrl+C or a closed console
// (STATUS_CONTROL_C_EXIT), after removing the temporary file of a save under way. Any thread may
// call it; it does not return.
[[noreturn]] void EndInterrupted();

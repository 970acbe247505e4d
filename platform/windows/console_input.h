// The console's input as the watch reads it: key presses from its input records.
#pragma once

#include "base/native.h"

// The console input the watch waits on: standard input when it is a console, else the console
// opened as CONIN$; nullptr when there is no console (or it stopped answering).
HANDLE ConsoleInputHandle();

// Whether a key was pressed in the console: reads the waiting input records, drops every one that
// is not a key going down (key releases, lone modifier keys, mouse, focus, size and menu records),
// and takes the key press itself, so that it does not reach the shell after dibsnap ends.
bool ConsoleKeyWaiting();

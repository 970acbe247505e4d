#include "clipboard/clipboard_seam.h"

bool ConnectClipboard() { return true; }

#include <cstdio>

#include "base/native.h"

void PrintText(NativeStringView text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

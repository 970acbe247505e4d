#include <cstdio>

#include "app/native.h"

void PrintText(NativeStringView text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

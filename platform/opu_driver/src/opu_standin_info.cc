// Prints the stand-in accelerator's self-description.
#include <cstdio>

#include "opu_standin.h"

int main() {
  char text[1024];
  opu_standin_describe(text, sizeof text);
  std::fputs(text, stdout);
  return 0;
}

// Entry point of the desktop program.
#include <cstdio>
#include <cstring>

#include "lorvex_version.h"

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("lorvex-gui %s\n", LORVEX_VERSION);
    return 0;
  }
  std::printf("lorvex-gui %s\n", LORVEX_VERSION);
  return 0;
}

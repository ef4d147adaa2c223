#include <cstdio>
#include <string_view>

#include "log/log.h"

int main(int argc, char** argv) {
  brevant_vops::log::init();
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::puts("brevant-vops: hosts vops, small TypeScript web apps of an organisation.\n\n"
              "Usage: brevant-vops [OPTIONS] [COMMAND]\n");
    return 0;
  }
  std::fputs("brevant-vops: nothing to run yet\n", stderr);
  return 2;
}

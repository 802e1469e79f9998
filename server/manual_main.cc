// Writes quillet-server(1) to the file named by its only argument; run by the build.
#include <cstdio>
#include <string>

#include "manual.h"

#ifndef QUILLET_VERSION
#error "QUILLET_VERSION is set by the build"
#endif

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: quillet-server-manual OUTPUT\n", stderr);
    return 2;
  }
  const std::string page = quillet::server::manual_page(QUILLET_VERSION);
  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  const bool written = std::fwrite(page.data(), 1, page.size(), out) == page.size();
  if (std::fclose(out) != 0 || !written) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}

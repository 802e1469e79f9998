// Writes the recorded digests (tests/data/rewrite-golden/digests.txt) to standard output, from
// the engine as built. Not run by the tests: run it by hand only where a change to the rewrite's
// output is meant, and say so in the commit (see tests/data/README.md).
#include <cstdio>

#include "golden_inputs.h"

int main() {
  const auto inputs = quillet::golden::golden_inputs();
  if (!inputs) {
    std::fprintf(stderr, "%s\n", inputs.error().c_str());
    return 1;
  }
  for (const auto& input : *inputs) {
    const std::string line = quillet::golden::golden_line(input);
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Build-time tool: writes quillet's reference page or one shell's completion to standard output.
// Usage: quillet-docs man|bash|zsh|fish

#include <cstdio>
#include <string_view>

#include "cli/docs.h"
#include "cli/grammar.h"

int main(int argc, char** argv) {
  using namespace quillet::cli;
  const std::string_view what = argc == 2 ? argv[1] : "";
  std::string text;
  if (what == "man") {
    text = man_page(quillet_grammar());
  } else if (what == "bash") {
    text = bash_completion(quillet_grammar());
  } else if (what == "zsh") {
    text = zsh_completion(quillet_grammar());
  } else if (what == "fish") {
    text = fish_completion(quillet_grammar());
  } else {
    std::fputs("usage: quillet-docs man|bash|zsh|fish\n", stderr);
    return 2;
  }
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
}

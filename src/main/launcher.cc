// quillet starts here. Help, versions and argument errors are answered by this small program
// alone. The commands live in libquillet.so beside it, loaded only when one runs: behind them
// stand ICU, simdjson and OpenSSL, and merely loading those costs more than all else a
// `quillet --version` does.

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "cli/parse.h"
#include "main/entry.h"
#include "main/parse_exit.h"
#include "main/runtime.h"
#include "output/descriptor.h"

namespace {

constexpr int kRuntimeFailed = 101;

int cannot_load(const std::string& cause) {
  (void)quillet::write_fd(2, "Failed building the Runtime: " + cause + "\n");
  return kRuntimeFailed;
}

int run_library(int argc, char** argv) {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof self) return cannot_load("cannot find the program's own path");
  std::string path(self, static_cast<size_t>(length));
  path.erase(path.rfind('/') + 1);
  path += "libquillet.so";

  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return cannot_load(::dlerror());
  auto* entry = reinterpret_cast<decltype(&quillet_main)>(::dlsym(library, "quillet_main"));
  if (entry == nullptr) return cannot_load(::dlerror());
  return entry(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  {
    // The library says why the runtime cannot start, in the same words as when it fails there.
    std::optional<boost::asio::io_context> io;
    if (!quillet::start_runtime(io)) return run_library(argc, argv);
  }
  const std::vector<std::string> args(argv, argv + argc);
  const quillet::ColourChoice colour{quillet::colour_allowed(1), quillet::colour_allowed(2)};
  auto parsed = quillet::parse_command_line(args, colour);
  if (const auto* exit = std::get_if<quillet::ParseExit>(&parsed)) return quillet::show_parse_exit(*exit);
  return run_library(argc, argv);
}

#include "commands/sql_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "system/huge_pages.h"
#include "text/unicode.h"

namespace quillet {
namespace {

Outcome<std::string> read_all(int fd) {
  std::string text;
  struct stat info{};
  // A regular file says how much there is; anything else grows as it arrives.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    text.reserve(static_cast<size_t>(info.st_size) + 1);
    advise_huge_pages(text.data(), text.capacity());
  }
  size_t size = 0;
  while (true) {
    if (text.capacity() - size < 65536) text.reserve(std::max<size_t>(text.capacity() * 2, size + 65536));
    text.resize(text.capacity());
    const ssize_t got = ::read(fd, text.data() + size, text.size() - size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::os(errno));
    }
    if (got == 0) break;
    size += static_cast<size_t>(got);
  }
  text.resize(size);
  return text;
}

}  // namespace

Outcome<std::string> read_sql_from(int fd, bool refuse_blank) {
  auto text = read_all(fd);
  if (!text) return text;
  if (!is_valid_utf8(*text)) return std::unexpected(Error::io("InvalidData", "stream did not contain valid UTF-8"));
  if (refuse_blank && is_blank(*text)) return fail("no SQL provided; use --file or pipe SQL on stdin");
  return text;
}

Outcome<std::string> read_sql_input(const std::optional<std::filesystem::path>& file) {
  if (!file) return read_sql_from(0, true);
  const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::os(errno));
  auto text = read_sql_from(fd, false);
  ::close(fd);
  return text;
}

}  // namespace quillet

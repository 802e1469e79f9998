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
  // A regular file says how much there is, so it is read into a buffer of exactly its size; a
  // small probe read then finds the end without growing (and so copying) a huge buffer.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    text.reserve(static_cast<size_t>(info.st_size));
    advise_huge_pages(text.data(), text.capacity());
  } else {
    text.reserve(65536);
  }
  size_t size = 0;
  char probe[65536];
  while (true) {
    const bool room = size < text.capacity();
    if (room) text.resize(text.capacity());
    char* target = room ? text.data() + size : probe;
    const size_t wanted = room ? text.size() - size : sizeof probe;
    const ssize_t got = ::read(fd, target, wanted);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::os(errno));
    }
    if (got == 0) break;
    if (room) {
      size += static_cast<size_t>(got);
    } else {
      text.resize(size);
      text.append(probe, static_cast<size_t>(got));
      size = text.size();
      text.reserve(size * 2);
    }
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

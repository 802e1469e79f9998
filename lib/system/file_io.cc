#include "system/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "system/huge_pages.h"

namespace quillet {

std::expected<std::string, int> read_fd(int fd) {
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
      return std::unexpected(errno);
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

std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  auto text = read_fd(fd);
  ::close(fd);
  return text;
}

int write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

}  // namespace quillet

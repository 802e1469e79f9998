#include "config/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "system/file_io.h"

namespace quillet {
namespace {

std::unexpected<Error> os_error(int code) { return std::unexpected(Error::os(code)); }

bool names_directory(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The path that writing through `path` would reach: symbolic links followed to their end,
// which need not exist yet.
Outcome<std::filesystem::path> final_target(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::error_code error;
    std::filesystem::path next = std::filesystem::read_symlink(path, error);
    if (error) return os_error(error.value());
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return os_error(ELOOP);
}

// Makes the rename itself durable. The new contents are already in place when this runs, so a
// failure here is not reported.
void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Fills the new file: owner and group of the file it replaces where only root can give them,
// owner-only permissions whatever the umask, the text, and a flush to disk.
Status fill(int fd, std::string_view text, const struct stat* old) {
  if (old != nullptr && ::geteuid() == 0 && (old->st_uid != ::geteuid() || old->st_gid != ::getegid())) {
    if (::fchown(fd, old->st_uid, old->st_gid) != 0) return os_error(errno);
  }
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return os_error(errno);
  if (const int code = write_fd(fd, text); code != 0) return os_error(code);
  if (::fsync(fd) != 0) return os_error(errno);
  return {};
}

}  // namespace

Status make_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  if (errno == ENOENT && dir.parent_path() != dir) {
    if (auto made = make_directories(dir.parent_path()); !made) return made;
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
  }
  // Another process may have made it meanwhile, or it existed on a read-only file system.
  const int code = errno;
  if (names_directory(dir)) return {};
  return os_error(code);
}

Status replace_file(const std::filesystem::path& path, std::string_view text) {
  auto target = final_target(path);
  if (!target) return std::unexpected(target.error());
  struct stat old;
  const bool existed = ::stat(target->c_str(), &old) == 0;

  const std::filesystem::path dir = target->parent_path();
  std::string name = ".";
  name += target->filename().native();
  name += ".XXXXXX";
  std::string temp = (dir / name).native();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return os_error(errno);

  Status filled = fill(fd, text, existed ? &old : nullptr);
  if (::close(fd) != 0 && filled) filled = os_error(errno);
  if (filled && ::rename(temp.c_str(), target->c_str()) != 0) filled = os_error(errno);
  if (!filled) {
    ::unlink(temp.c_str());
    return filled;
  }
  sync_directory(dir);
  return {};
}

}  // namespace quillet

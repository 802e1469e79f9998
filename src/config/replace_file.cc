#include "config/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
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

// A temporary file of a save is named "." + the file's name + "." + this many letters or digits.
constexpr size_t kTempSuffixLength = 6;
constexpr std::string_view kTempSuffixAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A save keeps its temporary file for one write, one flush and one rename, well under a second
// even on a slow disk. A sibling this much older was left by a save that was killed on the way,
// not one still running, and may hold a key.
constexpr std::chrono::minutes kStaleTempAge{10};

std::string temp_prefix(const std::filesystem::path& target) {
  std::string prefix = ".";
  prefix += target.filename().native();
  prefix += '.';
  return prefix;
}

bool is_temp_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTempSuffixLength || !name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  return name.find_first_not_of(kTempSuffixAlphabet) == std::string_view::npos;
}

// Removes the temporary siblings of `target` that earlier saves of this user left behind and
// that have not been touched for kStaleTempAge. Best effort: a file that cannot be removed stays.
void remove_stale_temps(const std::filesystem::path& target) {
  const std::filesystem::path dir = target.parent_path();
  DIR* listing = ::opendir(dir.empty() ? "." : dir.c_str());
  if (listing == nullptr) return;
  const std::string prefix = temp_prefix(target);
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_temp_name(entry->d_name, prefix)) continue;
    struct stat info;
    if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    const auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    if (now - modified < kStaleTempAge) continue;
    ::unlinkat(::dirfd(listing), entry->d_name, 0);
  }
  ::closedir(listing);
}

// A name for a new temporary sibling of `target`, random as mkostemp's.
Outcome<std::string> random_temp_name(const std::filesystem::path& target) {
  unsigned char noise[kTempSuffixLength];
  if (::getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) return os_error(errno);
  std::string name = temp_prefix(target);
  for (unsigned char byte : noise) name += kTempSuffixAlphabet[byte % kTempSuffixAlphabet.size()];
  return name;
}

// The text goes to a file without a name, so a save killed on the way leaves nothing behind;
// the file gets a temporary name only for the moment between linking it in and the rename.
// Returns false, leaving nothing behind, where the file system cannot make such files or /proc
// is not there to link one in.
Outcome<bool> replace_through_unnamed_file(const std::filesystem::path& target, std::string_view text,
                                           const struct stat* old) {
  const std::filesystem::path dir = target.parent_path();
  const char* dir_name = dir.empty() ? "." : dir.c_str();
  const int fd = ::open(dir_name, O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
    return os_error(errno);
  }
  if (Status filled = fill(fd, text, old); !filled) {
    ::close(fd);
    return std::unexpected(filled.error());
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  std::string temp;
  int code = EEXIST;
  for (int attempt = 0; attempt < 100 && code == EEXIST; ++attempt) {
    auto name = random_temp_name(target);
    if (!name) {
      ::close(fd);
      return std::unexpected(name.error());
    }
    temp = (dir / *name).native();
    code = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }
  ::close(fd);
  if (code == ENOENT && !names_directory("/proc/self/fd")) return false;
  if (code != 0) return os_error(code);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    code = errno;
    ::unlink(temp.c_str());
    return os_error(code);
  }
  return true;
}

// The same through a named temporary file, for file systems without unnamed ones.
Status replace_through_named_file(const std::filesystem::path& target, std::string_view text,
                                  const struct stat* old) {
  std::string temp = (target.parent_path() / (temp_prefix(target) + std::string(kTempSuffixLength, 'X'))).native();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  Status filled = fill(fd, text, old);
  if (::close(fd) != 0 && filled) filled = os_error(errno);
  if (filled && ::rename(temp.c_str(), target.c_str()) != 0) filled = os_error(errno);
  if (!filled) ::unlink(temp.c_str());
  return filled;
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
  remove_stale_temps(*target);
  struct stat old;
  const struct stat* replaced = ::stat(target->c_str(), &old) == 0 ? &old : nullptr;

  auto unnamed = replace_through_unnamed_file(*target, text, replaced);
  if (!unnamed) return std::unexpected(unnamed.error());
  if (!*unnamed) {
    if (auto named = replace_through_named_file(*target, text, replaced); !named) return named;
  }
  sync_directory(target->parent_path());
  return {};
}

}  // namespace quillet

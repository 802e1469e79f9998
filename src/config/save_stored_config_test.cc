/*
 * Saves configurations into a scratch directory and then looks at what is on disk: the exact text,
 * the permission bits, the owner and the names left behind. Each test gets its own directory from
 * the fixture, so listings can be compared whole. Failures are provoked with real file system
 * states, such as a directory in the file's place or a mode without write permission, and are
 * compared by their diagnostic text. Tests that need root, or need not to be root, skip themselves
 * otherwise.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "scratch_dir.h"
#include "config/stored_config.h"

namespace quillet {
namespace {

using SaveStoredConfig = ScratchDirTest;

// The text below is what this value renders to, byte for byte, so the two must change together.
const StoredConfig both{"https://q.example", "k1"};
const std::string both_text = "{\n  \"server_url\": \"https://q.example\",\n  \"api_key\": \"k1\"\n}";

// Entries of `dir` other than those named, such as a temporary file left behind.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  // Directory iteration has no set order, so the names are sorted before they are compared with a
  // list. Names that start with a dot are included, which is how a leftover temporary file would
  // show.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(SaveStoredConfig, WritesOwnerOnlyFileThatLoadsBack) {
  const auto path = dir_ / "config.json";
  ASSERT_TRUE(save_stored_config(path, both).has_value());
  EXPECT_EQ(read(path), both_text);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(load_stored_config(path), both);

  // This text is shorter than the one already saved, so old bytes would show at the end if the
  // file were overwritten without being cut.
  const StoredConfig server_only{"u", std::nullopt};
  ASSERT_TRUE(save_stored_config(path, server_only).has_value());
  EXPECT_EQ(read(path), "{\n  \"server_url\": \"u\"\n}");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.json"});
}

TEST_F(SaveStoredConfig, UnknownMembersAreNotKept) {
  const auto path = dir_ / "config.json";
  write(path, R"({"workspace": "w", "server_url": "u", "api_key": "k"})");
  auto loaded = load_stored_config(path);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(save_stored_config(path, *loaded).has_value());
  EXPECT_EQ(read(path), "{\n  \"server_url\": \"u\",\n  \"api_key\": \"k\"\n}");
}

TEST_F(SaveStoredConfig, CreatesMissingDirectories) {
  // The umask is fixed so that the modes below are known: 0777 less 022 is 0755. It belongs to the
  // whole process, so it is put back before an assertion can leave the test.
  const mode_t previous = ::umask(022);
  const auto path = dir_ / "a" / "b" / "config.json";
  auto saved = save_stored_config(path, both);
  ::umask(previous);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(read(path), both_text);
  EXPECT_EQ(mode_of(dir_ / "a"), 0755u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0755u);
}

TEST_F(SaveStoredConfig, DirectoryCreationFailureIsOsError) {
  // A regular file stands where the parent directory should be, so the save stops at
  // make_directories and does not reach replace_file.
  write(dir_ / "file", "x");
  auto saved = save_stored_config(dir_ / "file" / "config.json", both);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().diagnostic(), Error::os(EEXIST).diagnostic());
}

TEST_F(SaveStoredConfig, EmptyConfigRemovesTheFileOnly) {
  const auto missing = dir_ / "sub" / "config.json";
  // With nothing to remove, the save succeeds before it gets to make_directories, so `sub` must
  // not appear.
  ASSERT_TRUE(save_stored_config(missing, {}).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sub"));

  const auto path = dir_ / "config.json";
  write(path, both_text);
  ASSERT_TRUE(save_stored_config(path, {}).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::is_directory(dir_));

  // The path has metadata now, so unlink is tried; on Linux it refuses a directory with EISDIR.
  std::filesystem::create_directory(path);
  auto removed = save_stored_config(path, {});
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().diagnostic(), Error::os(EISDIR).diagnostic());
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(SaveStoredConfig, TightensPermissionsOfExistingFile) {
  const auto path = dir_ / "config.json";
  write(path, "{}");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(save_stored_config(path, both).has_value());
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(SaveStoredConfig, KeepsOwnerOfExistingFile) {
  if (!running_as_root()) GTEST_SKIP() << "only root can hand a file to another owner";
  const auto path = dir_ / "config.json";
  write(path, "{}");
  // Different numbers for user and group would reveal a swap. A new file belongs to whoever
  // creates it, so the old owner has to be carried over to the replacement.
  ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
  ASSERT_TRUE(save_stored_config(path, both).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 4321u);
  EXPECT_EQ(info.st_gid, 4322u);
}

TEST_F(SaveStoredConfig, ReplacesTheFileBehindASymbolicLink) {
  std::filesystem::create_directory(dir_ / "real");
  const auto target = dir_ / "real" / "config.json";
  write(target, "{}");
  ::chmod(target.c_str(), 0644);
  const auto link = dir_ / "config.json";
  // The target is relative and resolves against the link's own directory, not the working
  // directory.
  std::filesystem::create_symlink("real/config.json", link);

  ASSERT_TRUE(save_stored_config(link, both).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read(target), both_text);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(dir_ / "real"), std::vector<std::string>{"config.json"});
}

TEST_F(SaveStoredConfig, DanglingLinkGetsItsFileCreated) {
  const auto link = dir_ / "config.json";
  std::filesystem::create_symlink(dir_ / "elsewhere.json", link);
  ASSERT_TRUE(save_stored_config(link, both).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read(dir_ / "elsewhere.json"), both_text);
}

TEST_F(SaveStoredConfig, FailedReplaceLeavesNoTemporaryFile) {
  // A directory in the file's place cannot be replaced by a file.
  const auto path = dir_ / "config.json";
  std::filesystem::create_directory(path);
  write(path / "inside", "kept");
  auto saved = save_stored_config(path, both);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().diagnostic(), Error::os(EISDIR).diagnostic());
  EXPECT_EQ(read(path / "inside"), "kept");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.json"});
}

// A stale temporary file is a regular file named with a dot, the target's name, a dot and six
// letters or digits. At 9 minutes it is kept and at 11 removed, so the limit lies between. The
// other kept entries each break one condition: five or seven characters, a hyphen, no leading dot,
// another file's name, or being a directory.
TEST_F(SaveStoredConfig, RemovesOnlyStaleTemporaryFilesOfEarlierSaves) {
  const auto path = dir_ / "config.json";
  write(path, both_text);
  // A sibling's name, its age in minutes, whether a directory, whether the save keeps it.
  const struct {
    std::string name;
    int minutes_old;
    bool directory;
    bool kept;
  } cases[] = {
      {".config.json.Ab3xYz", 11, false, false},
      {".config.json.000000", 60 * 24, false, false},
      {".config.json.Fresh1", 0, false, true},
      {".config.json.Fresh2", 9, false, true},
      {".config.json.Ab3xY", 11, false, true},
      {".config.json.Ab3xYzz", 11, false, true},
      {".config.json.Ab-xYz", 11, false, true},
      {"config.json.Ab3xYz", 11, false, true},
      {".other.json.Ab3xYz", 11, false, true},
      {".config.json.DirDir", 11, true, true},
  };
  std::vector<std::string> expected{"config.json"};
  for (const auto& c : cases) {
    const auto sibling = dir_ / c.name;
    if (c.directory) {
      std::filesystem::create_directory(sibling);
    } else {
      write(sibling, R"({"api_key": "old"})");
    }
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The first time is the last access, the second the last modification. Only the second is
    // moved back, by 660 seconds for 11 minutes. This has to follow the write, which would set the
    // modification time anew.
    const struct timespec times[2] = {now, {now.tv_sec - c.minutes_old * 60, now.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, sibling.c_str(), times, 0), 0);
    if (c.kept) expected.push_back(c.name);
  }
  std::sort(expected.begin(), expected.end());

  ASSERT_TRUE(save_stored_config(path, both).has_value());
  EXPECT_EQ(entries(dir_), expected);
  EXPECT_EQ(read(path), both_text);
}

TEST_F(SaveStoredConfig, UnwritableDirectoryLeavesOldFileIntact) {
  if (running_as_root()) GTEST_SKIP() << "root writes regardless of permissions";
  const auto path = dir_ / "config.json";
  write(path, both_text);
  ::chmod(dir_.c_str(), 0500);
  // Mode 0500 lets the owner list and search the directory but not create a name in it. The old
  // file can therefore still be read, while its replacement has nowhere to go.
  auto saved = save_stored_config(path, StoredConfig{"other", "k2"});
  ::chmod(dir_.c_str(), 0700);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().diagnostic(), Error::os(EACCES).diagnostic());
  EXPECT_EQ(read(path), both_text);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace quillet

// Files read at any offset (ReadableFile): the descriptors they keep open
// stay within their share of the process's limit of open files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "orvane-utils/files.h"

namespace orvane {
namespace readabletest {

namespace fs = std::filesystem;

// A file found changed between the look at it and its open (a save put
// another file at its name, or wrote it, meanwhile) keeps no descriptor and
// gives its place in the share back: however often that happens, a file
// opened later keeps its descriptor.
TEST(ReadableFile, AFileChangedBeforeItIsOpenedGivesItsPlaceInTheShareBack) {
  std::string pattern = (fs::temp_directory_path() / "orvane-readable-XXXXXX").string();
  const std::string dir = mkdtemp(pattern.data());
  const std::string path = dir + "/n.raw";
  std::ofstream(path, std::ios::binary) << "0123456789abcdef";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::optional<FileIdentity> now = IdentityOf(fd);
  ::close(fd);
  ASSERT_TRUE(now.has_value());
  FileIdentity before = *now;  // as a look before its last write saw it
  before.modified_ns -= 1000000000;

  // 64 open files: 8 kept open at most, against many more races (the share
  // is asked of the system again within 256 opens).
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  struct rlimit lowered = limit;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  bool every_race_kept_none = true;
  for (int k = 0; k < 1000; ++k) {
    const ReadableFile raced(path, before);
    every_race_kept_none = every_race_kept_none && !raced.keepsDescriptor();
  }
  const ReadableFile later(path, *now);
  const bool later_kept = later.keepsDescriptor();
  ::setrlimit(RLIMIT_NOFILE, &limit);
  EXPECT_TRUE(every_race_kept_none);
  EXPECT_TRUE(later_kept);
  fs::remove_all(dir);
}

}  // namespace readabletest
}  // namespace orvane

// Named loggers over file and null sinks: files append, copies share a sink,
// a file that cannot be opened is an Error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "orvane-utils/logger.h"
#include "orvane-utils/logging.h"

namespace fs = std::filesystem;

namespace {

std::string Slurp(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Logger, FileSinksAppendAndCopiesShareThem) {
  std::string pattern = (fs::temp_directory_path() / "orvane-logger-XXXXXX").string();
  const fs::path dir(mkdtemp(pattern.data()));
  const fs::path file = dir / "a.log";
  {
    orvane::Logger log("first", orvane::FileSink(file));
    log.write("one");
    orvane::Logger copy = log;
    copy.write("two");
    EXPECT_EQ(copy.name(), "first");
  }
  orvane::Logger("second", orvane::FileSink(file)).write("three");
  EXPECT_EQ(Slurp(file), "one\ntwo\nthree\n");

  orvane::Logger quiet("quiet", orvane::NullSink());
  quiet.write("nowhere");
  orvane::Logger().write("nowhere either");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // a regular file where a folder should be
  EXPECT_THROW(orvane::FileSink(file / "b.log"), orvane::Error);
  fs::remove_all(dir);
}

}  // namespace

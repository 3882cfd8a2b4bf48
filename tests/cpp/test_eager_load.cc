// Eager loads of parameter files (loadParamsFromFile): how the file is read,
// seen from between the library and the system. This program's own pread
// stands in for the system's: a test may watch or take over the reads of
// one file; every other read goes to the system as it came.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "orvane-utils/files.h"
#include "orvane-zemi/core/network.h"
#include "../support/network_testing.h"

namespace {

using Pread = ssize_t (*)(int, void*, size_t, off_t);

Pread systemPread() {
  static const auto real = reinterpret_cast<Pread>(::dlsym(RTLD_NEXT, "pread64"));
  return real;
}

// What stands between the program and the system's pread while a test sets it.
std::atomic<const std::function<ssize_t(int, void*, size_t, off_t)>*> g_pread{nullptr};

ssize_t preadSeenByTests(int fd, void* into, size_t bytes, off_t offset) {
  const auto* between = g_pread.load();
  return between != nullptr ? (*between)(fd, into, bytes, offset) : systemPread()(fd, into, bytes, offset);
}

}  // namespace

extern "C" ssize_t pread(int fd, void* into, size_t bytes, off_t offset) {
  return preadSeenByTests(fd, into, bytes, offset);
}

extern "C" ssize_t pread64(int fd, void* into, size_t bytes, off64_t offset) {
  return preadSeenByTests(fd, into, bytes, offset);
}

namespace orvane {
namespace zemi {
namespace eagertest {

namespace fs = std::filesystem;
using namespace testing_support;

// A parameter file of parameters of the sizes given (in floats), its network
// JSON beside it.
struct EagerFile {
  const char* name;
  std::vector<int64_t> floats;
};

const std::vector<EagerFile>& eagerFiles() {
  static const std::vector<EagerFile> files = {
      {"1 x 8 MiB", {int64_t{2} << 20}},
      {"8 x 1 MiB", std::vector<int64_t>(8, int64_t{1} << 18)},
      {"20 x 50 KB", std::vector<int64_t>(20, 12500)},
      {"300 x 64 B", std::vector<int64_t>(300, 16)},
  };
  return files;
}

Network networkOf(const EagerFile& file, float start) {
  Network net("p", Framework::ONNX, "1.0", false, false, MakeDefaultAiTarget());
  Input in{Array<TensorType>({f32({1, 4})})};
  Operation a = probe(in[0]);
  Array<Params> tables;
  for (const int64_t floats : file.floats) tables.push_back(filled({floats}, start += 1000.0f));
  static_cast<ProbeNode*>(a.get())->tables = tables;
  net.addOp(in).addOp(a).addOp(Output(Array<Value>({a[0]})));
  return net;
}

std::string dataOf(const Network& net) {
  std::ostringstream out;
  net.dumpParams(out);
  return out.str();
}

std::string contentOf(const fs::path& path) { return ReadRegularFile(path.string(), "test file"); }

// The reads of the file at `path` (by its inode) while `body` runs, each
// given to `read` (its index among them, then pread's arguments).
void withReadsOf(const fs::path& path,
                 const std::function<ssize_t(size_t index, int fd, void* into, size_t bytes, off_t offset)>& read,
                 const std::function<void()>& body) {
  struct stat file {};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  size_t reads = 0;
  const std::function<ssize_t(int, void*, size_t, off_t)> between = [&](int fd, void* into, size_t bytes,
                                                                        off_t offset) {
    struct stat open {};
    if (::fstat(fd, &open) != 0 || open.st_ino != file.st_ino || open.st_dev != file.st_dev) {
      return systemPread()(fd, into, bytes, offset);
    }
    return read(reads++, fd, into, bytes, offset);
  };
  g_pread.store(&between);
  try {
    body();
  } catch (...) {
    g_pread.store(nullptr);
    throw;
  }
  g_pread.store(nullptr);
}

// How many reads a load of dir/n.raw into `net` makes.
size_t readsOfALoad(const fs::path& dir, Network& net, bool md5) {
  size_t reads = 0;
  withReadsOf(
      dir / "n.raw",
      [&](size_t index, int fd, void* into, size_t bytes, off_t offset) {
        reads = index + 1;
        return systemPread()(fd, into, bytes, offset);
      },
      [&] { net.loadParamsFromFile((dir / "n.raw").string(), md5); });
  return reads;
}

// A new folder on a file system in memory where there is one.
std::string memoryDir() {
  std::error_code error;
  std::string pattern = (fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                        "orvane-eager-XXXXXX";
  return std::string(mkdtemp(pattern.data()));
}

TEST(EagerLoad, ReadsItsFileInFewCalls) {
  // An 8 MiB file, of one parameter or of eight, in 16 reads at most; every
  // file's bytes installed as they are.
  const fs::path dir = memoryDir();
  for (const EagerFile& file : eagerFiles()) {
    SCOPED_TRACE(file.name);
    networkOf(file, 0.0f).dumpJsonAndParams((dir / "n.json").string(), (dir / "n.raw").string());
    for (const bool md5 : {false, true}) {
      Network net = Network::CreateFromJsonFile((dir / "n.json").string());
      const size_t reads = readsOfALoad(dir, net, md5);
      EXPECT_TRUE(dataOf(net) == contentOf(dir / "n.raw"));  // (not printed: megabytes)
      EXPECT_GT(reads, 0u);
      uint64_t bytes = 0;
      for (const int64_t floats : file.floats) bytes += static_cast<uint64_t>(floats) * 4;
      if (bytes == uint64_t{8} << 20) EXPECT_LE(reads, 16u);
    }
  }
  fs::remove_all(dir);
}

TEST(EagerLoad, AFileWrittenInPlaceWhileItIsReadIsRefused) {
  // Another program writes the file in place (same size, later time) in the
  // middle of the load's first, a middle or its last read, after the first
  // half of that read's bytes: the load is refused, the network keeps its
  // parameters, and a load of the file as it stands then reads it whole.
  const fs::path dir = memoryDir();
  for (const EagerFile& file : eagerFiles()) {
    networkOf(file, 0.0f).dumpJsonAndParams((dir / "n.json").string(), (dir / "n.raw").string());
    Network counted = Network::CreateFromJsonFile((dir / "n.json").string());
    const size_t reads = readsOfALoad(dir, counted, false);
    for (const size_t during : std::vector<size_t>{0, reads / 2, reads - 1}) {
      SCOPED_TRACE(fmt::format("{}, written during read {} of {}", file.name, during + 1, reads));
      networkOf(file, 0.0f).dumpJsonAndParams((dir / "n.json").string(), (dir / "n.raw").string());
      // Its time an hour back: the write gives it another, whatever the clock's step.
      const struct timespec back[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "n.raw").c_str(), back, 0), 0);
      Network net = networkOf(file, 5.0f);
      const std::string before = dataOf(net);
      const std::string message = messageOf([&] {
        withReadsOf(
            dir / "n.raw",
            [&](size_t index, int fd, void* into, size_t bytes, off_t offset) -> ssize_t {
              if (index != during) return systemPread()(fd, into, bytes, offset);
              const size_t half = bytes / 2;
              const ssize_t first = systemPread()(fd, into, half, offset);
              if (first != static_cast<ssize_t>(half)) return first;
              const std::string other(bytes - half, '\x5a');
              const int writer = ::open((dir / "n.raw").c_str(), O_WRONLY | O_CLOEXEC);
              EXPECT_EQ(::pwrite(writer, other.data(), other.size(), offset + static_cast<off_t>(half)),
                        static_cast<ssize_t>(other.size()));
              ::close(writer);
              const ssize_t rest = systemPread()(fd, static_cast<char*>(into) + half, bytes - half,
                                                 offset + static_cast<off_t>(half));
              return rest < 0 ? rest : first + rest;
            },
            [&] { net.loadParamsFromFile((dir / "n.raw").string(), false); });
      });
      EXPECT_NE(message.find("is no longer the file that was checked when it was loaded"), std::string::npos)
          << message;
      EXPECT_TRUE(dataOf(net) == before);
      net.loadParamsFromFile((dir / "n.raw").string(), false);
      EXPECT_TRUE(dataOf(net) == contentOf(dir / "n.raw"));
    }
  }
  fs::remove_all(dir);
}

}  // namespace eagertest
}  // namespace zemi
}  // namespace orvane

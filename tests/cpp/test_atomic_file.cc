// Files replaced as a whole, and networks saving their parameters onto the
// files they read lazily, also from several threads at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "atomic_file_seam.h"
#include "orvane-utils/atomic_file.h"
#include "orvane-utils/files.h"
#include "orvane-zemi/core/network.h"
#include "../support/network_testing.h"

namespace orvane {
namespace zemi {
namespace atomictest {

namespace fs = std::filesystem;
using namespace testing_support;

std::string tempDir() {
  std::string pattern = (fs::temp_directory_path() / "orvane-atomic-XXXXXX").string();
  return std::string(mkdtemp(pattern.data()));
}

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(AtomicFile, TheTargetChangesOnlyOnCommit) {
  const fs::path dir = tempDir();
  const fs::path target = dir / "t.bin";
  WriteFileAtomically(target, "old");
  std::ifstream reader(target, std::ios::binary);  // open across the replacement
  {
    AtomicFile file(target, "test file");
    file.write("new content", 11);
    file.close();
    EXPECT_EQ(contentOf(target), "old");
    EXPECT_EQ(namesIn(dir).size(), 2u);  // the target and the file written aside
    file.commit();
  }
  EXPECT_EQ(contentOf(target), "new content");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()),
            "old");
  {
    AtomicFile dropped(target, "test file");
    dropped.write("never", 5);
  }
  EXPECT_EQ(contentOf(target), "new content");
  EXPECT_EQ(namesIn(dir), std::vector<std::string>({"t.bin"}));
  fs::remove_all(dir);
}

TEST(AtomicFile, ModesLinksAndRefusals) {
  const fs::path dir = tempDir();
  const fs::path kept = dir / "kept";
  WriteFileAtomically(kept, "a");
  ASSERT_EQ(::chmod(kept.c_str(), 0604), 0);
  WriteFileAtomically(kept, "b");
  EXPECT_EQ(modeOf(kept), 0604u);  // a replaced file keeps its mode
  const mode_t mask = ::umask(0);
  ::umask(mask);
  WriteFileAtomically(dir / "fresh", "c");
  EXPECT_EQ(modeOf(dir / "fresh"), 0666u & ~mask);  // as any new file

  fs::create_symlink(kept, dir / "link");
  WriteFileAtomically(dir / "link", "through the link");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(contentOf(kept), "through the link");

  expectError([&] { WriteFileAtomically(dir / "missing" / "x", "d", "parameter file"); },
              "cannot write the parameter file " + (dir / "missing" / "x").string());
  expectError([&] { WriteFileAtomically(dir, "d"); }, "not a regular file");  // refused before writing
  EXPECT_EQ(namesIn(dir), std::vector<std::string>({"fresh", "kept", "link"}));
  fs::remove_all(dir);
}

TEST(AtomicFile, ASetIsPutInPlaceOnlyWhenEveryFileIsComplete) {
  const fs::path dir = tempDir();
  WriteFileAtomically(dir / "a", "old a");
  WriteFileAtomically(dir / "b", "old b");
  {
    AtomicFile a(dir / "a"), b(dir / "b");
    a.write("new a", 5);
    b.write("new b", 5);
    b.stream().setstate(std::ios::badbit);  // the second file's write fails
    expectError([&] { AtomicFile::CommitAll({&a, &b}); }, "cannot write the file");
  }
  EXPECT_EQ(contentOf(dir / "a"), "old a");  // the first was not put in place either
  EXPECT_EQ(contentOf(dir / "b"), "old b");
  EXPECT_EQ(namesIn(dir), std::vector<std::string>({"a", "b"}));
  {
    AtomicFile a(dir / "a"), b(dir / "b");
    a.write("new a", 5);
    b.write("new b", 5);
    AtomicFile::CommitAll({&a, &b});
  }
  EXPECT_EQ(contentOf(dir / "a"), "new a");
  EXPECT_EQ(contentOf(dir / "b"), "new b");
  fs::remove_all(dir);
}

TEST(AtomicFile, ASetWhoseFlushThreadCannotStartStaysOld) {
  // Ten files are flushed eight at a time; the thread of the file at `fails`
  // cannot be started: the first, one part-way, one of the second batch.
  for (const int64_t fails : {0, 3, 9}) {
    SCOPED_TRACE(fails);
    const fs::path dir = tempDir();
    std::vector<std::string> names;
    for (int k = 0; k < 10; ++k) {
      names.push_back("f" + std::to_string(k));
      WriteFileAtomically(dir / names.back(), "old");
    }
    std::vector<AtomicFile> files;
    for (const std::string& name : names) {
      files.emplace_back(dir / name);
      files.back().write("new", 3);
    }
    std::vector<AtomicFile*> set;
    for (AtomicFile& file : files) set.push_back(&file);
    ::orvane::detail::FailCommitThreadsAfter(fails);
    const std::string message = messageOf([&] { AtomicFile::CommitAll(set); });
    ::orvane::detail::FailCommitThreadsAfter(-1);
    EXPECT_NE(message.find("cannot write the file " + (dir / names[fails]).string() +
                           ": no thread to flush it"),
              std::string::npos)
        << message;
    for (const std::string& name : names) EXPECT_EQ(contentOf(dir / name), "old") << name;
    // The set is whole: a second try puts every file in place.
    AtomicFile::CommitAll(set);
    for (const std::string& name : names) EXPECT_EQ(contentOf(dir / name), "new") << name;
    files.clear();
    EXPECT_EQ(namesIn(dir), names);
    fs::remove_all(dir);
  }
}

TEST(AtomicFile, ARenameFailingPartWayPutsTheOldSetBack) {
  // Three targets: one with a mode of its own, one new, one more. The rename
  // at `fails` cannot be made: the first, one part-way, the last.
  for (const int64_t fails : {0, 1, 2}) {
    SCOPED_TRACE(fails);
    const fs::path dir = tempDir();
    WriteFileAtomically(dir / "a", "old a");
    ASSERT_EQ(::chmod((dir / "a").c_str(), 0604), 0);
    WriteFileAtomically(dir / "c", "old c");
    std::ifstream reader(dir / "a", std::ios::binary);  // open across the attempt
    const std::vector<std::string> names = {"a", "b", "c"};
    std::vector<AtomicFile> files;
    for (const std::string& name : names) {
      files.emplace_back(dir / name);
      files.back().stream() << "new " << name;
    }
    std::vector<AtomicFile*> set;
    for (AtomicFile& file : files) set.push_back(&file);
    ::orvane::detail::FailRenamesAfter(fails);
    const std::string message = messageOf([&] { AtomicFile::CommitAll(set); });
    ::orvane::detail::FailRenamesAfter(-1);
    EXPECT_NE(message.find("cannot replace the file " + (dir / names[fails]).string()), std::string::npos)
        << message;
    EXPECT_EQ(message.find("put back"), std::string::npos) << message;
    EXPECT_EQ(contentOf(dir / "a"), "old a");
    EXPECT_EQ(modeOf(dir / "a"), 0604u);
    EXPECT_FALSE(fs::exists(dir / "b"));
    EXPECT_EQ(contentOf(dir / "c"), "old c");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()), "old a");
    // Nothing kept aside is left; the new files are whole beside the targets:
    // a second try puts every one in place.
    for (const std::string& name : namesIn(dir)) EXPECT_EQ(name.find(".old"), std::string::npos) << name;
    AtomicFile::CommitAll(set);
    for (const std::string& name : names) EXPECT_EQ(contentOf(dir / name), "new " + name) << name;
    EXPECT_EQ(modeOf(dir / "a"), 0604u);
    files.clear();
    EXPECT_EQ(namesIn(dir), names);
    fs::remove_all(dir);
  }
}

TEST(AtomicFile, ASetWhoseTargetsChangedAfterItWasMadeStaysOld) {
  // The other ways a rename of a set fails, each after its files were made:
  // a folder where a file was (refused before anything is renamed), and the
  // folder of the second file gone (its rename fails after the first's).
  const fs::path dir = tempDir();
  fs::create_directory(dir / "one");
  fs::create_directory(dir / "two");
  WriteFileAtomically(dir / "one" / "a", "old a");
  WriteFileAtomically(dir / "two" / "b", "old b");
  {
    AtomicFile a(dir / "one" / "a"), b(dir / "two" / "b");
    a.write("new a", 5);
    b.write("new b", 5);
    fs::remove(dir / "two" / "b");
    fs::create_directory(dir / "two" / "b");
    expectError([&] { AtomicFile::CommitAll({&a, &b}); },
                "cannot write the file " + (dir / "two" / "b").string() + ": not a regular file");
    EXPECT_EQ(contentOf(dir / "one" / "a"), "old a");
  }
  fs::remove(dir / "two" / "b");
  {
    AtomicFile a(dir / "one" / "a"), b(dir / "two" / "b");
    a.write("new a", 5);
    b.write("new b", 5);
    b.close();
    fs::remove_all(dir / "two");
    expectError([&] { AtomicFile::CommitAll({&a, &b}); },
                "cannot replace the file " + (dir / "two" / "b").string());
    EXPECT_EQ(contentOf(dir / "one" / "a"), "old a");
  }
  EXPECT_EQ(namesIn(dir / "one"), std::vector<std::string>({"a"}));
  fs::remove_all(dir);
}

// Input -> probe with two parameters -> Output.
struct WithParams {
  Network net{"p", Framework::ONNX, "1.0", false, false, MakeDefaultAiTarget()};
  Input in{Array<TensorType>({f32({1, 4})})};
  Operation a = probe(in[0]);
  Output out{Array<Value>({a[0]})};
  WithParams() {
    auto* node = static_cast<ProbeNode*>(a.get());
    node->weight = filled({4}, 1.0f);
    node->tables = Array<Params>({filled({3}, 10.0f)});
    net.addOp(in).addOp(a).addOp(out);
  }
};

std::string dataOf(const Network& net) {
  std::ostringstream out;
  net.dumpParams(out);
  return out.str();
}

TEST(ParamsFiles, ThreadsSavingOneLazyNetworkOntoItsSources) {
  const std::string dir = tempDir();
  WithParams w;
  const std::string expected = dataOf(w.net);
  w.net.dumpJsonAndParams(dir + "/n.json", dir + "/n.raw");
  w.net.dumpSwapParamsToDir(dir + "/swap");
  Network from_file = Network::CreateFromJsonFile(dir + "/n.json");
  from_file.lazyLoadParamsFromFile(dir + "/n.raw");
  Network from_dir = Network::CreateFromJsonFile(dir + "/n.json");
  from_dir.lazyLoadParamsFromDir(dir + "/swap");

  std::vector<std::thread> threads;
  std::vector<std::string> failures(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < 10; ++i) {
          from_file.dumpJsonAndParams(dir + "/n.json", dir + "/n.raw");
          from_dir.dumpSwapParamsToDir(dir + "/swap");
          if (from_file.computeParamsMd5() != w.net->params_md5) failures[t] = "wrong data";
        }
      } catch (const Error& e) {
        failures[t] = e.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<std::string>(4));
  EXPECT_EQ(fs::file_size(dir + "/n.raw"), expected.size());
  EXPECT_EQ(from_dir.computeParamsMd5(), w.net->params_md5);
  Network back = Network::CreateFromJsonFile(dir + "/n.json");
  back.loadParamsFromFile(dir + "/n.raw");
  EXPECT_EQ(dataOf(back), expected);
  EXPECT_EQ(namesIn(dir), std::vector<std::string>({"n.json", "n.raw", "swap"}));
  fs::remove_all(dir);
}

TEST(ParamsFiles, ASaveFailingPartWayLeavesEveryOldFile) {
  // The network JSON and its parameter file are one set; so are the files of
  // a swap folder, those moved into it included.
  const std::string dir = tempDir();
  WithParams w;
  w.net.dumpJsonAndParams(dir + "/n.json", dir + "/n.raw");
  w.net.dumpSwapParamsToDir(dir + "/swap");
  const std::string json = contentOf(dir + "/n.json"), raw = contentOf(dir + "/n.raw");
  const std::string md5 = w.net->params_md5;
  static_cast<ProbeNode*>(w.a.get())->weight = filled({4}, 2.0f);  // every file of the next save differs
  for (const int64_t fails : {0, 1}) {
    SCOPED_TRACE(fails);
    ::orvane::detail::FailRenamesAfter(fails);
    const std::string message = messageOf([&] { w.net.dumpJsonAndParams(dir + "/n.json", dir + "/n.raw"); });
    ::orvane::detail::FailRenamesAfter(-1);
    EXPECT_NE(message.find("cannot replace the"), std::string::npos) << message;
    EXPECT_EQ(contentOf(dir + "/n.json"), json);
    EXPECT_EQ(contentOf(dir + "/n.raw"), raw);
  }
  EXPECT_EQ(namesIn(dir), std::vector<std::string>({"n.json", "n.raw", "swap"}));

  const std::vector<std::string> swapped = namesIn(dir + "/swap");
  ASSERT_EQ(swapped.size(), 2u);
  const std::string first = contentOf(dir + "/swap/" + swapped[0]);
  Network moving = Network::CreateFromJsonFile(dir + "/n.json");
  moving.lazyLoadParamsFromDir(dir + "/swap");
  ::orvane::detail::FailRenamesAfter(1);
  const std::string message = messageOf([&] { moving.dumpSwapParamsToDir(dir + "/dest", true); });
  ::orvane::detail::FailRenamesAfter(-1);
  EXPECT_NE(message.find("cannot replace the parameter file"), std::string::npos) << message;
  EXPECT_EQ(namesIn(dir + "/swap"), swapped);
  EXPECT_EQ(contentOf(dir + "/swap/" + swapped[0]), first);
  EXPECT_EQ(namesIn(dir + "/dest"), std::vector<std::string>());
  EXPECT_EQ(moving.computeParamsMd5(), md5);  // still read from the folder it came from
  moving.dumpSwapParamsToDir(dir + "/dest", true);
  EXPECT_EQ(namesIn(dir + "/swap"), std::vector<std::string>());
  EXPECT_EQ(namesIn(dir + "/dest"), swapped);
  fs::remove_all(dir);
}

TEST(AtomicFile, AFileMovedWholeIsPutBackWhereItWas) {
  const fs::path dir = tempDir();
  WriteFileAtomically(dir / "from", "moved");
  WriteFileAtomically(dir / "old", "old");
  {
    AtomicFile dropped = AtomicFile::Moving(dir / "from", dir / "old");
  }
  EXPECT_EQ(contentOf(dir / "from"), "moved");  // dropped uncommitted: left where it was
  for (const bool over_old : {false, true}) {
    SCOPED_TRACE(over_old);
    const fs::path target = dir / (over_old ? "old" : "new");
    AtomicFile other(dir / "other");
    other.write("other", 5);
    AtomicFile moved = AtomicFile::Moving(dir / "from", target);
    ::orvane::detail::FailRenamesAfter(1);
    EXPECT_NE(messageOf([&] { AtomicFile::CommitAll({&moved, &other}); }).find("cannot replace the file"),
              std::string::npos);
    ::orvane::detail::FailRenamesAfter(-1);
    EXPECT_EQ(contentOf(dir / "from"), "moved");
    EXPECT_EQ(fs::exists(target), over_old);
    if (over_old) EXPECT_EQ(contentOf(target), "old");
  }
  AtomicFile moved = AtomicFile::Moving(dir / "from", dir / "old");
  moved.commit();
  EXPECT_EQ(contentOf(dir / "old"), "moved");
  EXPECT_EQ(namesIn(dir), std::vector<std::string>({"old"}));
  fs::remove_all(dir);
}

}  // namespace atomictest
}  // namespace zemi
}  // namespace orvane

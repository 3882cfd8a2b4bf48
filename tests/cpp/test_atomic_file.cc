// Files replaced as a whole, and networks saving their parameters onto the
// files they read lazily, also from several threads at once.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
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

// A new folder on a file system in memory where there is one: for the tests
// that save many times (flushing files to a disk costs milliseconds each).
std::string memoryDir() {
  std::error_code error;
  if (!fs::is_directory("/dev/shm", error)) return tempDir();
  std::string pattern = "/dev/shm/orvane-atomic-XXXXXX";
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
  Network net;
  Input in{Array<TensorType>({f32({1, 4})})};
  Operation a = probe(in[0]);
  Output out{Array<Value>({a[0]})};
  explicit WithParams(bool swap_mode = false)
      : net("p", Framework::ONNX, "1.0", swap_mode, false, MakeDefaultAiTarget()) {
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

TEST(AtomicFile, EveryWriteFailureSaysWhy) {
  // A file larger than the process may write fails as a full disk does: in
  // write() once past the buffer, else when the file is completed.
  const fs::path dir = tempDir();
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 1000;
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::string big(1 << 20, 'x');
  const std::string why = std::strerror(EFBIG);
  std::vector<std::string> messages;
  messages.push_back(messageOf([&] {
    AtomicFile file(dir / "a", "network JSON file");
    file.write(big.data(), big.size());
  }));
  messages.push_back(messageOf([&] {
    AtomicFile file(dir / "b", "dump");
    file.stream() << big.substr(0, 5000);
    file.commit();
  }));
  messages.push_back(messageOf([&] { WriteFileAtomically(dir / "c", big.substr(0, 5000), "log"); }));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  std::signal(SIGXFSZ, old_handler);
  const std::vector<std::string> expected = {"cannot write the network JSON file " + (dir / "a").string(),
                                             "cannot write the dump " + (dir / "b").string(),
                                             "cannot write the log " + (dir / "c").string()};
  for (size_t k = 0; k < expected.size(); ++k) {
    EXPECT_NE(messages[k].find(expected[k] + ": " + why), std::string::npos) << messages[k];
  }
  EXPECT_EQ(namesIn(dir), std::vector<std::string>());
  fs::remove_all(dir);
}

// Saves killed part-way: a child process saves and is killed at one step of
// putting its set in place; what it leaves is then loaded.

using ::orvane::detail::CommitStep;

CommitStep kill_step = CommitStep::kClosed;
size_t kill_index = 0;

void killHere(CommitStep step, size_t index) {
  if (step == kill_step && index == kill_index) ::raise(SIGKILL);
}

// Runs `save` in a child process that is killed at `step` (`index`) of its
// commit; false when the child finished without reaching it.
bool killedSaving(const std::function<void()>& save, CommitStep step, size_t index) {
  kill_step = step;
  kill_index = index;
  const pid_t child = ::fork();
  if (child == 0) {
    ::orvane::detail::SetCommitHook(killHere);
    try {
      save();
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return false;
}

// Runs `save` in a child process that stops (SIGSTOP) at `step` (`index`) of
// its commit; returns the stopped child, to be continued (SIGCONT) and waited for.
pid_t stoppedSaving(const std::function<void()>& save, CommitStep step, size_t index) {
  kill_step = step;
  kill_index = index;
  const pid_t child = ::fork();
  if (child == 0) {
    ::orvane::detail::SetCommitHook([](CommitStep at, size_t at_index) {
      if (at == kill_step && (at != CommitStep::kRenaming || at_index == kill_index)) ::raise(SIGSTOP);
    });
    try {
      save();
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WUNTRACED), child);
  EXPECT_TRUE(WIFSTOPPED(status)) << status;
  return child;
}

void setWeight(WithParams& w, float start) {
  Params weight = static_cast<ProbeNode*>(w.a.get())->weight.value();
  weight.fill<float>([start](uint64_t i) { return start + static_cast<float>(i); });
}

std::string dataWithWeight(float start) {
  WithParams w;
  setWeight(w, start);
  return dataOf(w.net);
}

// The hidden files (temporary files, second names, records) under `dir`.
std::vector<std::string> hiddenUnder(const fs::path& dir) {
  std::vector<std::string> hidden;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename().string()[0] == '.') hidden.push_back(entry.path().string());
  }
  return hidden;
}

// One way of saving a set of one network `w`: `save` saves it with its
// weight starting at `start` (1 for the old set, in place first), and
// `state` tells what a user loading `dir` now finds: "weight <start>" of
// the set found, or what is wrong.
struct SaveMode {
  const char* name;
  bool moves;
  std::function<void(const fs::path& dir, WithParams& w, float start)> save;
  std::function<std::string(const fs::path& dir)> state;
};

std::string loaded(const fs::path& json, const fs::path& raw, bool lazily_from_dir) {
  Network net = Network::CreateFromJsonFile(json.string());
  if (lazily_from_dir) {
    net.lazyLoadParamsFromDir(raw.string());
  } else {
    net.autoLoadParams(raw.string());
  }
  return dataOf(net);
}

std::string stateOfData(const std::function<std::string()>& load) {
  std::string data;
  const std::string message = messageOf([&] { data = load(); });
  if (message != "<no error>") return "refused: " + message;
  for (const float start : {1.0f, 2.0f, 3.0f}) {
    if (data == dataWithWeight(start)) return fmt::format("weight {}", start);
  }
  return "other data";
}

// A move keeps the data: "weight 1" when it is all in `from` still (the old
// set), "weight 2" when all is in `to` (the new one).
std::string stateOfMove(const fs::path& old_json, const fs::path& new_json, const fs::path& from,
                        const fs::path& to) {
  const auto count = [](const fs::path& folder) { return fs::exists(folder) ? namesIn(folder).size() : 0; };
  const std::string old_set = stateOfData([&] { return loaded(old_json, from, true); });
  if (old_set == "weight 1" && count(to) == 0) return old_set;
  const std::string new_set = stateOfData([&] { return loaded(new_json, to, true); });
  if (new_set == "weight 1" && count(from) == 0) return "weight 2";
  return "old: " + old_set + ", new: " + new_set;
}

std::vector<SaveMode> saveModes() {
  const auto first = [](const fs::path& dir, WithParams& w) {
    w.net.dumpJsonAndParams((dir / "n.json").string(), (dir / "raw").string());
  };
  const auto lazy = [](const fs::path& dir) {
    Network net = Network::CreateFromJsonFile((dir / "n.json").string());
    net.lazyLoadParamsFromDir((dir / "raw").string());
    return net;
  };
  return {
      {"a parameter file with its JSON", false,
       [](const fs::path& dir, WithParams& w, float start) {
         setWeight(w, start);
         w.net.dumpJsonAndParams((dir / "n.json").string(), (dir / "n.raw").string());
       },
       [](const fs::path& dir) { return stateOfData([&] { return loaded(dir / "n.json", dir / "n.raw", false); }); }},
      {"a swap folder with its JSON", false,
       [](const fs::path& dir, WithParams& w, float start) {
         setWeight(w, start);
         w.net.dumpJsonAndParams((dir / "n.json").string(), (dir / "raw").string());
       },
       [](const fs::path& dir) { return stateOfData([&] { return loaded(dir / "n.json", dir / "raw", false); }); }},
      {"a swap folder alone", false,
       [=](const fs::path& dir, WithParams& w, float start) {
         setWeight(w, start);
         if (start == 1.0f) return first(dir, w);
         w.net.dumpSwapParamsToDir((dir / "raw").string());
       },
       [](const fs::path& dir) { return stateOfData([&] { return loaded(dir / "n.json", dir / "raw", true); }); }},
      {"a swap folder moved with a JSON", true,
       [=](const fs::path& dir, WithParams& w, float start) {
         if (start == 1.0f) return first(dir, w);
         lazy(dir).dumpJsonAndParams((dir / "m.json").string(), (dir / "moved").string(), true);
       },
       [](const fs::path& dir) { return stateOfMove(dir / "n.json", dir / "m.json", dir / "raw", dir / "moved"); }},
      {"a swap folder moved alone", true,
       [=](const fs::path& dir, WithParams& w, float start) {
         if (start == 1.0f) return first(dir, w);
         lazy(dir).dumpSwapParamsToDir((dir / "moved").string(), true);
       },
       [](const fs::path& dir) { return stateOfMove(dir / "n.json", dir / "n.json", dir / "raw", dir / "moved"); }},
  };
}

TEST(ParamsFiles, ASaveKilledAtAnyStepLeavesTheOldSetOrTheNew) {
  // At every step of every save mode: before anything is kept aside, before
  // the set is recorded, before each rename, before the record goes, before
  // the second names go. Until the record goes, a load finds the old set
  // (put back); after, the new one. The next save clears what is left.
  for (const SaveMode& mode : saveModes()) {
    std::vector<std::pair<CommitStep, size_t>> steps = {{CommitStep::kClosed, 0}, {CommitStep::kKeptAside, 0}};
    for (size_t k = 0; k < 4; ++k) steps.emplace_back(CommitStep::kRenaming, k);
    steps.emplace_back(CommitStep::kRenamed, 0);
    steps.emplace_back(CommitStep::kUnrecorded, 0);
    for (const auto& [step, index] : steps) {
      SCOPED_TRACE(std::string(mode.name) + ", step " + std::to_string(static_cast<int>(step)) + "." +
                   std::to_string(index));
      const fs::path dir = memoryDir();
      WithParams w(true);
      w.net->swap_mode = mode.name != std::string("a parameter file with its JSON");
      mode.save(dir, w, 1.0f);
      if (!killedSaving([&] { mode.save(dir, w, 2.0f); }, step, index)) {
        EXPECT_EQ(step, CommitStep::kRenaming);  // a set of fewer files
        fs::remove_all(dir);
        continue;
      }
      const std::string expected = step == CommitStep::kUnrecorded ? "weight 2" : "weight 1";
      EXPECT_EQ(mode.state(dir), expected);
      EXPECT_EQ(mode.state(dir), expected);  // the same again: nothing was left to put back
      if (!mode.moves) {
        mode.save(dir, w, 3.0f);
        EXPECT_EQ(hiddenUnder(dir), std::vector<std::string>());
        EXPECT_EQ(mode.state(dir), "weight 3");
      } else if (step != CommitStep::kUnrecorded) {
        mode.save(dir, w, 2.0f);
        EXPECT_EQ(hiddenUnder(dir), std::vector<std::string>());
        EXPECT_EQ(mode.state(dir), "weight 2");
      }
      fs::remove_all(dir);
    }
  }
}

TEST(ParamsFiles, WhatAnEndedSaveLeavesGoesAndWhatALiveSaveNeedsStays) {
  // Killed in the middle of a swap folder's renames: the new JSON is not in
  // place, some swap files are, the old ones kept aside, and one record in
  // each folder; a reader of one file of the set puts the whole set back.
  const fs::path dir = tempDir();
  WithParams old(true);
  old.net.dumpJsonAndParams((dir / "n.json").string(), (dir / "raw").string());
  const std::string json = contentOf(dir / "n.json");
  ASSERT_TRUE(killedSaving(
      [&] {
        setWeight(old, 2.0f);
        old.net.dumpJsonAndParams((dir / "n.json").string(), (dir / "raw").string());
      },
      CommitStep::kRenaming, 1));
  const auto kinds = [&](const fs::path& folder) {
    std::map<std::string, int> count;
    for (const std::string& name : namesIn(folder)) {
      if (name[0] == '.') ++count[name.substr(name.rfind('.') + 1)];
    }
    return count;
  };
  EXPECT_EQ(kinds(dir), (std::map<std::string, int>{{"old", 1}, {"set", 1}, {"tmp", 1}}));
  EXPECT_EQ(kinds(dir / "raw"), (std::map<std::string, int>{{"old", 2}, {"set", 1}, {"tmp", 1}}));
  EXPECT_EQ(contentOf(dir / "n.json"), json);
  CheckRegularFile((dir / "n.json").string(), "network JSON file");  // a reader
  EXPECT_EQ(hiddenUnder(dir), std::vector<std::string>());
  EXPECT_EQ(loaded(dir / "n.json", dir / "raw", false), dataWithWeight(1.0f));

  // A save stopped (not killed) part-way is a live save: before its set is
  // recorded a reader reads the old set, after it a reader waits for it and
  // then refuses, saying a save is running; another save of its targets
  // waits for it. Nothing of it is taken away, and once it goes on its set
  // is whole, then the waiting save's.
  ::orvane::detail::SetBriefWait(std::chrono::milliseconds(200));
  for (const CommitStep step : {CommitStep::kKeptAside, CommitStep::kRenaming}) {
    SCOPED_TRACE(static_cast<int>(step));
    WithParams w;
    w.net.dumpJsonAndParams((dir / "n.json").string(), (dir / "n.raw").string());
    const pid_t child = stoppedSaving(
        [&] {
          setWeight(w, 2.0f);
          w.net.dumpJsonAndParams((dir / "n.json").string(), (dir / "n.raw").string());
        },
        step, 1);
    const std::vector<std::string> left = hiddenUnder(dir);
    EXPECT_FALSE(left.empty());
    const std::string read = messageOf([&] { CheckRegularFile((dir / "n.json").string(), "network JSON file"); });
    if (step == CommitStep::kKeptAside) {
      EXPECT_EQ(read, "<no error>");
    } else {
      EXPECT_NE(read.find("that process " + std::to_string(child) + " is putting in place"), std::string::npos)
          << read;
    }
    EXPECT_EQ(hiddenUnder(dir), left);
    setWeight(w, 3.0f);
    std::thread second([&] { w.net.dumpJsonAndParams((dir / "n.json").string(), (dir / "n.raw").string()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(hiddenUnder(dir), left);  // the second save waits, having written nothing
    ::kill(child, SIGCONT);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    second.join();
    EXPECT_EQ(hiddenUnder(dir), std::vector<std::string>());
    EXPECT_EQ(loaded(dir / "n.json", dir / "n.raw", false), dataWithWeight(3.0f));
  }
  ::orvane::detail::SetBriefWait(std::chrono::milliseconds(5000));
  fs::remove_all(dir);
}

}  // namespace atomictest
}  // namespace zemi
}  // namespace orvane

// Files replaced as a whole, and networks saving their parameters onto the
// files they read lazily, also from several threads at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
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

TEST(AtomicFile, AFlushThreadThatCannotStartLeavesItsShareToTheOthers) {
  // Ten files are flushed by this thread and up to seven more; from the
  // thread `fails` on none can be started (none, some, all but one): the
  // threads there flush every file, and the set is put in place whole.
  for (const int64_t fails : {0, 3, 6}) {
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
    EXPECT_EQ(message, "<no error>");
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

TEST(AtomicFile, AFlushTheDiskRefusesFailsTheSetAndLeavesTheOldOne) {
  // Three targets, in two folders; their files are flushed one after another
  // (no thread to help), and the disk refuses the flush of the file at
  // `fails` and of every later one (EIO): the first, one part-way, the last.
  // The save fails naming that file and why, and every target keeps its old
  // file.
  for (const int64_t fails : {0, 1, 2}) {
    SCOPED_TRACE(fails);
    const fs::path dir = tempDir();
    fs::create_directory(dir / "sub");
    const std::vector<fs::path> targets = {dir / "a", dir / "b", dir / "sub" / "c"};
    for (const fs::path& target : targets) WriteFileAtomically(target, "old " + target.filename().string());
    {
      std::vector<AtomicFile> files;
      for (const fs::path& target : targets) {
        files.emplace_back(target);
        files.back().stream() << "new " << target.filename().string();
      }
      std::vector<AtomicFile*> set;
      for (AtomicFile& file : files) set.push_back(&file);
      ::orvane::detail::FailCommitThreadsAfter(0);
      ::orvane::detail::FailFlushesAfter(fails);
      const std::string message = messageOf([&] { AtomicFile::CommitAll(set); });
      ::orvane::detail::FailFlushesAfter(-1);
      ::orvane::detail::FailCommitThreadsAfter(-1);
      EXPECT_NE(message.find("cannot write the file " + targets[fails].string() + ": " + std::strerror(EIO)),
                std::string::npos)
          << message;
    }
    for (const fs::path& target : targets) {
      EXPECT_EQ(contentOf(target), "old " + target.filename().string()) << target;
    }
    EXPECT_EQ(namesIn(dir), std::vector<std::string>({"a", "b", "sub"}));
    EXPECT_EQ(namesIn(dir / "sub"), std::vector<std::string>({"c"}));
    fs::remove_all(dir);
  }
}

// The folder whose temporary files replaceATemporaryFile looks at.
fs::path replaced_in;

// Once every file of a set is written, before any is flushed: the file
// "intruder" in `replaced_in` is renamed over the temporary file of "b".
void replaceATemporaryFile(::orvane::detail::CommitStep step, size_t) {
  if (step != ::orvane::detail::CommitStep::kWritten) return;
  for (const std::string& name : namesIn(replaced_in)) {
    if (name.rfind(".b.", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".tmp") {
      fs::rename(replaced_in / "intruder", replaced_in / name);
    }
  }
}

TEST(AtomicFile, ATemporaryFileReplacedBeforeItsFlushFailsTheSet) {
  // Another file renamed over a temporary file of a set between its close
  // and its flush: the flush finds another file there, the save fails saying
  // so, and every target keeps its old file.
  const fs::path dir = tempDir();
  WriteFileAtomically(dir / "a", "old a");
  WriteFileAtomically(dir / "b", "old b");
  WriteFileAtomically(dir / "intruder", "not saved");
  {
    AtomicFile a(dir / "a"), b(dir / "b");
    a.write("new a", 5);
    b.write("new b", 5);
    replaced_in = dir;
    ::orvane::detail::SetCommitHook(replaceATemporaryFile);
    const std::string message = messageOf([&] { AtomicFile::CommitAll({&a, &b}); });
    ::orvane::detail::SetCommitHook(nullptr);
    EXPECT_NE(message.find("cannot write the file " + (dir / "b").string() +
                           ": its temporary file was replaced while it was saved"),
              std::string::npos)
        << message;
    EXPECT_FALSE(fs::exists(dir / "intruder"));  // renamed away: the test reached the window
  }
  EXPECT_EQ(contentOf(dir / "a"), "old a");
  EXPECT_EQ(contentOf(dir / "b"), "old b");
  EXPECT_EQ(namesIn(dir), std::vector<std::string>({"a", "b"}));
  fs::remove_all(dir);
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

void stopHere(CommitStep step, size_t index) {
  if (step == kill_step && (step != CommitStep::kRenaming || index == kill_index)) ::raise(SIGSTOP);
}

// Starts a child process that runs `save` with `hook` called at every step of
// its commits; the child ends with 0, with 2 when `save` failed, or by the
// signal `hook` raised.
pid_t forkSaving(const std::function<void()>& save, void (*hook)(CommitStep, size_t)) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::orvane::detail::SetCommitHook(hook);
    try {
      save();
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  return child;
}

// Runs `save` in a child process that is killed at `step` (`index`) of its
// commit; false when the child finished without reaching it.
bool killedSaving(const std::function<void()>& save, CommitStep step, size_t index) {
  kill_step = step;
  kill_index = index;
  const pid_t child = forkSaving(save, killHere);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return false;
}

// Runs `save` in a child process that stops (SIGSTOP) at `step` (`index`) of
// its commit; returns the stopped child, to be continued (SIGCONT) and waited
// for, or 0 when the child finished without reaching the step.
pid_t stoppedSaving(const std::function<void()>& save, CommitStep step, size_t index) {
  kill_step = step;
  kill_index = index;
  const pid_t child = forkSaving(save, stopHere);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WUNTRACED), child);
  if (WIFSTOPPED(status)) return child;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return 0;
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
    ASSERT_GT(child, 0);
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

// ---------------------------------------------------------------------------
// What every loader, with and without the MD5, finds after saves killed (their
// folders copied or moved elsewhere, or in another pid namespace), stopped,
// run side by side, and after a lazy load followed by a save.

// The files of the old and the new set of a save mode (relative to its
// folder), and the weight the new set holds (a move keeps its data).
struct SetFiles {
  std::string json, raw, new_json, new_raw;
  bool folder;  // `raw` is a swap folder
  float new_weight;
};

SetFiles filesOf(const SaveMode& mode) {
  const std::string name = mode.name;
  if (name == "a parameter file with its JSON") return {"n.json", "n.raw", "n.json", "n.raw", false, 2.0f};
  if (name == "a swap folder moved with a JSON") return {"n.json", "raw", "m.json", "moved", true, 1.0f};
  if (name == "a swap folder moved alone") return {"n.json", "raw", "n.json", "moved", true, 1.0f};
  return {"n.json", "raw", "n.json", "raw", true, 2.0f};
}

// The network of `mode` with its old set (weight 1) saved in `dir`.
std::unique_ptr<WithParams> savedOld(const SaveMode& mode, const fs::path& dir) {
  auto w = std::make_unique<WithParams>(true);
  w->net->swap_mode = filesOf(mode).folder;
  mode.save(dir, *w, 1.0f);
  return w;
}

// A loader of parameters, for a parameter file or for a swap folder.
struct ParamsLoader {
  std::string name;
  bool folder;
  std::function<void(Network& net, const std::string& raw)> load;
};

std::vector<ParamsLoader> paramsLoaders() {
  std::vector<ParamsLoader> loaders = {
      {"lazyLoadParamsFromDir", true, [](Network& n, const std::string& raw) { n.lazyLoadParamsFromDir(raw); }}};
  for (const bool md5 : {true, false}) {
    const std::string with = md5 ? " with the MD5" : " without the MD5";
    loaders.push_back(
        {"loadParamsFromFile" + with, false, [md5](Network& n, const std::string& raw) { n.loadParamsFromFile(raw, md5); }});
    loaders.push_back({"lazyLoadParamsFromFile" + with, false,
                       [md5](Network& n, const std::string& raw) { n.lazyLoadParamsFromFile(raw, md5); }});
    for (const bool folder : {false, true}) {
      loaders.push_back(
          {"autoLoadParams" + with, folder, [md5](Network& n, const std::string& raw) { n.autoLoadParams(raw, md5); }});
    }
  }
  return loaders;
}

// What a user finds loading the network from `json` and its parameters from
// `raw` with `loader`: "weight <n>", or "refused: <why>".
std::string loadedBy(const ParamsLoader& loader, const fs::path& json, const fs::path& raw) {
  return stateOfData([&] {
    Network net = Network::CreateFromJsonFile(json.string());
    loader.load(net, raw.string());
    return dataOf(net);
  });
}

// The rows of a table over the loaders of one save mode: each loader reads
// the network from a copy of the old JSON kept elsewhere (`old_json`), so
// that it meets the set as the save left it, and one more reads the set's
// own JSON first (with the MD5).
struct LoadRow {
  std::string name;
  std::function<std::string(const fs::path& dir)> state;
};

std::vector<LoadRow> loadRows(const SaveMode& mode, const fs::path& old_json) {
  const SetFiles files = filesOf(mode);
  std::vector<LoadRow> rows;
  for (const ParamsLoader& loader : paramsLoaders()) {
    if (loader.folder != files.folder) continue;
    rows.push_back({loader.name, [=](const fs::path& dir) { return loadedBy(loader, old_json, dir / files.raw); }});
  }
  const ParamsLoader automatic = {"autoLoadParams", files.folder,
                                  [](Network& n, const std::string& raw) { n.autoLoadParams(raw, true); }};
  rows.push_back({"CreateFromJsonFile, then autoLoadParams",
                  [=](const fs::path& dir) { return loadedBy(automatic, dir / files.json, dir / files.raw); }});
  return rows;
}

// The loaders of the new set of `mode`: every one of its kind, but those
// checking the MD5 where the mode saves no JSON with its parameters (the
// JSON beside them names the old data's MD5).
std::vector<ParamsLoader> newSetLoaders(const SaveMode& mode) {
  const SetFiles files = filesOf(mode);
  const bool with_json = std::string(mode.name) != "a swap folder alone";
  std::vector<ParamsLoader> loaders;
  for (const ParamsLoader& loader : paramsLoaders()) {
    const bool md5 = loader.name.find(" with the MD5") != std::string::npos;
    if (loader.folder == files.folder && (with_json || !md5)) loaders.push_back(loader);
  }
  return loaders;
}

// Whether the files of the old set (`old`: names relative to `dir`, with
// their bytes) are all on disk under `dir`: each under its name, kept aside
// beside a target (".<name>.<pid>.<n>.old"), or moved into another folder.
bool oldSetOnDisk(const fs::path& dir, const std::map<std::string, std::string>& old) {
  for (const auto& [name, bytes] : old) {
    const std::string base = fs::path(name).filename().string();
    bool found = false;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const std::string file = entry.path().filename().string();
      const bool aside = file.rfind("." + base + ".", 0) == 0 && file.size() > 4 &&
                         file.substr(file.size() - 4) == ".old";
      if (entry.is_regular_file() && (file == base || aside) && contentOf(entry.path()) == bytes) found = true;
    }
    if (!found) return false;
  }
  return true;
}

// Every file under `dir` (names relative to it) with its bytes, hidden ones left out.
std::map<std::string, std::string> filesUnder(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
    files[entry.path().lexically_relative(dir).string()] = contentOf(entry.path());
  }
  return files;
}

// The steps of a commit after which a set is part-way in place: its record
// written, before each rename, every file renamed before the record goes.
std::vector<std::pair<CommitStep, size_t>> recordedSteps() {
  std::vector<std::pair<CommitStep, size_t>> steps;
  for (size_t k = 0; k < 4; ++k) steps.emplace_back(CommitStep::kRenaming, k);
  steps.emplace_back(CommitStep::kRenamed, 0);
  return steps;
}

std::string stepName(CommitStep step, size_t index) {
  return step == CommitStep::kRenamed ? "every file renamed" : fmt::format("before rename {}", index);
}

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

TEST(ParamsFiles, AKilledSavesFolderCopiedOrMovedElsewhereIsPutBackAsInPlace) {
  // The folder of a save killed part-way, copied with new inodes on its file
  // system (hard links not kept), copied to another file system (cp -a) and
  // moved there (mv): every loader finds the old set, put back whole.
  const fs::path memory = memoryDir(), disk = tempDir();
  int made = 0;
  const std::vector<std::pair<std::string, std::function<fs::path(const fs::path&)>>> copies = {
      {"copied with new inodes",
       [&](const fs::path& from) {
         const fs::path to = memory / fmt::format("copy{}", made++);
         fs::copy(from, to, fs::copy_options::recursive);
         return to;
       }},
      {"copied to another file system",
       [&](const fs::path& from) {
         const fs::path to = disk / fmt::format("copy{}", made++);
         run("cp -a " + quoted(from) + " " + quoted(to));
         return to;
       }},
      {"moved to another file system",
       [&](const fs::path& from) {
         const fs::path between = memory / fmt::format("move{}", made), to = disk / fmt::format("move{}", made++);
         run("cp -a " + quoted(from) + " " + quoted(between) + " && mv " + quoted(between) + " " + quoted(to));
         return to;
       }},
  };
  for (const SaveMode& mode : saveModes()) {
    for (const auto& [step, index] : recordedSteps()) {
      SCOPED_TRACE(std::string(mode.name) + ", killed " + stepName(step, index));
      const fs::path origin = memory / fmt::format("origin{}", made++);
      fs::create_directory(origin);
      std::unique_ptr<WithParams> w = savedOld(mode, origin);
      const std::map<std::string, std::string> old = filesUnder(origin);
      const fs::path old_json = memory / fmt::format("old{}.json", made++);
      WriteFileAtomically(old_json, contentOf(origin / filesOf(mode).json));
      if (!killedSaving([&] { mode.save(origin, *w, 2.0f); }, step, index)) continue;  // a set of fewer files
      for (const auto& [how, copy] : copies) {
        for (const LoadRow& row : loadRows(mode, old_json)) {
          SCOPED_TRACE(how + ", " + row.name);
          const fs::path place = copy(origin);
          EXPECT_TRUE(oldSetOnDisk(place, old));
          EXPECT_EQ(row.state(place), "weight 1");
          EXPECT_EQ(filesUnder(place), old);
          EXPECT_EQ(hiddenUnder(place), std::vector<std::string>());
          fs::remove_all(place);
        }
      }
    }
  }
  fs::remove_all(memory);
  fs::remove_all(disk);
}

// Runs `save` in a process of a new pid namespace (the namespace's second
// process: its first, like init, takes no signal from inside) that is killed
// at `step` (`index`) of its commit; the namespace ends with it. "killed",
// "finished", or why no namespace can be made here.
std::string killedInAnotherPidNamespace(const std::function<void()>& save, CommitStep step, size_t index) {
  kill_step = step;
  kill_index = index;
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return std::strerror(errno);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    if (::unshare(CLONE_NEWPID) != 0) {
      const std::string why = std::strerror(errno);
      (void)!::write(pipe_ends[1], why.data(), why.size());
      ::_exit(3);
    }
    const pid_t first = ::fork();  // pid 1 of the namespace
    if (first == 0) {
      const pid_t saver = forkSaving(save, killHere);
      int status = 0;
      ::waitpid(saver, &status, 0);
      ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 9 : (WIFEXITED(status) ? WEXITSTATUS(status) : 4));
    }
    int status = 0;
    ::waitpid(first, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
  }
  ::close(pipe_ends[1]);
  char why[256] = {};
  const ssize_t got = ::read(pipe_ends[0], why, sizeof(why) - 1);
  ::close(pipe_ends[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 3) return "no pid namespace can be made here: " + std::string(why, got > 0 ? static_cast<size_t>(got) : 0);
  EXPECT_TRUE(code == 9 || code == 0) << status;
  return code == 9 ? "killed" : "finished";
}

TEST(ParamsFiles, ASaveKilledInAnotherPidNamespaceIsPutBack) {
  // The saver's pid means nothing here; its locks went with it. Every loader
  // finds the old set; a later save onto the same targets puts it back
  // before it writes, and leaves nothing of the killed save behind.
  for (const SaveMode& mode : saveModes()) {
    const fs::path old_json = memoryDir() + "/old.json";
    std::vector<LoadRow> rows = loadRows(mode, old_json);
    rows.push_back({"a later save", nullptr});
    for (const LoadRow& row : rows) {
      SCOPED_TRACE(std::string(mode.name) + ", " + row.name);
      const fs::path dir = memoryDir();
      std::unique_ptr<WithParams> w = savedOld(mode, dir);
      WriteFileAtomically(old_json, contentOf(dir / filesOf(mode).json));
      const std::string killed =
          killedInAnotherPidNamespace([&] { mode.save(dir, *w, 2.0f); }, CommitStep::kRenaming, 1);
      if (killed.rfind("no pid namespace", 0) == 0) {
        fs::remove_all(dir);
        GTEST_SKIP() << killed;
      }
      ASSERT_EQ(killed, "killed");
      if (row.state) {
        EXPECT_EQ(row.state(dir), "weight 1");
      } else {
        mode.save(dir, *w, 3.0f);
        EXPECT_EQ(hiddenUnder(dir), std::vector<std::string>());
        EXPECT_EQ(mode.state(dir), mode.moves ? "weight 2" : "weight 3");
      }
      EXPECT_EQ(hiddenUnder(dir), std::vector<std::string>());
      fs::remove_all(dir);
    }
    fs::remove_all(fs::path(old_json).parent_path());
  }
}

TEST(ParamsFiles, ALoadDuringASaveWaitsForItThenFindsTheNewSetOrIsRefused) {
  // The save stopped after each of its renames: every loader waits briefly
  // and is refused, saying a save is running; the old set stays on disk. A
  // load waiting while the save goes on finds the new set, and so does
  // every loader after it.
  ::orvane::detail::SetBriefWait(std::chrono::milliseconds(20));
  for (const SaveMode& mode : saveModes()) {
    const SetFiles files = filesOf(mode);
    for (const auto& [step, index] : recordedSteps()) {
      if (step == CommitStep::kRenaming && index == 0) continue;  // nothing renamed yet
      SCOPED_TRACE(std::string(mode.name) + ", stopped " + stepName(step, index));
      const fs::path dir = memoryDir();
      std::unique_ptr<WithParams> w = savedOld(mode, dir);
      const std::map<std::string, std::string> old = filesUnder(dir);
      const fs::path old_json = memoryDir() + "/old.json";
      WriteFileAtomically(old_json, contentOf(dir / files.json));
      const pid_t saver = stoppedSaving([&] { mode.save(dir, *w, 2.0f); }, step, index);
      if (saver == 0) {  // a set of fewer files
        fs::remove_all(dir);
        fs::remove_all(old_json.parent_path());
        continue;
      }
      for (const LoadRow& row : loadRows(mode, old_json)) {
        SCOPED_TRACE(row.name);
        const std::string state = row.state(dir);
        EXPECT_NE(state.find("process " + std::to_string(saver) + " is putting in place"), std::string::npos)
            << state;
        EXPECT_TRUE(oldSetOnDisk(dir, old));
      }
      ::orvane::detail::SetBriefWait(std::chrono::milliseconds(10000));
      std::thread go_on([saver] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(saver, SIGCONT);
      });
      const std::string new_set = fmt::format("weight {}", files.new_weight);
      EXPECT_EQ(loadedBy(newSetLoaders(mode).front(), dir / files.new_json, dir / files.new_raw), new_set);
      go_on.join();
      ::orvane::detail::SetBriefWait(std::chrono::milliseconds(20));
      int status = 0;
      ASSERT_EQ(::waitpid(saver, &status, 0), saver);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      for (const ParamsLoader& loader : newSetLoaders(mode)) {
        EXPECT_EQ(loadedBy(loader, dir / files.new_json, dir / files.new_raw), new_set) << loader.name;
      }
      fs::remove_all(dir);
      fs::remove_all(old_json.parent_path());
    }
  }
  ::orvane::detail::SetBriefWait(std::chrono::milliseconds(5000));
}

TEST(ParamsFiles, TwoSavesIntoOneFolderFollowEachOther) {
  // The first save stopped after its first rename; the second, started
  // then, waits for it without writing anything, and its set is what is
  // left: the second's JSON with the second's parameters.
  for (const SaveMode& mode : saveModes()) {
    if (mode.moves) continue;  // a move takes the files it moves: nothing is there for a second
    const SetFiles files = filesOf(mode);
    SCOPED_TRACE(mode.name);
    const fs::path dir = memoryDir(), reference = memoryDir();
    std::unique_ptr<WithParams> w = savedOld(mode, dir);
    const pid_t first = stoppedSaving([&] { mode.save(dir, *w, 2.0f); }, CommitStep::kRenaming, 1);
    ASSERT_GT(first, 0);
    const std::vector<std::string> left = hiddenUnder(dir);
    const pid_t second = forkSaving([&] { mode.save(dir, *w, 3.0f); }, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    EXPECT_EQ(::waitpid(second, &status, WNOHANG), 0);  // waiting
    EXPECT_EQ(hiddenUnder(dir), left);
    ::kill(first, SIGCONT);
    for (const pid_t saver : {first, second}) {
      ASSERT_EQ(::waitpid(saver, &status, 0), saver);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    mode.save(reference, *w, 1.0f);
    mode.save(reference, *w, 3.0f);  // what the second save wrote
    EXPECT_EQ(contentOf(dir / files.json), contentOf(reference / files.json));
    EXPECT_EQ(hiddenUnder(dir), std::vector<std::string>());
    for (const ParamsLoader& loader : newSetLoaders(mode)) {
      EXPECT_EQ(loadedBy(loader, dir / files.json, dir / files.raw), "weight 3") << loader.name;
    }
    fs::remove_all(dir);
    fs::remove_all(reference);
  }
}

TEST(ParamsFiles, ALazySourceReadsTheFilesItChecked) {
  // Loaded lazily (the data read when needed), then the files replaced by a
  // save of another network: the lazy network still reads the data it
  // loaded, whatever the save did to the names.
  for (const SaveMode& mode : saveModes()) {
    if (mode.moves) continue;
    const SetFiles files = filesOf(mode);
    for (const ParamsLoader& loader : paramsLoaders()) {
      if (loader.folder != files.folder || loader.name.rfind("loadParamsFromFile", 0) == 0) continue;
      SCOPED_TRACE(std::string(mode.name) + ", " + loader.name);
      const fs::path dir = memoryDir();
      std::unique_ptr<WithParams> w = savedOld(mode, dir);
      Network lazy = Network::CreateFromJsonFile((dir / files.json).string());
      if (!files.folder) lazy->llm_mode = true;  // autoLoadParams reads a file lazily then
      loader.load(lazy, (dir / files.raw).string());
      mode.save(dir, *w, 2.0f);
      EXPECT_EQ(stateOfData([&] { return dataOf(lazy); }), "weight 1");
      EXPECT_EQ(mode.state(dir), "weight 2");
      fs::remove_all(dir);
    }
  }
}

// The records (".set") in `dir`.
std::vector<fs::path> recordsIn(const fs::path& dir) {
  std::vector<fs::path> records;
  for (const std::string& name : namesIn(dir)) {
    if (name.size() > 4 && name.substr(name.size() - 4) == ".set") records.push_back(dir / name);
  }
  return records;
}

TEST(AtomicFile, ARecordFromBeforeTheMachineStartedAgainIsPutBack) {
  // A power loss cut a set of two files after its first rename. When the
  // machine runs again, every lock is free and pids are given anew: the
  // record names a process alive now (here this one). The set is put back
  // and nothing of it stays.
  const fs::path dir = tempDir();
  WriteFileAtomically(dir / "a", "old a");
  WriteFileAtomically(dir / "b", "old b");
  ASSERT_TRUE(killedSaving(
      [&] {
        AtomicFile a(dir / "a"), b(dir / "b");
        a.write("new a", 5);
        b.write("new b", 5);
        AtomicFile::CommitAll({&a, &b});
      },
      CommitStep::kRenaming, 1));
  EXPECT_EQ(contentOf(dir / "a"), "new a");
  EXPECT_EQ(contentOf(dir / "b"), "old b");
  const std::vector<fs::path> records = recordsIn(dir);
  ASSERT_EQ(records.size(), 1u);
  std::string record = contentOf(records[0]);
  const size_t pid_at = record.find('\n') + 1;
  record.replace(pid_at, record.find('\0', pid_at) - pid_at, std::to_string(::getpid()));
  WriteFileAtomically(records[0], record);
  CheckRegularFile((dir / "a").string(), "test file");  // a reader
  EXPECT_EQ(contentOf(dir / "a"), "old a");
  EXPECT_EQ(contentOf(dir / "b"), "old b");
  EXPECT_EQ(namesIn(dir), std::vector<std::string>({"a", "b"}));
  fs::remove_all(dir);
}

TEST(ParamsFiles, APutBackNeverReplacesAFileOfTheCallers) {
  // A move killed after its first file was moved; the caller then writes a
  // file of their own where that one came from. A load refuses, naming the
  // record; the caller's file and the moved one stay, and nothing else moves.
  const std::vector<SaveMode> modes = saveModes();
  const SaveMode& mode = modes[4];
  ASSERT_EQ(std::string(mode.name), "a swap folder moved alone");
  const fs::path dir = memoryDir();
  std::unique_ptr<WithParams> w = savedOld(mode, dir);
  ASSERT_TRUE(killedSaving([&] { mode.save(dir, *w, 2.0f); }, CommitStep::kRenaming, 1));
  std::vector<std::string> moved;
  for (const std::string& name : namesIn(dir / "moved")) {
    if (name[0] != '.') moved.push_back(name);
  }
  ASSERT_EQ(moved.size(), 1u);
  const std::string data = contentOf(dir / "moved" / moved[0]);
  std::ofstream(dir / "raw" / moved[0], std::ios::binary) << "the caller's";  // by a program of the caller's
  const std::vector<std::string> hidden = hiddenUnder(dir);
  const std::vector<fs::path> records = recordsIn(dir / "raw");
  ASSERT_EQ(records.size(), 1u);
  for (const ParamsLoader& loader : paramsLoaders()) {
    if (!loader.folder) continue;
    const std::string state = loadedBy(loader, dir / "n.json", dir / "raw");
    EXPECT_NE(state.find("(recorded in " + records[0].string() + ")"), std::string::npos) << state;
    EXPECT_NE(state.find("a file stands there now; nothing was changed"), std::string::npos) << state;
    EXPECT_EQ(contentOf(dir / "raw" / moved[0]), "the caller's");
    EXPECT_EQ(contentOf(dir / "moved" / moved[0]), data);
    EXPECT_EQ(hiddenUnder(dir), hidden);
  }
  fs::remove_all(dir);
}

TEST(ParamsFiles, ASetThatCannotBeJudgedOrRecognisedIsRefusedAndKept) {
  // A save killed after renaming the parameter file. Where the file system
  // gives no locks, whether that save still runs cannot be told: every
  // loader and a save onto the set refuse, saying so, and change nothing
  // (a folder without a record loads as before). With locks, a parameter
  // file written there since by someone else is neither the save's nor the
  // one it replaced: the put-back refuses before it changes anything, naming
  // the record and the old file it keeps.
  const std::vector<SaveMode> modes = saveModes();
  const SaveMode& mode = modes[0];
  const fs::path dir = memoryDir(), plain = memoryDir();
  std::unique_ptr<WithParams> w = savedOld(mode, dir);
  savedOld(mode, plain);
  const std::string old_raw = contentOf(dir / "n.raw");
  ASSERT_TRUE(killedSaving([&] { mode.save(dir, *w, 2.0f); }, CommitStep::kRenaming, 1));
  const std::map<std::string, std::string> left = filesUnder(dir);
  const std::vector<std::string> hidden = hiddenUnder(dir);
  const std::vector<fs::path> records = recordsIn(dir);
  ASSERT_EQ(records.size(), 1u);
  const std::string cannot_tell = "and whether that save still runs cannot be told";
  ::orvane::detail::PretendNoLocks(true);
  for (const ParamsLoader& loader : paramsLoaders()) {
    if (loader.folder) continue;
    SCOPED_TRACE(loader.name);
    EXPECT_NE(loadedBy(loader, plain / "n.json", dir / "n.raw").find(cannot_tell), std::string::npos);
    EXPECT_EQ(loadedBy(loader, plain / "n.json", plain / "n.raw"), "weight 1");
  }
  EXPECT_NE(messageOf([&] { mode.save(dir, *w, 3.0f); }).find(cannot_tell), std::string::npos);
  EXPECT_EQ(filesUnder(dir), left);
  EXPECT_EQ(hiddenUnder(dir), hidden);
  ::orvane::detail::PretendNoLocks(false);

  std::ofstream(dir / "n.raw", std::ios::binary | std::ios::trunc) << std::string(old_raw.size(), 'x');
  const std::map<std::string, std::string> written = filesUnder(dir);
  std::string kept;
  for (const std::string& name : namesIn(dir)) {
    if (name.rfind(".n.raw.", 0) == 0 && name.substr(name.size() - 4) == ".old") kept = (dir / name).string();
  }
  ASSERT_EQ(contentOf(kept), old_raw);
  for (const ParamsLoader& loader : paramsLoaders()) {
    if (loader.folder) continue;
    SCOPED_TRACE(loader.name);
    const std::string state = loadedBy(loader, plain / "n.json", dir / "n.raw");
    EXPECT_NE(state.find("(recorded in " + records[0].string() + "), and it cannot be put back: " +
                         (dir / "n.raw").string() + " holds neither the file that save wrote nor the one it "
                         "replaced; nothing was changed: the old files are kept as " + kept + " (the old n.raw)"),
              std::string::npos)
        << state;
    EXPECT_EQ(filesUnder(dir), written);
    EXPECT_EQ(hiddenUnder(dir), hidden);
  }
  fs::remove_all(dir);
  fs::remove_all(plain);
}

// ---------------------------------------------------------------------------
// Where machines differ: one folder by two paths, folders that give no locks,
// saves following each other, the end of a save, records of earlier versions.

// Runs `body` in a child process and returns what it returned; "no answer
// within <seconds> s" when it has not ended by then (it is killed then).
std::string inChild(const std::function<std::string()>& body, int seconds) {
  int ends[2];
  if (::pipe(ends) != 0) return std::strerror(errno);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    std::string result;
    try {
      result = body();
    } catch (const std::exception& e) {
      result = e.what();
    }
    (void)!::write(ends[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string result;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool ended = false;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd answer{ends[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&answer, 1, static_cast<int>(left.count())) == 0) break;
    char buffer[4096];
    const ssize_t got = ::read(ends[0], buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) ended = true;
    if (got > 0) result.append(buffer, static_cast<size_t>(got));
  }
  ::close(ends[0]);
  if (!ended) {
    ::kill(child, SIGKILL);
    result = fmt::format("no answer within {} s", seconds);
  }
  ::waitpid(child, nullptr, 0);
  return result;
}

// Shows the folder `folder` at `alias` too (a bind mount), in a mount
// namespace of this process's own, so call it in a child: "" or why it
// cannot be done here.
std::string bindMount(const fs::path& folder, const fs::path& alias) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return std::string("no mount namespace can be made here: ") + std::strerror(errno);
  }
  if (uid != 0) {
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(folder.c_str(), alias.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return std::string("no bind mount can be made here: ") + std::strerror(errno);
  }
  return "";
}

TEST(ParamsFiles, AFolderReachedByTwoPathsIsLockedOnce) {
  // A folder and a bind mount of it (as containers have): a save naming it by
  // both paths takes its lock once, where a second lock on another
  // descriptor would wait for the first for ever; what it saved loads back.
  const fs::path dir = tempDir(), a = dir / "a", b = dir / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  WithParams plain, swapped(true);
  setWeight(swapped, 5.0f);
  swapped.net.dumpJsonAndParams((a / "s.json").string(), (a / "raw").string());
  const std::string result = inChild(
      [&] {
        const std::string why = bindMount(a, b);
        if (!why.empty()) return "skip: " + why;
        std::string wrong;
        plain.net.dumpJsonAndParams((a / "n.json").string(), (b / "n.raw").string());
        if (loaded(a / "n.json", a / "n.raw", false) != dataOf(plain.net)) wrong += "the parameter file; ";
        // A swap folder read lazily through one path, moved onto itself through the other.
        Network lazy = Network::CreateFromJsonFile((a / "s.json").string());
        lazy.lazyLoadParamsFromDir((a / "raw").string());
        lazy.dumpSwapParamsToDir((b / "raw").string(), true);
        if (loaded(a / "s.json", a / "raw", true) != dataWithWeight(5.0f)) wrong += "the swap folder; ";
        return wrong.empty() ? std::string("saved") : "other data in " + wrong;
      },
      30);
  if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << result.substr(6);
  EXPECT_EQ(result, "saved");
  fs::remove_all(dir);
}

TEST(AtomicFile, FileSystemsSharedBetweenMachinesCountAsHavingNoLocks) {
  // As fstatfs tells them (statfs(2)): those shared between machines, whose
  // locks another machine does not see, or whose locks a user program
  // decides, count as having none; local ones keep theirs.
  const std::vector<std::tuple<const char*, uint32_t, bool>> types = {
      {"NFS", 0x6969, true},        {"SMB", 0x517B, true},          {"CIFS", 0xFF534D42, true},
      {"SMB2", 0xFE534D42, true},   {"Ceph", 0x00C36400, true},     {"FUSE", 0x65735546, true},
      {"9P", 0x01021997, true},     {"AFS", 0x5346414F, true},      {"Lustre", 0x0BD00BD0, true},
      {"GPFS", 0x47504653, true},   {"OCFS2", 0x7461636F, true},    {"GFS2", 0x01161970, true},
      {"ext4", 0xEF53, false},      {"xfs", 0x58465342, false},     {"btrfs", 0x9123683E, false},
      {"tmpfs", 0x01021994, false}, {"overlay", 0x794C7630, false}, {"zfs", 0x2FC12FC1, false}};
  for (const auto& [name, type, none] : types) {
    EXPECT_EQ(::orvane::detail::KeepsNoLocks(type), none) << name;
  }
}

// A view of the folder `folder` at `at` through FUSE (bindfs), let go of when
// this goes; `missing` says why there is none.
struct FuseView {
  fs::path at;
  std::string missing;
  FuseView(const fs::path& folder, const fs::path& view) : at(view) {
    fs::create_directories(at);
    if (std::system("command -v bindfs >/dev/null 2>&1") != 0) {
      missing = "bindfs is not installed";
    } else if (std::system(("bindfs " + quoted(folder) + " " + quoted(at) + " 2>/dev/null").c_str()) != 0) {
      missing = "bindfs cannot mount here";
    }
  }
  ~FuseView() {
    if (missing.empty()) (void)!std::system(("fusermount -u " + quoted(at) + " 2>/dev/null").c_str());
  }
};

TEST(ParamsFiles, ASaveThatTookNoLockIsNeverUndone) {
  // A save that could take no lock of its folder (through a FUSE view of a
  // local folder, as a network file system's server reading locally what its
  // clients write; or into a folder it may write but not read), stopped while
  // it puts its set in place: every load through the local path of the
  // folder refuses, saying that whether that save still runs cannot be told,
  // and changes nothing; a save there refuses too. The save then ends whole,
  // and its set stays.
  for (const std::string way : {"a FUSE view", "a folder it may write but not read"}) {
    SCOPED_TRACE(way);
    const fs::path dir = tempDir(), local = dir / "local";
    fs::create_directories(local);
    ::chmod(dir.c_str(), 0755);
    std::optional<FuseView> view;
    fs::path through = local;
    const bool as_root = ::geteuid() == 0;
    if (way == "a FUSE view") {
      view.emplace(local, dir / "view");
      if (!view->missing.empty()) {
        std::cout << "[ SKIPPED  ] " << way << ": " << view->missing << "\n";
        fs::remove_all(dir);
        continue;
      }
      through = view->at;
    }
    WithParams w;
    w.net.dumpJsonAndParams((local / "n.json").string(), (local / "n.raw").string());
    if (way != "a FUSE view") {
      if (as_root) {
        ASSERT_EQ(::chown(local.c_str(), 65534, 65534), 0);
      }
      ASSERT_EQ(::chmod(local.c_str(), 0300), 0);
    }
    const pid_t saver = stoppedSaving(
        [&] {
          if (way != "a FUSE view" && as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(5);
          setWeight(w, 2.0f);
          w.net.dumpJsonAndParams((through / "n.json").string(), (through / "n.raw").string());
        },
        CommitStep::kRenaming, 1);
    ASSERT_GT(saver, 0);
    ::chmod(local.c_str(), 0700);
    const std::map<std::string, std::string> left = filesUnder(local);
    const std::vector<std::string> hidden = hiddenUnder(local);
    for (const ParamsLoader& loader : paramsLoaders()) {
      if (loader.folder) continue;
      const std::string state = loadedBy(loader, local / "n.json", local / "n.raw");
      EXPECT_NE(state.find("and whether that save still runs cannot be told"), std::string::npos)
          << loader.name << ": " << state;
    }
    WithParams other;
    EXPECT_NE(messageOf([&] { other.net.dumpJsonAndParams((local / "n.json").string(), (local / "n.raw").string()); })
                  .find("and whether that save still runs cannot be told"),
              std::string::npos);
    EXPECT_EQ(filesUnder(local), left);
    EXPECT_EQ(hiddenUnder(local), hidden);
    if (way != "a FUSE view") ::chmod(local.c_str(), 0300);
    ::kill(saver, SIGCONT);
    int status = 0;
    ASSERT_EQ(::waitpid(saver, &status, 0), saver);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::chmod(local.c_str(), 0700);
    for (const ParamsLoader& loader : paramsLoaders()) {
      if (!loader.folder) {
        EXPECT_EQ(loadedBy(loader, local / "n.json", local / "n.raw"), "weight 2") << loader.name;
      }
    }
    EXPECT_EQ(hiddenUnder(local), std::vector<std::string>());
    view.reset();
    fs::remove_all(dir);
  }
}

TEST(ParamsFiles, ASetInPlaceStaysNewForEveryLaterLoad) {
  // Saves killed once their set was in place, at each step of their end (the
  // records removed one by one, the deciding one last, then the old files
  // under their second names): loads through any folder of the set, in any
  // order, find the new set; none puts the old one back.
  for (const SaveMode& mode : saveModes()) {
    const SetFiles files = filesOf(mode);
    std::vector<std::pair<CommitStep, size_t>> steps = {{CommitStep::kCommitted, 0}};
    for (size_t k = 0; k < 3; ++k) steps.emplace_back(CommitStep::kDropping, k);
    steps.emplace_back(CommitStep::kUnrecorded, 0);
    for (const auto& [step, index] : steps) {
      SCOPED_TRACE(std::string(mode.name) + ", killed at " + std::to_string(static_cast<int>(step)) + "." +
                   std::to_string(index));
      const fs::path dir = memoryDir();
      std::unique_ptr<WithParams> w = savedOld(mode, dir);
      if (!killedSaving([&] { mode.save(dir, *w, 2.0f); }, step, index)) {  // a set of fewer records
        fs::remove_all(dir);
        continue;
      }
      const std::string new_set = fmt::format("weight {}", files.new_weight);
      for (int turn = 0; turn < 2; ++turn) {
        EXPECT_EQ(loadedBy(newSetLoaders(mode).front(), dir / files.new_json, dir / files.new_raw), new_set);
        for (const fs::path& through : {dir / files.raw, dir / files.json, dir / files.new_raw}) {
          EXPECT_EQ(messageOf([&] { AtomicFile::PutBackInterrupted(through, "test file"); }), "<no error>");
        }
      }
      EXPECT_EQ(mode.state(dir), "weight 2");
      fs::remove_all(dir);
    }
  }
}

// Every file under `dir` (names relative to it), hidden ones too, with its bytes.
std::map<std::string, std::string> everythingUnder(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().lexically_relative(dir).string()] = contentOf(entry.path());
  }
  return files;
}

TEST(ParamsFiles, ASetKilledInItsEndIsReadWholeThroughEveryPathOfItsFolders) {
  // A save of a network JSON with a parameter file in another folder, and
  // one with a swap folder below the JSON's, killed at every step of its
  // end. Each folder of the set is then reached through a symbolic link and
  // through a bind mount placed elsewhere (where "../b" names a decoy folder
  // of someone else's, or nothing): every load finds one set whole, the old
  // one put back or the new one, or, where the view cannot reach the rest of
  // the set, is refused with nothing changed; never the old JSON with the new
  // parameters. Then loads through the folders' own paths, twice, find the
  // set the kill left, and a save and a load there succeed.
  struct Layout {
    const char* name;
    fs::path json, raw;  // relative to the test's folder
    std::vector<fs::path> folders;
  };
  const std::vector<Layout> layouts = {
      {"a parameter file in another folder", "a/n.json", "b/n.raw", {"a", "b"}},
      {"a swap folder below the JSON's", "d/n.json", "d/raw", {"d", "d/raw"}},
  };
  std::vector<std::pair<CommitStep, size_t>> steps;
  for (size_t k = 0; k < 3; ++k) steps.emplace_back(CommitStep::kRenaming, k);
  steps.emplace_back(CommitStep::kRenamed, 0);
  steps.emplace_back(CommitStep::kCommitted, 0);
  for (size_t k = 2; k-- > 0;) steps.emplace_back(CommitStep::kDropping, k);
  steps.emplace_back(CommitStep::kUnrecorded, 0);
  for (const Layout& layout : layouts) {
    const bool swap = layout.raw.filename() == "raw";
    for (const auto& [step, index] : steps) {
      for (const fs::path& viewed : layout.folders) {
        for (const bool mounted : {false, true}) {
          SCOPED_TRACE(fmt::format("{}, killed at {}.{}, {} through a {}", layout.name, static_cast<int>(step), index,
                                   viewed.string(), mounted ? "bind mount" : "symbolic link"));
          const fs::path dir = memoryDir();
          for (const fs::path& folder : layout.folders) fs::create_directories(dir / folder);
          fs::create_directories(dir / "x" / "b");  // someone else's, where "../b" leads from the view
          WriteFileAtomically(dir / "x" / "b" / "n.raw", "decoy");
          WriteFileAtomically(dir / "x" / "n.json", "decoy");
          WithParams w(swap);
          const auto save = [&](float start) {
            setWeight(w, start);
            w.net.dumpJsonAndParams((dir / layout.json).string(), (dir / layout.raw).string());
          };
          save(2.0f);
          const std::string new_md5 = Network::CreateFromJsonFile((dir / layout.json).string())->params_md5;
          save(3.0f);
          const std::string later_md5 = Network::CreateFromJsonFile((dir / layout.json).string())->params_md5;
          save(1.0f);
          const std::string old_md5 = Network::CreateFromJsonFile((dir / layout.json).string())->params_md5;
          if (!killedSaving([&] { save(2.0f); }, step, index)) {  // a set of fewer files or records
            fs::remove_all(dir);
            continue;
          }
          const bool in_place = step >= CommitStep::kCommitted;
          const std::string expected = in_place ? "new" : "old";
          // What a load through `json` and `raw` reads: "old", "new", "a mix", or "refused: <why>".
          const auto read = [&](const fs::path& json, const fs::path& raw) {
            std::string md5, data;
            const std::string message = messageOf([&] {
              Network net = Network::CreateFromJsonFile(json.string());
              md5 = net->params_md5;
              if (swap) {
                net.lazyLoadParamsFromDir(raw.string());
              } else {
                net.loadParamsFromFile(raw.string(), false);
              }
              data = dataOf(net);
            });
            if (message != "<no error>") return "refused: " + message;
            if (md5 == old_md5 && data == dataWithWeight(1.0f)) return std::string("old");
            if (md5 == new_md5 && data == dataWithWeight(2.0f)) return std::string("new");
            if (md5 == later_md5 && data == dataWithWeight(3.0f)) return std::string("saved through the view");
            return std::string("a mix");
          };
          const fs::path view = dir / "x" / "v";
          const auto through = [&](const fs::path& relative) {
            const fs::path rest = relative.lexically_relative(viewed);
            if (rest == ".") return view;
            return rest.empty() || *rest.begin() == ".." ? dir / relative : view / rest;
          };
          const bool alone = std::any_of(layout.folders.begin(), layout.folders.end(), [&](const fs::path& f) {
            return *f.lexically_relative(viewed).begin() == "..";
          });
          if (!mounted && !in_place && alone) {
            // The folder copied alone with hard links holds the very files the save wrote: refused, the
            // message naming the record to remove, and nothing changed.
            const fs::path copy = dir / "x" / "copy";
            run("cp -al " + quoted(dir / viewed) + " " + quoted(copy));
            const std::map<std::string, std::string> before = everythingUnder(dir);
            const std::string state = messageOf([&] { AtomicFile::PutBackInterrupted(copy, "test folder"); });
            const std::vector<fs::path> records = recordsIn(copy);
            ASSERT_EQ(records.size(), 1u);
            EXPECT_NE(state.find("where this folder is a copy of its own"), std::string::npos) << state;
            EXPECT_NE(state.find("remove " + records[0].string()), std::string::npos) << state;
            EXPECT_EQ(everythingUnder(dir), before);
            fs::remove_all(copy);
          }
          const std::string seen = inChild(
              [&] {
                if (mounted) {
                  fs::create_directory(view);
                  const std::string why = bindMount(dir / viewed, view);
                  if (!why.empty()) return "skip: " + why;
                } else {
                  fs::create_directory_symlink(dir / viewed, view);
                }
                std::string wrong;
                for (int turn = 0; turn < 2; ++turn) {
                  const std::map<std::string, std::string> before = everythingUnder(dir);
                  const std::string state = read(through(layout.json), through(layout.raw));
                  const bool refused = state.rfind("refused: ", 0) == 0;
                  const bool out_of_reach = refused && state.find("not every folder of that set can be reached from " +
                                                                  view.string()) != std::string::npos;
                  if (state != expected && !(mounted && out_of_reach)) wrong += state + "; ";
                  if (refused && everythingUnder(dir) != before) wrong += "the refusal changed files; ";
                }
                // A save through the view is refused as a load is, changing nothing, or saves its set.
                const std::map<std::string, std::string> before = everythingUnder(dir);
                const std::string saved = messageOf([&] {
                  setWeight(w, 3.0f);
                  w.net.dumpJsonAndParams(through(layout.json).string(), through(layout.raw).string());
                });
                if (saved != "<no error>" && everythingUnder(dir) != before) wrong += "the refused save changed files; ";
                if (!wrong.empty()) return wrong;
                return saved == "<no error>" ? std::string("whole, saved") : std::string("whole");
              },
              60);
          if (seen.rfind("skip: ", 0) == 0) {
            fs::remove_all(dir);
            GTEST_SKIP() << seen.substr(6);
          }
          EXPECT_TRUE(seen == "whole" || seen == "whole, saved") << seen;
          if (!mounted) fs::remove(view);
          for (int turn = 0; turn < 2; ++turn) {
            EXPECT_EQ(read(dir / layout.json, dir / layout.raw), seen == "whole" ? expected : "saved through the view");
          }
          save(3.0f);
          EXPECT_EQ(loaded(dir / layout.json, dir / layout.raw, swap), dataWithWeight(3.0f));
          EXPECT_EQ(contentOf(dir / "x" / "b" / "n.raw"), "decoy");
          EXPECT_EQ(contentOf(dir / "x" / "n.json"), "decoy");
          // Nothing is left, but where a save through the view met the set in place with a folder's record
          // removed already: then the view cannot tell that folder from another, and the later save through
          // the folders' own paths cannot tell the set's file there, which the view's save replaced. Its
          // deciding record stays, a set in place that every load reads as it stands.
          for (const std::string& left : hiddenUnder(dir)) {
            EXPECT_TRUE(seen == "whole, saved" && in_place && fs::path(left).extension() == ".end") << left;
          }
          fs::remove_all(dir);
        }
      }
    }
  }
}

// A network saved as a JSON file with its parameters in another folder, in a
// new folder in memory `dir`: `json` and `raw` relative to it, a parameter
// file, or a swap folder (one named "raw").
struct TwoFolderSet {
  fs::path dir, json, raw;
  bool swap;
  WithParams w;
  TwoFolderSet(fs::path json_path, fs::path raw_path)
      : dir(memoryDir()), json(std::move(json_path)), raw(std::move(raw_path)), swap(raw.filename() == "raw"), w(swap) {
    fs::create_directories((dir / json).parent_path());
    fs::create_directories((dir / raw).parent_path());
  }
  // Saves the network with its weight starting at `start`.
  void save(float start) {
    setWeight(w, start);
    w.net.dumpJsonAndParams((dir / json).string(), (dir / raw).string());
  }
  // Where the JSON and the parameters go: a parameter file in another
  // folder, and a swap folder below the JSON's.
  static std::vector<std::pair<fs::path, fs::path>> layouts() {
    return {{"a/n.json", "b/n.raw"}, {"d/n.json", "d/raw"}};
  }
};

TEST(ParamsFiles, ASaveKilledWhileRecordingItsSetIsPutBack) {
  // The records of a set are written one folder after the other before the
  // first rename, the deciding one (in the parameters' folder) first: a save
  // killed between two leaves it and no record beside the JSON (made here by
  // killing it before its first rename and removing the record it would not
  // have written yet). Loads through the folders' own paths find the old set
  // whole and leave nothing.
  for (const auto& layout : TwoFolderSet::layouts()) {
    const fs::path json = layout.first, raw = layout.second;
    SCOPED_TRACE(raw.string());
    TwoFolderSet set(json, raw);
    set.save(1.0f);
    ASSERT_TRUE(killedSaving([&] { set.save(2.0f); }, CommitStep::kRenaming, 0));
    const std::vector<fs::path> beside_json = recordsIn((set.dir / json).parent_path());
    ASSERT_EQ(beside_json.size(), 1u);
    fs::remove(beside_json[0]);
    for (int turn = 0; turn < 2; ++turn) {
      EXPECT_EQ(stateOfData([&] { return loaded(set.dir / json, set.dir / raw, set.swap); }), "weight 1");
    }
    EXPECT_EQ(hiddenUnder(set.dir), std::vector<std::string>());
    fs::remove_all(set.dir);
  }
}

TEST(ParamsFiles, ASetWhoseFolderWasRenamedSinceItsKilledSaveIsReadOnceTheFolderIsBack) {
  // A save of a JSON with its parameters in another folder (a file, or a swap
  // folder below the JSON's) killed before any file was put in place; then
  // the parameters' folder renamed. Loads through the new names cannot judge
  // the set: refused, the message first telling to put the folder back where
  // it was saved, the record to be removed only for a copy, and nothing
  // changed. Once the folder is back, the old set is read whole and nothing
  // of the save is left.
  for (const auto& layout : TwoFolderSet::layouts()) {
    const fs::path json = layout.first, raw = layout.second;
    SCOPED_TRACE(raw.string());
    TwoFolderSet set(json, raw);
    set.save(1.0f);
    ASSERT_TRUE(killedSaving([&] { set.save(2.0f); }, CommitStep::kRenaming, 0));
    // The parameters' folder: the swap folder itself, or the parameter file's.
    const fs::path folder = set.dir / (set.swap ? raw : raw.parent_path()), away = folder.string() + ".renamed";
    fs::rename(folder, away);
    const auto renamed = [&](const fs::path& relative) {
      const fs::path rest = (set.dir / relative).lexically_relative(folder);
      return rest.empty() || *rest.begin() == ".." ? set.dir / relative : away / rest;
    };
    const std::map<std::string, std::string> before = everythingUnder(set.dir);
    const std::string state = stateOfData([&] { return loaded(renamed(json), renamed(raw), set.swap); });
    const size_t out_of_reach = state.find("not every folder of that set can be reached");
    const size_t put_back = state.find("; where a folder of that set was renamed or moved since that save, put it "
                                       "back where it was saved (its files are read once it is); else read it "
                                       "through the paths it was saved by; only where this folder is a copy of its "
                                       "own");
    EXPECT_NE(out_of_reach, std::string::npos) << state;
    EXPECT_NE(put_back, std::string::npos) << state;
    EXPECT_EQ(everythingUnder(set.dir), before);
    fs::rename(away, folder);
    for (int turn = 0; turn < 2; ++turn) {
      EXPECT_EQ(stateOfData([&] { return loaded(set.dir / json, set.dir / raw, set.swap); }), "weight 1");
    }
    EXPECT_EQ(hiddenUnder(set.dir), std::vector<std::string>());
    fs::remove_all(set.dir);
  }
}

// What `load` finds in a child where the folder `folder` is also seen at
// `view` (a bind mount placed elsewhere): "refused" where `view` cannot
// reach every folder of the set and nothing under `dir` changed, "the
// refusal changed files", what it read otherwise, or "skip: <why>".
std::string readThroughAView(const fs::path& dir, const fs::path& folder, const fs::path& view,
                             const std::function<std::string()>& load) {
  fs::create_directories(view);
  return inChild(
      [&] {
        const std::string why = bindMount(folder, view);
        if (!why.empty()) return "skip: " + why;
        const std::map<std::string, std::string> before = everythingUnder(dir);
        const std::string found = load();
        const bool refused =
            found.find("not every folder of that set can be reached from " + view.string()) != std::string::npos;
        if (refused && everythingUnder(dir) != before) return std::string("the refusal changed files");
        return refused ? std::string("refused") : found;
      },
      60);
}

TEST(ParamsFiles, AKilledMoveReadThroughAViewOfTheFolderItMovedIntoLosesNoFile) {
  // A lazy network moved into a folder that holds an older set of it, every
  // file other (dumpSwapParamsToDir with `move`), killed before each of its
  // renames and with every file moved. The folder moved into is then read
  // lazily through a bind mount placed elsewhere, from which the folder
  // moved from cannot be found: refused with nothing changed, or read
  // whole. Then loads through the folders' own paths find every file: the
  // old set in each.
  for (size_t rename = 0; rename <= 2; ++rename) {
    SCOPED_TRACE(rename == 2 ? std::string("every file moved") : fmt::format("before rename {}", rename));
    const fs::path dir = memoryDir();
    WithParams w(true);
    const auto weights = [&](float start) {
      setWeight(w, start);
      static_cast<ProbeNode*>(w.a.get())->tables[0].fill<float>([start](uint64_t i) { return start * 100 + i; });
      return dataOf(w.net);
    };
    const std::string older = weights(3.0f);
    w.net.dumpSwapParamsToDir((dir / "moved").string());
    const std::string old = weights(1.0f);
    w.net.dumpJsonAndParams((dir / "n.json").string(), (dir / "raw").string());
    const auto step = rename == 2 ? std::make_pair(CommitStep::kRenamed, size_t{0})
                                  : std::make_pair(CommitStep::kRenaming, rename);
    ASSERT_TRUE(killedSaving(
        [&] {
          Network lazy = Network::CreateFromJsonFile((dir / "n.json").string());
          lazy.lazyLoadParamsFromDir((dir / "raw").string());
          lazy.dumpSwapParamsToDir((dir / "moved").string(), true);
        },
        step.first, step.second));
    // "older", "old", "other data" or "refused: <why>"
    const auto state = [&](const fs::path& folder) {
      std::string data;
      const std::string message = messageOf([&] { data = loaded(dir / "n.json", folder, true); });
      if (message != "<no error>") return "refused: " + message;
      return data == older ? std::string("older") : data == old ? std::string("old") : std::string("other data");
    };
    const fs::path view = dir / "x" / "v";
    const std::string seen = readThroughAView(dir, dir / "moved", view, [&] { return state(view); });
    if (seen.rfind("skip: ", 0) == 0) {
      fs::remove_all(dir);
      GTEST_SKIP() << seen.substr(6);
    }
    EXPECT_TRUE(seen == "refused" || seen == "older") << seen;
    for (int turn = 0; turn < 2; ++turn) {
      EXPECT_EQ(state(dir / "raw"), "old");
      EXPECT_EQ(state(dir / "moved"), "older");
    }
    EXPECT_EQ(hiddenUnder(dir), std::vector<std::string>());
    fs::remove_all(dir);
  }
}

TEST(ParamsFiles, ASetInPlaceWhoseParametersAreReadFirstThroughAViewStaysNew) {
  // A save of a JSON with its parameters in another folder (a file, or a
  // swap folder below the JSON's) killed once its set was in place, at each
  // step of its end. A network read before the save then loads its
  // parameters first through a bind mount of their folder, from which the
  // JSON's folder cannot be found: the new data, or refused with nothing
  // changed; what the save left stays for a reader that reaches the whole
  // set. Loads through the folders' own paths then find the new set whole
  // and leave nothing.
  std::vector<std::pair<CommitStep, size_t>> steps = {{CommitStep::kCommitted, 0}};
  for (size_t k = 2; k-- > 0;) steps.emplace_back(CommitStep::kDropping, k);
  for (const auto& layout : TwoFolderSet::layouts()) {
    const fs::path json = layout.first, raw = layout.second;
    for (const auto& [step, index] : steps) {
      SCOPED_TRACE(fmt::format("{}, killed at {}.{}", raw.string(), static_cast<int>(step), index));
      TwoFolderSet set(json, raw);
      const fs::path& dir = set.dir;
      const bool swap = set.swap;
      set.save(1.0f);
      Network read_before = Network::CreateFromJsonFile((dir / json).string());
      if (!killedSaving([&] { set.save(2.0f); }, step, index)) {  // a set of fewer records
        fs::remove_all(dir);
        continue;
      }
      // The parameters' folder: the swap folder itself, or the parameter file's.
      const fs::path view = dir / "x" / "v", folder = swap ? raw : raw.parent_path();
      const std::string seen = readThroughAView(dir, dir / folder, view, [&] {
        return stateOfData([&] {
          if (swap) {
            read_before.lazyLoadParamsFromDir(view.string());
          } else {
            read_before.loadParamsFromFile((view / raw.filename()).string(), false);
          }
          return dataOf(read_before);
        });
      });
      if (seen.rfind("skip: ", 0) == 0) {
        fs::remove_all(dir);
        GTEST_SKIP() << seen.substr(6);
      }
      EXPECT_TRUE(seen == "refused" || seen == "weight 2") << seen;
      for (int turn = 0; turn < 2; ++turn) {
        EXPECT_EQ(stateOfData([&] { return loaded(dir / json, dir / raw, swap); }), "weight 2");
      }
      EXPECT_EQ(hiddenUnder(dir), std::vector<std::string>());
      fs::remove_all(dir);
    }
  }
}

// Sleeps while the set's record is there: a save that takes as long as a
// larger one does.
void slowRenames(CommitStep step, size_t index) {
  if (step == CommitStep::kRenaming && index == 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(ParamsFiles, LoadsAmongSavesFollowingEachOtherAreNeitherRefusedNorKeptWaiting) {
  // Another process saves the set again and again, each save about 10 ms
  // while its record stands, for 3 seconds: a load waits for the save that
  // runs, never for the next one, and is never refused.
  const fs::path dir = memoryDir();
  WithParams w;
  w.net.dumpJsonAndParams((dir / "n.json").string(), (dir / "n.raw").string());
  const pid_t saver = forkSaving(
      [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (float start = 1.0f; std::chrono::steady_clock::now() < until; start = 3.0f - start) {
          setWeight(w, start);
          w.net.dumpJsonAndParams((dir / "n.json").string(), (dir / "n.raw").string());
        }
      },
      slowRenames);
  std::map<std::string, int> found;
  double longest = 0;
  int status = 0;
  while (::waitpid(saver, &status, WNOHANG) == 0) {
    const auto start = std::chrono::steady_clock::now();
    // The JSON and the parameters are two reads: without the MD5, each is of a whole set.
    const std::string state = stateOfData([&] {
      Network net = Network::CreateFromJsonFile((dir / "n.json").string());
      net.loadParamsFromFile((dir / "n.raw").string(), false);
      return dataOf(net);
    });
    longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ++found[state.substr(0, 9) == "weight 1" || state.substr(0, 9) == "weight 2" ? "a whole set" : state];
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string seen;
  for (const auto& [state, count] : found) seen += fmt::format("{} x {}; ", count, state);
  EXPECT_EQ(found.size(), 1u) << seen;
  EXPECT_GT(found["a whole set"], 10) << seen;
  EXPECT_LT(longest, 1.0);
  fs::remove_all(dir);
}

TEST(ParamsFiles, ALoadWaitsFiveSecondsForASaveThatStillRuns) {
  // With the wait as it is (no test's own): a load that finds a save stopped
  // while it puts its set in place waits 5 seconds for it, then refuses.
  const fs::path dir = memoryDir();
  WithParams w;
  w.net.dumpJsonAndParams((dir / "n.json").string(), (dir / "n.raw").string());
  const pid_t saver = stoppedSaving(
      [&] {
        setWeight(w, 2.0f);
        w.net.dumpJsonAndParams((dir / "n.json").string(), (dir / "n.raw").string());
      },
      CommitStep::kRenaming, 1);
  ASSERT_GT(saver, 0);
  const auto start = std::chrono::steady_clock::now();
  const std::string message = messageOf([&] { CheckRegularFile((dir / "n.json").string(), "network JSON file"); });
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NE(message.find("did not end within 5 s"), std::string::npos) << message;
  EXPECT_GE(waited, 4.9);
  EXPECT_LT(waited, 30.0);
  ::kill(saver, SIGCONT);
  int status = 0;
  ASSERT_EQ(::waitpid(saver, &status, 0), saver);
  EXPECT_EQ(loaded(dir / "n.json", dir / "n.raw", false), dataWithWeight(2.0f));
  fs::remove_all(dir);
}

// The fields of a record: its header, then each field up to its NUL byte.
std::vector<std::string> recordFields(const std::string& text) {
  std::vector<std::string> fields = {text.substr(0, text.find('\n') + 1)};
  for (size_t at = fields[0].size(); at < text.size();) {
    const size_t end = text.find('\0', at);
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

TEST(ParamsFiles, RecordsEarlierVersionsWroteArePutBack) {
  // A save killed part-way, its record then rewritten as each earlier version
  // wrote it: "orvane-set 1" (after the pid the saver's start, machine, boot
  // and pid namespace; no sizes or checksums of the files) and "orvane-set 2"
  // (no folder saved without a lock). Every loader puts the set back.
  for (const int version : {1, 2}) {
    for (const ParamsLoader& loader : paramsLoaders()) {
      if (loader.folder) continue;
      SCOPED_TRACE(fmt::format("version {}, {}", version, loader.name));
      const fs::path dir = memoryDir();
      WithParams w;
      setWeight(w, 1.0f);
      w.net.dumpJsonAndParams((dir / "n.json").string(), (dir / "n.raw").string());
      ASSERT_TRUE(killedSaving(
          [&] {
            setWeight(w, 2.0f);
            w.net.dumpJsonAndParams((dir / "n.json").string(), (dir / "n.raw").string());
          },
          CommitStep::kRenaming, 1));
      const std::vector<fs::path> records = recordsIn(dir);
      ASSERT_EQ(records.size(), 1u);
      const std::vector<std::string> now = recordFields(contentOf(records[0]));
      ASSERT_EQ(now[0], "orvane-set 3\n");
      // pid, the folder saved without a lock, copies, their paths, members, 8 fields each
      const size_t copies = std::stoul(now[3]), members_at = 4 + copies;
      ASSERT_EQ(now.size(), members_at + 1 + 8 * std::stoul(now[members_at]));
      std::vector<std::string> old = {fmt::format("orvane-set {}\n", version), now[1]};
      if (version == 1) old.insert(old.end(), {"12345", "machine", "boot", "pid:[4026531836]"});
      old.insert(old.end(), now.begin() + 3, now.begin() + members_at + 1);
      for (size_t m = members_at + 1; m < now.size(); m += 8) {
        for (size_t k = 0; k < 8; ++k) {
          if (version == 1 && (k == 4 || k == 5)) continue;  // size and checksum
          old.push_back(now[m + k]);
        }
      }
      std::string text = old[0];
      for (size_t k = 1; k < old.size(); ++k) text += old[k] + std::string(1, '\0');
      WriteFileAtomically(records[0], text);
      EXPECT_EQ(loadedBy(loader, dir / "n.json", dir / "n.raw"), "weight 1");
      EXPECT_EQ(hiddenUnder(dir), std::vector<std::string>());
      fs::remove_all(dir);
    }
  }
}

// ---------------------------------------------------------------------------
// Saves by a process that may not read what it writes, and loads of folders
// found quiet.

// Gives up this process's rights to read, write and change files whatever
// their modes (root's CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and CAP_FOWNER),
// so that it meets modes as any other user does; "" or why it cannot. For a
// child process: they are not taken back.
std::string withoutRightsOverModes() {
  if (::geteuid() != 0) return "";
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return std::strerror(errno);
  for (const int right : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    data[CAP_TO_INDEX(right)].effective &= ~CAP_TO_MASK(right);
    data[CAP_TO_INDEX(right)].permitted &= ~CAP_TO_MASK(right);
  }
  return ::syscall(SYS_capset, &header, data) == 0 ? "" : std::strerror(errno);
}

TEST(ParamsFiles, SavesNeedNoRightToReadTheFilesTheyWrite) {
  // A process without the right to override modes (root gives it up; any
  // other user has none) saves over files of its own that it may write but
  // not read, or neither (modes 0200, 0220, 0000), and saves anew under
  // umask 0444, through every writer of a network file and a parameter file.
  // Each save succeeds; its files keep the modes of those they replace (new
  // ones get the umask's, 0222) and hold what the same save writes into a
  // folder of ordinary modes.
  struct Writer {
    const char* name;
    std::vector<std::string> files;
    std::function<void(const Network& net, const fs::path& dir)> save;
  };
  const std::vector<Writer> writers = {
      {"dumpJsonToFile", {"n.json"},
       [](const Network& net, const fs::path& dir) { net.dumpJsonToFile((dir / "n.json").string()); }},
      {"dumpParamsToFile", {"n.raw"},
       [](const Network& net, const fs::path& dir) { net.dumpParamsToFile((dir / "n.raw").string()); }},
      {"dumpJsonAndParams", {"n.json", "n.raw"},
       [](const Network& net, const fs::path& dir) {
         net.dumpJsonAndParams((dir / "n.json").string(), (dir / "n.raw").string());
       }},
  };
  // The mode of the file replaced (none: a new file), and the mode expected.
  const std::vector<std::pair<std::optional<mode_t>, mode_t>> cases = {
      {0200, 0200}, {0220, 0220}, {0000, 0000}, {std::nullopt, 0222}};
  WithParams w;
  setWeight(w, 2.0f);
  const fs::path dir = tempDir(), reference = dir / "reference", place = dir / "place";
  for (const Writer& writer : writers) {
    fs::create_directory(reference);
    writer.save(w.net, reference);
    for (const auto& row : cases) {
      const auto& old = row.first;  // named, not bound: lambdas below use it
      const auto& expected = row.second;
      SCOPED_TRACE(fmt::format("{}, {}", writer.name,
                               old ? fmt::format("over a file of mode {:04o}", *old) : "anew under umask 0444"));
      fs::create_directory(place);
      for (const std::string& file : writer.files) {
        if (!old) continue;
        WriteFileAtomically(place / file, "old");
        ASSERT_EQ(::chmod((place / file).c_str(), *old), 0);
      }
      const std::string result = inChild(
          [&] {
            const std::string why = withoutRightsOverModes();
            if (!why.empty()) return "the rights over modes cannot be given up: " + why;
            if (old && ::open((place / writer.files[0]).c_str(), O_RDONLY) >= 0) return std::string("it may read");
            ::umask(old ? 022 : 0444);
            writer.save(w.net, place);
            return std::string("saved");
          },
          30);
      EXPECT_EQ(result, "saved");
      for (const std::string& file : writer.files) {
        EXPECT_EQ(modeOf(place / file), expected) << file;
        (void)::chmod((place / file).c_str(), 0600);
        EXPECT_TRUE(contentOf(place / file) == contentOf(reference / file)) << file;
      }
      EXPECT_EQ(namesIn(place), writer.files);
      fs::remove_all(place);
    }
    fs::remove_all(reference);
  }
  fs::remove_all(dir);
}

// What a load of `dir`, holding the old set of `mode` (saved by `w`), finds
// after a save of the new one is killed at `step` (`index`): "weight 1" when
// the old set is whole and nothing of that save is left (or the save ended
// before that step: a set of fewer files), else what is wrong.
std::string loadAfterKilledSave(const SaveMode& mode, CommitStep step, size_t index, const fs::path& dir,
                                WithParams& w) {
  if (!killedSaving([&] { mode.save(dir, w, 2.0f); }, step, index)) return "weight 1";
  const std::string state = mode.state(dir);
  return hiddenUnder(dir).empty() ? state : state + ", and what that save left";
}

// Runs `body` for every save mode that moves nothing and every step at which
// its set is part-way in place, in a new folder holding its old set (saved
// by `w`).
void forEveryRecordedStep(
    const std::function<void(const SaveMode& mode, CommitStep step, size_t index, const fs::path& dir, WithParams& w)>&
        body) {
  for (const SaveMode& mode : saveModes()) {
    if (mode.moves) continue;
    for (const auto& [step, index] : recordedSteps()) {
      SCOPED_TRACE(std::string(mode.name) + ", killed " + stepName(step, index));
      const fs::path dir = memoryDir();
      std::unique_ptr<WithParams> w = savedOld(mode, dir);
      body(mode, step, index, dir, *w);
      fs::remove_all(dir);
    }
  }
}

TEST(ParamsFiles, ASaveKilledUnderAnyUmaskIsPutBackByItsUser) {
  // A process without the right to override modes saves over a set of
  // files it may read, under umask 0444, and is killed part-way: a later
  // load by that user reads what the save recorded, and finds the old set
  // whole.
  forEveryRecordedStep([](const SaveMode& mode, CommitStep step, size_t index, const fs::path& dir, WithParams& w) {
    const std::string result = inChild(
        [&] {
          const std::string why = withoutRightsOverModes();
          if (!why.empty()) return "the rights over modes cannot be given up: " + why;
          ::umask(0444);
          return loadAfterKilledSave(mode, step, index, dir, w);
        },
        60);
    EXPECT_EQ(result, "weight 1");
  });
}

// Sets the time of the last change of `folder` a minute into the past: a
// load that finds no record there counts it quiet.
void ageFolder(const fs::path& folder) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
}

TEST(ParamsFiles, AFolderFoundQuietIsLookedAtAgainOnceItChanged) {
  // A load finds the folders of a set without records and unchanged for a
  // while, and passes them by from then on while they stay so. A save of
  // another process, killed part-way there, changes them: the next load
  // puts the old set back whole and leaves nothing of that save.
  forEveryRecordedStep([](const SaveMode& mode, CommitStep step, size_t index, const fs::path& dir, WithParams& w) {
    for (const fs::path& folder : {dir / "raw", dir}) {
      if (fs::is_directory(folder)) ageFolder(folder);
    }
    EXPECT_EQ(mode.state(dir), "weight 1");  // the folders found quiet
    EXPECT_EQ(loadAfterKilledSave(mode, step, index, dir, w), "weight 1");
  });
}

}  // namespace atomictest
}  // namespace zemi
}  // namespace orvane

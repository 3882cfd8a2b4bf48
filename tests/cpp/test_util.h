// Small fixtures shared by the C++ tests; the type makers also serve the test
// modules (through tests/support/network_testing.h).
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane-utils/logging.h"
#include "orvane-zemi/base/visitor.h"
#include "orvane-zemi/core/attrs.h"
#include "orvane-zemi/core/mem_type.h"
#include "orvane-zemi/core/tensor_type.h"
#include "orvane-zemi/core/data.h"

namespace orvane {
namespace zemi {
namespace testing_support {

// A file the build puts beside the test program, by its path relative to the
// program's folder (the build passes such paths, so that the test units read
// the same in every checkout).
inline std::string besideTests(const char* relative) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / relative).string();
}

// The report text of the Error `f` raises; "<no error>" when it raises none.
inline std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

// Runs `f`, expecting an Error whose text contains `needle`.
inline void expectError(const std::function<void()>& f, const std::string& needle) {
  try {
    f();
    ADD_FAILURE() << "no Error; expected one containing: " << needle;
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
  }
}

// The report of a member called on an empty handle of `class_name`.
inline std::string emptyError(const std::string& class_name) {
  return "Check failed: (data_ != nullptr) is false\nempty " + class_name + " handle";
}

// A tensor type with the default layout of its rank.
inline TensorType tensorOf(ScalarType element, std::vector<int64_t> shape) {
  const auto rank = static_cast<int64_t>(shape.size());
  return TensorType(std::move(element), Array<int64_t>(shape), Layout::Default(rank));
}

inline TensorType f32(std::vector<int64_t> shape) {
  return tensorOf(FloatType::FP32(), std::move(shape));
}

// A host value of an `element` tensor type; `layout` defaults to the default
// layout of the rank.
inline Value typed(std::vector<int64_t> shape, ScalarType element = FloatType::FP32(),
                   Layout layout = Layout()) {
  if (!layout.defined()) layout = Layout::Default(static_cast<int64_t>(shape.size()));
  return Value("", TensorType(std::move(element), Array<int64_t>(shape), std::move(layout)),
               make_host_mem());
}

inline Value typed(std::vector<int64_t> shape, Layout layout) {
  return typed(std::move(shape), FloatType::FP32(), std::move(layout));
}

// "name | type_info | description" for each field description.
inline std::vector<std::string> fieldInfoTexts(const Array<AttrFieldInfo>& infos) {
  std::vector<std::string> texts;
  for (const AttrFieldInfo& info : infos) {
    texts.push_back(info->name + " | " + info->type_info + " | " + info->description);
  }
  return texts;
}

// The same for each field description of an operation.
template <typename Op>
std::vector<std::string> fieldInfoTexts(const Op& op) {
  return fieldInfoTexts(op->listFieldInfo());
}

// Compares plain fields by value and handles by node. The hook answers for the
// type keys in `overrides` and records every key it is asked about;
// `handle_pairs` counts the handle comparisons.
class FieldReduceVisitor : public ReduceVisitor {
 public:
  bool reduce(const float* a, const float* b) override { return *a == *b; }
  bool reduce(const int64_t* a, const int64_t* b) override { return *a == *b; }
  bool reduceEnum(const int32_t* a, const int32_t* b) override { return *a == *b; }
  bool reduce(const bool* a, const bool* b) override { return *a == *b; }
  bool reduce(const std::string* a, const std::string* b) override { return *a == *b; }
  bool reduce(const ObjectRef* a, const ObjectRef* b) override {
    ++handle_pairs;
    return a->same_as(*b);
  }
  bool overrideReduce(const Node*, const Node*, std::string_view key, bool& result) override {
    asked.emplace_back(key);
    auto it = overrides.find(std::string(key));
    if (it == overrides.end()) return false;
    result = it->second;
    return true;
  }

  std::map<std::string, bool> overrides;
  std::vector<std::string> asked;
  int handle_pairs = 0;
};

// The bucket counts a standard hash table (libstdc++'s policy) passes through
// as it grows to `count` entries: keys whose hashes agree modulo the product of
// the last few share one bucket from the size those take over on.
inline std::vector<std::size_t> standardBucketCounts(std::size_t count) {
  std::vector<std::size_t> buckets;
  std::unordered_map<std::size_t, int> grown;
  for (std::size_t k = 0; k < count; ++k) {
    grown.emplace(k, 0);
    if (buckets.empty() || buckets.back() != grown.bucket_count()) {
      buckets.push_back(grown.bucket_count());
    }
  }
  return buckets;
}

// The product of the largest of those counts, as many as stay within `limit`.
inline uint64_t largestBucketsProduct(std::size_t count, uint64_t limit) {
  std::vector<std::size_t> buckets = standardBucketCounts(count);
  uint64_t product = 1;
  while (!buckets.empty() && product <= limit / buckets.back()) {
    product *= buckets.back();
    buckets.pop_back();
  }
  return product;
}

// The CPU time f() takes in this process: what other processes of a loaded
// machine run does not count.
inline double cpuSeconds(const std::function<void()>& f) {
  timespec start{}, end{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  f();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
  return static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
}

// A road of some work at a size: prepares outside the clock and returns what
// is timed.
using Road = std::function<std::function<void()>(std::size_t)>;

// The least CPU time one measurement of a road at a size takes: a step that
// takes less is prepared and run again until its runs together took this
// long, and counts as their mean. Within a millisecond or two, a preemption, a
// cache another process emptied or a page the system hands over is a large
// share of what is measured. As the Python tests' zemi_testing.MEASURED_SECONDS.
constexpr double kMeasuredSeconds = 0.03;

// The mean CPU time of the steps `road(n)` returns (each prepared outside the
// clock, and dropped before the next is made), run until together they took
// kMeasuredSeconds.
inline double cpuSecondsEach(const Road& road, std::size_t n) {
  double total = 0;
  int runs = 0;
  do {
    const std::function<void()> step = road(n);
    total += cpuSeconds(step);
    ++runs;
  } while (total < kMeasuredSeconds);
  return total / runs;
}

// While it lives, memory the process frees stays with it for the next step
// (glibc's malloc maps no block on its own and gives no part of its heap
// back), so a step's CPU time counts its work, not the system zeroing pages
// it takes back: that cost jumps where blocks pass the allocator's threshold
// (128 KiB) and grows with the load on the machine. Then glibc's starting
// thresholds again, and the heap trimmed. As zemi_testing.memory_kept.
class MemoryKept {
 public:
  MemoryKept() {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the most glibc sets itself on 64-bit
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
  }
  ~MemoryKept() {
    mallopt(M_MMAP_THRESHOLD, kStartingThreshold);
    mallopt(M_TRIM_THRESHOLD, kStartingThreshold);
    malloc_trim(0);
  }
  MemoryKept(const MemoryKept&) = delete;
  MemoryKept& operator=(const MemoryKept&) = delete;

 private:
  static constexpr int kStartingThreshold = 128 << 10;  // both, as glibc starts
};

// How the probe's CPU time grew from `small` to `large` against the growth of
// the baseline's, a road of linear work, and the most it may: halfway, as
// factors go, between a log factor more (O(n log n)) and large / small more
// (O(n^2)). As the Python tests' zemi_testing.cpu_growth: the four run in
// turns, small before large, each measured as cpuSecondsEach does with the
// memory the process frees kept (MemoryKept) and keeping its best time, until
// after two turns the growth is below the limit or three times above it, or
// six turns have run. What slows both roads (a busy cache, another clock
// rate) and what a road costs more at every size fall out, so a loaded
// machine cannot fail the check `growth < limit`.
struct Growth {
  double growth = 0;
  double limit = 0;
  std::map<std::pair<bool, std::size_t>, double> best;  // (probe?, size) -> seconds

  std::string text() const {
    std::string out = "the probe grows " + std::to_string(growth) + " times as much as the baseline (at most " +
                      std::to_string(limit) + "):";
    for (const auto& [key, seconds] : best) {
      out += std::string(key.first ? " probe " : " baseline ") + std::to_string(seconds) + " s at " +
             std::to_string(key.second) + ";";
    }
    return out;
  }
};

inline Growth cpuGrowth(const Road& probe, const Road& baseline, std::size_t small, std::size_t large) {
  Growth g;
  g.limit = std::sqrt(static_cast<double>(large) / static_cast<double>(small) *
                      std::log(static_cast<double>(large)) / std::log(static_cast<double>(small)));
  for (bool is_probe : {true, false}) {
    for (std::size_t n : {small, large}) g.best[{is_probe, n}] = 1e30;
  }
  const MemoryKept kept;
  for (int turn = 0; turn < 6; ++turn) {
    for (std::size_t n : {small, large}) {
      for (bool is_probe : {true, false}) {
        double& best = g.best[{is_probe, n}];
        best = std::min(best, cpuSecondsEach(is_probe ? probe : baseline, n));
      }
    }
    const auto growthOf = [&](bool is_probe) {
      return g.best[{is_probe, large}] / std::max(g.best[{is_probe, small}], 1e-9);
    };
    g.growth = growthOf(true) / growthOf(false);
    if (turn >= 1 && (g.growth < g.limit || g.growth > 3 * g.limit)) break;
  }
  return g;
}

}  // namespace testing_support
}  // namespace zemi
}  // namespace orvane

// The CPU kernel library behind the fast FP32 kernels (oneDNN). A fast kernel
// is chosen once, when the kernel is made: it creates its primitives there and
// reorders its weights into the layout the library prefers; run() only
// executes. Whatever the library refuses (other element types, attribute
// combinations it has no primitive for) stays on the reference loops, which
// compute the same numbers.
//
// A kernel runs on several threads at once (sessions share it): what a run
// writes besides its outputs (staging copies, statistics, a padded input,
// the library's scratch memory) is the calling thread's (RunMemory,
// Execute), and a primitive made with the user scratchpad mode (Attr) may be
// executed by several threads at once as long as each gives its own scratch
// memory. Nothing is locked while a kernel runs.
#pragma once

#include <dnnl.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel.h"

namespace orvane {
namespace ambra {
namespace onednn {

dnnl::engine& Engine();

// A library kernel made by `make` for the thread count: the library fixes
// the threads of a primitive when it creates it, so the kernel is made again
// (primitives, weights in their layout) at the first run after the count
// changed, as long as what `make` reads is what it read the first time
// (`as_made`; none: `make` reads nothing that may change); otherwise the
// primitives keep running on the threads they were made for. The kernel made
// again takes the place of the one before as a whole, under a lock held only
// to make and swap it: a run takes the current one and runs it without the
// lock, so runs on other threads go on with the one they took. `make` makes
// kernels of one class (its answer to writesWholeOutputs is the one the
// first made gave); it runs once here, and its errors reach the caller.
std::unique_ptr<Kernel> ForThreadCount(std::function<std::unique_ptr<Kernel>()> make,
                                       std::function<bool()> as_made = nullptr);

// Whether the operation of `s`, the types of its values and its parameters'
// data are still what they are now (a `make` reading `s` reads them).
std::function<bool()> AsMade(const KernelSetup& s);

// The attributes every primitive is made with: its scratch memory given by
// Execute (from a buffer of the calling thread kept across runs), so that
// threads may execute it at once.
dnnl::primitive_attr Attr();

// The parts of the memory one run of a kernel writes and nothing reads after
// it (copies in the layouts a primitive chose, statistics it computes, a
// padded input), laid out when the kernel is made.
class RunParts {
 public:
  // A part of `bytes` bytes, 64-byte aligned: its offset (none for 0 bytes).
  size_t add(size_t bytes);
  size_t bytes() const { return bytes_; }

 private:
  size_t bytes_ = 0;
};

// The memory of the run under way on the calling thread, of at least `bytes`
// bytes (RunParts::bytes), 64-byte aligned and not cleared: a buffer of the
// thread that only grows, so that runs of one kernel on several threads write
// apart and no run allocates once its thread ran the kernel. It holds until
// the thread's next call (a thread runs one kernel at a time).
uint8_t* RunMemory(size_t bytes);

// Executes `p` on the calling thread; the library uses at most ThreadCount()
// threads, whichever thread calls.
void Execute(const dnnl::primitive& p, const std::unordered_map<int, dnnl::memory>& args);

// A plain FP32 memory descriptor of `dims` with element strides `strides`
// (row-major when empty; an axis of extent 1 may have any stride).
dnnl::memory::desc PlainDesc(const std::vector<int64_t>& dims, const std::vector<int64_t>& strides = {});

// A memory of `desc` on the engine over `data` (not owned), or owning its
// own buffer when `data` is null.
dnnl::memory Memory(const dnnl::memory::desc& desc, void* data = nullptr);

// Copies `from` (a memory over user data) into a new memory of layout `to`;
// the copy itself when the layouts agree.
dnnl::memory Reordered(const dnnl::memory& from, const dnnl::memory::desc& to);

// A user tensor moved into and out of the layout a primitive chose: the
// reorders are made once, the copy in the chosen layout is a part of each
// run's memory.
class Staged {
 public:
  Staged() = default;
  // `user`: the tensor as the caller holds it; `chosen`: the primitive's.
  // The copy, when they differ, takes a part of `parts`.
  Staged(const dnnl::memory::desc& user, const dnnl::memory::desc& chosen, bool is_output, RunParts& parts);
  // The memory the primitive reads or writes for user data at `data`: the
  // user's, or its copy in the part of the run's memory `run` (filled from
  // the user's for an input).
  dnnl::memory before(void* data, uint8_t* run) const;
  // Copies the primitive's result `inner` (what before() gave) into the
  // user's tensor at `data` (outputs only).
  void after(const dnnl::memory& inner, void* data) const;
  // Fills `memory` (what before() gave for an output) with the user's
  // tensor at `data`, in the chosen layout.
  void load(const dnnl::memory& memory, const void* data) const;

 private:
  dnnl::memory::desc user_, chosen_;
  bool staged_ = false;  // the layouts differ
  size_t offset_ = 0;    // of the copy in the run's memory
  dnnl::reorder reorder_;
  dnnl::reorder load_;  // user to chosen, for outputs
  bool is_output_ = false;
};

// A kernel running one primitive from the operation's first input to its
// first output (both as `src`/`dst` describe them); the arguments it reads
// besides (parameters) are made once and kept, those it writes besides
// (statistics, `written`) are parts of each run's memory.
class PrimitiveKernel : public Kernel {
 public:
  PrimitiveKernel(dnnl::primitive prim, const dnnl::memory::desc& src, const dnnl::memory::desc& dst,
                  std::unordered_map<int, dnnl::memory> kept = {},
                  const std::vector<std::pair<int, dnnl::memory::desc>>& written = {});
  bool usesLibrary() const override { return true; }
  bool writesWholeOutputs() const override { return true; }
  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override;

 private:
  dnnl::primitive prim_;
  dnnl::memory::desc src_, dst_;
  std::unordered_map<int, dnnl::memory> kept_;
  RunParts parts_;
  std::vector<std::pair<int, std::pair<dnnl::memory::desc, size_t>>> written_;  // argument, desc, offset
};

// A kept memory holding `values` as FP32 with `desc`.
dnnl::memory KeptValues(const dnnl::memory::desc& desc, const std::vector<double>& values);

// The memories a primitive writes beyond its destination (statistics), for
// the arguments in `args` it asks for: each argument and its descriptor.
std::vector<std::pair<int, dnnl::memory::desc>> WrittenArgs(const dnnl::primitive_desc_base& pd,
                                                            std::initializer_list<int> args);

// Attr() with the post-ops of `ops` for a primitive writing `dst` (an add reads a
// tensor laid out like `dst`, or with `add_as_sum` sums onto the destination,
// which then holds that tensor before the run: one add at most); an empty
// attribute for none.
dnnl::primitive_attr PostOpsAttr(const std::vector<PostOp>& ops, const dnnl::memory::desc& dst,
                                 bool add_as_sum = false);

// The tensors the adds among `ops` read, in order from in[first], added to
// `args` as `dst` describes them.
void AddPostOpArgs(const std::vector<PostOp>& ops, const dnnl::memory::desc& dst, const std::vector<KTensor>& in,
                   size_t first, std::unordered_map<int, dnnl::memory>& args);

}  // namespace onednn
}  // namespace ambra
}  // namespace orvane

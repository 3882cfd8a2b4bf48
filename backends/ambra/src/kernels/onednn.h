// The CPU kernel library behind the fast FP32 kernels (oneDNN). A fast kernel
// is chosen once, when the kernel is made: it creates its primitives there,
// reorders its weights into the layout the library prefers and keeps its
// scratch memory; run() only executes. Whatever the library refuses (other
// element types, attribute combinations it has no primitive for) stays on the
// reference loops, which compute the same numbers.
#pragma once

#include <dnnl.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kernel.h"

namespace orvane {
namespace ambra {
namespace onednn {

dnnl::engine& Engine();

// A library kernel made by `make` for the thread count: the library fixes
// the threads of a primitive when it creates it, so the kernel is made again
// (primitives, weights in their layout, scratch) at the first run after the
// count changed, as long as what `make` reads is what it read the first
// time (`as_made`; none: `make` reads nothing that may change); otherwise the
// primitives keep running on the threads they were made for. `make` runs
// once here; its errors reach the caller.
std::unique_ptr<Kernel> ForThreadCount(std::function<std::unique_ptr<Kernel>()> make,
                                       std::function<bool()> as_made = nullptr);

// Whether the operation of `s`, the types of its values and its parameters'
// data are still what they are now (a `make` reading `s` reads them).
std::function<bool()> AsMade(const KernelSetup& s);

// The attributes every primitive is made with: its scratch memory given by
// Execute (from a buffer of the calling thread kept across runs).
dnnl::primitive_attr Attr();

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
// reorders and the intermediate memory are made once.
class Staged {
 public:
  Staged() = default;
  // `user`: the tensor as the caller holds it; `chosen`: the primitive's.
  Staged(const dnnl::memory::desc& user, const dnnl::memory::desc& chosen, bool is_output);
  // The memory the primitive reads or writes for user data at `data`.
  dnnl::memory before(void* data);
  // Copies the primitive's result into the user's tensor (outputs only).
  void after(void* data);
  // Fills `memory` (what before() gave for an output) with the user's
  // tensor at `data`, in the chosen layout.
  void load(const dnnl::memory& memory, const void* data);

 private:
  dnnl::memory::desc user_;
  dnnl::memory inner_;  // null when no reorder is needed
  dnnl::reorder reorder_;
  dnnl::reorder load_;  // user to chosen, for outputs
  bool is_output_ = false;
};

// A kernel running one primitive from the operation's first input to its
// first output (both as `src`/`dst` describe them); the other arguments
// (parameters, statistics) are made once and kept.
class PrimitiveKernel : public Kernel {
 public:
  PrimitiveKernel(dnnl::primitive prim, const dnnl::memory::desc& src, const dnnl::memory::desc& dst,
                  std::unordered_map<int, dnnl::memory> kept = {});
  bool usesLibrary() const override { return true; }
  bool writesWholeOutputs() const override { return true; }
  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override;

 private:
  dnnl::primitive prim_;
  dnnl::memory::desc src_, dst_;
  std::unordered_map<int, dnnl::memory> kept_;
  std::mutex mutex_;  // kept outputs (statistics) are shared by the runs
};

// A kept memory holding `values` as FP32 with `desc`.
dnnl::memory KeptValues(const dnnl::memory::desc& desc, const std::vector<double>& values);

// The memories a primitive asks for beyond its source and destination
// (statistics it writes), for the arguments in `args`, when it needs them.
void AddScratchArgs(const dnnl::primitive_desc_base& pd, std::initializer_list<int> args,
                    std::unordered_map<int, dnnl::memory>& kept);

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

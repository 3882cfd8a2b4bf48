/*
 * Runs oneDNN CPU primitives as kernels on one process-wide engine. Each call goes through
 * Execute, which sizes the calling thread's OpenMP team, uses a per-thread stream and supplies
 * scratchpad memory from a per-thread buffer that only grows. ThreadCountKernel remakes a kernel
 * when the thread count changes, and MadeFor tells boundThreads which count the running kernel's
 * primitives were made for. RunParts lays out 64-byte-aligned regions of the per-thread RunMemory
 * buffer, where Staged and PrimitiveKernel place reordered or library-written arguments.
 * PostOpsAttr builds fused post-ops whose binary adds AddPostOpArgs binds to inputs.
 */
#include "onednn.h"

#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "orvane-qorm/core/backend.h"

namespace orvane {
namespace ambra {
namespace onednn {

dnnl::engine& Engine() {
  // Built on first call by thread-safe static initialisation and never deleted, so it stays valid
  // during static destruction at exit.
  static dnnl::engine* engine = new dnnl::engine(dnnl::engine::kind::cpu, 0);
  return *engine;
}

namespace {

// The threads of the primitives the calling thread runs, when not the
// kernels' count (ThreadCountKernel, for primitives made for another).
thread_local int t_made_for = 0;

// The library's threads are those of the calling thread's OpenMP team.
int boundThreads() {
  // For example, with t_made_for 4 and ThreadCount() 8 the team is 4; with t_made_for 0 it is 8.
  const int threads = t_made_for > 0 ? t_made_for : static_cast<int>(ThreadCount());
  // The team size is set only when it differs.
  if (omp_get_max_threads() != threads) omp_set_num_threads(threads);
  return threads;
}

// t_made_for for a scope.
class MadeFor {
 public:
  // Saves the previous value so nested scopes restore the outer one on exit.
  explicit MadeFor(int threads) : before_(t_made_for) { t_made_for = threads; }
  ~MadeFor() { t_made_for = before_; }
  MadeFor(const MadeFor&) = delete;
  MadeFor& operator=(const MadeFor&) = delete;

 private:
  int before_;
};

class ThreadCountKernel : public Kernel {
 public:
  // current_ is declared before whole_, so it is made first and whole_ can read it; reordering
  // those fields would read an empty pointer.
  ThreadCountKernel(std::function<std::unique_ptr<Kernel>()> make, std::function<bool()> as_made)
      : make_(std::move(make)), as_made_(std::move(as_made)), current_(made()),
        whole_(current_->kernel->writesWholeOutputs()) {}
  bool usesLibrary() const override { return true; }
  // Fixed when made: every kernel `make` makes answers alike, so the outputs
  // allocated for a run are written whole by whichever kernel it runs.
  bool writesWholeOutputs() const override { return whole_; }
  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    // The shared_ptr copy keeps this kernel alive even if another thread swaps current_ during the
    // run.
    const std::shared_ptr<const Made> kernel = current();
    // Made again from what changed since, it would compute something else:
    // its primitives run on the threads they were made for.
    MadeFor made_for(kernel->threads);
    kernel->kernel->run(in, out);
  }

 private:
  // A kernel `make` made, and the threads its primitives were made for.
  struct Made {
    std::unique_ptr<Kernel> kernel;
    int threads = 0;
  };

  // A kernel made now, for the thread count.
  std::shared_ptr<const Made> made() const {
    // Resets t_made_for so the count is ThreadCount() even when made during another
    // ThreadCountKernel's run.
    MadeFor kernels_count(0);
    auto made = std::make_shared<Made>();
    made->threads = boundThreads();
    made->kernel = make_();
    return made;
  }

  // The kernel to run: made again first when the thread count changed since
  // and what `make` reads is still what it read. Runs under way keep the one
  // they took; the lock is held only to make and swap.
  std::shared_ptr<const Made> current() {
    std::lock_guard<std::mutex> lock(mutex_);
    // For example, made at 8 threads and now 4: if as_made_ is empty or returns true, the kernel
    // is remade for 4; otherwise the 8-thread one is kept and runs on 8.
    if (static_cast<int>(ThreadCount()) != current_->threads && (!as_made_ || as_made_())) {
      std::shared_ptr<const Made> again = made();
      // The output-coverage answer is fixed at construction, so a remade kernel must give the same
      // one.
      ORVANE_INTERNAL_CHECK(again->kernel->writesWholeOutputs() == whole_,
                            "a library kernel made again writes {} of its outputs", whole_ ? "part" : "all");
      current_ = std::move(again);
    }
    return current_;
  }

  const std::function<std::unique_ptr<Kernel>()> make_;
  const std::function<bool()> as_made_;
  std::mutex mutex_;
  std::shared_ptr<const Made> current_;  // under mutex_
  const bool whole_;
};

}  // namespace

std::unique_ptr<Kernel> ForThreadCount(std::function<std::unique_ptr<Kernel>()> make, std::function<bool()> as_made) {
  return std::make_unique<ThreadCountKernel>(std::move(make), std::move(as_made));
}

// The returned check compares the op against the OpSource built here, at setup time, and requires
// sameData().
std::function<bool()> AsMade(const KernelSetup& s) {
  auto source = std::make_shared<const qorm::OpSource>(s.op);
  return [source, op = s.op] { return source->matches(op) && source->sameData(); };
}

dnnl::primitive_attr Attr() {
  dnnl::primitive_attr attr;
  // With user scratchpad mode primitives do not allocate their own; Execute must pass
  // DNNL_ARG_SCRATCHPAD.
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  return attr;
}

size_t RunParts::add(size_t bytes) {
  // Rounds the end up to 64 bytes. For example, bytes_ 100 and add(40) returns 128 and sets bytes_
  // to 168; add(0) then returns 192 and reserves nothing.
  const size_t at = (bytes_ + 63) / 64 * 64;
  if (bytes == 0) return at;
  bytes_ = at + bytes;
  return at;
}

// The buffer belongs to the calling thread and only grows; growing drops the old contents, and the
// pointer stays valid until a larger request on the same thread.
uint8_t* RunMemory(size_t bytes) {
  struct Buffer {
    std::unique_ptr<uint8_t, decltype(&std::free)> data{nullptr, &std::free};
    size_t size = 0;
  };
  thread_local Buffer buffer;
  if (buffer.size < bytes) {
    // aligned_alloc needs a size that is a multiple of the alignment: 100 bytes becomes 128.
    const size_t size = (bytes + 63) / 64 * 64;
    void* grown = std::aligned_alloc(64, size);
    if (grown == nullptr) throw std::bad_alloc();
    buffer.data.reset(static_cast<uint8_t*>(grown));
    buffer.size = size;
  }
  return buffer.data.get();
}

void Execute(const dnnl::primitive& p, const std::unordered_map<int, dnnl::memory>& args) {
  // Sizes the OpenMP team before the primitive runs on it.
  boundThreads();
  thread_local dnnl::stream stream(Engine());
  // The scratch memory the primitive asks for, from a buffer of the calling
  // thread that only grows: the library's own would be allocated and freed
  // at every run, which maps fresh pages for a large one.
  const_dnnl_primitive_desc_t pd = nullptr;
  dnnl::error::wrap_c_api(dnnl_primitive_get_primitive_desc(p.get(), &pd), "no primitive descriptor");
  // The query can return null when there is no scratchpad; that case is treated as zero size.
  const dnnl_memory_desc_t* md = dnnl_primitive_desc_query_md(pd, dnnl_query_scratchpad_md, 0);
  const dnnl::memory::desc scratch = md != nullptr ? dnnl::memory::desc(*md) : dnnl::memory::desc();
  if (scratch.get_size() == 0) {
    p.execute(stream, args);
  } else {
    // Per-thread and grown only when too small, so one thread's runs reuse it one after another.
    thread_local dnnl::memory buffer;
    if (!buffer || buffer.get_desc().get_size() < scratch.get_size()) {
      const auto bytes = static_cast<int64_t>(scratch.get_size());
      buffer = dnnl::memory(dnnl::memory::desc({bytes}, dnnl::memory::data_type::u8, dnnl::memory::format_tag::x),
                            Engine());
    }
    // Copies the map so the caller's arguments are not modified.
    std::unordered_map<int, dnnl::memory> with = args;
    with[DNNL_ARG_SCRATCHPAD] = dnnl::memory(scratch, Engine(), buffer.get_data_handle());
    p.execute(stream, with);
  }
  // Waits so the shared per-thread buffers are free before the next Execute on this thread.
  stream.wait();
}

dnnl::memory::desc PlainDesc(const std::vector<int64_t>& dims, const std::vector<int64_t>& strides) {
  // Empty strides mean dense row-major.
  std::vector<int64_t> s = strides.empty() ? RowMajorStrides(dims) : strides;
  // An absent batch has stride 0 and extent 1: give it the row-major one.
  const std::vector<int64_t> dense = RowMajorStrides(dims);
  for (size_t i = 0; i < dims.size(); ++i) {
    // For example, dims {1,3,4} and strides {0,4,1} give s[0] = 12*1 = 12; dims {2,1,4} with
    // strides {4,0,1} give s[1] = 4.
    if (dims[i] == 1 && s[i] == 0) s[i] = i == 0 ? dense[0] * std::max<int64_t>(dims[0], 1) : dense[i];
  }
  return dnnl::memory::desc(dnnl::memory::dims(dims.begin(), dims.end()), dnnl::memory::data_type::f32,
                            dnnl::memory::dims(s.begin(), s.end()));
}

dnnl::memory Memory(const dnnl::memory::desc& desc, void* data) {
  // With null data the library allocates memory owned by the returned object.
  return data != nullptr ? dnnl::memory(desc, Engine(), data) : dnnl::memory(desc, Engine());
}

dnnl::memory Reordered(const dnnl::memory& from, const dnnl::memory::desc& to) {
  dnnl::memory out(to, Engine());
  // Runs synchronously through Execute, so the returned memory already holds the result.
  Execute(dnnl::reorder(dnnl::reorder::primitive_desc(from, out, Attr())), {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, out}});
  return out;
}

// Staging happens only when the user layout differs from the primitive's chosen one. The
// chosen-size region is reserved in parts. Inputs reorder user to chosen; outputs reorder chosen
// back to user, and load_ fills the staged copy from user data.
Staged::Staged(const dnnl::memory::desc& user, const dnnl::memory::desc& chosen, bool is_output, RunParts& parts)
    : user_(user), chosen_(chosen), staged_(user != chosen), is_output_(is_output) {
  if (!staged_) return;
  offset_ = parts.add(chosen.get_size());
  reorder_ = is_output ? dnnl::reorder(dnnl::reorder::primitive_desc(Engine(), chosen, Engine(), user, Attr()))
                       : dnnl::reorder(dnnl::reorder::primitive_desc(Engine(), user, Engine(), chosen, Attr()));
  if (is_output) load_ = dnnl::reorder(dnnl::reorder::primitive_desc(Engine(), user, Engine(), chosen, Attr()));
}

void Staged::load(const dnnl::memory& memory, const void* data) const {
  if (staged_) {
    dnnl::memory user_mem(user_, Engine(), const_cast<void*>(data));
    Execute(load_, {{DNNL_ARG_FROM, user_mem}, {DNNL_ARG_TO, memory}});
  } else if (memory.get_data_handle() != data) {
    // Unstaged: a plain copy of the user size, skipped when both already point at the same bytes.
    std::memcpy(memory.get_data_handle(), data, user_.get_size());
  }
}

// run must come from RunMemory sized for at least the RunParts this was built with. A staged
// output returns its region unfilled unless load wrote it.
dnnl::memory Staged::before(void* data, uint8_t* run) const {
  dnnl::memory user_mem(user_, Engine(), data);
  if (!staged_) return user_mem;
  dnnl::memory inner(chosen_, Engine(), run + offset_);
  if (!is_output_) Execute(reorder_, {{DNNL_ARG_FROM, user_mem}, {DNNL_ARG_TO, inner}});
  return inner;
}

void Staged::after(const dnnl::memory& inner, void* data) const {
  // Only staged outputs copy back; inputs and unstaged outputs are already in place.
  if (!staged_ || !is_output_) return;
  dnnl::memory user_mem(user_, Engine(), data);
  Execute(reorder_, {{DNNL_ARG_FROM, inner}, {DNNL_ARG_TO, user_mem}});
}

PrimitiveKernel::PrimitiveKernel(dnnl::primitive prim, const dnnl::memory::desc& src, const dnnl::memory::desc& dst,
                                 std::unordered_map<int, dnnl::memory> kept,
                                 const std::vector<std::pair<int, dnnl::memory::desc>>& written)
    : prim_(std::move(prim)), src_(src), dst_(dst), kept_(std::move(kept)) {
  // Each library-written argument gets its own aligned region in parts_.
  for (const auto& [arg, desc] : written) written_.push_back({arg, {desc, parts_.add(desc.get_size())}});
}

void PrimitiveKernel::run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) {
  // Starts from a copy of kept_, so per-run bindings never touch the kept map.
  std::unordered_map<int, dnnl::memory> args = kept_;
  // Only the first input and first output are bound here.
  args[DNNL_ARG_SRC] = Memory(src_, in[0].data);
  args[DNNL_ARG_DST] = Memory(dst_, out[0].data);
  // The written regions live in the calling thread's buffer, reused on every run.
  uint8_t* run = RunMemory(parts_.bytes());
  for (const auto& [arg, at] : written_) args[arg] = Memory(at.first, run + at.second);
  Execute(prim_, args);
}

dnnl::memory KeptValues(const dnnl::memory::desc& desc, const std::vector<double>& values) {
  dnnl::memory m(desc, Engine());
  float* data = static_cast<float*>(m.get_data_handle());
  // The desc must hold at least values.size() floats; each value is narrowed to float.
  for (size_t i = 0; i < values.size(); ++i) data[i] = static_cast<float>(values[i]);
  return m;
}

std::vector<std::pair<int, dnnl::memory::desc>> WrittenArgs(const dnnl::primitive_desc_base& pd,
                                                            std::initializer_list<int> args) {
  std::vector<std::pair<int, dnnl::memory::desc>> written;
  for (int arg : args) {
    const dnnl::memory::desc md = pd.query_md(dnnl::query::exec_arg_md, arg);
    // Arguments the primitive needs no memory for, of size 0, are left out.
    if (md.get_size() > 0) written.emplace_back(arg, md);
  }
  return written;
}

dnnl::primitive_attr PostOpsAttr(const std::vector<PostOp>& ops, const dnnl::memory::desc& dst, bool add_as_sum) {
  dnnl::post_ops post;
  int adds = 0;
  for (const PostOp& op : ops) {
    if (op.kind == PostOp::Kind::kAdd && add_as_sum) {
      // Only the first add becomes a sum onto the destination; a second one throws
      // dnnl_unimplemented.
      if (adds++ > 0) throw dnnl::error(dnnl_unimplemented, "a second add onto the destination");
      post.append_sum(1.0f);
      continue;
    }
    switch (op.kind) {
      case PostOp::Kind::kRelu: post.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, op.alpha, 0.0f); break;
      case PostOp::Kind::kClip: post.append_eltwise(1.0f, dnnl::algorithm::eltwise_clip_v2, op.alpha, op.beta); break;
      case PostOp::Kind::kSigmoid: post.append_eltwise(1.0f, dnnl::algorithm::eltwise_logistic, 0.0f, 0.0f); break;
      case PostOp::Kind::kTanh: post.append_eltwise(1.0f, dnnl::algorithm::eltwise_tanh, 0.0f, 0.0f); break;
      case PostOp::Kind::kElu: post.append_eltwise(1.0f, dnnl::algorithm::eltwise_elu, op.alpha, 0.0f); break;
      case PostOp::Kind::kHardswish: post.append_eltwise(1.0f, dnnl::algorithm::eltwise_hardswish, 0.0f, 0.0f); break;
      // A binary add reads a tensor shaped like dst, bound by AddPostOpArgs.
      case PostOp::Kind::kAdd: post.append_binary(dnnl::algorithm::binary_add, dst); break;
    }
  }
  dnnl::primitive_attr attr = Attr();
  // Post-ops are set only when there are any.
  if (!ops.empty()) attr.set_post_ops(post);
  return attr;
}

void AddPostOpArgs(const std::vector<PostOp>& ops, const dnnl::memory::desc& dst, const std::vector<KTensor>& in,
                   size_t first, std::unordered_map<int, dnnl::memory>& args) {
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind != PostOp::Kind::kAdd) continue;
    // i is the post-op's position, and each add takes the next input. For example, ops {relu, add,
    // add} with first 1 bind post-op 1 to in[1] and post-op 2 to in[2].
    args[DNNL_ARG_ATTR_MULTIPLE_POST_OP(static_cast<int>(i)) | DNNL_ARG_SRC_1] = Memory(dst, in[first++].data);
  }
}

}  // namespace onednn
}  // namespace ambra
}  // namespace orvane

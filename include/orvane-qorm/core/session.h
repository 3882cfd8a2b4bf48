// Sessions: run a network view on backends and devices, operation by
// operation, with callbacks around each operation, time profiles, per-layer
// logs and dumps, and snapshots (the file layout is in docs/session-snapshot.md).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "orvane-qorm/core/backend.h"
#include "orvane-zemi/base/id_table.h"

namespace orvane {
namespace qorm {

class Session;

using SessionCallback =
    std::function<void(const Session&, const zemi::Operation&, const Backend&, std::vector<Tensor>&)>;

// One step of a forward: the operation, its backend, the function that runs
// it (with what the backend made for this step, Backend::initForward), and
// the ids of the values it reads and writes.
using ForwardStep =
    std::tuple<zemi::Operation, Backend, OpForwardFunc, std::vector<int64_t>, std::vector<int64_t>>;

class SessionNode : public NodeBase<SessionNode, Node> {
 public:
  std::vector<Backend> backends;
  zemi::NetworkView network_view;

  std::vector<ForwardStep> steps;
  // What the kernels of each step were made from (shared with the backend's
  // cache, Backend::initForward); a forward after an edit makes the steps
  // that no longer match again.
  std::vector<std::shared_ptr<const OpSource>> sources;
  std::map<int64_t, Tensor> params;   // parameter tensors by value id
  std::map<int64_t, zemi::Params> param_sources;  // the Params each of them copied
  std::map<int64_t, size_t> last_use;  // value id -> last step that reads it
  // Runs of two or more steps on one backend, each reading the one before's
  // only output, which nothing else reads: first step -> steps.
  std::map<size_t, size_t> runs;
  // The fronts of runs the backend runs as one, by first step, with what it
  // made for them; used by a forward that nothing observes (no callbacks,
  // dumps, logs, time profile).
  std::map<size_t, Fusion> fused;
  bool time_profile = false;
  bool log_io = false;
  bool log_time = false;
  bool dump_outputs = false;
  std::string dump_path;
  std::string dump_format;
  zemi::IdMap<std::array<double, 4>> profile;  // total, copy, compute, other (ms)
  int64_t total_time_ns = 0;
  std::mutex run_mutex;  // one forward at a time
  // The EditCount at which the steps were last found to be those of the
  // view as it is (their operations, values and kernels).
  uint64_t current_at = 0;

  SessionNode() = default;
  SessionNode(const SessionNode& other);
  ~SessionNode() override;

  // Appends the step of `op` on `backend`, run by `func` (its parameters
  // become tensors, unless the session has tensors of those very Params
  // already), with what its kernels were made from.
  void addStep(const zemi::Operation& op, const Backend& backend, OpForwardFunc func,
               std::shared_ptr<const OpSource> source);
  // Notes the last step that reads each value, finds the runs of steps and
  // has the backends make what runs their fronts as one, once every step is
  // there.
  void finishPlan();
  // After an edit (EditCount moved since current_at): the view checked again
  // and the steps brought up to it, as a new session would lay them out.
  // Error leaves the steps as they were. The caller runs no forward meanwhile.
  void catchUp();
};

class Session : public HandleBase<Session, Handle, SessionNode> {
 public:
  using HandleBase::HandleBase;
  Session() noexcept = default;

  static Session CreateByOrder(const zemi::NetworkView& network, std::vector<Backend> backends,
                               const std::vector<Device>& devices);
  static Session CreateWithBackends(const zemi::NetworkView& network,
                                    const std::vector<Backend>& backends);
  static Session CreateWithSnapshot(const std::string& file_path, std::vector<Backend> backends,
                                    const std::vector<Device>& devices);

  Session sub(int64_t start_index, int64_t end_index) const;
  Session sub(int64_t start_index) const;
  void apply() const;
  void enableTimeProfile(bool enable) const;
  std::vector<Tensor> stepTo(int64_t op_id, const std::vector<Tensor>& inputs = {}) const;
  std::vector<Tensor> forward(const std::vector<Tensor>& inputs) const;
  void forward(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs) const;
  zemi::IdMap<Backend> backendBindings() const;
  zemi::IdMap<std::array<double, 4>> timeProfileResults() const;
  double totalTime() const;  // ms of the last forward
  void setPreCallBack(SessionCallback callback) { pre_callback_ = std::move(callback); }
  void setPostCallBack(SessionCallback callback) { post_callback_ = std::move(callback); }
  const std::vector<ForwardStep>& getForwards() const;
  void setLogIO(bool flag) const;
  void setLogTime(bool flag) const;
  // `format`: layout H or S, values F or Q, form B or T ("SFT" when empty).
  void setDumpOutputs(bool flag, const std::string& path, const std::string& format) const;
  void dumpSnapshot(const std::string& file_path) const;

  // Hands both callbacks to `visit` (a collector's visitor).
  template <typename Visitor>
  void visitCallbacks(Visitor& visit) {
    visit(pre_callback_);
    visit(post_callback_);
  }

 private:
  // Runs the steps, up to and including operation `stop` when given.
  std::vector<Tensor> run(const std::vector<Tensor>& inputs, std::optional<int64_t> stop, bool inputs_given) const;
  SessionCallback pre_callback_;
  SessionCallback post_callback_;
};

}  // namespace qorm
}  // namespace orvane

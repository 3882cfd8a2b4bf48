#include "orvane-qorm/core/session.h"

#include "orvane-qorm/core/host.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "orvane-utils/atomic_file.h"
#include "orvane-utils/files.h"
#include "orvane-utils/logging.h"
#include "orvane-zemi/core/json_writer.h"
#include "orvane-zemi/core/structural_equal.h"

namespace orvane {
namespace qorm {

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool isInputOrOutput(const zemi::Operation& op) {
  return zemi::Downcast<zemi::Input>(op).defined() || zemi::Downcast<zemi::Output>(op).defined();
}

std::string typeText(const zemi::TensorType& type) {
  return type.defined() ? type->toText() : std::string("none");
}

std::string shapeText(const Tensor& t) {
  std::string text = "[";
  if (t.defined() && t.dtype().defined()) {
    bool first = true;
    for (int64_t d : t.dtype()->shape) {
      text += (first ? "" : ", ") + std::to_string(d);
      first = false;
    }
  }
  return text + "]";
}

// Whether the session has a tensor of `v`, when `v` is a Params.
bool holds(const SessionNode& node, const zemi::Value& v) {
  const auto held = node.param_sources.find(v->v_id);
  return held != node.param_sources.end() && held->second.same_as(v);
}

// Copies the data of `v`, when it is a Params, into a tensor of the session,
// unless the session has one of that very Params.
void hold(SessionNode& node, const zemi::Value& v) {
  if (!v.defined() || !v.isParams() || holds(node, v)) return;
  const zemi::Params p = zemi::Downcast<zemi::Params>(v);
  node.params[v->v_id] = Tensor(p);
  node.param_sources[v->v_id] = p;
}

std::vector<int64_t> idsOf(const zemi::Array<zemi::Value>& values) {
  std::vector<int64_t> ids;
  ids.reserve(values.size());
  for (const zemi::Value& v : values) ids.push_back(v.defined() ? v->v_id : -1);
  return ids;
}

// The steps of a session as they were before a refresh lays them out again.
struct Before {
  std::vector<ForwardStep> steps;
  std::vector<std::shared_ptr<const OpSource>> sources;
  std::map<size_t, size_t> runs;
  std::map<size_t, Fusion> fused;
  std::vector<bool> stale;  // of each step: its operation no longer matches its source
  std::map<const zemi::OperationNode*, size_t> index;  // the step of each operation

  // Whether `op`, bound to `backend`, keeps the kernels of its step.
  bool keeps(const zemi::Operation& op, const Backend& backend) const {
    const auto found = index.find(op.get());
    return found != index.end() && !stale[found->second] && std::get<1>(steps[found->second]).same_as(backend);
  }
};

// The runs of `steps`: two or more steps on one backend, each reading the
// one before's only output, which no other step and no output of `view`
// reads (first step -> steps).
std::map<size_t, size_t> runsOf(const std::vector<ForwardStep>& steps, const zemi::NetworkView& view) {
  std::map<int64_t, size_t> reads;
  for (const ForwardStep& step : steps) {
    for (int64_t id : std::get<3>(step)) ++reads[id];
  }
  if (view.defined()) {
    for (const zemi::Value& v : view.outputs()) ++reads[v->v_id];
  }
  std::map<size_t, size_t> runs;
  for (size_t k = 0; k < steps.size();) {
    size_t last = k;
    for (; last + 1 < steps.size(); ++last) {
      const std::vector<int64_t>& out_ids = std::get<4>(steps[last]);
      const std::vector<int64_t>& next_in = std::get<3>(steps[last + 1]);
      const bool joined = out_ids.size() == 1 && reads[out_ids[0]] == 1 &&
                          std::find(next_in.begin(), next_in.end(), out_ids[0]) != next_in.end() &&
                          std::get<1>(steps[last + 1]).same_as(std::get<1>(steps[last]));
      if (!joined) break;
    }
    if (last > k) runs.emplace(k, last - k + 1);
    k = last + 1;
  }
  return runs;
}

// The fronts of the run of `length` steps from `first` that its backend runs
// as one, and what it makes now for them (first step -> fusion).
std::map<size_t, Fusion> fuseRun(const std::vector<ForwardStep>& steps, size_t first, size_t length) {
  std::map<size_t, Fusion> fused;
  const size_t end = first + length;
  for (size_t k = first; k < end;) {
    std::vector<zemi::Operation> chain;
    for (size_t j = k; j < end; ++j) chain.push_back(std::get<0>(steps[j]));
    Fusion fusion = chain.size() > 1 ? std::get<1>(steps[k]).fuse(chain) : Fusion();
    const size_t taken = fusion.length <= chain.size() ? fusion.length : 0;
    if (taken >= 2) fused.emplace(k, std::move(fusion));
    k += std::max<size_t>(taken, 1);
  }
  return fused;
}

void noteLastUses(SessionNode* node) {
  node->last_use.clear();
  for (size_t k = 0; k < node->steps.size(); ++k) {
    for (int64_t id : std::get<3>(node->steps[k])) node->last_use[id] = k;
  }
}

// Binds every operation of the view but Input and Output to the first backend
// that supports it and lays out the steps, as of `count` (read by the caller
// before it looked at the view). A step's kernels are made (initForward)
// unless it keeps those it had `before` (a refresh). Kernels
// made read their parameters' data as it is now: their tensors are copied
// again, and every other operation reading one of them is made again too.
// A run of steps that all keep their kernels keeps what ran its fronts as one
// (it was a run of the same steps before); the other runs are fused anew,
// with the steps they run made again. So what runs a step, on its own or as
// one with others, and the parameter tensors it reads come from one moment.
// Other parameter tensors the session has are kept (their data is copied
// once, when the session is made); those no step reads any more go.
void plan(SessionNode* node, uint64_t count, const Before* before = nullptr) {
  node->steps.clear();
  node->sources.clear();
  node->last_use.clear();
  node->runs.clear();
  node->fused.clear();
  if (!node->network_view.defined()) return;
  const zemi::Array<zemi::Operation> ops = node->network_view->ops;  // held while backends are called
  std::vector<ForwardStep> layout;  // the steps but what runs them
  for (const zemi::Operation& op : ops) {
    if (isInputOrOutput(op)) continue;
    const Backend* found = nullptr;
    for (const Backend& backend : node->backends) {
      if (backend.isOpSupported(op)) {
        found = &backend;
        break;
      }
    }
    if (found == nullptr) {
      std::string why;  // what the backends say
      for (const Backend& backend : node->backends) {
        const std::string refusal = backend->refusal(op);
        if (!refusal.empty()) why += (why.empty() ? ": " : "; ") + refusal;
      }
      ORVANE_THROW("operation {} ({}){}{} supported by none of the session's backends", op->op_id, op->typeKey(), why,
                   why.empty() ? " is" : "; it is");
    }
    layout.emplace_back(op, *found, OpForwardFunc(), idsOf(op->inputs), idsOf(op->outputs));
  }
  const size_t n = layout.size();
  std::vector<std::vector<zemi::Params>> reads(n);
  std::vector<bool> made(n, false);
  std::set<const zemi::ValueNode*> read_anew;
  bool grew = false;
  const auto make = [&](size_t i) {
    if (made[i]) return;
    made[i] = true;
    grew = true;
    for (const zemi::Params& p : reads[i]) read_anew.insert(p.get());
  };
  for (size_t i = 0; i < n; ++i) {
    reads[i] = ParamsReadBy(std::get<0>(layout[i]));
    if (before == nullptr || !before->keeps(std::get<0>(layout[i]), std::get<1>(layout[i]))) make(i);
  }
  const auto spread = [&] {  // to every operation reading a Params read anew
    for (bool more = true; more;) {
      more = false;
      for (size_t i = 0; i < n; ++i) {
        if (made[i]) continue;
        for (const zemi::Params& p : reads[i]) {
          if (read_anew.count(p.get()) == 0) continue;
          make(i);
          more = true;
          break;
        }
      }
    }
  };
  const std::map<size_t, size_t> runs = runsOf(layout, node->network_view);
  std::map<size_t, size_t> kept_runs;  // first step -> its first step before
  for (const auto& [first, length] : runs) {
    if (before == nullptr) break;
    const auto was = before->index.find(std::get<0>(layout[first]).get());
    if (was == before->index.end()) continue;
    const auto old = before->runs.find(was->second);
    bool same = old != before->runs.end() && old->second == length;
    for (size_t t = 1; t < length && same; ++t) {
      const auto at = before->index.find(std::get<0>(layout[first + t]).get());
      same = at != before->index.end() && at->second == was->second + t;
    }
    if (same) kept_runs.emplace(first, was->second);
  }
  std::map<size_t, Fusion> fused;
  const auto fuseAnew = [&](size_t first, size_t length) {
    for (auto& [k, fusion] : fuseRun(layout, first, length)) {
      for (size_t j = k; j < k + fusion.length; ++j) make(j);
      fused.emplace(k, std::move(fusion));
    }
  };
  for (const auto& [first, length] : runs) {
    if (kept_runs.count(first) == 0) fuseAnew(first, length);
  }
  const auto anyMade = [&](size_t first, size_t length) {
    for (size_t j = first; j < first + length; ++j) {
      if (made[j]) return true;
    }
    return false;
  };
  do {  // until no run kept has a step made again
    grew = false;
    spread();
    for (auto it = kept_runs.begin(); it != kept_runs.end();) {
      const size_t first = it->first, length = runs.at(first);
      if (!anyMade(first, length)) {
        ++it;
        continue;
      }
      it = kept_runs.erase(it);
      fuseAnew(first, length);
    }
  } while (grew);
  for (const auto& [first, was] : kept_runs) {
    const size_t end = was + runs.at(first);
    for (auto it = before->fused.lower_bound(was); it != before->fused.end() && it->first < end; ++it) {
      fused.emplace(first + (it->first - was), it->second);
    }
  }
  for (auto it = node->param_sources.begin(); it != node->param_sources.end();) {
    if (read_anew.count(it->second.get()) == 0) {
      ++it;
      continue;
    }
    node->params.erase(it->first);
    it = node->param_sources.erase(it);
  }
  for (size_t i = 0; i < n; ++i) {
    const zemi::Operation& op = std::get<0>(layout[i]);
    const Backend& backend = std::get<1>(layout[i]);
    if (made[i]) {
      std::shared_ptr<const OpSource> source;
      OpForwardFunc func = backend.initForward(op, &source);
      node->addStep(op, backend, std::move(func), std::move(source));
    } else {  // it was a step before, whose kernels it keeps
      const size_t was = before->index.at(op.get());
      node->addStep(op, backend, std::get<2>(before->steps[was]), before->sources[was]);
    }
  }
  std::set<int64_t> read;
  for (const ForwardStep& step : node->steps) read.insert(std::get<3>(step).begin(), std::get<3>(step).end());
  for (const zemi::Value& v : node->network_view.outputs()) {  // a constant output
    if (!v.defined() || !v.isParams()) continue;
    hold(*node, v);
    read.insert(v->v_id);
  }
  for (auto it = node->params.begin(); it != node->params.end();) {
    if (read.count(it->first) != 0) {
      ++it;
      continue;
    }
    node->param_sources.erase(it->first);
    it = node->params.erase(it);
  }
  noteLastUses(node);
  node->runs = runs;
  node->fused = std::move(fused);
  node->current_at = count;
}

// Brings the steps up to the view as it is after an edit, as a new session
// would lay them out: operations whose id, attributes, values (inputs,
// outputs, parameters) or their types changed get their kernels made again
// (and so do those reading the same parameters); a changed list of
// operations or of their values lays the steps out again (operations that
// kept their backend, values and source keep their kernels); the runs
// run as one are found again. When this fails, the steps, their kernels and
// the parameter tensors stay as they were (and are looked at again next time).
void refresh(SessionNode* node) {
  const uint64_t count = zemi::EditCount();  // read first: a later edit is seen next time
  const zemi::Array<zemi::Operation> ops = node->network_view->ops;
  const size_t n = node->steps.size();
  bool same_layout = true;
  size_t k = 0;
  for (const zemi::Operation& op : ops) {
    if (isInputOrOutput(op)) continue;
    if (k >= n || !std::get<0>(node->steps[k]).same_as(op)) {
      same_layout = false;
      break;
    }
    ++k;
  }
  same_layout = same_layout && k == n;
  std::vector<bool> stale(n, false);
  bool any_stale = false;
  for (k = 0; k < n; ++k) {
    const auto& [op, backend, func, in_ids, out_ids] = node->steps[k];
    const bool same_values = in_ids == idsOf(op->inputs) && out_ids == idsOf(op->outputs);
    same_layout = same_layout && same_values;
    stale[k] = !same_values || !node->sources[k]->matches(op);
    any_stale = any_stale || stale[k];
  }
  // (The runs change with the view's outputs too, and so do the parameters it outputs.)
  const zemi::Array<zemi::Value> outputs = node->network_view.outputs();
  const bool same_outputs = std::all_of(outputs.begin(), outputs.end(), [&](const zemi::Value& v) {
    return !v.defined() || !v.isParams() || holds(*node, v);
  });
  if (same_layout && !any_stale && same_outputs && runsOf(node->steps, node->network_view) == node->runs) {
    node->current_at = count;
    return;
  }
  Before before{node->steps, node->sources, node->runs, node->fused, stale, {}};
  for (k = 0; k < n; ++k) before.index.emplace(std::get<0>(before.steps[k]).get(), k);
  std::map<int64_t, Tensor> params = node->params;
  std::map<int64_t, zemi::Params> param_sources = node->param_sources;
  std::map<int64_t, size_t> last_use = node->last_use;
  try {
    plan(node, count, &before);
  } catch (...) {
    node->steps = std::move(before.steps);
    node->sources = std::move(before.sources);
    node->runs = std::move(before.runs);
    node->fused = std::move(before.fused);
    node->params = std::move(params);
    node->param_sources = std::move(param_sources);
    node->last_use = std::move(last_use);
    throw;
  }
}

}  // namespace

void SessionNode::addStep(const zemi::Operation& op, const Backend& backend, OpForwardFunc func,
                          std::shared_ptr<const OpSource> source) {
  for (const zemi::Value& v : op->inputs) hold(*this, v);
  steps.emplace_back(op, backend, std::move(func), idsOf(op->inputs), idsOf(op->outputs));
  sources.push_back(std::move(source));
}

void SessionNode::catchUp() {
  network_view.checkTypesIfEdited();
  if (current_at != zemi::EditCount()) refresh(this);
}

void SessionNode::finishPlan() {
  noteLastUses(this);
  runs = runsOf(steps, network_view);
  fused.clear();
  for (const auto& [first, length] : runs) fused.merge(fuseRun(steps, first, length));
}

namespace {

Session makeSession(const zemi::NetworkView& view, std::vector<Backend> backends) {
  Session session = zemi::MakeHandle<Session>();
  SessionNode* node = session.operator->();
  node->backends = std::move(backends);
  node->network_view = view;
  return session;
}

// Error unless every output of every step can be dumped in `format`: checked
// when a forward starts, so a refused form costs no operation's results.
void checkDumpForms(const SessionNode& node, const std::string& format) {
  for (const ForwardStep& step : node.steps) {
    const zemi::Operation& op = std::get<0>(step);
    for (const zemi::Value& v : op->outputs) {
      if (!v.defined()) continue;
      const zemi::TensorType type = v.tensorType();
      if (!type.defined()) continue;
      try {
        Tensor::CheckDumpFormat(type, format);
      } catch (const Error& error) {
        const std::string text = error.what();
        const size_t newline = text.find('\n');  // after the check line
        ORVANE_THROW("output {} of operation {} ({}) cannot be dumped: {}", v->v_id, op->op_id,
                     op->typeKey(), newline == std::string::npos ? text : text.substr(newline + 1));
      }
    }
  }
}

void checkFormat(const std::string& format) {
  const std::string f = format.empty() ? "SFT" : format;
  const bool ok = f.size() == 3 && (f[0] == 'H' || f[0] == 'S') && (f[1] == 'F' || f[1] == 'Q') &&
                  (f[2] == 'B' || f[2] == 'T');
  ORVANE_CHECK(ok, "dump format \"{}\" is not one of [HS][FQ][BT]", format);
}

}  // namespace

SessionNode::SessionNode(const SessionNode& other)
    : NodeBase(other),
      backends(other.backends),
      network_view(other.network_view),
      steps(other.steps),
      sources(other.sources),
      params(other.params),
      param_sources(other.param_sources),
      last_use(other.last_use),
      runs(other.runs),
      fused(other.fused),
      time_profile(other.time_profile),
      log_io(other.log_io),
      log_time(other.log_time),
      dump_outputs(other.dump_outputs),
      dump_path(other.dump_path),
      dump_format(other.dump_format),
      profile(other.profile),
      total_time_ns(other.total_time_ns),
      current_at(other.current_at) {}

SessionNode::~SessionNode() = default;

Session Session::CreateByOrder(const zemi::NetworkView& network, std::vector<Backend> backends,
                               const std::vector<Device>& devices) {
  ORVANE_CHECK(backends.size() == devices.size(), "{} backends but {} devices: they pair one to one",
               backends.size(), devices.size());
  ORVANE_CHECK(network.defined(), "a session needs a network view");
  network.checkTypes();
  for (size_t i = 0; i < backends.size(); ++i) {
    ORVANE_CHECK(backends[i].defined() && devices[i].defined(), "backend or device {} is empty", i);
    backends[i].bind(network, devices[i]);
  }
  const uint64_t count = zemi::EditCount();
  Session session = makeSession(network, std::move(backends));
  plan(session.operator->(), count);
  return session;
}

Session Session::CreateWithBackends(const zemi::NetworkView& network,
                                    const std::vector<Backend>& backends) {
  ORVANE_CHECK(network.defined(), "a session needs a network view");
  network.checkTypes();
  for (size_t i = 0; i < backends.size(); ++i) {
    ORVANE_CHECK(backends[i].defined(), "backend {} is empty", i);
  }
  const uint64_t count = zemi::EditCount();
  Session session = makeSession(network, backends);
  plan(session.operator->(), count);
  return session;
}

Session Session::sub(int64_t start_index, int64_t end_index) const {
  const SessionNode* node = operator->();
  const zemi::Network network = node->network_view.network();
  const uint64_t count = zemi::EditCount();
  const zemi::NetworkView view = network.view(start_index, end_index);
  view.checkTypes();
  Session session = makeSession(view, node->backends);
  SessionNode* sub_node = session.operator->();
  sub_node->time_profile = node->time_profile;
  sub_node->log_io = node->log_io;
  sub_node->log_time = node->log_time;
  plan(sub_node, count);
  return session;
}

Session Session::sub(int64_t start_index) const {
  const SessionNode* node = operator->();
  const zemi::Network network = node->network_view.network();
  return sub(start_index, static_cast<int64_t>(network->ops.size()));
}

void Session::apply() const {
  for (const Backend& backend : (*this)->backends) backend.apply();
}

void Session::enableTimeProfile(bool enable) const {
  SessionNode* node = operator->();
  node->time_profile = enable;
  if (!enable) node->profile.clear();
  for (const Backend& backend : node->backends) backend.enableTimeProfile(enable);
}

std::vector<Tensor> Session::stepTo(int64_t op_id, const std::vector<Tensor>& inputs) const {
  return run(inputs, op_id, !inputs.empty());
}

std::vector<Tensor> Session::forward(const std::vector<Tensor>& inputs) const {
  return run(inputs, std::nullopt, true);
}

void Session::forward(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs) const {
  const std::vector<Tensor> results = run(inputs, std::nullopt, true);
  ORVANE_CHECK(outputs.size() == results.size(), "the view has {} outputs, got {} tensors for them",
               results.size(), outputs.size());
  for (size_t i = 0; i < results.size(); ++i) {
    const Tensor& out = outputs[i];
    ORVANE_CHECK(out.defined(), "output tensor {} is empty", i);
    if (!out.hasData()) out.setDType(results[i].dtype()).mallocOn(HostDevice::MemRegion());
    ORVANE_CHECK(out.byteSize() == results[i].byteSize(), "output tensor {} holds {} bytes, the result {}",
                 i, out.byteSize(), results[i].byteSize());
    out.copyFrom(0, results[i], 0, results[i].byteSize());
  }
}

std::vector<Tensor> Session::run(const std::vector<Tensor>& inputs, std::optional<int64_t> stop,
                                 bool inputs_given) const {
  SessionNode* node = operator->();
  // A forward never waits for another one of the same session: the one
  // running may be the caller's own (a callback calling forward) or may need
  // something the waiting caller holds (a Python thread holding the
  // interpreter lock while the running forward's callback wants it).
  std::unique_lock<std::mutex> lock(node->run_mutex, std::try_to_lock);
  ORVANE_CHECK(lock.owns_lock(),
               "the session is running a forward already (called from one of its callbacks, or "
               "on another thread): a session runs one forward at a time");
  const auto start = Clock::now();
  // The network may have been edited since the session was made or last ran:
  // its declared types checked again, and the steps brought up to it.
  node->catchUp();
  if (stop) {
    const bool known = std::any_of(node->steps.begin(), node->steps.end(),
                                   [&](const ForwardStep& s) { return std::get<0>(s)->op_id == *stop; });
    ORVANE_CHECK(known, "operation {} is not run by this session", *stop);
  }
  // The dump settings of this forward (a callback may change them for the next).
  const bool dumping = node->dump_outputs;
  const std::string dump_path = node->dump_path;
  const std::string dump_format = node->dump_format.empty() ? "SFT" : node->dump_format;
  if (dumping) checkDumpForms(*node, dump_format);
  // The dumps of this forward, put in place together when it completes.
  std::vector<AtomicFile> dumps;
  const auto finish = [&] {
    std::vector<AtomicFile*> set;
    for (AtomicFile& file : dumps) set.push_back(&file);
    AtomicFile::CommitAll(set);
    node->total_time_ns = static_cast<int64_t>(msSince(start) * 1e6);
  };
  std::map<int64_t, Tensor> values = node->params;
  const zemi::Array<zemi::Value> view_inputs = node->network_view.inputs();
  if (inputs_given) {
    ORVANE_CHECK(inputs.size() == static_cast<size_t>(view_inputs.size()),
                 "the view takes {} inputs, got {}", view_inputs.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      const zemi::Value& v = view_inputs[static_cast<int64_t>(i)];
      const zemi::TensorType expected = v.tensorType();
      ORVANE_CHECK(inputs[i].defined() && inputs[i].hasData(), "input {} (value {}) has no data", i, v->v_id);
      ORVANE_CHECK(SameTensorType(expected, inputs[i].dtype()), "input of value {} has type {}, expected {}{}",
                   v->v_id, typeText(inputs[i].dtype()), typeText(expected),
                   typeText(inputs[i].dtype()) == typeText(expected) ? " (its quantization parameters differ)"
                                                                     : ConversionHint(expected, inputs[i].dtype()));
      values[v->v_id] = inputs[i];
    }
  }
  // The view's outputs as it is now (a callback may edit it for the next forward).
  const std::vector<int64_t> output_ids = idsOf(node->network_view.outputs());
  const std::set<int64_t> keep(output_ids.begin(), output_ids.end());
  if (node->time_profile) node->profile.clear();
  // Steps run as one only where nothing sees the values between them.
  const bool observed = pre_callback_ || post_callback_ || node->time_profile || node->log_io || node->log_time ||
                        dumping;
  // The tensor of value `id`, read as input `i` of `op`.
  const auto valueOf = [&](int64_t id, size_t i, const zemi::Operation& op) {
    auto found = values.find(id);
    ORVANE_CHECK(found != values.end(), "input {} (value {}) of operation {} ({}) has no tensor", i, id,
                 op->op_id, op->typeKey());
    return found->second;
  };
  // Drops the values step k read last.
  const auto release = [&](size_t k) {
    for (int64_t id : std::get<3>(node->steps[k])) {
      auto last = node->last_use.find(id);
      if (last != node->last_use.end() && last->second == k && !keep.count(id) && !node->params.count(id)) {
        values.erase(id);
      }
    }
  };

  for (size_t k = 0; k < node->steps.size(); ++k) {
    const auto& [op, backend, func, in_ids, out_ids] = node->steps[k];
    const auto fused = observed ? node->fused.end() : node->fused.find(k);
    if (fused != node->fused.end() && !backend->time_profile) {
      const size_t n = fused->second.length;
      std::vector<zemi::Operation> chain;
      std::vector<Tensor> ins;
      bool stops_inside = false;
      for (size_t j = k; j < k + n; ++j) {
        const auto& [step_op, step_backend, step_func, step_in, step_out] = node->steps[j];
        chain.push_back(step_op);
        stops_inside = stops_inside || (stop && step_op->op_id == *stop && j + 1 < k + n);
        const int64_t joined = j > k ? std::get<4>(node->steps[j - 1])[0] : -1;
        for (size_t i = 0; i < step_in.size(); ++i) {
          if (step_in[i] != joined) ins.push_back(valueOf(step_in[i], i, step_op));
        }
      }
      if (!stops_inside) {
        const std::vector<Tensor> outs = backend.forwardFused(chain, fused->second.kernels.get(), ins);
        const std::vector<int64_t>& last_out = std::get<4>(node->steps[k + n - 1]);
        ORVANE_CHECK(outs.size() >= last_out.size(), "operations {} to {} gave {} outputs, {} expected",
                     op->op_id, chain.back()->op_id, outs.size(), last_out.size());
        for (size_t i = 0; i < last_out.size(); ++i) values[last_out[i]] = outs[i];
        if (stop && chain.back()->op_id == *stop) {
          finish();
          return outs;
        }
        for (size_t j = k; j < k + n; ++j) release(j);
        k += n - 1;
        continue;
      }
    }
    std::vector<Tensor> ins;
    for (size_t i = 0; i < in_ids.size(); ++i) ins.push_back(valueOf(in_ids[i], i, op));
    if (pre_callback_) pre_callback_(*this, op, backend, ins);
    const auto op_start = Clock::now();
    std::vector<Tensor> outs = func ? func(op, ins, {}, backend) : backend.forwardOp(op, ins);
    const double total = msSince(op_start);
    if (node->time_profile) {
      const auto elapses = backend->timeElapses();
      auto found = elapses.find(op->op_id);
      const double copy = found != elapses.end() ? found->second.first : 0.0;
      const double compute = found != elapses.end() ? std::min(found->second.second, total - copy) : total;
      node->profile[op->op_id] = {total, copy, compute, std::max(0.0, total - copy - compute)};
    }
    if (post_callback_) post_callback_(*this, op, backend, outs);
    ORVANE_CHECK(outs.size() >= out_ids.size(), "operation {} ({}) gave {} outputs, {} expected", op->op_id,
                 op->typeKey(), outs.size(), out_ids.size());
    for (size_t i = 0; i < out_ids.size(); ++i) values[out_ids[i]] = outs[i];
    if (node->log_io) {
      std::cout << "op " << op->op_id << " " << op->typeKey() << " inputs";
      for (const Tensor& t : ins) std::cout << " " << shapeText(t);
      std::cout << " outputs";
      for (const Tensor& t : outs) std::cout << " " << shapeText(t);
      std::cout << std::endl;
    }
    if (node->log_time) std::cout << "op " << op->op_id << " " << op->typeKey() << " " << total << " ms" << std::endl;
    if (dumping) {
      for (size_t i = 0; i < outs.size(); ++i) {
        const std::string name = std::to_string(op->op_id) + "_" + std::to_string(i) +
                                 (dump_format[2] == 'B' ? ".bin" : ".txt");
        AtomicFile file(std::filesystem::path(dump_path) / name, "dump");
        outs[i].dump(file.stream(), dump_format);
        file.close();  // complete on the disk; no descriptor stays open
        dumps.push_back(std::move(file));
      }
    }
    if (stop && op->op_id == *stop) {
      finish();
      return outs;
    }
    release(k);
  }
  std::vector<Tensor> results;
  for (int64_t id : output_ids) {
    auto found = values.find(id);
    ORVANE_CHECK(found != values.end(), "output value {} of the view was not computed", id);
    if (node->params.count(id) == 0) {
      results.push_back(found->second);
      continue;
    }
    // A constant output: a copy, so that what the caller writes into it is not the session's.
    const Tensor& held = found->second;
    Tensor copy(held.dtype());
    copy.mallocOn(HostDevice::MemRegion());
    copy.copyFrom(0, held, 0, held.byteSize());
    results.push_back(copy);
  }
  finish();
  return results;
}

zemi::IdMap<Backend> Session::backendBindings() const {
  zemi::IdMap<Backend> bindings;
  for (const ForwardStep& step : (*this)->steps) bindings.emplace(std::get<0>(step)->op_id, std::get<1>(step));
  return bindings;
}

zemi::IdMap<std::array<double, 4>> Session::timeProfileResults() const {
  const SessionNode* node = operator->();
  if (!node->time_profile) return {};
  return node->profile;
}

double Session::totalTime() const { return static_cast<double>((*this)->total_time_ns) / 1000000.0; }

const std::vector<ForwardStep>& Session::getForwards() const { return (*this)->steps; }

void Session::setLogIO(bool flag) const { (*this)->log_io = flag; }

void Session::setLogTime(bool flag) const { (*this)->log_time = flag; }

void Session::setDumpOutputs(bool flag, const std::string& path, const std::string& format) const {
  SessionNode* node = operator->();
  if (flag) {
    checkFormat(format);
    CheckPathHoldsNoNul(path, "cannot create the dump folder");
    std::error_code error;
    std::filesystem::create_directories(path, error);
    ORVANE_CHECK(!error, "cannot create the dump folder {}: {}", path, error.message());
  }
  node->dump_outputs = flag;
  node->dump_path = path;
  node->dump_format = format;
}

}  // namespace qorm
}  // namespace orvane

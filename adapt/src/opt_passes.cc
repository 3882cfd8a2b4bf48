// The built-in optimisation passes of the adapter. Every pass edits the
// network in place through its editing members and returns it. A pass changes
// an operation only where the result keeps the network's outputs: the folds
// work on FP32 values with FP32 parameters and leave quantized ones alone;
// identities, chains of reshapes and transposes, constants and dead
// operations are handled in every element type, since they move values
// without computing new ones (or compute them as the host backend would).
#include "orvane-adapter/opt_passes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "orvane-adapter/adapter.h"
#include "orvane-ambra/ambra.h"
#include "orvane-emitra/emitra.h"
#include "orvane-qorm/core/host.h"
#include "orvane-qorm/core/tensor.h"
#include "orvane-utils/logging.h"
#include "orvane-zemi/core/pass.h"
#include "orvane-zemi/core/pattern.h"
#include "orvane-zemi/core/rewrite.h"
#include "orvane-zemi/core/structural_equal.h"
#include "orvane-zemi/ops/arithmetic.h"
#include "orvane-zemi/ops/conv.h"
#include "orvane-zemi/ops/hard_op.h"
#include "orvane-zemi/ops/pool_norm.h"
#include "orvane-zemi/ops/requantization.h"
#include "orvane-zemi/ops/shape_align.h"
#include "served_check.h"

namespace orvane {
namespace adapter {

namespace {

using zemi::Array;
using zemi::Downcast;
using zemi::MatchGroup;
using zemi::Network;
using zemi::OpPattern;
using zemi::Operation;
using zemi::Params;
using zemi::PassContext;
using zemi::TensorType;
using zemi::TypeKeyOf;
using zemi::Value;
using zemi::ValuePattern;

template <typename... N>
std::vector<std::string_view> keys() {
  return {TypeKeyOf<N>()...};
}

template <typename N>
N* nodeOf(const Operation& op) {
  return dynamic_cast<N*>(const_cast<zemi::OperationNode*>(op.get()));
}

bool isInputOrOutput(const Operation& op) {
  return nodeOf<zemi::InputNode>(op) != nullptr || nodeOf<zemi::OutputNode>(op) != nullptr;
}

bool sameType(const TensorType& a, const TensorType& b) {
  return a.defined() && b.defined() && zemi::StructuralEqual()(a, b);
}

bool isFP32(const TensorType& type) {
  return type.defined() && type->element_dtype.defined() && type->element_dtype.isFP32() &&
         !type.hasNegativeDim();
}

TensorType typeOf(const Value& v) { return v.defined() ? v.tensorType() : TensorType(); }

// The values of an FP32 parameter that holds its data; nullopt for anything else.
std::optional<std::vector<float>> floatsOf(const Value& v) {
  const Params p = Downcast<Params>(v);
  if (!p.defined() || !p.hasData()) return std::nullopt;
  const TensorType type = p.tensorType();
  if (!isFP32(type)) return std::nullopt;
  const uint64_t count = type.numElements();
  if (p->data == nullptr || p->data_bytes < count * sizeof(float)) return std::nullopt;
  std::vector<float> values(count);
  if (count != 0) std::memcpy(values.data(), p->data.get(), count * sizeof(float));
  return values;
}

Params newParams(const std::string& name, const TensorType& type, const zemi::MemType& mtype,
                 const void* bytes, uint64_t size) {
  std::shared_ptr<uint8_t> data(new uint8_t[size == 0 ? 1 : size], std::default_delete<uint8_t[]>());
  if (size != 0) std::memcpy(data.get(), bytes, size);
  return Params(std::move(data), size, name, type, mtype, false);
}

Params floatParams(const std::string& name, const TensorType& type, const zemi::MemType& mtype,
                   const std::vector<float>& values) {
  return newParams(name, type, mtype, values.data(), values.size() * sizeof(float));
}

bool allEqual(const Value& v, float expected) {
  const auto values = floatsOf(v);
  if (!values || values->empty()) return false;
  for (float x : *values) {
    if (x != expected) return false;
  }
  return true;
}

// The numeric value of a one-element coefficient list; nullopt otherwise.
std::optional<double> onlyCoefficient(const Array<zemi::ScalarImm>& list) {
  if (list.size() != 1 || !list[0].defined()) return std::nullopt;
  const zemi::ScalarImm& c = list[0];
  if (auto f = Downcast<zemi::FloatImm>(c); f.defined()) return static_cast<double>(f->value);
  if (auto i = Downcast<zemi::IntImm>(c); i.defined()) return static_cast<double>(i->value);
  if (auto b = Downcast<zemi::Bool>(c); b.defined()) return b->value ? 1.0 : 0.0;
  return std::nullopt;
}

// Changes to a network made as one batch. The network's own editing members
// rebuild its lookups after every change, so a pass making k changes to n
// operations through them would cost k · n; here inputs are rewired at once
// (the readers of every value are kept here), and the operations that go
// leave together in one edit of the operation list.
class Rewiring {
 public:
  explicit Rewiring(Network& net) : net_(net) {
    // Lookups as the network is now: finish() unbinds the values they name.
    net->sync();
    for (const Operation& op : net->ops) {
      for (size_t i = 0; i < op->inputs.size(); ++i) {
        const Value& v = op->inputs[i];
        if (v.defined()) readers_[v->v_id].emplace_back(op, static_cast<int64_t>(i));
      }
    }
  }

  // The operations reading `v`, each counted once.
  size_t readerCount(const Value& v) const {
    const auto it = readers_.find(v->v_id);
    if (it == readers_.end()) return 0;
    std::set<const zemi::OperationNode*> ops;
    for (const Reader& r : it->second) ops.insert(r.first.get());
    return ops.size();
  }

  bool unread(const Operation& op) const {
    for (const Value& out : op->outputs) {
      if (out.defined() && readerCount(out) != 0) return false;
    }
    return true;
  }

  void setInput(Operation op, int64_t index, const Value& v) {
    forget(op, index);
    op.setInput(index, v);
    readers_[v->v_id].emplace_back(op, index);
    changed_ = true;
  }

  // Every reader of `from` reads `to` instead.
  void redirect(const Value& from, const Value& to) {
    const auto it = readers_.find(from->v_id);
    if (it == readers_.end()) return;
    std::vector<Reader> moved = std::move(it->second);
    readers_.erase(it);
    for (Reader& r : moved) {
      r.first.setInput(r.second, to);
      readers_[to->v_id].push_back(std::move(r));
    }
    changed_ = true;
  }

  // `op` leaves the network at finish(); from now on it reads nothing.
  void remove(const Operation& op) {
    if (!gone_.insert(op.get()).second) return;
    for (size_t i = 0; i < op->inputs.size(); ++i) forget(op, static_cast<int64_t>(i));
    changed_ = true;
  }

  bool removed(const Operation& op) const { return gone_.count(op.get()) != 0; }

  // Takes the removed operations out, as removeOpById does for one; whether
  // anything changed.
  bool finish() {
    if (!gone_.empty()) {
      zemi::NetworkNode* node = net_.operator->();
      std::vector<Operation> kept, leaving;  // alive until the lookups no longer name them
      for (const Operation& op : node->ops) (gone_.count(op.get()) ? leaving : kept).push_back(op);
      for (const Operation& op : leaving) const_cast<zemi::OperationNode*>(op.get())->network = nullptr;
      node->ops = Array<Operation>(kept);
      node->rebuild();
    }
    return changed_;
  }

 private:
  using Reader = std::pair<Operation, int64_t>;

  void forget(const Operation& op, int64_t index) {
    const Value& v = op->inputs[index];
    if (!v.defined()) return;
    const auto it = readers_.find(v->v_id);
    if (it == readers_.end()) return;
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Reader& r) { return r.first.same_as(op) && r.second == index; }),
               list.end());
  }

  Network& net_;
  // By value id: ids may come from a file, and are hashed with the process's secret.
  zemi::IdMap<std::vector<Reader>> readers_;
  std::unordered_set<const zemi::OperationNode*> gone_;
  bool changed_ = false;
};

// Runs `round` until it changes nothing: each round finds its matches on the
// network as the round before left it.
template <typename Round>
void untilSettled(Network& net, const Round& round) {
  for (bool again = true; again;) {
    Rewiring edits(net);
    round(edits);
    again = edits.finish();
  }
}

// ---------------------------------------------------------------------------
// Per-channel scale and shift folded into the weights of a producer

// A parameter that varies along `axis` of a result of type `out` at most
// (numpy broadcasting), as C values; nullopt for any other value.
std::optional<std::vector<double>> perChannel(const Value& c, const TensorType& out, int64_t axis,
                                              int64_t channels) {
  const auto values = floatsOf(c);
  if (!values || values->empty()) return std::nullopt;
  const TensorType type = typeOf(c);
  const int64_t rank = static_cast<int64_t>(type.dimSize());
  const int64_t out_rank = static_cast<int64_t>(out.dimSize());
  if (rank > out_rank) return std::nullopt;
  for (int64_t j = 0; j < rank; ++j) {
    const int64_t dim = type.getDim(j);
    if (j + out_rank - rank == axis ? (dim != 1 && dim != channels) : dim != 1) return std::nullopt;
  }
  if (values->size() == 1) return std::vector<double>(static_cast<size_t>(channels), (*values)[0]);
  return std::vector<double>(values->begin(), values->end());
}

// A convolution or matrix product whose output channels its FP32 parameter
// weights (and bias) decide one by one: y[c] = w[c] . x + b[c].
struct Producer {
  Operation op;
  int64_t channels = 0;  // C
  int64_t axis = 0;      // the channel axis of the output
  bool conv = false;     // weights [C, ...] (else [K, C])
};

std::optional<Producer> asProducer(const Operation& op) {
  if (!op.defined() || op->outputs.size() != 1 || op->inputs.size() < 2) return std::nullopt;
  const TensorType out = typeOf(op->outputs[0]);
  if (!isFP32(out) || out.dimSize() < 1) return std::nullopt;
  Producer p;
  p.op = op;
  p.conv = nodeOf<zemi::Conv1dNode>(op) || nodeOf<zemi::Conv2dNode>(op) || nodeOf<zemi::Conv3dNode>(op);
  const TensorType weights = typeOf(op->inputs[1]);
  if (!floatsOf(op->inputs[1]) || weights.dimSize() < 1) return std::nullopt;
  if (p.conv) {
    if (out.dimSize() < 2 || zemi::ChannelIndex(out, true) != 1) return std::nullopt;
    p.axis = 1;
    p.channels = out.getDim(1);
    if (weights.getDim(0) != p.channels) return std::nullopt;
  } else if (nodeOf<zemi::MatmulNode>(op)) {
    const TensorType x = typeOf(op->inputs[0]);
    if (weights.dimSize() != 2 || !x.defined() || x.dimSize() < 2) return std::nullopt;
    p.axis = static_cast<int64_t>(out.dimSize()) - 1;
    p.channels = out.getDim(-1);
    if (weights.getDim(1) != p.channels) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (op->inputs.size() > 2 && op->inputs[2].defined()) {
    // A convolution reads its bias as C values; a matrix product's bias
    // broadcasts to the result, so it must vary along the channels only.
    const auto bias = floatsOf(op->inputs[2]);
    if (!bias || static_cast<int64_t>(bias->size()) != p.channels) return std::nullopt;
    if (!p.conv && !perChannel(op->inputs[2], out, p.axis, p.channels)) return std::nullopt;
  }
  return p;
}

// The producer of `v` when `v` is its output and has no other reader.
std::optional<Producer> soleProducer(const Rewiring& edits, const Value& v) {
  if (!v.defined() || !v.isBoundToOp() || edits.readerCount(v) != 1) return std::nullopt;
  return asProducer(v.op());
}

// Makes the producer compute y[c] * scale[c] + shift[c] instead of y[c].
void foldScaleShift(const Producer& p, const std::vector<double>& scale,
                    const std::vector<double>& shift) {
  const Operation& op = p.op;
  const Value w_value = op->inputs[1];
  std::vector<float> w = *floatsOf(w_value);
  const uint64_t c = static_cast<uint64_t>(p.channels);
  const uint64_t per = c == 0 ? 0 : w.size() / c;
  for (uint64_t i = 0; i < w.size(); ++i) {
    const uint64_t channel = p.conv ? i / per : i % c;
    w[i] = static_cast<float>(w[i] * scale[channel]);
  }
  const bool has_bias = op->inputs.size() > 2 && op->inputs[2].defined();
  std::vector<float> b = has_bias ? *floatsOf(op->inputs[2]) : std::vector<float>(c, 0.0f);
  for (uint64_t i = 0; i < c; ++i) b[i] = static_cast<float>(b[i] * scale[i] + shift[i]);
  Operation edit = op;
  edit.setInput(1, floatParams(w_value->name, typeOf(w_value), w_value->mtype, w));
  if (has_bias) {
    const Value old = op->inputs[2];
    edit.setInput(2, floatParams(old->name, typeOf(old), old->mtype, b));
  } else {
    const TensorType type(zemi::FloatType::FP32(), Array<int64_t>{p.channels}, zemi::Layout::Default(1));
    const Params bias = floatParams(op->name + ".bias", type, w_value->mtype, b);
    if (op->inputs.size() > 2) {
      edit.setInput(2, bias);
    } else {
      edit.addInput(bias);
    }
  }
}

// Per-channel scale and shift of a batch norm: x * variance[c] + mean[c].
template <typename N>
bool batchNormOf(const Operation& op, Params* scale, Params* shift) {
  if (const N* node = nodeOf<N>(op)) {
    *scale = node->variance;
    *shift = node->mean;
    return true;
  }
  return false;
}

Network foldBatchNorm(Network net, const PassContext&) {
  OpPattern producer(keys<zemi::Conv1dNode, zemi::Conv2dNode, zemi::Conv3dNode, zemi::MatmulNode>());
  OpPattern norm(keys<zemi::BatchNorm1dNode, zemi::BatchNorm2dNode, zemi::BatchNorm3dNode>());
  norm(Array<ValuePattern>{ValuePattern(producer, 0, 1)});
  untilSettled(net, [&](Rewiring& edits) {
    for (const MatchGroup& m : zemi::SearchPattern(net, norm)) {
      const Operation bn = m.at(norm);
      const auto p = asProducer(m.at(producer));
      if (!p || bn->inputs.size() != 1 || bn->outputs.size() != 1) continue;
      Params scale, shift;
      if (!batchNormOf<zemi::BatchNorm1dNode>(bn, &scale, &shift) &&
          !batchNormOf<zemi::BatchNorm2dNode>(bn, &scale, &shift) &&
          !batchNormOf<zemi::BatchNorm3dNode>(bn, &scale, &shift)) {
        continue;
      }
      const TensorType in = typeOf(bn->inputs[0]);
      if (!sameType(in, typeOf(bn->outputs[0])) || zemi::ChannelIndex(in, true) != p->axis) continue;
      const auto s = floatsOf(scale), t = floatsOf(shift);
      const size_t c = static_cast<size_t>(p->channels);
      if (!s || !t || s->size() != c || t->size() != c) continue;
      foldScaleShift(*p, std::vector<double>(s->begin(), s->end()),
                     std::vector<double>(t->begin(), t->end()));
      edits.redirect(bn->outputs[0], p->op->outputs[0]);
      edits.remove(bn);
    }
  });
  return net;
}

// An Add, Multiply or DivideScalar of a producer's only use and a constant.
bool foldFollowing(Rewiring& edits, const Operation& op) {
  if (op->outputs.size() != 1) return false;
  const TensorType out = typeOf(op->outputs[0]);
  const auto* add = nodeOf<zemi::AddNode>(op);
  const auto* divide = nodeOf<zemi::DivideScalarNode>(op);
  const size_t sides = divide != nullptr ? 1 : 2;
  if (op->inputs.size() != sides) return false;
  for (size_t i = 0; i < sides; ++i) {
    const Value v = op->inputs[i];
    const auto p = soleProducer(edits, v);
    if (!p || !sameType(out, typeOf(v))) continue;
    const size_t c = static_cast<size_t>(p->channels);
    std::vector<double> scale(c, 1.0), shift(c, 0.0);
    if (divide != nullptr) {
      if (divide->rounding_mode != zemi::DivideScalarNode::RoundingMode::NONE ||
          !std::isfinite(divide->divisor) || divide->divisor == 0.0f) {
        continue;
      }
      scale.assign(c, 1.0 / static_cast<double>(divide->divisor));
    } else {
      const auto constant = perChannel(op->inputs[1 - i], out, p->axis, p->channels);
      if (!constant) continue;
      if (add != nullptr) {
        const auto alpha = onlyCoefficient(add->alpha), beta = onlyCoefficient(add->beta);
        if (!alpha || !beta) continue;
        const double own = i == 0 ? *alpha : *beta, other = i == 0 ? *beta : *alpha;
        scale.assign(c, own);
        for (size_t k = 0; k < c; ++k) shift[k] = other * (*constant)[k];
      } else {
        scale = *constant;
      }
    }
    foldScaleShift(*p, scale, shift);
    edits.redirect(op->outputs[0], v);
    edits.remove(op);
    return true;
  }
  return false;
}

Network foldScaleShiftPass(Network net, const PassContext&) {
  OpPattern follower(keys<zemi::AddNode, zemi::MultiplyNode, zemi::DivideScalarNode>());
  untilSettled(net, [&](Rewiring& edits) {
    for (const MatchGroup& m : zemi::SearchPattern(net, follower)) foldFollowing(edits, m.at(follower));
  });
  return net;
}

// ---------------------------------------------------------------------------
// Identities

bool iotaOf(const Array<int64_t>& dims) {
  for (size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] != static_cast<int64_t>(i)) return false;
  }
  return true;
}

// The input `op` passes on unchanged (same type, same elements); an empty
// Value when it is no identity.
Value identityInput(const Operation& op) {
  if (op->outputs.size() != 1 || op->inputs.empty()) return Value();
  Value x;
  if (nodeOf<zemi::CopyNode>(op) || nodeOf<zemi::ReshapeNode>(op) || nodeOf<zemi::SqueezeNode>(op)) {
    x = op->inputs[0];
  } else if (const auto* t = nodeOf<zemi::TransposeNode>(op)) {
    if (iotaOf(t->dims)) x = op->inputs[0];
  } else if (const auto* pad = nodeOf<zemi::PadNode>(op)) {
    bool zero = true;
    for (int64_t width : pad->padding) zero = zero && width == 0;
    if (zero) x = op->inputs[0];
  } else if (const auto* d = nodeOf<zemi::DivideScalarNode>(op)) {
    if (d->divisor == 1.0f && d->rounding_mode == zemi::DivideScalarNode::RoundingMode::NONE) {
      x = op->inputs[0];
    }
  } else if (nodeOf<zemi::MultiplyNode>(op) && op->inputs.size() == 2) {
    if (allEqual(op->inputs[1], 1.0f)) x = op->inputs[0];
    else if (allEqual(op->inputs[0], 1.0f)) x = op->inputs[1];
  } else if (const auto* add = nodeOf<zemi::AddNode>(op); add && op->inputs.size() == 2) {
    const auto alpha = onlyCoefficient(add->alpha), beta = onlyCoefficient(add->beta);
    if (alpha && beta) {
      if (*alpha == 1.0 && (*beta == 0.0 || allEqual(op->inputs[1], 0.0f))) x = op->inputs[0];
      else if (*beta == 1.0 && (*alpha == 0.0 || allEqual(op->inputs[0], 0.0f))) x = op->inputs[1];
    }
  }
  if (!x.defined() || x.isParams() || !sameType(typeOf(x), typeOf(op->outputs[0]))) return Value();
  return x;
}

Network removeIdentities(Network net, const PassContext&) {
  OpPattern identity(keys<zemi::CopyNode, zemi::ReshapeNode, zemi::SqueezeNode, zemi::TransposeNode,
                          zemi::PadNode, zemi::DivideScalarNode, zemi::MultiplyNode, zemi::AddNode>());
  Rewiring edits(net);
  for (const MatchGroup& m : zemi::SearchPattern(net, identity)) {
    const Operation op = m.at(identity);
    const Value x = identityInput(op);  // reads what earlier removals rewired
    if (!x.defined()) continue;
    edits.redirect(op->outputs[0], x);
    edits.remove(op);
  }
  edits.finish();
  return net;
}

// ---------------------------------------------------------------------------
// Chains of reshapes and of transposes

// Whether `outer`, edited by `edit` and reading `x`, would give outputs of
// the types it gives now. Tried on a detached copy, so the network is not
// touched when the answer is no.
template <typename N, typename Edit>
bool keepsTypes(const Operation& outer, const Value& x, const Edit& edit) {
  const Operation candidate = Downcast<Operation>(outer.clone());
  N* node = nodeOf<N>(candidate);
  if (node == nullptr || !edit(*node)) return false;
  node->inputs = Array<Value>{x};
  node->outputs = Array<Value>();
  const zemi::TypeInferFunc* infer = Operation::FindTypeInfer(candidate->typeKey());
  if (infer == nullptr) return false;
  Array<TensorType> types;
  try {
    types = (*infer)(candidate);
  } catch (const Error&) {
    return false;
  }
  if (types.size() != outer->outputs.size()) return false;
  for (size_t i = 0; i < types.size(); ++i) {
    if (!sameType(types[i], typeOf(outer->outputs[i]))) return false;
  }
  return true;
}

// Makes the second of two chained operations of class N read the first's
// input, its attributes adapted by `edit`, when its outputs keep their types;
// the first goes when nothing else reads it, the second when it has become
// an identity.
template <typename N, typename Edit>
Network mergeChains(Network net, const Edit& edit) {
  OpPattern inner(keys<N>());
  OpPattern outer(keys<N>());
  outer(Array<ValuePattern>{ValuePattern(inner, 0)});
  untilSettled(net, [&](Rewiring& edits) {
    for (const MatchGroup& m : zemi::SearchPattern(net, outer)) {
      const Operation first = m.at(inner);
      const Operation second = m.at(outer);
      if (edits.removed(first) || edits.removed(second) || first->inputs.empty() ||
          second->inputs.size() != 1 || first->outputs.size() != 1 ||
          !second->inputs[0].same_as(first->outputs[0])) {
        continue;
      }
      const auto adapt = [&](N& node) { return edit(node, *nodeOf<N>(first)); };
      const Value x = first->inputs[0];
      if (!keepsTypes<N>(second, x, adapt)) continue;
      adapt(*nodeOf<N>(second));
      edits.setInput(second, 0, x);
      if (edits.unread(first)) edits.remove(first);
      const Value same = identityInput(second);
      if (same.defined()) {
        edits.redirect(second->outputs[0], same);
        edits.remove(second);
      }
    }
  });
  return net;
}

Network mergeReshapes(Network net, const PassContext&) {
  return mergeChains<zemi::ReshapeNode>(net, [](zemi::ReshapeNode& node, const zemi::ReshapeNode&) {
    // The target shape spelled out: a 0 or -1 referred to the old input.
    const TensorType out = typeOf(node.outputs.empty() ? Value() : node.outputs[0]);
    if (!out.defined() || out.hasNegativeDim()) return false;
    node.shape = out->shape;
    if (!node.layout.defined()) node.layout = out->layout;
    return true;
  });
}

Network mergeTransposes(Network net, const PassContext&) {
  return mergeChains<zemi::TransposeNode>(net, [](zemi::TransposeNode& node,
                                                  const zemi::TransposeNode& first) {
    // Output dim i of the pair is input dim p[q[i]].
    const Array<int64_t> p = first.dims;
    const Array<int64_t> q = node.dims;
    const int64_t rank = static_cast<int64_t>(p.size());
    if (static_cast<int64_t>(q.size()) != rank) return false;
    std::vector<int64_t> composed;
    for (int64_t qi : q) {
      const int64_t i = qi < 0 ? qi + rank : qi;
      if (i < 0 || i >= rank) return false;
      const int64_t pi = p[static_cast<size_t>(i)];
      composed.push_back(pi < 0 ? pi + rank : pi);
    }
    node.dims = Array<int64_t>(composed);
    return true;
  });
}

// ---------------------------------------------------------------------------
// Constants and dead operations

qorm::Ambra hostBackend() { return zemi::MakeHandle<qorm::Ambra>(); }

// The operation's outputs computed on `host`, as parameters; nothing when it
// cannot run there or an input is no parameter with data.
std::optional<std::vector<Params>> computeOnHost(const qorm::Backend& host, const Operation& op) {
  std::vector<qorm::Tensor> inputs;
  for (const Value& in : op->inputs) {
    const Params p = Downcast<Params>(in);
    if (!p.defined() || !p.hasData()) return std::nullopt;
    inputs.emplace_back(p);
  }
  for (const Value& out : op->outputs) {
    const TensorType type = typeOf(out);
    if (!type.defined() || type.hasNegativeDim()) return std::nullopt;
  }
  try {
    if (!host.isOpSupported(op)) return std::nullopt;
    host.initOp(op);
    const std::vector<qorm::Tensor> results = host.forwardOp(op, inputs);
    if (results.size() != op->outputs.size()) return std::nullopt;
    std::vector<Params> params;
    for (size_t k = 0; k < results.size(); ++k) {
      const Value& out = op->outputs[k];
      const uint64_t bytes = typeOf(out).bytes();
      if (results[k].byteSize() != bytes) return std::nullopt;
      std::vector<uint8_t> data(bytes);
      if (bytes != 0) results[k].read(data.data(), 0, bytes);
      params.push_back(newParams(out->name, typeOf(out), out->mtype, data.data(), bytes));
    }
    return params;
  } catch (const Error&) {
    return std::nullopt;  // left to run with the network
  }
}

Network foldConstants(Network net, const PassContext&) {
  // A session returns computed values only: what an Output reads stays computed.
  std::set<int64_t> returned;
  for (const Operation& op : net->ops) {
    if (nodeOf<zemi::OutputNode>(op) == nullptr) continue;
    for (const Value& v : op->inputs) {
      if (v.defined()) returned.insert(v->v_id);
    }
  }
  Rewiring edits(net);
  qorm::Backend host;  // bound on first use, to the network as it was then
  const std::vector<Operation> ops(net->ops.begin(), net->ops.end());
  for (const Operation& op : ops) {
    if (isInputOrOutput(op) || nodeOf<zemi::HardOpNode>(op) || op->inputs.empty()) continue;
    bool fixed = true, kept = false;
    for (const Value& in : op->inputs) fixed = fixed && in.defined() && in.isParams();
    for (const Value& out : op->outputs) kept = kept || (out.defined() && returned.count(out->v_id));
    if (!fixed || kept) continue;
    if (!host.defined()) {
      host = hostBackend();
      host.bind(net.view(), qorm::HostDevice::Default());
    }
    const auto params = computeOnHost(host, op);
    if (!params) continue;
    for (size_t k = 0; k < params->size(); ++k) edits.redirect(op->outputs[k], (*params)[k]);
    edits.remove(op);
  }
  edits.finish();
  return net;
}

// Operations none of whose results reach an Output go; a network without an
// Output (one still being built) is left as it is.
Network removeDead(Network net, const PassContext&) {
  std::set<int64_t> live;  // value ids read by live operations
  std::vector<Operation> dead;
  bool has_output = false;
  for (int64_t i = static_cast<int64_t>(net->ops.size()) - 1; i >= 0; --i) {
    const Operation& op = net->ops[i];
    bool keep = isInputOrOutput(op);
    has_output = has_output || nodeOf<zemi::OutputNode>(op) != nullptr;
    for (const Value& out : op->outputs) keep = keep || (out.defined() && live.count(out->v_id));
    if (!keep) {
      dead.push_back(op);
      continue;
    }
    for (const Value& in : op->inputs) {
      if (in.defined()) live.insert(in->v_id);
    }
  }
  if (!has_output || dead.empty()) return net;
  Rewiring edits(net);
  for (const Operation& op : dead) edits.remove(op);
  edits.finish();
  return net;
}

// ---------------------------------------------------------------------------
// Registration

using Body = Network (*)(Network, const PassContext&);

struct BuiltIn {
  const char* name;
  Body body;
  bool adapter_only;  // in the "adapter" list only
};

// The "optimizer" order: constants first (they feed the folds), identities
// before the chains they interrupt, the folds on what is left, dead
// operations last (the other passes leave some behind). The "adapter" list
// runs every row in this order, so it ends with the check of what is left.
constexpr BuiltIn kBuiltIns[] = {
    {"orvane.opt.fold_constants", foldConstants, false},
    {"orvane.opt.remove_identities", removeIdentities, false},
    {"orvane.opt.merge_reshapes", mergeReshapes, false},
    {"orvane.opt.merge_transposes", mergeTransposes, false},
    {"orvane.opt.fold_batchnorm", foldBatchNorm, false},
    {"orvane.opt.fold_scale_shift", foldScaleShiftPass, false},
    {"orvane.opt.remove_dead", removeDead, false},
    {"orvane.adapt.check_served", checkServed, true},
};

zemi::PassCreator creatorOf(const BuiltIn& built_in) {
  return [built_in] {
    return zemi::Pass(zemi::NetworkPass(zemi::PassFunction(built_in.body),
                                        zemi::PassInfo(zemi::String(built_in.name), 0)));
  };
}

// Every row registers as the library loads, so the registered passes are
// the listed ones.
const bool kBuiltInsRegistered = [] {
  bool all = true;
  for (const BuiltIn& built_in : kBuiltIns) all = zemi::PassRegistry::RegisterAtLoad(creatorOf(built_in)) && all;
  return all;
}();

}  // namespace

const std::vector<std::string>& OptimizerPasses() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> result;
    for (const BuiltIn& built_in : kBuiltIns) {
      if (!built_in.adapter_only) result.emplace_back(built_in.name);
    }
    return result;
  }();
  return names;
}

std::vector<std::string> BuiltInPasses(const std::string& function) {
  if (function != "adapter") return OptimizerPasses();
  std::vector<std::string> names;
  for (const BuiltIn& built_in : kBuiltIns) names.emplace_back(built_in.name);
  return names;
}

std::vector<std::string> UnservedOperations(const Network& network) {
  std::vector<std::string> lines;
  try {
    cg::FamilyOf(network->ai_target);
  } catch (const Error& error) {
    lines.push_back(error.message());
  }
  // Asked as a session and the code generator ask them: the host backend's
  // kernels made as initOp makes them (and dropped), the generator's question
  // of every operation.
  const qorm::Ambra host = hostBackend();
  for (const Operation& op : network->ops) {
    std::vector<std::string> reasons;
    // The one check of an operation, which the host backend asks first of
    // every operation it runs (and the code generator asks the same of the
    // declared types, requantization scales and values it writes): a refusal
    // there is the operation's only reason, in that check's words. Of the
    // others, the declared types, which both check first.
    std::optional<std::string> shared;
    const bool hosted = !isInputOrOutput(op) && host->isOpSupported(op);
    try {
      if (hosted) {
        zemi::CheckComputable(op);
      } else {
        op.checkTypes();
      }
    } catch (const Error& error) {
      shared = error.message();
    }
    if (shared) {
      reasons.push_back(*shared);
    } else {
      if (!isInputOrOutput(op)) {
        if (!hosted) {
          reasons.emplace_back("no host kernel");
        } else {
          try {
            host->prepare(op);
          } catch (const Error& error) {
            reasons.push_back("the host backend refuses it: " + error.message());
          }
        }
      }
      if (auto refusal = cg::OperationRefusal(op)) reasons.push_back("no code generator record: " + *refusal);
    }
    if (!reasons.empty()) {
      lines.push_back(fmt::format("op {} ({}): {}", op->op_id, op->typeKey(), fmt::join(reasons, "; ")));
    }
  }
  return lines;
}

}  // namespace adapter
}  // namespace orvane

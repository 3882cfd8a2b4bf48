// The matcher: a backtracking search over the producers of each candidate
// root operation. Choice points call a continuation ("the rest of the
// match") instead of returning, so a failure anywhere later undoes the
// bindings made since the choice and the next alternative is tried.
#include <algorithm>
#include <map>
#include <optional>
#include <unordered_set>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvane-zemi/core/structural_equal.h"
#include "pattern_internal.h"

namespace orvane {
namespace zemi {
namespace patdetail {

namespace {

constexpr std::string_view kAnyOperationKey = TypeKeyOf<OperationNode>();

// A non-owning reference to a callable; lives no longer than the call it is
// passed to.
class Next {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Next>>>
  Next(F&& f)  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* obj) { return (*static_cast<std::remove_reference_t<F>*>(obj))(); }) {}
  bool operator()() const { return call_(obj_); }

 private:
  void* obj_;
  bool (*call_)(void*);
};

// Whether two Anys hold values of one native type.
bool sameHeldType(const AnyNode* a, const AnyNode* b) {
  return a->held_type != nullptr && b->held_type != nullptr && *a->held_type == *b->held_type;
}

class Matcher {
 public:
  // `root` is the pattern searched for (checked before).
  Matcher(const NetworkNode* net, const Pattern& root)
      : net_(net),
        root_op_(dynamic_cast<const OpPatternNode*>(root.get())),
        guarded_(hasConstraint(root.get())) {}

  // Whether `root` matches with `op` as its root operation; on success the
  // bindings hold the match until reset().
  bool matchRoot(const PatternNode* root, OperationNode* op) {
    if (root == root_op_) return matchOp(root_op_, op, [] { return true; });
    if (const auto* either = dynamic_cast<const OrPatternNode*>(root)) {
      return matchRoot(either->left.get(), op) || matchRoot(either->right.get(), op);
    }
    return matchOp(static_cast<const OpPatternNode*>(root), op, [] { return true; });
  }

  MatchGroup group() const {
    MatchGroup result;
    result.reserve(bound_.size());
    for (const Binding& b : bound_) {
      if (b.op == nullptr) continue;
      result.emplace(UncheckedCast<OpPattern>(ObjectRef(const_cast<OpPatternNode*>(b.pattern))), Operation(b.op));
    }
    return result;
  }

  void reset() { bound_.clear(); }

 private:
  struct Binding {
    const OpPatternNode* pattern;
    OperationNode* op;  // nullptr: an optional operation that is absent
    // Held while a constraint may run: the script may drop the pattern or
    // the operation meanwhile.
    ObjectRef pattern_hold;
    ObjectRef op_hold;
  };

  // Whether a constraint (user code) may run while matching `p`. Without
  // one nothing can change the pattern or the network during a match, so
  // the matcher takes no references (each an atomic write to a node the
  // walk only reads otherwise).
  static bool hasConstraint(const PatternNode* p) {
    std::vector<const PatternNode*> todo{p};
    std::unordered_set<const PatternNode*> seen;
    while (!todo.empty()) {
      const PatternNode* node = todo.back();
      todo.pop_back();
      if (node == nullptr || !seen.insert(node).second) continue;
      if (const auto* op = dynamic_cast<const OpPatternNode*>(node)) {
        if (op->cfunc) return true;
        for (const ValuePattern& vp : op->inputs) todo.push_back(vp.get());
      } else if (const auto* value = dynamic_cast<const ValuePatternNode*>(node)) {
        todo.push_back(value->op_pattern.get());
      } else if (const auto* either = dynamic_cast<const OrPatternNode*>(node)) {
        todo.push_back(either->left.get());
        todo.push_back(either->right.get());
      }
    }
    return false;
  }

  void bind(const OpPatternNode* p, OperationNode* op) {
    Binding b{p, op, ObjectRef(), ObjectRef()};
    if (guarded_) {
      b.pattern_hold = ObjectRef(const_cast<OpPatternNode*>(p));
      b.op_hold = ObjectRef(op);
    }
    bound_.push_back(std::move(b));
  }

  const Binding* lookup(const OpPatternNode* p) const {
    for (const Binding& b : bound_) {
      if (b.pattern == p) return &b;
    }
    return nullptr;
  }

  static const std::vector<ObjectRef>& itemsOf(const ObjectRef& array) {
    static const std::vector<ObjectRef> kNone;
    const auto* node = static_cast<const ArrayNode<ObjectRef>*>(array.get());
    return node != nullptr ? node->data : kNone;
  }

  bool matchOp(const OpPatternNode* p, OperationNode* op, Next next) {
    if (const Binding* b = lookup(p)) return b->op == op && next();
    if (!accepts(p, op)) return false;
    const std::size_t mark = bound_.size();
    bind(p, op);
    // The arrays must outlive the walk over them: held when a constraint
    // may change the pattern or the operation.
    std::optional<Array<ValuePattern>> hold_patterns;
    std::optional<Array<Value>> hold_inputs;
    if (guarded_) {
      hold_patterns.emplace(p->inputs);
      hold_inputs.emplace(op->inputs);
    }
    const std::vector<ObjectRef>& pin = itemsOf(guarded_ ? *hold_patterns : p->inputs);
    const std::vector<ObjectRef>& vin = itemsOf(guarded_ ? *hold_inputs : op->inputs);
    const bool ok = pin.empty() ? next() : matchInputs(pin, vin, 0, 0, next);
    if (!ok) bound_.resize(mark);
    return ok;
  }

  bool matchInputs(const std::vector<ObjectRef>& pin, const std::vector<ObjectRef>& vin, std::size_t i,
                   std::size_t j, Next next) {
    if (i == pin.size()) return j == vin.size() && next();
    if (!pin[i].defined()) {  // any-cards: any number of inputs
      std::size_t fixed = 0;
      bool more_anycards = false;
      for (std::size_t k = i + 1; k < pin.size(); ++k) {
        if (pin[k].defined()) {
          ++fixed;
        } else {
          more_anycards = true;
        }
      }
      const std::size_t available = vin.size() - j;
      if (available < fixed) return false;
      if (!more_anycards) return matchInputs(pin, vin, i + 1, j + available - fixed, next);
      for (std::size_t take = 0; take + fixed <= available; ++take) {
        if (matchInputs(pin, vin, i + 1, j + take, next)) return true;
      }
      return false;
    }
    if (j == vin.size()) return false;
    auto rest = [&] { return matchInputs(pin, vin, i + 1, j + 1, next); };
    return matchValue(static_cast<const ValuePatternNode*>(pin[i].get()),
                      static_cast<const ValueNode*>(vin[j].get()), rest);
  }

  bool matchValue(const ValuePatternNode* vp, const ValueNode* v, Next next) {
    if (v == nullptr || !valueTests(vp, v)) return false;
    const OpPatternNode* producer_pattern = vp->op_pattern.get();
    if (producer_pattern == nullptr) return next();  // wildcard
    OperationNode* producer = v->producer;
    const bool produced_here = producer != nullptr && producer->network == net_ &&
                               v->producer_index == static_cast<uint64_t>(vp->index);
    std::optional<OpPattern> hold;
    if (guarded_) hold.emplace(vp->op_pattern);
    if (produced_here && matchOp(producer_pattern, producer, next)) return true;
    if (dynamic_cast<const OptionalOpPatternNode*>(producer_pattern) == nullptr) return false;
    return matchAbsent(producer_pattern, v, next);
  }

  // The optional operation `p` is not there: the value stands for its input.
  bool matchAbsent(const OpPatternNode* p, const ValueNode* v, Next next) {
    std::optional<Array<ValuePattern>> hold_patterns;
    if (guarded_) hold_patterns.emplace(p->inputs);
    const ValuePatternNode* through = nullptr;
    for (const ObjectRef& vp : itemsOf(guarded_ ? *hold_patterns : p->inputs)) {
      if (vp.defined()) {
        through = static_cast<const ValuePatternNode*>(vp.get());
        break;
      }
    }
    auto rest = [&] { return through == nullptr ? next() : matchValue(through, v, next); };
    if (const Binding* b = lookup(p)) return b->op == nullptr && rest();
    const std::size_t mark = bound_.size();
    bind(p, nullptr);
    const bool ok = rest();
    if (!ok) bound_.resize(mark);
    return ok;
  }

  bool valueTests(const ValuePatternNode* vp, const ValueNode* v) const {
    if (vp->uses >= 0) {
      int64_t users = 0;
      int64_t last = 0;
      bool first = true;
      for (const auto& use : net_->usesOf(v->v_id)) {  // sorted by operation id
        if (first || use.first != last) ++users;
        last = use.first;
        first = false;
      }
      if (users != vp->uses) return false;
    }
    return !vp->dtype.defined() || StructuralEqual()(vp->dtype, v->dtype);
  }

  // The tests of the operation itself.
  bool accepts(const OpPatternNode* p, OperationNode* op) {
    if (p->op_type.size() != 0) {
      const std::string_view key = op->typeKey();
      bool found = false;
      for (const String& accepted : p->op_type) {
        if (accepted.defined() && (accepted.view() == key || accepted.view() == kAnyOperationKey)) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    if (!p->target_type.empty() &&
        (!op->compile_target.defined() || op->compile_target->typeKey() != p->target_type)) {
      return false;
    }
    const Array<AttrPattern> attrs = p->attrs;
    for (const AttrPattern& attr : attrs) {
      if (attr.defined() && !attrHolds(op, attr.get())) return false;
    }
    if (!p->cfunc) return true;
    auto key = std::make_pair(static_cast<const void*>(p), static_cast<const void*>(op));
    auto it = constraint_results_.find(key);
    if (it != constraint_results_.end()) return it->second;
    const OpPredicate constraint = p->cfunc;  // the call may replace the pattern's
    const bool result = constraint(Operation(op));
    constraint_results_.emplace(key, result);
    return result;
  }

  static bool attrHolds(const OperationNode* op, const AttrPatternNode* attr) {
    if (op->hasAttr(attr->key, attr->value)) return true;
    if (!attr->value.defined() || !attr->value.has_value()) return false;
    const Any field = op->getAttr(attr->key);
    if (!field.has_value()) return false;  // no such attribute
    if (sameHeldType(field.getAnyNode(), attr->value.getAnyNode())) return false;
    // Another type (an int for a bool, a name for an enumeration, ...): set
    // the value on a copy of the operation, converted as setAttr converts,
    // and compare what the copy's field then holds.
    ObjectRef copy(op->copyNode());
    auto* probe = dynamic_cast<OperationNode*>(copy.get());
    if (probe == nullptr) return false;
    try {
      probe->assignAttr(attr->key, attr->value);
    } catch (const Error&) {
      return false;  // the value does not convert to the attribute's type
    }
    return op->hasAttr(attr->key, probe->getAttr(attr->key));
  }

  const NetworkNode* net_;
  const OpPatternNode* root_op_;  // the root, when it is no OrPattern
  const bool guarded_;            // a constraint may run: hold what is matched
  std::vector<Binding> bound_;
  std::map<std::pair<const void*, const void*>, bool> constraint_results_;
};

void checkRoot(const Pattern& root, const char* where) {
  ORVANE_CHECK(root.defined(), "the {} is an empty Pattern handle", where);
  if (const auto* either = dynamic_cast<const OrPatternNode*>(root.get())) {
    checkRoot(either->left, "left side of an OrPattern");
    checkRoot(either->right, "right side of an OrPattern");
    return;
  }
  ORVANE_CHECK(root.isInstance<OpPatternNode>(),
               "the {} must be an OpPattern or an OrPattern of them, not {}", where,
               root->typeKey());
}

// The search walks down the operation list and follows a few pointers from
// each operation: its input array, the values in it, their producers (just
// walked past) and compile targets. In a long network every one of those
// misses the caches, one after the other; asking for them some operations
// ahead lets the misses overlap. Each stage reads only what an earlier stage
// asked for: the operation's fields, then its input array, then the array's
// items, then the values and the compile target.
void prefetch(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  // GCC drops a __builtin_prefetch whose line nothing else reads here.
  if (p != nullptr) asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

const OperationNode* opAtPos(const std::vector<ObjectRef>& ops, std::size_t pos) {
  return static_cast<const OperationNode*>(ops[pos].get());
}

void prefetchAhead(const std::vector<ObjectRef>& ops, std::size_t pos) {
  constexpr std::size_t kFields = 32, kArray = 24, kItems = 16, kValues = 8, kValuesPerOp = 4;
  const std::size_t n = ops.size();
  if (pos + kFields < n) {
    const OperationNode* op = opAtPos(ops, pos + kFields);  // no read: addresses only
    prefetch(op);  // the class (typeKey)
    prefetch(&op->inputs);
    prefetch(&op->compile_target);
    prefetch(&op->network);
  }
  if (pos + kArray < n) {
    if (const auto* inputs = opAtPos(ops, pos + kArray)->inputs.get()) prefetch(&inputs->data);
  }
  if (pos + kItems < n) {
    if (const auto* inputs = opAtPos(ops, pos + kItems)->inputs.get()) prefetch(inputs->data.data());
  }
  if (pos + kValues < n) {
    const OperationNode* op = opAtPos(ops, pos + kValues);
    prefetch(op->compile_target.get());
    if (const auto* inputs = op->inputs.get()) {
      const std::size_t count = std::min(inputs->data.size(), kValuesPerOp);
      for (std::size_t i = 0; i < count; ++i) {
        if (const auto* v = static_cast<const ValueNode*>(inputs->data[i].get())) prefetch(&v->producer);
      }
    }
  }
}

}  // namespace

void checkSearchRoot(const Pattern& root) { checkRoot(root, "pattern searched for"); }

void forEachMatch(const NetworkNode* net, const Pattern& root, int64_t start,
                  const std::function<bool(int64_t position, MatchGroup&& group)>& visit) {
  const Pattern hold = root;
  // Every operation there is when the search starts stays alive through it,
  // whatever a constraint does to the network.
  const Array<Operation> ops = net->ops;
  Matcher matcher(net, hold);
  const auto n = static_cast<int64_t>(ops.size());
  for (int64_t pos = start < 0 ? 0 : start; pos < n; ++pos) {
    prefetchAhead(ops.get()->data, static_cast<std::size_t>(pos));
    auto* op = static_cast<OperationNode*>(ops.get()->data[static_cast<std::size_t>(pos)].get());
    if (op->network != net) continue;  // removed by a constraint meanwhile
    if (matcher.matchRoot(hold.get(), op)) {
      MatchGroup group = matcher.group();
      matcher.reset();
      if (!visit(pos, std::move(group))) return;
    }
  }
}

}  // namespace patdetail

std::vector<MatchGroup> SearchPattern(const Network& net, const Pattern& pattern) {
  const NetworkNode* node = net.operator->();
  patdetail::checkSearchRoot(pattern);
  node->sync();
  std::vector<MatchGroup> result;
  patdetail::forEachMatch(node, pattern, 0, [&](int64_t, MatchGroup&& group) {
    result.push_back(std::move(group));
    return true;
  });
  return result;
}

MatchGroup SearchPatternOnce(const Network& net, const Pattern& pattern) {
  const NetworkNode* node = net.operator->();
  patdetail::checkSearchRoot(pattern);
  node->sync();
  MatchGroup result;
  patdetail::forEachMatch(node, pattern, 0, [&](int64_t, MatchGroup&& group) {
    result = std::move(group);
    return false;
  });
  return result;
}

}  // namespace zemi
}  // namespace orvane

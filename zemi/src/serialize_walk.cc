// The one walk over a network that both file writers take: the network's
// fields, its operations in execution order, every value they name by
// ascending id, and every object below them through the reflection
// visitors. The sinks only decide how each item is written.
#include <algorithm>
#include <typeinfo>
#include <utility>
#include <vector>

#include "serialize_internal.h"

namespace orvane {
namespace zemi {
namespace netdetail {

NetworkSink::~NetworkSink() = default;

namespace {

class Walker {
 public:
  // `check`: every object written must be one a reader takes (its class's
  // check, what the readers ask of each object a file makes); Error naming
  // the network `name` otherwise.
  Walker(NetworkSink& sink, bool check = false, std::string_view name = {})
      : sink_(sink), check_(check), name_(name) {}

  // Values named so far (sorted by id once the operations are through).
  std::vector<const ValueNode*> values;

  void addValue(const Value& v) { values.push_back(v.get()); }

  // Sorts the values by id, each once; Error when two share an id.
  void sortValues() {
    std::sort(values.begin(), values.end(),
              [](const ValueNode* a, const ValueNode* b) { return a->v_id < b->v_id; });
    values.erase(std::unique(values.begin(), values.end()), values.end());
    for (std::size_t k = 1; k < values.size(); ++k) {
      ORVANE_CHECK(values[k - 1]->v_id != values[k]->v_id,
                   "two values of the network have the id {}", values[k]->v_id);
    }
  }

  void item(const ObjectRef& ref, int depth);
  // The fields of `node`; `skip_operation_fields` leaves out those every
  // operation has.
  void fields(Node* node, bool skip_operation_fields, int depth);
  void tags(const Map<String, ObjectRef>& tags, int depth);
  // An operation's attributes: its fields beyond those every operation has,
  // as one field list.
  void attrs(OperationNode* op) {
    sink_.beginFields();
    fields(op, true, 1);
    sink_.endFields();
  }

 private:
  void map(const MapNode* map, int depth);

  // What an object is to the writers. Found once per class by its type tests
  // and remembered by the class's type_info: a walk meets a handful of
  // classes a hundred thousand times, and each test walks the class's bases
  // comparing type names.
  enum class Kind { kValue, kNode, kInts, kFloats, kBools, kString, kObjects, kMap, kOther };
  Kind kindOf(const Object* node);

  // Error unless a reader takes `ref`, an object of class `type_key`.
  void checkReadable(const ObjectRef& ref, std::string_view type_key);

  NetworkSink& sink_;
  bool check_;
  std::string_view name_;
  WrittenClasses classes_;  // when checking
  std::vector<const Object*> active_;  // objects being written (cycle guard)
  std::vector<std::pair<const std::type_info*, Kind>> kinds_;
};

Walker::Kind Walker::kindOf(const Object* node) {
  const std::type_info* type = &typeid(*node);
  for (const auto& known : kinds_) {
    if (known.first == type) return known.second;
  }
  Kind kind = Kind::kOther;
  if (dynamic_cast<const Node*>(node) != nullptr) {
    kind = dynamic_cast<const ValueNode*>(node) != nullptr ? Kind::kValue : Kind::kNode;
  } else if (dynamic_cast<const ArrayNode<int64_t>*>(node) != nullptr) {
    kind = Kind::kInts;
  } else if (dynamic_cast<const ArrayNode<float>*>(node) != nullptr) {
    kind = Kind::kFloats;
  } else if (dynamic_cast<const ArrayNode<bool>*>(node) != nullptr) {
    kind = Kind::kBools;
  } else if (dynamic_cast<const StringNode*>(node) != nullptr) {
    kind = Kind::kString;
  } else if (dynamic_cast<const ArrayNode<ObjectRef>*>(node) != nullptr) {
    kind = Kind::kObjects;
  } else if (dynamic_cast<const MapNode*>(node) != nullptr) {
    kind = Kind::kMap;
  }
  kinds_.emplace_back(type, kind);
  return kind;
}

class WalkVisitor final : public AttrVisitor {
 public:
  WalkVisitor(Walker& walker, NetworkSink& sink, bool skip, int depth)
      : walker_(walker), sink_(sink), skip_(skip), depth_(depth) {}
  void visit(std::string_view name, float* value) override {
    if (take(name)) sink_.float32(*value);
  }
  void visit(std::string_view name, double* value) override {
    if (take(name)) sink_.float64(*value);
  }
  void visit(std::string_view name, int64_t* value) override {
    if (take(name)) sink_.integer(*value);
  }
  void visit(std::string_view name, uint64_t* value) override {
    if (take(name)) sink_.unsignedInteger(*value);
  }
  void visit(std::string_view name, bool* value) override {
    if (take(name)) sink_.boolean(*value);
  }
  void visit(std::string_view name, std::string* value, std::string_view type_info) override {
    if (!take(name)) return;
    if (type_info.empty()) {
      sink_.text(*value);
    } else {
      sink_.enumeration(*value);
    }
  }
  void visit(std::string_view name, ObjectRef* value, std::string_view) override {
    if (take(name)) walker_.item(*value, depth_ + 1);
  }

 private:
  bool take(std::string_view name) {
    if (skip_ && isOperationField(name)) return false;
    sink_.field(name);
    return true;
  }
  Walker& walker_;
  NetworkSink& sink_;
  bool skip_;
  int depth_;
};

void Walker::checkReadable(const ObjectRef& ref, std::string_view type_key) {
  const ObjectClass* cls = classes_.of(type_key);
  ORVANE_CHECK(cls != nullptr, "network \"{}\" holds a {}, which no network file can hold", name_, type_key);
  try {
    cls->check(ref);
  } catch (const InternalError&) {
    throw;
  } catch (const Error& e) {
    ORVANE_THROW("a {} that network \"{}\" holds would not load from a file: {}", type_key, name_, e.message());
  }
}

void Walker::fields(Node* node, bool skip_operation_fields, int depth) {
  WalkVisitor visitor(*this, sink_, skip_operation_fields, depth);
  node->accept(&visitor);
}

void Walker::tags(const Map<String, ObjectRef>& tags, int depth) {
  sink_.beginFields();
  if (tags.defined() && tags.size() != 0) {
    std::vector<std::pair<std::string_view, ObjectRef>> sorted;
    tags.forEach([&](const String& key, const ObjectRef& value) {
      ORVANE_CHECK(key.defined(), "a tag has an empty key");
      sorted.emplace_back(key.get()->view(), value);
    });
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& entry : sorted) {
      sink_.field(entry.first);
      item(entry.second, depth + 1);
    }
  }
  sink_.endFields();
}

void Walker::map(const MapNode* m, int depth) {
  std::vector<std::pair<const ObjectRef*, const ObjectRef*>> entries;
  entries.reserve(m->data.size());
  bool texts = true;
  for (const auto& entry : m->data) {
    entries.emplace_back(&entry.first, &entry.second);
    texts &= dynamic_cast<const StringNode*>(entry.first.get()) != nullptr;
  }
  if (texts) {  // stable files: text keys in order
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return static_cast<const StringNode*>(a.first->get())->view() <
             static_cast<const StringNode*>(b.first->get())->view();
    });
  }
  sink_.beginMap(entries.size());
  for (const auto& entry : entries) {
    item(*entry.first, depth + 1);
    item(*entry.second, depth + 1);
  }
  sink_.endMap();
}

void Walker::item(const ObjectRef& ref, int depth) {
  if (!ref.defined()) return sink_.none();
  ORVANE_CHECK(depth <= kMaxDepth, "objects are nested deeper than {} levels", kMaxDepth);
  Object* node = ref.get();
  const Kind kind = kindOf(node);
  switch (kind) {
    case Kind::kValue: {
      auto* v = static_cast<ValueNode*>(node);
      values.push_back(v);
      return sink_.value(v->v_id);
    }
    case Kind::kInts: return sink_.ints(static_cast<const ArrayNode<int64_t>*>(node)->data);
    case Kind::kFloats: return sink_.floats(static_cast<const ArrayNode<float>*>(node)->data);
    case Kind::kBools: return sink_.bools(static_cast<const ArrayNode<bool>*>(node)->data);
    case Kind::kString: return sink_.string(static_cast<const StringNode*>(node)->view());
    default: break;
  }
  ORVANE_CHECK(std::find(active_.begin(), active_.end(), node) == active_.end(),
               "the objects of the network refer to themselves ({})", node->typeKey());
  active_.push_back(node);
  struct Leave {
    std::vector<const Object*>& active;
    ~Leave() { active.pop_back(); }
  } leave{active_};
  if (kind == Kind::kObjects) {
    const auto* a = static_cast<const ArrayNode<ObjectRef>*>(node);
    sink_.beginArray(a->data.size());
    for (const ObjectRef& element : a->data) item(element, depth + 1);
    return sink_.endArray();
  }
  if (kind == Kind::kMap) return map(static_cast<const MapNode*>(node), depth);
  ORVANE_CHECK(kind == Kind::kNode, "a {} cannot be written to a network file", node->typeKey());
  auto* reflective = static_cast<Node*>(node);
  if (!sink_.beginObject(node, node->typeKey())) return;  // written before
  if (check_) checkReadable(ref, node->typeKey());
  fields(reflective, false, depth);
  sink_.endObject();
}

}  // namespace

NetworkHead walkNetwork(const Network& network, bool calc_md5, NetworkSink& sink,
                        const ParamsWritten* written, bool validated, bool check) {
  const NetworkNode* net = network.operator->();
  // storedParams brings the lookups up to date (parameters set as attributes
  // of bound operations are seen too), unless validation just did; what was
  // written needs no second list of them.
  std::vector<Params> stored;
  if (written == nullptr) {
    stored = storedParams(net, validated);
  } else if (!validated) {
    net->syncParams();
  }
  NetworkHead head;
  head.name = net->name;
  head.framework_kind = EnumName(net->framework_kind);
  head.framework_version = net->framework_version;
  head.orvane_zemi_version = net->orvane_zemi_version;
  head.orvane_version = net->orvane_version;
  head.swap_mode = net->swap_mode;
  head.llm_mode = net->llm_mode;
  head.params_bytes = written != nullptr ? written->bytes : netdetail::paramsBytes(stored);
  head.op_count = net->ops.size();
  head.value_count = net->valueCount();
  if (calc_md5 && written != nullptr) {
    head.params_md5 = written->md5;
  } else if (calc_md5) {
    // A network read from a file without its parameters keeps the digest it
    // was read with.
    bool reachable = true;
    for (const Params& p : stored) {
      reachable &= p.canReadData();
    }
    const bool recorded = !net->params_md5.empty() && net->params_bytes == head.params_bytes;
    if (stored.empty()) {
      head.params_md5 = std::string(kEmptyParamsMd5);
    } else {
      head.params_md5 = reachable || !recorded ? paramsMd5(net) : net->params_md5;
    }
  }

  Walker walker(sink, check, net->name);
  sink.head(head);
  sink.field("ai_target");
  walker.item(net->ai_target, 0);
  sink.field("tags");
  walker.tags(net->tags, 0);

  std::vector<int64_t> inputs, outputs;
  std::vector<uint32_t> empty;
  for (const Operation& op : net->ops) {
    OperationNode* node = op.get();
    inputs.clear();
    outputs.clear();
    empty.clear();
    for (const Value& v : node->inputs) {
      if (v.defined()) {
        walker.addValue(v);
        inputs.push_back(v.get()->v_id);
      } else {
        empty.push_back(static_cast<uint32_t>(inputs.size()));
        inputs.push_back(-1);
      }
    }
    for (const Value& v : node->outputs) {
      ORVANE_CHECK(v.defined(), "an output of {} is empty", node->toText());
      walker.addValue(v);
      outputs.push_back(v.get()->v_id);
    }
    sink.beginOp(node->typeKey(), node->op_id, node->name, inputs, empty, outputs);
    sink.field("compile_target");
    walker.item(node->compile_target, 1);
    sink.field("tags");
    walker.tags(node->tags, 1);
    sink.field("attrs");
    walker.attrs(node);
    sink.endOp();
  }

  walker.sortValues();
  for (const ValueNode* node : walker.values) {
    const auto* params = dynamic_cast<const ParamsNode*>(node);
    sink.beginValue(node->v_id, node->name, params != nullptr,
                    params != nullptr && params->allow_no_data, params != nullptr && params->swap);
    sink.field("dtype");
    walker.item(node->dtype, 1);
    sink.field("mtype");
    walker.item(node->mtype, 1);
    sink.endValue();
  }
  sink.end();
  return head;
}

void walkAttrs(const Operation& op, NetworkSink& sink) {
  Walker walker(sink);
  walker.attrs(op.get());
}

void recordWritten(const Network& net, const NetworkHead& written, bool calc_md5) {
  auto* node = const_cast<NetworkNode*>(net.operator->());
  node->params_bytes = written.params_bytes;
  if (calc_md5) node->params_md5 = written.params_md5;
}

}  // namespace netdetail
}  // namespace zemi
}  // namespace orvane

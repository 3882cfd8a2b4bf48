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

// Takes every item and writes nothing: a validating walk counts what a value
// it names takes (its types) before the walk writes them.
class NullSink final : public NetworkSink {
 public:
  void head(const NetworkHead&) override {}
  void beginOp(std::string_view, int64_t, std::string_view, const std::vector<int64_t>&,
               const std::vector<uint32_t>&, const std::vector<int64_t>&) override {}
  void endOp() override {}
  void beginValue(int64_t, std::string_view, bool, bool, bool) override {}
  void endValue() override {}
  void end() override {}
  void integer(int64_t) override {}
  void unsignedInteger(uint64_t) override {}
  void float32(float) override {}
  void float64(double) override {}
  void boolean(bool) override {}
  void text(std::string_view) override {}
  void enumeration(std::string_view) override {}
  void none() override {}
  void string(std::string_view) override {}
  void ints(const std::vector<int64_t>&) override {}
  void floats(const std::vector<float>&) override {}
  void bools(const std::vector<bool>&) override {}
  void value(int64_t) override {}
  void beginArray(std::size_t) override {}
  void endArray() override {}
  void beginMap(std::size_t) override {}
  void endMap() override {}
  bool beginObject(const Object*, std::string_view) override { return true; }
  void endObject() override {}
  void beginFields() override {}
  void endFields() override {}
  void field(std::string_view) override {}
};

class Walker {
 public:
  // Every item is counted as a reader counts how deep it nests (Nesting,
  // `owner` naming the network in its report): without `check` only where
  // it is written (so every walk of the written file ends), with `check` as
  // a reader counts it, through the objects and values named again too. And
  // with `check` every object written must be one a reader takes (its
  // class's check, what the readers ask of each object a file makes); Error
  // naming the network `name` otherwise.
  Walker(NetworkSink& sink, std::string_view owner, bool check = false, std::string_view name = {})
      : sink_(&sink), check_(check), name_(name), nesting_(owner) {}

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

  // `ref` at `depth` (as a reader reads it), at the place `where` (as a
  // reader names it).
  void item(const ObjectRef& ref, int depth, const Where& where);
  // The fields of `node`; `skip_operation_fields` leaves out those every
  // operation has.
  void fields(Node* node, bool skip_operation_fields, int depth, const Where& where);
  void tags(const Map<String, ObjectRef>& tags, int depth, const Where& where);
  // An operation's attributes: its fields beyond those every operation has,
  // as one field list.
  void attrs(OperationNode* op, const Where& where) {
    sink_->beginFields();
    fields(op, true, 1, where);
    sink_->endFields();
  }

 private:
  void map(const MapNode* map, int depth, const Where& where);

  // What an object is to the writers. Found once per class by its type tests
  // and remembered by the class's type_info: a walk meets a handful of
  // classes a hundred thousand times, and each test walks the class's bases
  // comparing type names.
  enum class Kind { kValue, kNode, kInts, kFloats, kBools, kString, kObjects, kMap, kOther };
  Kind kindOf(const Object* node);

  // The class of `ref`, an object of class `type_key`; Error unless a reader
  // takes the object (`check_class`: asks its class's check too).
  const ObjectClass& readableClass(const ObjectRef& ref, std::string_view type_key, bool check_class);
  // The levels `v` takes where an object names it (itself and its types),
  // counted without writing them (they are written after the operations);
  // `where` names the place, for a type too deep in itself.
  int valueHeight(const ValueNode* v, const Where& where);
  bool counting() const { return sink_ == &null_sink_; }

  NetworkSink* sink_;
  NullSink null_sink_;  // sink_ while valueHeight counts
  bool check_;
  std::string_view name_;
  Nesting nesting_;
  // With check_, the levels of what may be named again: the objects several
  // places hold, once counted, and the values named in objects (0 while
  // counted).
  std::unordered_map<const Object*, int> heights_;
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
  WalkVisitor(Walker& walker, NetworkSink& sink, bool skip, int depth, const Where& where)
      : walker_(walker), sink_(sink), skip_(skip), depth_(depth), where_(where) {}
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
    if (take(name)) walker_.item(*value, depth_ + 1, Where(where_, name));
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
  const Where& where_;
};

const ObjectClass& Walker::readableClass(const ObjectRef& ref, std::string_view type_key,
                                         bool check_class) {
  const ObjectClass* cls = classes_.of(type_key);
  ORVANE_CHECK(cls != nullptr, "network \"{}\" holds a {}, which no network file can hold", name_, type_key);
  if (!check_class) return *cls;
  try {
    cls->check(ref);
  } catch (const InternalError&) {
    throw;
  } catch (const Error& e) {
    ORVANE_THROW("a {} that network \"{}\" holds would not load from a file: {}", type_key, name_, e.message());
  }
  return *cls;
}

int Walker::valueHeight(const ValueNode* v, const Where& where) {
  auto known = heights_.emplace(v, 0);
  int& height = known.first->second;  // stays where it is while others come
  if (!known.second) {
    ORVANE_CHECK(height != 0, "the objects of the network refer to themselves ({})", v->typeKey());
    return height;
  }
  NetworkSink* const writing = std::exchange(sink_, &null_sink_);
  nesting_.openValue();
  item(v->dtype, 1, Where(where, "dtype"));
  item(v->mtype, 1, Where(where, "mtype"));
  height = nesting_.close();
  sink_ = writing;
  return height;
}

void Walker::fields(Node* node, bool skip_operation_fields, int depth, const Where& where) {
  WalkVisitor visitor(*this, *sink_, skip_operation_fields, depth, where);
  node->accept(&visitor);
}

void Walker::tags(const Map<String, ObjectRef>& tags, int depth, const Where& where) {
  sink_->beginFields();
  if (tags.defined() && tags.size() != 0) {
    std::vector<std::pair<std::string_view, ObjectRef>> sorted;
    tags.forEach([&](const String& key, const ObjectRef& value) {
      ORVANE_CHECK(key.defined(), "a tag has an empty key");
      sorted.emplace_back(key.get()->view(), value);
    });
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& entry : sorted) {
      sink_->field(entry.first);
      item(entry.second, depth + 1, Where(where, entry.first));
    }
  }
  sink_->endFields();
}

void Walker::map(const MapNode* m, int depth, const Where& where) {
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
  sink_->beginMap(entries.size());
  uint64_t index = 0;
  for (const auto& entry : entries) {
    const Where at(where, index++);
    item(*entry.first, depth + 1, at);
    item(*entry.second, depth + 1, at);
  }
  sink_->endMap();
}

void Walker::item(const ObjectRef& ref, int depth, const Where& where) {
  if (!ref.defined()) return sink_->none();
  nesting_.reach(depth, where);
  Object* node = ref.get();
  const Kind kind = kindOf(node);
  switch (kind) {
    case Kind::kValue: {
      auto* v = static_cast<ValueNode*>(node);
      if (check_) nesting_.reach(depth, valueHeight(v, where), where);
      if (!counting()) values.push_back(v);
      return sink_->value(v->v_id);
    }
    case Kind::kInts: return sink_->ints(static_cast<const ArrayNode<int64_t>*>(node)->data);
    case Kind::kFloats: return sink_->floats(static_cast<const ArrayNode<float>*>(node)->data);
    case Kind::kBools: return sink_->bools(static_cast<const ArrayNode<bool>*>(node)->data);
    case Kind::kString: return sink_->string(static_cast<const StringNode*>(node)->view());
    default: break;
  }
  // Held elsewhere too, it may come again.
  const bool shared = check_ && node->refCount() > 1;
  if (shared && counting()) {
    auto known = heights_.find(node);
    if (known != heights_.end()) return nesting_.reach(depth, known->second, where);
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
    sink_->beginArray(a->data.size());
    uint64_t index = 0;
    for (const ObjectRef& element : a->data) item(element, depth + 1, Where(where, index++));
    return sink_->endArray();
  }
  if (kind == Kind::kMap) return map(static_cast<const MapNode*>(node), depth, where);
  ORVANE_CHECK(kind == Kind::kNode, "a {} cannot be written to a network file", node->typeKey());
  auto* reflective = static_cast<Node*>(node);
  if (!sink_->beginObject(node, node->typeKey())) {  // written before, and counted
    if (shared) nesting_.reach(depth, heights_.at(node), where);
    return;
  }
  if (!check_) {
    fields(reflective, false, depth, where);
    return sink_->endObject();
  }
  // The types of values are checked where the file lists them.
  nesting_.open(readableClass(ref, node->typeKey(), !counting()), depth, where);
  fields(reflective, false, depth, where);
  const int height = nesting_.close();
  if (shared) heights_[node] = height;
  sink_->endObject();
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

  const std::string owner = fmt::format("network \"{}\"", net->name);
  Walker walker(sink, owner, check, net->name);
  sink.head(head);
  sink.field("ai_target");
  walker.item(net->ai_target, 0, "ai_target");
  sink.field("tags");
  walker.tags(net->tags, 0, "tags");

  std::vector<int64_t> inputs, outputs;
  std::vector<uint32_t> empty;
  static const Where kOps("ops"), kValues("values");
  uint64_t index = 0;
  for (const Operation& op : net->ops) {
    OperationNode* node = op.get();
    const Where at(kOps, index++);
    const Where label = Where::ofClass(at, node->typeKey());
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
    walker.item(node->compile_target, 1, Where(label, "compile_target"));
    sink.field("tags");
    walker.tags(node->tags, 1, Where(label, "tags"));
    sink.field("attrs");
    walker.attrs(node, Where(label, "attrs"));
    sink.endOp();
  }

  walker.sortValues();
  index = 0;
  for (const ValueNode* node : walker.values) {
    const Where at(kValues, index++);
    const auto* params = dynamic_cast<const ParamsNode*>(node);
    sink.beginValue(node->v_id, node->name, params != nullptr,
                    params != nullptr && params->allow_no_data, params != nullptr && params->swap);
    sink.field("dtype");
    walker.item(node->dtype, 1, Where(at, "dtype"));
    sink.field("mtype");
    walker.item(node->mtype, 1, Where(at, "mtype"));
    sink.endValue();
  }
  sink.end();
  return head;
}

void walkAttrs(const Operation& op, NetworkSink& sink) {
  Walker walker(sink, "an operation's attributes");
  walker.attrs(op.get(), "attrs");
}

void recordWritten(const Network& net, const NetworkHead& written, bool calc_md5) {
  auto* node = const_cast<NetworkNode*>(net.operator->());
  node->params_bytes = written.params_bytes;
  if (calc_md5) node->params_md5 = written.params_md5;
}

}  // namespace netdetail
}  // namespace zemi
}  // namespace orvane

// What network files can name and how a network is built from them: the
// object classes (with the invariants a file must not break), the declared
// field types, and the builder both readers hand what they found.
#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

#include "file_classes_seam.h"
#include "load_count_seam.h"
#include "node_checks.h"
#include "orvane-utils/registry.h"
#include "orvane-zemi/core/attrs.h"
#include "orvane-zemi/core/distribution.h"
#include "orvane-zemi/core/layout.h"
#include "orvane-zemi/core/mem_type.h"
#include "orvane-zemi/core/quantized_type.h"
#include "orvane-zemi/core/tensor_type.h"
#include "serialize_internal.h"

namespace orvane {
namespace zemi {
namespace netdetail {

bool isOperationField(std::string_view name) {
  return name == "op_id" || name == "name" || name == "inputs" || name == "outputs" ||
         name == "compile_target" || name == "tags";
}

void Where::append(std::string& out) const {
  if (parent_ != nullptr) parent_->append(out);
  switch (kind_) {
    case kText: out.append(text_); break;
    case kField: out.append(1, '.').append(text_); break;
    case kIndex: fmt::format_to(std::back_inserter(out), "[{}]", index_); break;
    case kClass: out.append(" (").append(text_).append(1, ')'); break;
  }
}

std::string Where::str() const {
  std::string out;
  append(out);
  return out;
}

// ---------------------------------------------------------------------------
// What a load takes

namespace {
// Counts beyond this are refused whatever the file: sums of a few stay exact.
constexpr uint64_t kTooMuch = uint64_t{1} << 56;
}  // namespace

uint64_t heapBlock(uint64_t bytes) {
  if (bytes == 0) return 0;
  if (bytes >= kTooMuch) return kTooMuch;
  // Blocks from 128 KiB on are mapped by themselves, in whole pages.
  constexpr uint64_t kPage = 4096, kMapped = uint64_t{128} << 10;
  if (bytes >= kMapped) return (bytes + 2 * sizeof(std::size_t) + kPage - 1) / kPage * kPage;
  return std::max<uint64_t>(32, (bytes + sizeof(std::size_t) + 15) / 16 * 16);
}

uint64_t textHeap(uint64_t size) {
  static const uint64_t in_place = std::string().capacity();
  // A text assigned to an empty string takes twice the room it had, at least.
  return size <= in_place ? 0 : heapBlock(std::max(size, 2 * in_place) + 1);
}

uint64_t textObjectHeap(uint64_t size) {
  return heapBlock(sizeof(StringNode::FromStd)) + textHeap(size);
}

uint64_t mapHeap(uint64_t size) {
  const uint64_t table = size == 0 ? 0
                                   : heapBlock(MapTable::entryBytes(size)) +
                                         heapBlock(MapTable::indexBytes(size));
  return heapBlock(sizeof(MapNode)) + table;
}

uint64_t idTableEntryHeap() { return 4 * IdTable::placeBytes(); }

uint64_t idTableHeap() { return heapBlock(16 * IdTable::placeBytes()); }

BuildBudget::BuildBudget(uint64_t file_size, std::string file)
    : size_(file_size), file_(std::move(file)) {
  const uint64_t most = (std::numeric_limits<uint64_t>::max() - kBuildAllowance) / kBuildMultiple;
  limit_ = std::min(file_size, most) * kBuildMultiple + kBuildAllowance;
  left_ = limit_;
  least_left_ = limit_;
}

namespace {
thread_local uint64_t last_load_counted = 0;
}  // namespace

BuildBudget::~BuildBudget() { last_load_counted = limit_ - least_left_; }

uint64_t LastLoadCounted() { return last_load_counted; }

void BuildBudget::refuse() const {
  ORVANE_THROW("{} is refused: what it holds would take more than {} times its {} bytes (and {} "
               "KiB) in memory",
               file_, kBuildMultiple, size_, kBuildAllowance >> 10);
}

namespace {

// ---------------------------------------------------------------------------
// Object classes a file can name

struct ClassRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, ObjectClass> types;
  // What RegisterObjectNodeType turned away, one line each, in order.
  std::vector<std::string> problems;
  // Handle class text -> whether a node fits a field of that class.
  std::unordered_map<std::string, std::function<bool(const Object*)>> classes;
  std::unordered_map<std::string, std::unique_ptr<FieldType>> field_types;
};

// The class XNode with its check, the one its constructors make
// (node_checks.h): a class without a check of its own does not compile here.
template <typename XNode>
void addType(ClassRegistry& registry) {
  ObjectClass cls;
  cls.make = [] { return ObjectRef(new XNode()); };
  cls.check = detail::NodeCheckOf<XNode>();
  registry.types.emplace(std::string(TypeKeyOf<XNode>()), std::move(cls));
}

template <typename X>
void addClass(ClassRegistry& registry) {
  using XNode = typename X::ContainerType;
  registry.classes.emplace(TypeName<X>(), [](const Object* node) {
    return dynamic_cast<const XNode*>(node) != nullptr;
  });
}

ClassRegistry& registry() {
  static ClassRegistry* instance = [] {
    auto* r = new ClassRegistry();  // lives as long as the process
    addType<BoolTypeNode>(*r);
    addType<IntegerTypeNode>(*r);
    addType<FloatTypeNode>(*r);
    addType<TensorTypeNode>(*r);
    addType<CalibratedTypeNode>(*r);
    addType<NormalizedTypeNode>(*r);
    addType<QuantizedTypeNode>(*r);
    addType<NormalizedQuantizedTypeNode>(*r);
    addType<HostMemNode>(*r);
    addType<OnChipMemNode>(*r);
    addType<ExternalMemNode>(*r);
    addType<ChunkMemNode>(*r);
    addType<AxisNameNode>(*r);
    addType<AxisUnitNode>(*r);
    addType<LayoutNode>(*r);
    addType<MergedAxisDistrNode>(*r);
    addType<NormratioArrayNode>(*r);
    addType<QuantizedScaleNode>(*r);
    addType<ExpQuantizedScaleNode>(*r);
    addType<QuantizedScaleArrayNode>(*r);
    addType<ExpQuantizedScaleArrayNode>(*r);
    addType<HostTargetNode>(*r);
    addType<FPGATargetNode>(*r);
    addType<CustomTargetNode>(*r);
    addType<PavoTargetNode>(*r);
    addType<FerroTargetNode>(*r);
    addType<PallasTargetNode>(*r);
    addType<IntImmNode>(*r);
    addType<BoolNode>(*r);
    addType<FloatImmNode>(*r);
    addType<AttrFieldInfoNode>(*r);

    // Classes whose node class is not named after them (abstract bases) or
    // that admit subclasses; any other class X takes nodes of class XNode.
    addClass<Handle>(*r);
    addClass<Data>(*r);
    addClass<ScalarImm>(*r);
    addClass<IntImm>(*r);
    addClass<Bool>(*r);
    addClass<FloatImm>(*r);
    addClass<Value>(*r);
    addClass<Params>(*r);
    addClass<DataType>(*r);
    addClass<ScalarType>(*r);
    addClass<BaseQuantizedType>(*r);
    addClass<QuantizedType>(*r);
    addClass<MemType>(*r);
    addClass<CompileTarget>(*r);
    addClass<AxisName>(*r);
    addClass<QuantizedScale>(*r);
    addClass<QuantizedScaleArray>(*r);
    addClass<Operation>(*r);
    addClass<NetworkBase>(*r);
    return r;
  }();
  return *instance;
}

// ---------------------------------------------------------------------------
// Declared field types

constexpr std::string_view kNamespace = "orvane::zemi::";

// The text between "<Outer<" and the last ">", when `type` is that template.
bool templateArg(std::string_view type, std::string_view outer, std::string_view& inner) {
  std::string_view rest = type;
  if (rest.substr(0, kNamespace.size()) == kNamespace) rest.remove_prefix(kNamespace.size());
  if (rest.size() < outer.size() + 2 || rest.substr(0, outer.size()) != outer ||
      rest[outer.size()] != '<' || rest.back() != '>') {
    return false;
  }
  inner = rest.substr(outer.size() + 1, rest.size() - outer.size() - 2);
  return true;
}

// "K,V" split at the comma outside any brackets.
bool splitPair(std::string_view text, std::string_view& first, std::string_view& second) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') ++depth;
    if (text[i] == '>') --depth;
    if (text[i] == ',' && depth == 0) {
      first = text.substr(0, i);
      second = text.substr(i + 1);
      return true;
    }
  }
  return false;
}

FieldType::Kind scalarElement(std::string_view element) {
  if (element == "long" || element == "longint" || element == "int64_t" || element == "longlong" ||
      element == "longlongint") {
    return FieldType::kInts;
  }
  if (element == "float") return FieldType::kFloats;
  if (element == "bool") return FieldType::kBools;
  return FieldType::kAny;
}

// Parses `type`; the registry's lock is held.
const FieldType& parseFieldType(ClassRegistry& r, std::string_view type) {
  auto found = r.field_types.find(std::string(type));
  if (found != r.field_types.end()) return *found->second;
  auto made = std::make_unique<FieldType>();
  FieldType& t = *made;
  t.name = std::string(type);
  std::string_view inner;
  if (type.empty() || type == TypeName<ObjectRef>()) {
    t.kind = FieldType::kAny;
  } else if (templateArg(type, "Optional", inner)) {
    t = parseFieldType(r, inner);
    t.name = std::string(type);
  } else if (templateArg(type, "Array", inner)) {
    t.kind = scalarElement(inner);
    if (t.kind == FieldType::kAny) {
      t.kind = FieldType::kArray;
      t.element = &parseFieldType(r, inner);
    }
  } else if (std::string_view key, item; templateArg(type, "Map", inner) &&
                                         splitPair(inner, key, item)) {
    t.kind = FieldType::kMap;
    t.key = &parseFieldType(r, key);
    t.item = &parseFieldType(r, item);
  } else if (type == TypeName<String>()) {
    t.kind = FieldType::kString;
  } else {
    t.kind = FieldType::kClass;
    auto it = r.classes.find(std::string(type));
    if (it != r.classes.end()) {
      t.accepts = it->second;
    } else {
      const std::string node_key = std::string(type) + "Node";
      t.accepts = [node_key](const Object* node) { return node->typeKey() == node_key; };
    }
  }
  return *r.field_types.emplace(std::string(type), std::move(made)).first->second;
}

// The levels the objects `ref` holds take, itself included (0 for an empty
// handle; counted up to one past kMaxDepth, deep enough to be refused).
int heightOf(const ObjectRef& ref, int depth = 1);

class HeightVisitor final : public AttrVisitor {
 public:
  explicit HeightVisitor(int depth) : depth_(depth) {}
  void visit(std::string_view, float*) override {}
  void visit(std::string_view, int64_t*) override {}
  void visit(std::string_view, bool*) override {}
  void visit(std::string_view, std::string*, std::string_view) override {}
  void visit(std::string_view, ObjectRef* value, std::string_view) override { add(*value); }
  // Adds what `ref`, held one level below, takes.
  void add(const ObjectRef& ref) { below = std::max(below, heightOf(ref, depth_ + 1)); }
  int below = 0;

 private:
  int depth_;
};

int heightOf(const ObjectRef& ref, int depth) {
  if (!ref.defined()) return 0;
  if (depth > kMaxDepth) return 1;
  HeightVisitor visitor(depth);
  Object* object = ref.get();
  if (auto* node = dynamic_cast<Node*>(object)) {
    node->accept(&visitor);
  } else if (const auto* array = dynamic_cast<const ArrayNode<ObjectRef>*>(object)) {
    for (const ObjectRef& item : array->data) visitor.add(item);
  } else if (const auto* map = dynamic_cast<const MapNode*>(object)) {
    for (const auto& entry : map->data) {
      visitor.add(entry.first);
      visitor.add(entry.second);
    }
  }
  return 1 + visitor.below;
}

// The heap of a std::string as it is now.
uint64_t textHeapNow(const std::string& text) {
  static const std::size_t in_place = std::string().capacity();
  return text.capacity() > in_place ? heapBlock(text.capacity() + 1) : 0;
}

template <typename E>
uint64_t roomHeap(const std::vector<E>& data) {
  const uint64_t room = std::is_same_v<E, bool> ? (uint64_t{data.capacity()} + 63) / 64 * 8
                                                : uint64_t{data.capacity()} * sizeof(E);
  return heapBlock(sizeof(ArrayNode<E>)) + heapBlock(room);
}

// The nodes an object holds, each once, with the heap each takes by itself:
// its block and the room of its texts and containers, not the nodes it holds.
using HeldNodes = std::unordered_map<const Object*, uint64_t>;

class HeapVisitor final : public AttrVisitor {
 public:
  explicit HeapVisitor(HeldNodes& held) : held_(held) {}
  void visit(std::string_view, float*) override {}
  void visit(std::string_view, int64_t*) override {}
  void visit(std::string_view, bool*) override {}
  void visit(std::string_view, std::string* value, std::string_view) override {
    texts += textHeapNow(*value);
  }
  void visit(std::string_view, ObjectRef* value, std::string_view) override { walk(*value); }

  // Adds `ref` and the nodes below it that are not in `held` yet.
  void walk(const ObjectRef& ref) {
    const Object* object = ref.get();
    if (object == nullptr || held_.count(object) != 0) return;
    uint64_t& own = held_[object];
    if (auto* node = dynamic_cast<Node*>(ref.get())) {
      HeapVisitor below(held_);
      node->accept(&below);
      own = heapBlock(node->nodeBytes()) + below.texts;
    } else if (const auto* ints = dynamic_cast<const ArrayNode<int64_t>*>(object)) {
      own = roomHeap(ints->data);
    } else if (const auto* floats = dynamic_cast<const ArrayNode<float>*>(object)) {
      own = roomHeap(floats->data);
    } else if (const auto* bools = dynamic_cast<const ArrayNode<bool>*>(object)) {
      own = roomHeap(bools->data);
    } else if (const auto* text = dynamic_cast<const StringNode*>(object)) {
      own = textObjectHeap(text->view().size());
    } else if (const auto* array = dynamic_cast<const ArrayNode<ObjectRef>*>(object)) {
      own = roomHeap(array->data);
      for (const ObjectRef& item : array->data) walk(item);
    } else if (const auto* map = dynamic_cast<const MapNode*>(object)) {
      own = mapHeap(map->data.size());
      for (const auto& entry : map->data) {
        walk(entry.first);
        walk(entry.second);
      }
    } else {
      own = heapBlock(sizeof(Object));
    }
  }

  uint64_t texts = 0;  // the heap of the texts of the node visited

 private:
  HeldNodes& held_;
};

// What a new object takes, found from two made alike (`made`, `other`): a node
// both hold is shared by every object of the class and takes no heap of its
// own. Returns the heap `made` takes, and fills in the `owned` of `fields`
// (those its accept visits, in order).
uint64_t heapOfNew(const ObjectRef& made, const ObjectRef& other, std::vector<ClassField>* fields) {
  if (made.same_as(other)) return 0;  // one object for all
  HeldNodes shared;
  HeapVisitor(shared).walk(other);
  auto* node = dynamic_cast<Node*>(made.get());
  if (node == nullptr) {
    HeldNodes held = shared;
    HeapVisitor(held).walk(made);
    uint64_t total = 0;
    for (const auto& entry : held) {
      if (shared.count(entry.first) == 0) total += entry.second;
    }
    return total;
  }
  // The nodes below each field of `made`: one that two fields hold is let go
  // of with neither.
  class Fields final : public AttrVisitor {
   public:
    explicit Fields(const HeldNodes& shared) : shared_(shared) {}
    void visit(std::string_view, float*) override { below.emplace_back(); }
    void visit(std::string_view, double*) override { below.emplace_back(); }
    void visit(std::string_view, int64_t*) override { below.emplace_back(); }
    void visit(std::string_view, uint64_t*) override { below.emplace_back(); }
    void visit(std::string_view, bool*) override { below.emplace_back(); }
    void visit(std::string_view, std::string* value, std::string_view) override {
      below.emplace_back();
      texts += textHeapNow(*value);
    }
    void visit(std::string_view, ObjectRef* value, std::string_view) override {
      HeldNodes held = shared_;
      HeapVisitor(held).walk(*value);
      for (const auto& entry : shared_) held.erase(entry.first);
      below.push_back(std::move(held));
    }
    std::vector<HeldNodes> below;  // per field
    uint64_t texts = 0;

   private:
    const HeldNodes& shared_;
  } visitor(shared);
  node->accept(&visitor);
  std::unordered_map<const Object*, int> holders;
  uint64_t total = heapBlock(node->nodeBytes()) + visitor.texts;
  for (const HeldNodes& below : visitor.below) {
    for (const auto& entry : below) {
      if (holders[entry.first]++ == 0) total += entry.second;
    }
  }
  for (std::size_t k = 0; fields != nullptr && k < fields->size() && k < visitor.below.size(); ++k) {
    uint64_t owned = 0;
    for (const auto& entry : visitor.below[k]) {
      if (holders[entry.first] == 1) owned += entry.second;
    }
    (*fields)[k].owned = owned;
  }
  return total;
}

// Records the fields of a default object in the order its accept visits them.
class PlanVisitor final : public AttrVisitor {
 public:
  PlanVisitor(ClassRegistry& r, std::vector<ClassField>& out) : r_(r), out_(out) {}
  void visit(std::string_view name, float*) override { add(name); }
  void visit(std::string_view name, double*) override { add(name); }
  void visit(std::string_view name, int64_t*) override { add(name); }
  void visit(std::string_view name, uint64_t*) override { add(name); }
  void visit(std::string_view name, bool*) override { add(name); }
  void visit(std::string_view name, std::string*, std::string_view) override { add(name); }
  void visit(std::string_view name, ObjectRef*, std::string_view type_info) override {
    add(name, &parseFieldType(r_, type_info));
  }

 private:
  void add(std::string_view name, const FieldType* type = nullptr) {
    out_.push_back(ClassField{name, type, isOperationField(name)});
  }
  ClassRegistry& r_;
  std::vector<ClassField>& out_;
};

// Fills in what a reader asks of a class once; the registry's lock is held.
ObjectClass& planned(ClassRegistry& r, ObjectClass& cls) {
  if (cls.planned) return cls;
  ObjectRef made = cls.make();
  auto* node = dynamic_cast<Node*>(made.get());
  std::vector<ClassField> fields;
  if (node != nullptr) {
    PlanVisitor visitor(r, fields);
    node->accept(&visitor);
  }
  cls.made = heapOfNew(made, cls.make(), &fields);
  cls.is_node = node != nullptr;
  cls.fields = std::move(fields);
  cls.height = heightOf(made);
  cls.planned = true;
  return cls;
}

}  // namespace

const ObjectClass& objectClass(std::string_view type_key) {
  ClassRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.types.find(std::string(type_key));
  if (it != r.types.end()) return planned(r, it->second);
  const std::function<Operation()>* make = nullptr;
  const OperationCheck* check = nullptr;
  try {
    make = &Operation::NodeTypeMaker(type_key);
    check = &Operation::NodeTypeCheck(type_key);
  } catch (const Error& e) {
    // Unknown to both tables: the error lists what each turned away.
    if (r.problems.empty()) throw;
    throw Error(e.what() + LoadProblemsNote(r.problems), e.file(), e.line(), e.code());
  }
  ObjectClass op;
  op.make = [make] { return ObjectRef((*make)()); };
  // What a file's operation must pass, whether the file lists the operation
  // or holds it as an object.
  op.check = [check](const ObjectRef& ref) {
    auto* node = static_cast<OperationNode*>(ref.get());
    Operation(node, /*borrowed=*/true).checkLoadable(*check);
  };
  op.is_operation = true;
  return planned(r, r.types.emplace(std::string(type_key), std::move(op)).first->second);
}

const ObjectClass* WrittenClasses::of(std::string_view type_key) {
  auto it = known_.find(type_key.data());
  if (it != known_.end()) return it->second;
  const ObjectClass* found = nullptr;
  try {
    found = &objectClass(type_key);
  } catch (const Error&) {
    // Written all the same: a reader refuses it.
  }
  known_.emplace(type_key.data(), found);
  return found;
}

const ClassField* ObjectClass::field(std::string_view name) const {
  for (const ClassField& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FieldType& fieldType(std::string_view type_info) {
  ClassRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return parseFieldType(r, type_info);
}

bool fits(const ObjectRef& ref, const FieldType& type) {
  if (!ref.defined()) return true;
  const Object* node = ref.get();
  switch (type.kind) {
    case FieldType::kAny:
      return true;
    case FieldType::kString:
      return dynamic_cast<const StringNode*>(node) != nullptr;
    case FieldType::kInts:
      return dynamic_cast<const ArrayNode<int64_t>*>(node) != nullptr;
    case FieldType::kFloats:
      return dynamic_cast<const ArrayNode<float>*>(node) != nullptr;
    case FieldType::kBools:
      return dynamic_cast<const ArrayNode<bool>*>(node) != nullptr;
    case FieldType::kArray: {
      const auto* array = dynamic_cast<const ArrayNode<ObjectRef>*>(node);
      if (array == nullptr) return false;
      for (const ObjectRef& item : array->data) {
        if (!fits(item, *type.element)) return false;
      }
      return true;
    }
    case FieldType::kMap: {
      const auto* map = dynamic_cast<const MapNode*>(node);
      if (map == nullptr) return false;
      for (const auto& entry : map->data) {
        if (!fits(entry.first, *type.key) || !fits(entry.second, *type.item)) return false;
      }
      return true;
    }
    case FieldType::kClass:
      return type.accepts(node);
  }
  return false;
}

// ---------------------------------------------------------------------------
// NetworkBuilder

NetworkBuilder::NetworkBuilder(std::string file, uint64_t size)
    : file_(std::move(file)), budget_(size, file_), nesting_(file_) {
  // What every load takes, whatever the file: the new network, and room for
  // the few small blocks left out of the count (the first of the builder's
  // and the reader's tables, the report of a refusal).
  constexpr uint64_t kUncounted = uint64_t{4} << 10;
  static const uint64_t network = heapOfNew(MakeHandle<Network>(), MakeHandle<Network>(), nullptr);
  spend(network + kUncounted);
}

namespace {

// What a new value takes, its name aside: its node and what it holds by
// default (a map of annotations too, which it does not declare).
uint64_t newValueHeap(bool params) {
  static const uint64_t value = heapOfNew(MakeHandle<Value>(), MakeHandle<Value>(), nullptr);
  static const uint64_t parameter = heapOfNew(MakeHandle<Params>(), MakeHandle<Params>(), nullptr);
  return (params ? parameter : value) + mapHeap(0);
}

}  // namespace

uint64_t NetworkBuilder::valueHeap(bool params, uint64_t name_size) {
  // The builder's table of values; the list of stored parameters a load ends
  // with.
  const uint64_t tables =
      hashEntryHeap<std::pair<const int64_t, Known>>() + (params ? grownHeap<Params>() : 0);
  return newValueHeap(params) + textHeap(name_size) + tables;
}

uint64_t NetworkBuilder::opHeap(const ObjectClass& cls, uint64_t name_size) {
  return cls.made + textHeap(name_size);
}

uint64_t NetworkBuilder::lookupsHeap(uint64_t ops, uint64_t values) {
  const auto table = [](uint64_t entries) {
    return heapBlock(IdTable::placesFor(entries) * IdTable::placeBytes());
  };
  return heapBlock(ops * sizeof(Operation)) + heapBlock(ops * sizeof(detail::OpStamp)) +
         table(ops) + heapBlock(values * sizeof(detail::IndexedValue)) + table(values);
}

uint64_t NetworkBuilder::opLookupsHeap() {
  return sizeof(Operation) + sizeof(detail::OpStamp) + 4 * IdTable::placeBytes();
}

uint64_t NetworkBuilder::valueLookupsHeap() {
  return sizeof(detail::IndexedValue) + 4 * IdTable::placeBytes();
}

void NetworkBuilder::expect(uint64_t ops, uint64_t values) {
  // A table of ids doubles its room up to what it needs: the last but one
  // room is let go of as the last is taken.
  const auto growing = [](uint64_t entries) {
    return heapBlock(IdTable::placesFor(entries) / 2 * IdTable::placeBytes());
  };
  const uint64_t passing = growing(ops) + growing(values);
  spend(lookupsHeap(ops, values) + passing);
  network_->reserveLookups(ops, values);
  release(passing);
}

NetworkBuilder::LinksHeap NetworkBuilder::linksHeap(const ObjectClass& cls, uint64_t named,
                                                    uint64_t empty, uint64_t outputs) {
  LinksHeap heap;
  heap.held = listHeap<ObjectRef>(named + empty) + listHeap<ObjectRef>(outputs) +
              named * grownHeap<std::pair<int64_t, int64_t>>() +
              outputs * hashEntryHeap<int64_t>();
  heap.scratch = readsHeap(named, outputs);
  heap.replaced = cls.owned("inputs") + cls.owned("outputs");
  return heap;
}

uint64_t NetworkBuilder::readsHeap(uint64_t values, uint64_t outputs) {
  // The tables in which the network counts an operation's reads of each value
  // and checks its outputs' ids.
  return 2 * idTableHeap() + (values + outputs) * idTableEntryHeap();
}

uint64_t NetworkBuilder::valueReferenceHeap() { return grownHeap<Value>(); }

ObjectRef NetworkBuilder::newText(std::string_view text) {
  spend(textObjectHeap(text.size()));
  return String(std::string(text));
}

MapNode* NetworkBuilder::newMap(std::size_t size, ObjectRef& out) {
  spend(mapHeap(size));
  auto* node = new MapNode();
  out = ObjectRef(node);
  node->data.reserve(size);
  return node;
}

Map<String, ObjectRef> NetworkBuilder::newTags(std::size_t size) {
  spend(mapHeap(size));
  Map<String, ObjectRef> tags;
  tags.get()->data.reserve(size);
  return tags;
}

const ObjectClass& NetworkBuilder::classOf(std::string_view type_key) {
  auto it = classes_.find(type_key);
  if (it != classes_.end()) return *it->second;
  const ObjectClass& found = objectClass(type_key);
  spend(hashEntryHeap<std::pair<const std::string_view, const ObjectClass*>>() +
        heapBlock(sizeof(std::string)) + textHeap(type_key.size()) +
        grownHeap<std::unique_ptr<std::string>>());
  keys_.push_back(std::make_unique<std::string>(type_key));
  classes_.emplace(*keys_.back(), &found);
  return found;
}

void Nesting::tooDeep(const Where& where) const {
  ORVANE_THROW("{}: {} is nested deeper than {} levels", owner_, where, kMaxDepth);
}

ObjectRef NetworkBuilder::newObject(const ObjectClass& cls, std::string_view type_key,
                                    const Where& where, Node*& node, int depth) {
  reach(depth, where);
  ORVANE_CHECK(cls.is_node, "{}: {} cannot be read from a file", where, type_key);
  spend(cls.made);
  ObjectRef result = cls.make();
  // Every object of the class is a node: its default one was.
  node = static_cast<Node*>(result.get());
  nesting_.open(cls, depth, where);
  return result;
}

template <typename F>
void NetworkBuilder::check(const ObjectRef& ref, const F& check, const Where& where) const {
  try {
    check();
  } catch (const Error& e) {
    // The check's own report, with the file and the place in front of its message.
    const std::string message = e.message();
    const std::string_view text = e.what();
    const std::string_view head = text.substr(0, text.size() - message.size());
    throw Error(fmt::format("{}{}: {} ({}): {}", head, file_, where, ref->typeKey(), message),
                e.file(), e.line(), e.code());
  }
}

int NetworkBuilder::finishObject(const ObjectRef& ref, const ObjectClass& cls,
                                 const Where& where) {
  const int height = nesting_.close();
  check(ref, [&] { cls.check(ref); }, where);
  if (cls.is_operation) {
    auto* op = static_cast<OperationNode*>(ref.get());
    Operation handle(op);
    for (std::size_t i = 0; i < op->outputs.size(); ++i) {
      Value v = op->outputs[static_cast<int64_t>(i)];
      if (v.defined() && v->producer == nullptr) handle.bindOutput(v, i);
    }
  }
  return height;
}

void NetworkBuilder::checkFits(const ObjectRef& ref, const FieldType& type,
                               const Where& where) const {
  ORVANE_CHECK(fits(ref, type), "{} holds a {} where a {} is expected", where, ref->typeKey(),
               type.name);
}

void NetworkBuilder::checkFits(const ObjectRef& ref, const ObjectClass& cls, const FieldType& type,
                               const Where& where) {
  if (type.kind == FieldType::kAny) return;
  auto found = fits_.find(&cls);
  if (found == fits_.end()) {
    spend(hashEntryHeap<decltype(fits_)::value_type, false>());
    found = fits_.emplace(&cls, std::vector<std::pair<const FieldType*, bool>>()).first;
  }
  std::vector<std::pair<const FieldType*, bool>>& known = found->second;
  for (const auto& entry : known) {
    if (entry.first == &type) {
      if (!entry.second) checkFits(ref, type, where);
      return;
    }
  }
  const bool fit = fits(ref, type);
  spend(grownHeap<std::pair<const FieldType*, bool>>());
  known.emplace_back(&type, fit);
  if (!fit) checkFits(ref, type, where);
}

void NetworkBuilder::checkMade(const ObjectRef& ref, FieldType::Kind made, const FieldType& type,
                               const Where& where) const {
  if (type.kind == FieldType::kAny || type.kind == made) return;
  checkFits(ref, type, where);
}

Value NetworkBuilder::newValue(bool params, int64_t id, std::string_view name) {
  spend(valueHeap(params, name.size()));
  Value value = params ? Value(MakeHandle<Params>()) : MakeHandle<Value>();
  ValueNode* node = value.get();
  node->v_id = id;
  node->name.assign(name.data(), name.size());
  return value;
}

void NetworkBuilder::addValue(Value v, const Where& where) {
  check(v, [&] {
    if (const auto* params = dynamic_cast<const ParamsNode*>(v.get())) {
      detail::checkNode(*params);
    } else {
      detail::checkNode(*v.get());
    }
  }, where);
  const int64_t id = v->v_id;
  const int height = nesting_.close();
  ORVANE_CHECK(values_.emplace(id, Known{std::move(v), height}).second,
               "two values of the file have the id {}", id);
}

void NetworkBuilder::addTag(Map<String, ObjectRef>& tags, std::string_view name,
                            ObjectRef value, const Where& where) {
  spend(textObjectHeap(name.size()));
  String key(name);
  ORVANE_CHECK(tags.insert(key, value), "{} has the tag \"{}\" twice", where, key.get()->view());
}

void NetworkBuilder::addEntry(MapNode* map, ObjectRef key, ObjectRef value,
                              const Where& where) const {
  if (map->data.emplace(key, value)) return;
  const auto* text = dynamic_cast<const StringNode*>(key.get());
  ORVANE_THROW("{} repeats the key {} of its map", where,
               text != nullptr ? fmt::format("\"{}\"", text->view()) : std::string(key->typeKey()));
}

Value NetworkBuilder::valueAt(int64_t id, const Where& where, int depth) {
  auto it = values_.find(id);
  if (it == values_.end()) return valueById(id, where);  // raises
  reach(depth, it->second.height, where);
  spend(valueReferenceHeap());
  return it->second.value;
}

Value NetworkBuilder::valueById(int64_t id, const Where& where) const {
  auto it = values_.find(id);
  ORVANE_CHECK(it != values_.end(), "{} names the value id {}, which the file does not list",
               where, id);
  return it->second.value;
}

Network& NetworkBuilder::begin(std::string name, std::string_view framework_kind,
                               std::string framework_version, bool swap_mode, bool llm_mode) {
  const Framework kind = EnumFromName<Framework>(framework_kind);
  network_ = MakeHandle<Network>();
  NetworkNode* node = network_.get();
  node->name = std::move(name);
  node->framework_kind = kind;
  node->framework_version = std::move(framework_version);
  node->swap_mode = swap_mode;
  node->llm_mode = llm_mode;
  return network_;
}

void NetworkBuilder::setTarget(const ObjectRef& ai_target, const Where& where) {
  checkFits(ai_target, fieldType(TypeName<CompileTarget>()), where);
  ORVANE_CHECK(ai_target.defined(), "the network file has no ai_target");
  network_->ai_target = UncheckedCast<CompileTarget>(ai_target);
}

Operation NetworkBuilder::makeOp(const ObjectClass& cls, std::string_view type_key, int64_t id,
                                 std::string_view name, const Where& where) {
  ORVANE_CHECK(cls.is_operation, "{}: {} is no operation", where, type_key);
  spend(opHeap(cls, name.size()));
  Operation op = UncheckedCast<Operation>(cls.make());  // made by the operator registry
  OperationNode* node = op.get();
  node->op_id = id;
  node->name.assign(name.data(), name.size());
  return op;
}

void NetworkBuilder::addOp(Operation& op, const ObjectClass& cls,
                           const std::vector<int64_t>& inputs, const std::vector<bool>& empty,
                           const std::vector<int64_t>& outputs, const Where& where) {
  OperationNode* node = op.get();
  const uint64_t named =
      inputs.size() - static_cast<uint64_t>(std::count(empty.begin(), empty.end(), true));
  const LinksHeap heap = linksHeap(cls, named, inputs.size() - named, outputs.size());
  spend(heap.held);
  ++op_mark_;
  uint64_t distinct = 0;  // the values the operation reads
  auto label = [&] { return fmt::format("{} ({})", where, node->typeKey()); };
  // The lists are made at their size (a new Array has room for 4), without a
  // copy in between: a long list of inputs then takes its handles once.
  auto* input_list = new ArrayNode<ObjectRef>();
  auto op_inputs = UncheckedCast<Array<Value>>(ObjectRef(input_list));
  input_list->data.reserve(inputs.size());
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    if (k < empty.size() && empty[k]) {
      input_list->data.emplace_back();
      continue;
    }
    auto it = values_.find(inputs[k]);
    if (it == values_.end()) (void)valueById(inputs[k], fmt::format("{}.inputs[{}]", label(), k));
    if (it->second.op_mark != op_mark_) {
      it->second.op_mark = op_mark_;
      ++distinct;
    }
    input_list->data.push_back(it->second.value);
  }
  auto* output_list = new ArrayNode<ObjectRef>();
  auto op_outputs = UncheckedCast<Array<Value>>(ObjectRef(output_list));
  output_list->data.reserve(outputs.size());
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    const int64_t id = outputs[k];
    ORVANE_CHECK(produced_.insert(id).second, "{}.outputs[{}]: value {} is an output of two operations",
                 label(), k, id);
    auto it = values_.find(id);
    if (it == values_.end()) (void)valueById(id, fmt::format("{}.outputs[{}]", label(), k));
    output_list->data.push_back(it->second.value);
  }
  op.setInputs(std::move(op_inputs));
  op.setOutputs(std::move(op_outputs));
  // Connected: its class's check weighs its inputs and outputs too.
  check(op, [&] { cls.check(op); }, where);
  release(heap.replaced);
  const uint64_t scratch = readsHeap(distinct, outputs.size());
  spend(scratch);
  network_.addOp(op);
  release(scratch);
  // No value is read before the operation that makes it: a file lists the
  // operations in execution order, so it holds no cycle. The readers so far
  // are the ones before it, and itself.
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    const ValueUses& uses = network_->usesOf(outputs[k]);
    if (uses.empty()) continue;
    const OperationNode* reader = network_->findOp(uses.front().first);
    ORVANE_THROW("{}: {}.outputs[{}]: value {} is read before it is made, by {}: operations come in "
                 "execution order, each after those whose values it reads",
                 file_, label(), k, outputs[k],
                 reader == node ? std::string("the operation itself")
                                : fmt::format("ops[{}] ({})", network_->positionOf(reader), reader->typeKey()));
  }
}

Network NetworkBuilder::finish(uint64_t recorded_params_bytes) {
  NetworkNode* net = network_.get();
  // Built operation by operation just now: the lookups are current.
  net->sync();
  const uint64_t actual = paramsBytes(storedParams(net, true));
  ORVANE_CHECK(recorded_params_bytes == actual,
               "the file records {} bytes of parameter data, but its parameters take {}",
               recorded_params_bytes, actual);
  net->params_bytes = recorded_params_bytes;
  return std::move(network_);
}

}  // namespace netdetail

bool netdetail::whileNoFileClassHolds(std::string_view type_key, const std::function<void()>& add) {
  ClassRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto taken = r.types.find(std::string(type_key));
  if (taken != r.types.end() && !taken->second.is_operation) return false;
  add();
  return true;
}

bool RegisterObjectNodeType(std::string_view type_key, std::function<ObjectRef()> make,
                            std::function<void(const ObjectRef&)> check) noexcept {
  netdetail::ClassRegistry& r = netdetail::registry();
  // Under the table's lock, which operator registrations take too: a key
  // goes to one of the two tables, whichever registers it first.
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!check) {
    r.problems.push_back(fmt::format("{}: registered without a check of its nodes", type_key));
    return false;
  }
  // An operator's node class keeps its key: files name it for the operation.
  const std::vector<std::string> operators = Operation::NodeTypeKeys();
  const bool is_operator =
      std::find(operators.begin(), operators.end(), type_key) != operators.end();
  auto taken = r.types.find(std::string(type_key));
  if (is_operator || taken != r.types.end()) {
    const bool operation = is_operator || taken->second.is_operation;
    r.problems.push_back(
        fmt::format("{}: {} is already registered under this type key", type_key,
                    operation ? "an operator node class" : "an object node class"));
    return false;
  }
  netdetail::ObjectClass cls;
  cls.make = std::move(make);
  cls.check = std::move(check);
  r.types.emplace(std::string(type_key), std::move(cls));
  return true;
}

std::vector<std::string> detail::ObjectNodeTypeKeys() {
  netdetail::ClassRegistry& r = netdetail::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<std::string> keys;
  for (const auto& entry : r.types) {
    if (!entry.second.is_operation) keys.push_back(entry.first);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> ObjectNodeTypeLoadProblems() {
  netdetail::ClassRegistry& r = netdetail::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.problems;
}

}  // namespace zemi
}  // namespace orvane

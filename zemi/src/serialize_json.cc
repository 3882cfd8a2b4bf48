// Network files as JSON (docs/network-json.md): the network document, the
// objects in it (written and read through the reflection visitors) and the
// checks that make a file from outside safe to read.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "orvane-utils/files.h"
#include "orvane-zemi/core/attrs.h"
#include "orvane-zemi/core/distribution.h"
#include "orvane-zemi/core/layout.h"
#include "orvane-zemi/core/mem_type.h"
#include "orvane-zemi/core/quantized_type.h"
#include "orvane-zemi/core/tensor_type.h"
#include "serialize_internal.h"

namespace orvane {
namespace zemi {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kFormat = "orvane-zemi-network";
constexpr int64_t kFormatVersion = 1;
// Deepest nesting of objects in a file; keeps a hostile file from exhausting the stack.
constexpr int kMaxDepth = 64;

// The fields every operation has; a file gives them their own keys.
bool isOperationField(std::string_view name) {
  return name == "op_id" || name == "name" || name == "inputs" || name == "outputs" ||
         name == "compile_target" || name == "tags";
}

// ---------------------------------------------------------------------------
// Object classes a file can name

struct ObjectType {
  std::function<ObjectRef()> make;
  std::function<void(const ObjectRef&)> check;
};

struct ObjectTypes {
  std::mutex mutex;
  std::unordered_map<std::string, ObjectType> types;
  // Handle class text -> whether a node fits a field of that class.
  std::unordered_map<std::string, std::function<bool(const Object*)>> classes;
};

template <typename XNode>
void addType(ObjectTypes& registry, std::function<void(const ObjectRef&)> check = {}) {
  registry.types.emplace(std::string(TypeKeyOf<XNode>()),
                         ObjectType{[] { return ObjectRef(new XNode()); }, std::move(check)});
}

template <typename X>
void addClass(ObjectTypes& registry) {
  using XNode = typename X::ContainerType;
  registry.classes.emplace(TypeName<X>(), [](const Object* node) {
    return dynamic_cast<const XNode*>(node) != nullptr;
  });
}

void checkAxisName(const ObjectRef& ref) {
  const auto* node = static_cast<const AxisNameNode*>(ref.get());
  ORVANE_CHECK(node->name.size() == 1, "axis name \"{}\" is not one character", node->name);
  if (const auto* unit = dynamic_cast<const AxisUnitNode*>(node)) {
    (void)AxisUnit(node->name[0], unit->unit);
  } else {
    (void)AxisName(node->name[0]);
  }
}

ObjectTypes& objectTypes() {
  static ObjectTypes* registry = [] {
    auto* r = new ObjectTypes();  // lives as long as the process
    addType<BoolTypeNode>(*r);
    addType<IntegerTypeNode>(*r, [](const ObjectRef& ref) {
      const auto* node = static_cast<const IntegerTypeNode*>(ref.get());
      ORVANE_CHECK(1 <= node->width && node->width <= IntegerType::kMaxBits,
                   "an integer type has {} bits; 1 to {} are possible", node->width,
                   IntegerType::kMaxBits);
    });
    addType<FloatTypeNode>(*r, [](const ObjectRef& ref) {
      const FloatType::Semantics s = static_cast<const FloatTypeNode*>(ref.get())->semantics;
      constexpr int64_t kLimit = 1 << 20;
      ORVANE_CHECK(-kLimit < s.emin && s.emax < kLimit && s.precision < kLimit && s.bits < kLimit,
                   "float type semantics out of range");
      (void)FloatType(static_cast<int>(s.emax), static_cast<int>(s.emin),
                      static_cast<int>(s.precision), static_cast<int>(s.bits));
    });
    addType<TensorTypeNode>(*r);
    addType<CalibratedTypeNode>(*r);
    addType<NormalizedTypeNode>(*r);
    addType<QuantizedTypeNode>(*r);
    addType<NormalizedQuantizedTypeNode>(*r);
    addType<HostMemNode>(*r);
    addType<OnChipMemNode>(*r);
    addType<ExternalMemNode>(*r);
    addType<ChunkMemNode>(*r);
    addType<AxisNameNode>(*r, checkAxisName);
    addType<AxisUnitNode>(*r, checkAxisName);
    addType<LayoutNode>(*r, [](const ObjectRef& ref) {
      (void)Layout(static_cast<const LayoutNode*>(ref.get())->axis_names);
    });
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
  return *registry;
}

ObjectRef makeObject(const std::string& type_key) {
  ObjectTypes& registry = objectTypes();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.types.find(type_key);
    if (it != registry.types.end()) return it->second.make();
  }
  return Operation::MakeByTypeKey(type_key);  // Error for an unknown key
}

void checkObject(const ObjectRef& ref) {
  ObjectTypes& registry = objectTypes();
  std::function<void(const ObjectRef&)> check;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.types.find(std::string(ref->typeKey()));
    if (it != registry.types.end()) check = it->second.check;
  }
  if (check) check(ref);
}

// ---------------------------------------------------------------------------
// Declared field types ("orvane::zemi::Array<orvane::zemi::Value>")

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

enum class ArrayKind { kInt, kFloat, kBool, kHandle };

bool scalarElement(std::string_view element, ArrayKind& kind) {
  if (element == "long" || element == "longint" || element == "int64_t" || element == "longlong" ||
      element == "longlongint") {
    kind = ArrayKind::kInt;
  } else if (element == "float") {
    kind = ArrayKind::kFloat;
  } else if (element == "bool") {
    kind = ArrayKind::kBool;
  } else {
    return false;
  }
  return true;
}

// Whether `ref` may be stored in a field declared as `type`. An empty handle
// fits every class.
bool fits(const ObjectRef& ref, std::string_view type) {
  if (!ref.defined() || type.empty() || type == TypeName<ObjectRef>()) return true;
  const Object* node = ref.get();
  std::string_view inner;
  if (templateArg(type, "Optional", inner)) return fits(ref, inner);
  if (templateArg(type, "Array", inner)) {
    ArrayKind kind;
    if (scalarElement(inner, kind)) {
      switch (kind) {
        case ArrayKind::kInt: return dynamic_cast<const ArrayNode<int64_t>*>(node) != nullptr;
        case ArrayKind::kFloat: return dynamic_cast<const ArrayNode<float>*>(node) != nullptr;
        default: return dynamic_cast<const ArrayNode<bool>*>(node) != nullptr;
      }
    }
    const auto* array = dynamic_cast<const ArrayNode<ObjectRef>*>(node);
    if (array == nullptr) return false;
    for (const ObjectRef& item : array->data) {
      if (!fits(item, inner)) return false;
    }
    return true;
  }
  if (templateArg(type, "Map", inner)) {
    const auto* map = dynamic_cast<const MapNode*>(node);
    std::string_view key_type, value_type;
    if (map == nullptr || !splitPair(inner, key_type, value_type)) return false;
    for (const auto& entry : map->data) {
      if (!fits(entry.first, key_type) || !fits(entry.second, value_type)) return false;
    }
    return true;
  }
  if (type == TypeName<String>()) return dynamic_cast<const StringNode*>(node) != nullptr;
  ObjectTypes& registry = objectTypes();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.classes.find(std::string(type));
    if (it != registry.classes.end()) return it->second(node);
  }
  const std::string_view key = node->typeKey();
  return key.size() == type.size() + 4 && key.substr(0, type.size()) == type &&
         key.substr(type.size()) == "Node";
}

// ---------------------------------------------------------------------------
// Writing

Json floatJson(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return value;
}

class Writer {
 public:
  // Values written by reference, by id.
  std::map<int64_t, Value> values;

  void addValue(const Value& v) {
    auto inserted = values.emplace(v->v_id, v);
    ORVANE_CHECK(inserted.first->second.same_as(v), "two values of the network have the id {}",
                 v->v_id);
  }

  Json object(const ObjectRef& ref, int depth = 0);
  // The fields of a node; `skip_operation_fields` leaves out those every
  // operation has.
  Json fields(Node* node, bool skip_operation_fields, int depth);

  Json tags(const Map<String, ObjectRef>& tags, int depth) {
    Json out = Json::object();
    if (!tags.defined()) return out;
    std::map<std::string, ObjectRef> sorted;
    tags.forEach([&](const String& key, const ObjectRef& value) {
      ORVANE_CHECK(key.defined(), "a tag has an empty key");
      sorted.emplace(key.str(), value);
    });
    for (const auto& entry : sorted) out[entry.first] = object(entry.second, depth + 1);
    return out;
  }

 private:
  std::unordered_set<const Object*> active_;  // objects being written (cycle guard)
};

class WriteVisitor final : public AttrVisitor {
 public:
  WriteVisitor(Writer& writer, Json& out, bool skip, int depth)
      : writer_(writer), out_(out), skip_(skip), depth_(depth) {}
  void visit(std::string_view name, float* value) override {
    if (!skipped(name)) out_[std::string(name)] = floatJson(*value);
  }
  void visit(std::string_view name, double* value) override {
    if (!skipped(name)) out_[std::string(name)] = floatJson(*value);
  }
  void visit(std::string_view name, int64_t* value) override {
    if (!skipped(name)) out_[std::string(name)] = *value;
  }
  void visit(std::string_view name, uint64_t* value) override {
    if (!skipped(name)) out_[std::string(name)] = *value;
  }
  void visit(std::string_view name, bool* value) override {
    if (!skipped(name)) out_[std::string(name)] = *value;
  }
  void visit(std::string_view name, std::string* value, std::string_view) override {
    if (!skipped(name)) out_[std::string(name)] = *value;
  }
  void visit(std::string_view name, ObjectRef* value, std::string_view) override {
    if (!skipped(name)) out_[std::string(name)] = writer_.object(*value, depth_ + 1);
  }

 private:
  bool skipped(std::string_view name) const { return skip_ && isOperationField(name); }
  Writer& writer_;
  Json& out_;
  bool skip_;
  int depth_;
};

Json Writer::fields(Node* node, bool skip_operation_fields, int depth) {
  Json out = Json::object();
  WriteVisitor visitor(*this, out, skip_operation_fields, depth);
  node->accept(&visitor);
  return out;
}

Json Writer::object(const ObjectRef& ref, int depth) {
  if (!ref.defined()) return nullptr;
  ORVANE_CHECK(depth <= kMaxDepth, "objects are nested deeper than {} levels", kMaxDepth);
  Object* node = ref.get();
  if (const auto* s = dynamic_cast<const StringNode*>(node)) return std::string(s->view());
  if (const auto* a = dynamic_cast<const ArrayNode<int64_t>*>(node)) return Json(a->data);
  if (const auto* a = dynamic_cast<const ArrayNode<bool>*>(node)) {
    Json out = Json::array();
    for (bool b : a->data) out.push_back(b);
    return out;
  }
  if (const auto* a = dynamic_cast<const ArrayNode<float>*>(node)) {
    Json out = Json::array();
    for (float f : a->data) out.push_back(floatJson(f));
    return out;
  }
  if (auto* v = dynamic_cast<ValueNode*>(node)) {
    addValue(UncheckedCast<Value>(ref));
    return Json{{"$value", v->v_id}};
  }
  ORVANE_CHECK(active_.insert(node).second, "the objects of the network refer to themselves ({})",
               node->typeKey());
  struct Leave {
    std::unordered_set<const Object*>& set;
    const Object* node;
    ~Leave() { set.erase(node); }
  } leave{active_, node};
  if (const auto* a = dynamic_cast<const ArrayNode<ObjectRef>*>(node)) {
    Json out = Json::array();
    for (const ObjectRef& item : a->data) out.push_back(object(item, depth + 1));
    return out;
  }
  if (const auto* m = dynamic_cast<const MapNode*>(node)) {
    std::vector<std::pair<std::string, Json>> entries;
    for (const auto& entry : m->data) {
      Json pair = Json::array({object(entry.first, depth + 1), object(entry.second, depth + 1)});
      entries.emplace_back(pair[0].dump(), std::move(pair));
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });  // stable files
    Json list = Json::array();
    for (auto& entry : entries) list.push_back(std::move(entry.second));
    return Json{{"$map", std::move(list)}};
  }
  auto* reflective = dynamic_cast<Node*>(node);
  ORVANE_CHECK(reflective != nullptr, "a {} cannot be written to a network file", node->typeKey());
  Json out = Json::object();
  out["$type"] = std::string(node->typeKey());
  WriteVisitor visitor(*this, out, false, depth);
  reflective->accept(&visitor);
  return out;
}

// ---------------------------------------------------------------------------
// Reading

std::string jsonKind(const Json& j) { return j.type_name(); }

class Reader {
 public:
  std::map<int64_t, Value> values;

  Value valueById(int64_t id, const std::string& where) const {
    auto it = values.find(id);
    ORVANE_CHECK(it != values.end(), "{} names the value id {}, which the file does not list",
                 where, id);
    return it->second;
  }

  // An object for a field declared as `type`; `current` is the field's value
  // so far (its array kind decides that of an array read).
  ObjectRef object(const Json& j, std::string_view type, const ObjectRef& current,
                   const std::string& where, int depth = 0);
  // Reads the fields of `node` from `j`; every key of `j` must name a field.
  void fields(Node* node, const Json& j, bool skip_operation_fields, const std::string& where,
              int depth);
  Map<String, ObjectRef> tags(const Json& j, const std::string& where, int depth);

 private:
  ObjectRef array(const Json& j, std::string_view type, const ObjectRef& current,
                  const std::string& where, int depth);
};

int64_t asInt64(const Json& j, const std::string& where) {
  ORVANE_CHECK(j.is_number_integer(), "{} must be an integer, not {}", where, jsonKind(j));
  if (j.is_number_unsigned()) {
    const auto u = j.get<uint64_t>();
    ORVANE_CHECK(u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()),
                 "{} is out of range: {}", where, u);
    return static_cast<int64_t>(u);
  }
  return j.get<int64_t>();
}

uint64_t asUInt64(const Json& j, const std::string& where) {
  ORVANE_CHECK(j.is_number_unsigned() || (j.is_number_integer() && j.get<int64_t>() >= 0),
               "{} must be a non-negative integer", where);
  return j.get<uint64_t>();
}

double asDouble(const Json& j, const std::string& where) {
  if (j.is_string()) {
    const auto& text = j.get_ref<const std::string&>();
    if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (text == "inf") return std::numeric_limits<double>::infinity();
    if (text == "-inf") return -std::numeric_limits<double>::infinity();
  }
  ORVANE_CHECK(j.is_number(), "{} must be a number, not {}", where, jsonKind(j));
  return j.get<double>();
}

bool asBool(const Json& j, const std::string& where) {
  ORVANE_CHECK(j.is_boolean(), "{} must be true or false, not {}", where, jsonKind(j));
  return j.get<bool>();
}

const std::string& asString(const Json& j, const std::string& where) {
  ORVANE_CHECK(j.is_string(), "{} must be a string, not {}", where, jsonKind(j));
  return j.get_ref<const std::string&>();
}

const Json& member(const Json& j, const char* key, const std::string& where) {
  auto it = j.find(key);
  ORVANE_CHECK(it != j.end(), "{} has no \"{}\"", where, key);
  return *it;
}

const Json* optionalMember(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

class ReadVisitor final : public AttrVisitor {
 public:
  ReadVisitor(Reader& reader, const Json& in, bool skip, std::string where, int depth)
      : reader_(reader), in_(in), skip_(skip), where_(std::move(where)), depth_(depth) {}

  void visit(std::string_view name, float* value) override {
    if (const Json* j = take(name)) {
      const double d = asDouble(*j, field(name));
      ORVANE_CHECK(!std::isfinite(d) || std::fabs(d) <= std::numeric_limits<float>::max(),
                   "{} is out of the range of a float", field(name));
      *value = static_cast<float>(d);
    }
  }
  void visit(std::string_view name, double* value) override {
    if (const Json* j = take(name)) *value = asDouble(*j, field(name));
  }
  void visit(std::string_view name, int64_t* value) override {
    if (const Json* j = take(name)) *value = asInt64(*j, field(name));
  }
  void visit(std::string_view name, uint64_t* value) override {
    if (const Json* j = take(name)) *value = asUInt64(*j, field(name));
  }
  void visit(std::string_view name, bool* value) override {
    if (const Json* j = take(name)) *value = asBool(*j, field(name));
  }
  void visit(std::string_view name, std::string* value, std::string_view) override {
    if (const Json* j = take(name)) *value = asString(*j, field(name));
  }
  void visit(std::string_view name, ObjectRef* value, std::string_view type_info) override {
    if (const Json* j = take(name)) {
      *value = reader_.object(*j, type_info, *value, field(name), depth_ + 1);
    }
  }

  // Keys of the input that named no field.
  std::vector<std::string> unread() const {
    std::vector<std::string> result;
    for (const auto& item : in_.items()) {
      if (item.key() != "$type" && read_.count(item.key()) == 0) result.push_back(item.key());
    }
    return result;
  }

 private:
  const Json* take(std::string_view name) {
    if (skip_ && isOperationField(name)) return nullptr;
    auto it = in_.find(std::string(name));
    if (it == in_.end()) return nullptr;  // absent: the default stays
    read_.insert(std::string(name));
    return &*it;
  }
  std::string field(std::string_view name) const { return fmt::format("{}.{}", where_, name); }

  Reader& reader_;
  const Json& in_;
  bool skip_;
  std::string where_;
  int depth_;
  std::unordered_set<std::string> read_;
};

void Reader::fields(Node* node, const Json& j, bool skip_operation_fields, const std::string& where,
                    int depth) {
  ORVANE_CHECK(j.is_object(), "{} must be an object, not {}", where, jsonKind(j));
  ReadVisitor visitor(*this, j, skip_operation_fields, where, depth);
  node->accept(&visitor);
  const std::vector<std::string> unread = visitor.unread();
  ORVANE_CHECK(unread.empty(), "{} has no field \"{}\" ({})", where,
               unread.empty() ? std::string() : unread.front(), node->typeKey());
}

ObjectRef Reader::array(const Json& j, std::string_view type, const ObjectRef& current,
                        const std::string& where, int depth) {
  ArrayKind kind = ArrayKind::kHandle;
  std::string_view element, inner;
  if (templateArg(type, "Optional", inner)) type = inner;  // a present optional: its array
  const bool declared = templateArg(type, "Array", element);
  if (dynamic_cast<const ArrayNode<int64_t>*>(current.get()) != nullptr) {
    kind = ArrayKind::kInt;
  } else if (dynamic_cast<const ArrayNode<float>*>(current.get()) != nullptr) {
    kind = ArrayKind::kFloat;
  } else if (dynamic_cast<const ArrayNode<bool>*>(current.get()) != nullptr) {
    kind = ArrayKind::kBool;
  } else if (declared && scalarElement(element, kind)) {
  } else if (!declared && !j.empty()) {
    // No declared class: the elements tell.
    bool ints = true, numbers = true, bools = true;
    for (const Json& item : j) {
      ints &= item.is_number_integer();
      numbers &= item.is_number();
      bools &= item.is_boolean();
    }
    kind = ints ? ArrayKind::kInt : numbers ? ArrayKind::kFloat : bools ? ArrayKind::kBool : kind;
  }
  std::size_t index = 0;
  auto at = [&] { return fmt::format("{}[{}]", where, index); };
  switch (kind) {
    case ArrayKind::kInt: {
      Array<int64_t> out;
      for (const Json& item : j) out.push_back(asInt64(item, at())), ++index;
      return std::move(out);
    }
    case ArrayKind::kFloat: {
      Array<float> out;
      for (const Json& item : j) {
        const double d = asDouble(item, at());
        ORVANE_CHECK(!std::isfinite(d) || std::fabs(d) <= std::numeric_limits<float>::max(),
                     "{} is out of the range of a float", at());
        out.push_back(static_cast<float>(d));
        ++index;
      }
      return std::move(out);
    }
    case ArrayKind::kBool: {
      Array<bool> out;
      for (const Json& item : j) out.push_back(asBool(item, at())), ++index;
      return std::move(out);
    }
    default: {
      auto* node = new ArrayNode<ObjectRef>();
      ObjectRef out(node);
      node->data.reserve(j.size());
      for (const Json& item : j) {
        node->data.push_back(object(item, declared ? element : std::string_view(), ObjectRef(), at(),
                                    depth + 1));
        ++index;
      }
      return out;
    }
  }
}

ObjectRef Reader::object(const Json& j, std::string_view type, const ObjectRef& current,
                         const std::string& where, int depth) {
  ORVANE_CHECK(depth <= kMaxDepth, "{} is nested deeper than {} levels", where, kMaxDepth);
  ObjectRef result;
  if (j.is_null()) {
    return result;
  } else if (j.is_string()) {
    result = String(j.get<std::string>());
  } else if (j.is_array()) {
    result = array(j, type, current, where, depth);
  } else if (j.is_object() && j.contains("$value")) {
    ORVANE_CHECK(j.size() == 1, "{}: a value reference holds only \"$value\"", where);
    result = valueById(asInt64(j["$value"], where + ".$value"), where);
  } else if (j.is_object() && j.contains("$map")) {
    ORVANE_CHECK(j.size() == 1, "{}: a map holds only \"$map\"", where);
    const Json& entries = j["$map"];
    ORVANE_CHECK(entries.is_array(), "{}.$map must be a list of [key, value] pairs", where);
    std::string_view inner, key_type, value_type;
    if (templateArg(type, "Map", inner)) splitPair(inner, key_type, value_type);
    auto* node = new MapNode();
    result = ObjectRef(node);
    std::size_t index = 0;
    for (const Json& entry : entries) {
      const std::string at = fmt::format("{}.$map[{}]", where, index++);
      ORVANE_CHECK(entry.is_array() && entry.size() == 2, "{} must be a [key, value] pair", at);
      ObjectRef key = object(entry[0], key_type, ObjectRef(), at, depth + 1);
      ORVANE_CHECK(key.defined(), "{} has an empty key", at);
      node->data[key] = object(entry[1], value_type, ObjectRef(), at, depth + 1);
    }
  } else if (j.is_object()) {
    const std::string& key = asString(member(j, "$type", where), where + ".$type");
    result = makeObject(key);
    auto* node = dynamic_cast<Node*>(result.get());
    ORVANE_CHECK(node != nullptr, "{}: {} cannot be read from a file", where, key);
    fields(node, j, false, where, depth);
    checkObject(result);
    if (auto* op = dynamic_cast<OperationNode*>(node)) {
      Operation handle(op);
      for (std::size_t i = 0; i < op->outputs.size(); ++i) {
        Value v = op->outputs[static_cast<int64_t>(i)];
        if (v.defined() && v->producer == nullptr) handle.bindOutput(v, i);
      }
    }
  } else {
    ORVANE_THROW("{}: a {} is no object", where, jsonKind(j));
  }
  ORVANE_CHECK(fits(result, type), "{} holds a {} where a {} is expected", where,
               result->typeKey(), type);
  return result;
}

Map<String, ObjectRef> Reader::tags(const Json& j, const std::string& where, int depth) {
  ORVANE_CHECK(j.is_object(), "{} must be an object, not {}", where, jsonKind(j));
  Map<String, ObjectRef> out;
  for (const auto& item : j.items()) {
    out.set(String(item.key()),
            object(item.value(), "", ObjectRef(), fmt::format("{}.{}", where, item.key()), depth + 1));
  }
  return out;
}

}  // namespace

bool RegisterObjectNodeType(std::string_view type_key, std::function<ObjectRef()> make,
                            std::function<void(const ObjectRef&)> check) {
  ObjectTypes& registry = objectTypes();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.types
      .emplace(std::string(type_key), ObjectType{std::move(make), std::move(check)})
      .second;
}

namespace netdetail {

// ---------------------------------------------------------------------------
// The network document

Json networkToDoc(const Network& network, bool calc_md5, const std::string* known_md5) {
  const NetworkNode* net = network.operator->();
  net->rebuild();  // parameters set as attributes of bound operations are seen too
  Writer writer;
  Json doc = Json::object();
  doc["format"] = std::string(kFormat);
  doc["format_version"] = kFormatVersion;
  doc["name"] = net->name;
  doc["framework_kind"] = std::string(EnumName(net->framework_kind));
  doc["framework_version"] = net->framework_version;
  doc["orvane_zemi_version"] = net->orvane_zemi_version;
  doc["orvane_version"] = net->orvane_version;
  doc["swap_mode"] = net->swap_mode;
  doc["llm_mode"] = net->llm_mode;
  const uint64_t params_bytes = paramsBytes(net);
  doc["params_bytes"] = params_bytes;
  std::string md5;
  if (calc_md5 && known_md5 != nullptr) {
    md5 = *known_md5;
  } else if (calc_md5) {
    // A network read from a file without its parameters keeps the digest it
    // was read with.
    bool reachable = true;
    for (const Params& p : storedParams(net)) {
      reachable &= p->data != nullptr || net->lazy_sources.count(p.get()) != 0;
    }
    const bool recorded = !net->params_md5.empty() && net->params_bytes == params_bytes;
    md5 = reachable || !recorded ? paramsMd5(net) : net->params_md5;
  }
  doc["params_md5"] = md5;
  doc["ai_target"] = writer.object(net->ai_target);
  doc["tags"] = writer.tags(net->tags, 0);
  doc["values"] = Json::array();

  Json ops = Json::array();
  for (const Operation& op : net->ops) {
    OperationNode* node = op.get();
    Json entry = Json::object();
    entry["type"] = std::string(node->typeKey());
    entry["id"] = node->op_id;
    entry["name"] = node->name;
    Json inputs = Json::array();
    for (const Value& v : node->inputs) {
      if (v.defined()) writer.addValue(v);
      inputs.push_back(v.defined() ? Json(v->v_id) : Json(nullptr));
    }
    Json outputs = Json::array();
    for (const Value& v : node->outputs) {
      writer.addValue(v);
      outputs.push_back(v->v_id);
    }
    entry["inputs"] = std::move(inputs);
    entry["outputs"] = std::move(outputs);
    entry["compile_target"] = writer.object(node->compile_target, 1);
    entry["tags"] = writer.tags(node->tags, 1);
    entry["attrs"] = writer.fields(node, true, 1);
    ops.push_back(std::move(entry));
  }

  Json& values = doc["values"];
  for (const auto& item : writer.values) {
    const Value& v = item.second;
    const ValueNode* node = v.get();
    Json entry = Json::object();
    entry["id"] = node->v_id;
    entry["name"] = node->name;
    const auto* params = dynamic_cast<const ParamsNode*>(node);
    entry["kind"] = params != nullptr ? "params" : "value";
    entry["dtype"] = writer.object(node->dtype, 1);
    entry["mtype"] = writer.object(node->mtype, 1);
    if (params != nullptr) {
      entry["allow_no_data"] = params->allow_no_data;
      entry["swap"] = params->swap;
    }
    values.push_back(std::move(entry));
  }
  doc["ops"] = std::move(ops);
  return doc;
}

Network networkFromDoc(const Json& doc) {
  ORVANE_CHECK(doc.is_object(), "a network file holds an object, not {}", jsonKind(doc));
  const std::string top = "network";
  ORVANE_CHECK(asString(member(doc, "format", top), "format") == kFormat,
               "the file is no network file (format \"{}\")", doc["format"].get<std::string>());
  const int64_t version = asInt64(member(doc, "format_version", top), "format_version");
  ORVANE_CHECK(1 <= version && version <= kFormatVersion,
               "network file format version {} is not supported (1 to {})", version,
               kFormatVersion);
  Reader reader;

  // Values.
  const Json& values = member(doc, "values", top);
  ORVANE_CHECK(values.is_array(), "values must be a list");
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Json& entry = values[i];
    const std::string where = fmt::format("values[{}]", i);
    ORVANE_CHECK(entry.is_object(), "{} must be an object", where);
    const int64_t id = asInt64(member(entry, "id", where), where + ".id");
    const std::string& kind = asString(member(entry, "kind", where), where + ".kind");
    ORVANE_CHECK(kind == "value" || kind == "params", "{}.kind is \"{}\": \"value\" or \"params\"",
                 where, kind);
    Value v;
    if (kind == "params") {
      Params p = MakeHandle<Params>();
      if (const Json* j = optionalMember(entry, "allow_no_data")) {
        p->allow_no_data = asBool(*j, where + ".allow_no_data");
      }
      if (const Json* j = optionalMember(entry, "swap")) p->swap = asBool(*j, where + ".swap");
      v = p;
    } else {
      v = MakeHandle<Value>();
    }
    v->v_id = id;
    if (const Json* j = optionalMember(entry, "name")) v->name = asString(*j, where + ".name");
    if (const Json* j = optionalMember(entry, "dtype")) {
      v->dtype = Downcast<DataType>(
          reader.object(*j, TypeName<DataType>(), ObjectRef(), where + ".dtype", 1));
    }
    if (const Json* j = optionalMember(entry, "mtype")) {
      v->mtype = Downcast<MemType>(
          reader.object(*j, TypeName<MemType>(), ObjectRef(), where + ".mtype", 1));
    }
    ORVANE_CHECK(reader.values.emplace(id, v).second, "two values of the file have the id {}", id);
  }

  // Network.
  Framework kind = EnumFromName<Framework>(
      asString(member(doc, "framework_kind", top), "framework_kind"));
  CompileTarget ai_target = Downcast<CompileTarget>(reader.object(
      member(doc, "ai_target", top), TypeName<CompileTarget>(), ObjectRef(), "ai_target"));
  ORVANE_CHECK(ai_target.defined(), "the network file has no ai_target");
  auto flag = [&](const char* key) {
    const Json* j = optionalMember(doc, key);
    return j != nullptr && asBool(*j, key);
  };
  auto text = [&](const char* key) {
    const Json* j = optionalMember(doc, key);
    return j == nullptr ? std::string() : asString(*j, key);
  };
  Network network(text("name"), kind, text("framework_version"), flag("swap_mode"),
                  flag("llm_mode"), ai_target);
  NetworkNode* net = network.get();
  net->orvane_zemi_version = text("orvane_zemi_version");
  net->orvane_version = text("orvane_version");
  const uint64_t recorded_bytes = asUInt64(member(doc, "params_bytes", top), "params_bytes");
  net->params_md5 = text("params_md5");
  if (const Json* j = optionalMember(doc, "tags")) net->tags = reader.tags(*j, "tags", 0);

  // Operations, in execution order.
  const Json& ops = member(doc, "ops", top);
  ORVANE_CHECK(ops.is_array(), "ops must be a list");
  std::unordered_set<int64_t> produced;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Json& entry = ops[i];
    const std::string where = fmt::format("ops[{}]", i);
    ORVANE_CHECK(entry.is_object(), "{} must be an object", where);
    Operation op = Operation::MakeByTypeKey(asString(member(entry, "type", where), where + ".type"));
    OperationNode* node = op.get();
    node->op_id = asInt64(member(entry, "id", where), where + ".id");
    if (const Json* j = optionalMember(entry, "name")) node->name = asString(*j, where + ".name");
    const std::string label = fmt::format("{} ({})", where, node->typeKey());

    if (const Json* j = optionalMember(entry, "attrs")) {
      reader.fields(node, *j, true, label + ".attrs", 1);
    }
    node->checkBound();

    const Json& inputs = member(entry, "inputs", where);
    ORVANE_CHECK(inputs.is_array(), "{}.inputs must be a list", where);
    std::vector<Value> input_values;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      const std::string at = fmt::format("{}.inputs[{}]", label, k);
      input_values.push_back(inputs[k].is_null() ? Value()
                                                 : reader.valueById(asInt64(inputs[k], at), at));
    }
    const Json& outputs = member(entry, "outputs", where);
    ORVANE_CHECK(outputs.is_array(), "{}.outputs must be a list", where);
    std::vector<Value> output_values;
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      const std::string at = fmt::format("{}.outputs[{}]", label, k);
      const int64_t id = asInt64(outputs[k], at);
      ORVANE_CHECK(produced.insert(id).second, "{}: value {} is an output of two operations", at, id);
      output_values.push_back(reader.valueById(id, at));
    }
    op.setInputs(Array<Value>(input_values));
    op.setOutputs(Array<Value>(output_values));
    if (const Json* j = optionalMember(entry, "compile_target")) {
      node->compile_target = Downcast<CompileTarget>(
          reader.object(*j, TypeName<CompileTarget>(), ObjectRef(), label + ".compile_target", 1));
    }
    if (const Json* j = optionalMember(entry, "tags")) node->tags = reader.tags(*j, label + ".tags", 1);
    network.addOp(op);
  }
  net->sync();
  const uint64_t actual = paramsBytes(net);
  ORVANE_CHECK(recorded_bytes == actual,
               "the file records {} bytes of parameter data, but its parameters take {}",
               recorded_bytes, actual);
  net->params_bytes = recorded_bytes;
  return network;
}

// ---------------------------------------------------------------------------
// Files

std::string readFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  ORVANE_CHECK(in.is_open(), "cannot open the {} {}", what, path);
  std::ostringstream content;
  content << in.rdbuf();
  ORVANE_CHECK(!in.bad(), "cannot read the {} {}", what, path);
  return content.str();
}

void writeFile(const std::string& path, const std::string& data, const char* what) {
  WriteFileAtomically(path, data, what);
}

}  // namespace netdetail

// ---------------------------------------------------------------------------
// Network members

namespace {

bool isScalar(const Json& j) { return !j.is_object() && !j.is_array(); }

// Indented by tabs, one level per line, with lists of plain values (shapes,
// ids) kept on one line.
void writeText(const Json& j, int depth, std::string& out) {
  auto indent = [&](int level) { out.append(static_cast<std::size_t>(level), '\t'); };
  if (j.is_object() && !j.empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& item : j.items()) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      out += Json(item.key()).dump();
      out += ": ";
      writeText(item.value(), depth + 1, out);
    }
    out += "\n";
    indent(depth);
    out += "}";
  } else if (j.is_array() && !j.empty() && std::all_of(j.begin(), j.end(), isScalar)) {
    out += "[";
    bool first = true;
    for (const Json& item : j) {
      if (!first) out += ", ";
      first = false;
      out += item.dump();
    }
    out += "]";
  } else if (j.is_array() && !j.empty()) {
    out += "[\n";
    bool first = true;
    for (const Json& item : j) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      writeText(item, depth + 1, out);
    }
    out += "\n";
    indent(depth);
    out += "]";
  } else {
    out += j.dump();
  }
}

std::string dumpText(const Network& net, bool calc_md5, const std::string* known_md5 = nullptr) {
  Json doc = netdetail::networkToDoc(net, calc_md5, known_md5);
  std::string text;
  try {
    writeText(doc, 0, text);
  } catch (const nlohmann::json::exception& e) {
    ORVANE_THROW("the network cannot be written as JSON: {}", e.what());
  }
  NetworkNode* node = const_cast<NetworkNode*>(net.get());
  node->params_bytes = doc["params_bytes"].get<uint64_t>();
  if (calc_md5) node->params_md5 = doc["params_md5"].get<std::string>();
  return text + "\n";
}

Network parseText(const std::string& text, const std::string& source) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    ORVANE_THROW("cannot parse the network JSON {}: {}", source, e.what());
  }
  try {
    return netdetail::networkFromDoc(doc);
  } catch (const nlohmann::json::exception& e) {
    ORVANE_THROW("malformed network JSON {}: {}", source, e.what());
  }
}

}  // namespace

void netdetail::writeJsonFile(const Network& net, const std::string& path, bool calc_md5,
                              const std::string* known_md5) {
  netdetail::writeFile(path, dumpText(net, calc_md5, known_md5), "network JSON file");
}

void Network::dumpJson(std::ostream& stream, bool calc_md5) const {
  const std::string text = dumpText(*this, calc_md5);
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  ORVANE_CHECK(!stream.fail(), "writing the network JSON to the stream failed");
}

void Network::dumpJsonToFile(const std::string& file_path, bool calc_md5, bool validate) const {
  if (validate) this->validate();
  netdetail::writeJsonFile(*this, file_path, calc_md5);
}

Network Network::CreateFromJson(std::istream& stream) {
  std::ostringstream content;
  content << stream.rdbuf();
  return parseText(content.str(), "stream");
}

Network Network::CreateFromJsonFile(const std::string& file_path) {
  return parseText(netdetail::readFile(file_path, "network JSON file"), file_path);
}

}  // namespace zemi
}  // namespace orvane

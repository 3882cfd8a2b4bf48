// Flat network files (zemi/schema/network.fbs). Written from the network
// walk with every repeated object stored once; read straight from the
// verified buffer into IR objects through the reflection visitors.
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_map>

#include "network_generated.h"
#include "serialize_internal.h"

namespace orvane {
namespace zemi {

namespace fb = orvane::zemi::flat;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using netdetail::ClassField;
using netdetail::FieldCursor;
using netdetail::FieldType;
using netdetail::ObjectClass;
using netdetail::Where;
using netdetail::fieldType;
using netdetail::kFormat;
using netdetail::kMaxDepth;

namespace {

constexpr int64_t kFlatFormatVersion = 2;

using ItemList = flatbuffers::Vector<Offset<fb::Item>>;
using netdetail::NetworkBuilder;

struct ClassState;
// What a reader holds for each object a file names: the object, once made,
// its class and its levels.
constexpr uint64_t kSlotHeap = sizeof(ObjectRef) + sizeof(ClassState*) + sizeof(uint8_t);

// ---------------------------------------------------------------------------
// Writing

// One item waiting to be written: objects are written only once their
// content is known, so that a repeated object is stored once.
struct Pending {
  fb::Kind kind = fb::Kind_None;
  Offset<flatbuffers::String> name;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  Offset<flatbuffers::String> s;  // a short text, stored once
  std::size_t text_size = 0;       // Text, Enum, String
  const std::string* long_text = nullptr;  // a longer one, stored at each use
  const std::vector<int64_t>* ints = nullptr;
  const std::vector<float>* floats = nullptr;
  const std::vector<bool>* bools = nullptr;
  // List, Map: the elements, lists_[list_begin, list_end)
  std::size_t list_begin = 0, list_end = 0;
  Offset<ItemList> built;  // a field list already written (tags, attrs)
};

class FlatSink final : public netdetail::NetworkSink {
 public:
  FlatSink() : b_(1 << 20) { frames_.reserve(16); }

  std::string result;

  void head(const netdetail::NetworkHead& h) override {
    head_ = h;
    framework_kind_ = std::string(h.framework_kind);
    name_ = b_.CreateString(h.name.data(), h.name.size());
    push(Frame::kTop);
  }

  void beginOp(std::string_view type_key, int64_t id, std::string_view name,
               const std::vector<int64_t>& inputs, const std::vector<uint32_t>& empty_inputs,
               const std::vector<int64_t>& outputs) override {
    op_type_ = shared(type_key);
    op_id_ = id;
    op_name_ = name.empty() ? Offset<flatbuffers::String>() : b_.CreateString(name.data(), name.size());
    op_inputs_ = b_.CreateVector(inputs);
    op_empty_ = empty_inputs.empty() ? Offset<flatbuffers::Vector<uint32_t>>()
                                     : b_.CreateVector(empty_inputs);
    op_outputs_ = b_.CreateVector(outputs);
    // What a load takes for the operation, as the reader counts it (a reader
    // refuses a class it does not know).
    op_class_ = classes_.of(type_key);
    const ObjectClass& cls = op_class_ != nullptr ? *op_class_ : kUnknown;
    const uint64_t named = inputs.size() - empty_inputs.size();
    const NetworkBuilder::LinksHeap links =
        NetworkBuilder::linksHeap(cls, named, empty_inputs.size(), outputs.size());
    built_ += NetworkBuilder::opHeap(cls, name.size()) + NetworkBuilder::opLookupsHeap() +
              links.held - links.replaced;
    // The reader's lists of an operation's inputs and outputs, kept for the next.
    scratch_ = std::max(scratch_, netdetail::heapBlock(8 * inputs.size()) +
                                      netdetail::heapBlock((inputs.size() + 63) / 64 * 8) +
                                      netdetail::heapBlock(8 * outputs.size()) +
                                      netdetail::heapBlock(4 * empty_inputs.size()));
    passing_ = std::max(passing_, links.scratch);
    push(Frame::kTop);
  }
  void endOp() override {
    Frame& top = frames_[depth_ - 1];
    int32_t target = -1;
    Offset<ItemList> tags, attrs;
    for (const Pending& p : top.items) {
      if (p.name.o == field_compile_target_.o) target = objectIndex(p);
      if (p.name.o == field_tags_.o) tags = p.built;
      if (p.name.o == field_attrs_.o) attrs = p.built;
    }
    // What the file gives takes the place of what the new operation held.
    if (op_class_ != nullptr && target != -1) built_ -= op_class_->owned("compile_target");
    if (op_class_ != nullptr && !tags.IsNull()) built_ -= op_class_->owned("tags");
    --depth_;
    ops_.push_back(fb::CreateOperation(b_, op_type_, op_id_, op_name_, op_inputs_, op_empty_,
                                       op_outputs_, target, tags, attrs));
  }

  void beginValue(int64_t id, std::string_view name, bool params, bool allow_no_data,
                  bool swap) override {
    value_id_ = id;
    value_name_ = name.empty() ? Offset<flatbuffers::String>()
                               : b_.CreateString(name.data(), name.size());
    value_params_ = params;
    value_allow_ = allow_no_data;
    value_swap_ = swap;
    built_ += NetworkBuilder::valueHeap(params, name.size()) + NetworkBuilder::valueLookupsHeap();
    push(Frame::kTop);
  }
  void endValue() override {
    Frame& top = frames_[depth_ - 1];
    int32_t dtype = -1, mtype = -1;
    for (const Pending& p : top.items) {
      if (p.name.o == field_dtype_.o) dtype = objectIndex(p);
      if (p.name.o == field_mtype_.o) mtype = objectIndex(p);
    }
    --depth_;
    values_.push_back(fb::CreateValue(b_, value_id_, value_name_, value_params_, value_allow_,
                                      value_swap_, dtype, mtype));
  }

  void end() override {
    Frame& top = frames_[0];
    int32_t target = -1;
    Offset<ItemList> tags;
    for (const Pending& p : top.items) {
      if (p.name.o == field_ai_target_.o) target = objectIndex(p);
      if (p.name.o == field_tags_.o) tags = p.built;
    }
    const auto format = b_.CreateString(kFormat.data(), kFormat.size());
    const auto framework_kind = b_.CreateString(framework_kind_);
    const auto framework_version = b_.CreateString(head_.framework_version.data(),
                                                   head_.framework_version.size());
    const auto zemi_version = b_.CreateString(head_.orvane_zemi_version.data(),
                                              head_.orvane_zemi_version.size());
    const auto orvane_version = b_.CreateString(head_.orvane_version.data(),
                                                head_.orvane_version.size());
    const auto md5 = b_.CreateString(head_.params_md5);
    const auto objects = b_.CreateVector(objects_);
    const auto slots = b_.CreateVector(slots_);
    const auto values = b_.CreateVector(values_);
    const auto ops = b_.CreateVector(ops_);
    fb::FinishNetworkBuffer(
        b_, fb::CreateNetwork(b_, format, kFlatFormatVersion, name_, framework_kind,
                              framework_version, zemi_version, orvane_version, head_.swap_mode,
                              head_.llm_mode, head_.params_bytes, md5, target, tags, objects,
                              values, ops, slots));
    result.assign(reinterpret_cast<const char*>(b_.GetBufferPointer()), b_.GetSize());
  }

  void integer(int64_t v) override { add(fb::Kind_Int).i = v; }
  void unsignedInteger(uint64_t v) override { add(fb::Kind_UInt).u = v; }
  void float32(float v) override { add(fb::Kind_Float).f = v; }
  void float64(double v) override { add(fb::Kind_Double).f = v; }
  void boolean(bool v) override { add(fb::Kind_Bool).i = v ? 1 : 0; }
  void text(std::string_view v) override { addText(fb::Kind_Text, v); }
  void enumeration(std::string_view member) override { addText(fb::Kind_Enum, member); }
  void none() override { add(fb::Kind_None); }
  void string(std::string_view v) override { addText(fb::Kind_String, v); }
  void ints(const std::vector<int64_t>& v) override { add(fb::Kind_IntList).ints = &v; }
  void floats(const std::vector<float>& v) override { add(fb::Kind_FloatList).floats = &v; }
  void bools(const std::vector<bool>& v) override { add(fb::Kind_BoolList).bools = &v; }
  void value(int64_t id) override { add(fb::Kind_Value).i = id; }

  void beginArray(std::size_t) override { push(Frame::kList); }
  void endArray() override { endList(fb::Kind_List); }
  void beginMap(std::size_t) override { push(Frame::kList); }
  void endMap() override { endList(fb::Kind_Map); }

  bool beginObject(const Object* node, std::string_view type_key) override {
    if (node->refCount() > 1) {  // held elsewhere too: it may come again
      auto known = by_node_.find(node);
      if (known != by_node_.end()) {
        add(fb::Kind_Object).i = known->second.second;
        return false;
      }
    }
    Frame& frame = push(Frame::kObject);
    frame.node = node;
    frame.type = shared(type_key);
    frame.cls = classes_.of(type_key);
    frame.cursor = FieldCursor(frame.cls);
    frame.replaced = 0;
    return true;
  }
  void endObject() override {
    Frame& frame = frames_[depth_ - 1];
    // The node's own slot: a load makes one node per slot, so it shares
    // exactly what was shared here, however equal two separate nodes are.
    const auto index = static_cast<uint32_t>(slots_.size());
    // Inside a content, an object written within this one is named by how
    // many slots back it is, one written before (shared) by its slot: the
    // separate trees of equal shape then have one content.
    for (Pending& p : frame.items) relative(p, index, frame.first_slot);
    // The key: the class, then every item with the objects below already
    // replaced by their indices.
    std::string& key = frame.key;
    key.clear();
    append(key, frame.type.o);
    // The new object, what it holds by default in the fields left out, what
    // it holds in the others, and the reader's place for the slot.
    uint64_t build = (frame.cls != nullptr ? frame.cls->made - frame.replaced : 0) + kSlotHeap;
    for (const Pending& p : frame.items) {
      appendKey(key, p);
      build += built(p);
    }
    // A load makes each slot's object, with everything in its content: a
    // content is shared by one more slot only while what a load takes stays
    // within what the file's size allows (less the copy of the file it
    // holds), and is written again beyond.
    uint32_t content;
    auto found = by_content_.find(key);
    if (found != by_content_.end() &&
        built_ + scratch_ + passing_ + build <= (netdetail::kBuildMultiple - 1) * b_.GetSize()) {
      content = found->second;
    } else {
      const auto fields = items(frame.items);
      content = static_cast<uint32_t>(objects_.size());
      objects_.push_back(fb::CreateObject(b_, frame.type, fields));
      if (found != by_content_.end()) {
        found->second = content;
      } else {
        by_content_.emplace(key, content);
      }
    }
    built_ += build;
    slots_.push_back(content);
    const Object* node = frame.node;
    name_next_ = frame.name;
    lists_.resize(frame.lists_mark);  // written or not needed
    --depth_;
    if (node->refCount() > 1) {
      by_node_.emplace(node, std::make_pair(ObjectRef(const_cast<Object*>(node)), index));
    }
    add(fb::Kind_Object).i = index;
  }

  void beginFields() override {
    // Within an operation's frame, below the network's.
    const bool attrs = name_next_.o == field_attrs_.o && depth_ == 2;
    Frame& frame = push(Frame::kFields);
    // An operation's attributes take the place of what the new one held.
    frame.cls = attrs ? op_class_ : nullptr;
    frame.cursor = FieldCursor(frame.cls);
    frame.replaced = 0;
  }
  void endFields() override {
    Frame& frame = frames_[depth_ - 1];
    // A load makes a text object of every tag's name too, in a map made for
    // them (an operation's only when it has tags).
    const bool tags = frame.name.o == field_tags_.o;
    if (tags && (depth_ == 2 || !frame.items.empty())) built_ += netdetail::mapHeap(frame.items.size());
    for (const Pending& p : frame.items) {
      built_ += built(p);
      if (tags) built_ += netdetail::textObjectHeap(flatbuffers::GetTemporaryPointer(b_, p.name)->size());
    }
    built_ -= frame.replaced;
    const Offset<ItemList> built = frame.items.empty() ? Offset<ItemList>() : items(frame.items);
    name_next_ = frame.name;
    lists_.resize(frame.lists_mark);
    --depth_;
    add(fb::Kind_None).built = built;
  }

  // Field names are static texts or tag keys, alive during the walk: looked
  // up by address before the builder's table of shared strings.
  void field(std::string_view name) override {
    Frame& frame = frames_[depth_ - 1];
    if (frame.cls != nullptr) {
      if (const ClassField* f = frame.cursor.next(name)) frame.replaced += f->owned;
    }
    if (name.size() > netdetail::kSharedText) {  // a tag's: made at each use
      name_next_ = b_.CreateString(name.data(), name.size());
      return;
    }
    auto it = names_.find(name.data());
    if (it != names_.end() && it->second.first == name.size()) {
      name_next_ = it->second.second;
      return;
    }
    name_next_ = shared(name);
    names_[name.data()] = std::make_pair(name.size(), name_next_);
  }

 private:
  struct Frame {
    enum Kind { kTop, kObject, kFields, kList } kind;
    std::vector<Pending> items;
    const Object* node = nullptr;
    Offset<flatbuffers::String> type;
    Offset<flatbuffers::String> name;  // of the item this frame makes
    std::size_t lists_mark = 0;        // lists_ before the frame
    uint32_t first_slot = 0;           // slots_ before the frame
    std::string key;
    // The class of an object, or an operation's for its attributes; the
    // fields given, and what a new object held in them.
    const ObjectClass* cls = nullptr;
    FieldCursor cursor{nullptr};
    uint64_t replaced = 0;
  };

  Offset<flatbuffers::String> shared(std::string_view text) {
    return b_.CreateSharedString(text.data(), text.size());
  }

  Frame& push(Frame::Kind kind) {
    const Offset<flatbuffers::String> name = name_next_;
    name_next_ = Offset<flatbuffers::String>();
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[depth_++];
    frame.kind = kind;
    frame.items.clear();
    frame.node = nullptr;
    frame.cls = nullptr;
    frame.cursor = FieldCursor(nullptr);
    frame.replaced = 0;
    frame.name = name;
    frame.lists_mark = lists_.size();
    frame.first_slot = static_cast<uint32_t>(slots_.size());
    if (kind == Frame::kTop && depth_ == 1) {
      // Names the walk gives the parts of the network, its operations and values.
      field_ai_target_ = shared("ai_target");
      field_tags_ = shared("tags");
      field_compile_target_ = shared("compile_target");
      field_attrs_ = shared("attrs");
      field_dtype_ = shared("dtype");
      field_mtype_ = shared("mtype");
    }
    return frame;
  }

  void addText(fb::Kind kind, std::string_view text) {
    Pending& p = add(kind);
    p.text_size = text.size();
    if (text.size() <= netdetail::kSharedText) {
      p.s = shared(text);
    } else {
      long_texts_.emplace_back(text);
      p.long_text = &long_texts_.back();
    }
  }

  // What a load takes for the item, as its reader counts it; objects named
  // by slot count where their slot is made.
  uint64_t built(const Pending& p) const {
    switch (p.kind) {
      case fb::Kind_Text:
      case fb::Kind_Enum: return netdetail::textHeap(p.text_size);
      case fb::Kind_String: return netdetail::textObjectHeap(p.text_size);
      case fb::Kind_IntList: return netdetail::listHeap<int64_t>(p.ints->size());
      case fb::Kind_FloatList: return netdetail::listHeap<float>(p.floats->size());
      case fb::Kind_BoolList: return netdetail::listHeap<bool>(p.bools->size());
      case fb::Kind_Value: return NetworkBuilder::valueReferenceHeap();
      case fb::Kind_List:
      case fb::Kind_Map: {
        const uint64_t n = p.list_end - p.list_begin;
        uint64_t total = p.kind == fb::Kind_List ? netdetail::listHeap<ObjectRef>(n)
                                                 : netdetail::mapHeap(n / 2);
        for (std::size_t k = p.list_begin; k < p.list_end; ++k) total += built(lists_[k]);
        return total;
      }
      default: return 0;
    }
  }

  Pending& add(fb::Kind kind) {
    Frame& frame = frames_[depth_ - 1];
    frame.items.emplace_back();
    Pending& p = frame.items.back();
    p.kind = kind;
    p.name = name_next_;
    name_next_ = Offset<flatbuffers::String>();
    return p;
  }

  void endList(fb::Kind kind) {
    Frame& frame = frames_[depth_ - 1];
    const std::size_t begin = lists_.size();
    lists_.insert(lists_.end(), frame.items.begin(), frame.items.end());
    name_next_ = frame.name;
    --depth_;
    Pending& p = add(kind);
    p.list_begin = begin;
    p.list_end = lists_.size();
  }

  int32_t objectIndex(const Pending& p) const {
    return p.kind == fb::Kind_Object ? static_cast<int32_t>(p.i) : -1;
  }

  // An object item inside the content of `slot`: k >= 1 slots back for an
  // object made within it (from `first` on), -s for the earlier slot s.
  void relative(Pending& p, uint32_t slot, uint32_t first) {
    if (p.kind == fb::Kind_Object) p.i = p.i >= first ? slot - p.i : -p.i;
    if (p.kind == fb::Kind_List || p.kind == fb::Kind_Map) {
      for (std::size_t k = p.list_begin; k < p.list_end; ++k) relative(lists_[k], slot, first);
    }
  }

  template <typename T>
  static void append(std::string& key, const T& value) {
    key.append(reinterpret_cast<const char*>(&value), sizeof(value));
  }

  void appendKey(std::string& key, const Pending& p) const {
    append(key, p.name.o);
    append(key, static_cast<uint8_t>(p.kind));
    switch (p.kind) {
      case fb::Kind_Int:
      case fb::Kind_Bool:
      case fb::Kind_Value:
      case fb::Kind_Object: append(key, p.i); break;
      case fb::Kind_UInt: append(key, p.u); break;
      case fb::Kind_Float:
      case fb::Kind_Double: append(key, p.f); break;
      case fb::Kind_Text:
      case fb::Kind_Enum:
      case fb::Kind_String:
        key.push_back(p.long_text == nullptr ? 0 : 1);
        if (p.long_text == nullptr) {
          append(key, p.s.o);
        } else {
          append(key, p.long_text->size());
          key.append(*p.long_text);
        }
        break;
      case fb::Kind_IntList:
        append(key, p.ints->size());
        key.append(reinterpret_cast<const char*>(p.ints->data()), p.ints->size() * sizeof(int64_t));
        break;
      case fb::Kind_FloatList:
        append(key, p.floats->size());
        key.append(reinterpret_cast<const char*>(p.floats->data()), p.floats->size() * sizeof(float));
        break;
      case fb::Kind_BoolList:
        append(key, p.bools->size());
        for (bool x : *p.bools) key.push_back(x ? 1 : 0);
        break;
      case fb::Kind_List:
      case fb::Kind_Map: {
        append(key, p.list_end - p.list_begin);
        for (std::size_t k = p.list_begin; k < p.list_end; ++k) appendKey(key, lists_[k]);
        break;
      }
      default: break;
    }
  }

  Offset<fb::Item> item(const Pending& p) {
    Offset<flatbuffers::Vector<int64_t>> ints;
    Offset<flatbuffers::Vector<float>> floats;
    Offset<flatbuffers::Vector<uint8_t>> bools;
    Offset<ItemList> list;
    Offset<flatbuffers::String> s = p.s;
    if (p.long_text != nullptr) s = b_.CreateString(*p.long_text);
    if (p.ints != nullptr) ints = b_.CreateVector(*p.ints);
    if (p.floats != nullptr) floats = b_.CreateVector(*p.floats);
    if (p.bools != nullptr) {
      std::vector<uint8_t> bytes(p.bools->begin(), p.bools->end());
      bools = b_.CreateVector(bytes);
    }
    if (p.kind == fb::Kind_List || p.kind == fb::Kind_Map) {
      list = items(lists_.data() + p.list_begin, lists_.data() + p.list_end);
    }
    fb::ItemBuilder item(b_);
    if (!p.name.IsNull()) item.add_name(p.name);
    item.add_kind(p.kind);
    if (p.i != 0) item.add_i(p.i);
    if (p.u != 0) item.add_u(p.u);
    if (p.f != 0 || std::signbit(p.f)) item.add_f(p.f);
    if (!s.IsNull()) item.add_s(s);
    if (!ints.IsNull()) item.add_ints(ints);
    if (!floats.IsNull()) item.add_floats(floats);
    if (!bools.IsNull()) item.add_bools(bools);
    if (!list.IsNull()) item.add_items(list);
    return item.Finish();
  }

  Offset<ItemList> items(const Pending* first, const Pending* last) {
    std::vector<Offset<fb::Item>> built;
    built.reserve(static_cast<std::size_t>(last - first));
    for (const Pending* p = first; p != last; ++p) built.push_back(item(*p));
    return b_.CreateVector(built);
  }
  Offset<ItemList> items(const std::vector<Pending>& pending) {
    return items(pending.data(), pending.data() + pending.size());
  }

  FlatBufferBuilder b_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::vector<Pending> lists_;  // elements of the lists not yet written
  std::deque<std::string> long_texts_;  // texts stored at each use, kept for the writing
  // What a load takes of what is written so far: held, the most its reader's
  // lists of an operation's inputs and outputs hold, and the most the network
  // holds for a while as it links an operation.
  uint64_t built_ = 0, scratch_ = 0, passing_ = 0;
  netdetail::WrittenClasses classes_;
  const ObjectClass* op_class_ = nullptr;  // of the operation being written
  static inline const ObjectClass kUnknown{};
  std::unordered_map<const char*, std::pair<std::size_t, Offset<flatbuffers::String>>> names_;
  Offset<flatbuffers::String> name_next_;
  Offset<flatbuffers::String> field_ai_target_, field_tags_, field_compile_target_, field_attrs_,
      field_dtype_, field_mtype_;
  // Objects written so far that may come again, by node (holding the node
  // keeps its address from being reused; the value is the slot), and their
  // contents by content.
  std::unordered_map<const Object*, std::pair<ObjectRef, uint32_t>> by_node_;
  std::unordered_map<std::string, uint32_t, TextHash> by_content_;  // keys hashed with a secret
  std::vector<Offset<fb::Object>> objects_;
  std::vector<uint32_t> slots_;  // per object written: its content
  std::vector<Offset<fb::Value>> values_;
  std::vector<Offset<fb::Operation>> ops_;

  netdetail::NetworkHead head_;
  std::string framework_kind_;
  Offset<flatbuffers::String> name_;
  Offset<flatbuffers::String> op_type_, op_name_;
  int64_t op_id_ = 0;
  Offset<flatbuffers::Vector<int64_t>> op_inputs_, op_outputs_;
  Offset<flatbuffers::Vector<uint32_t>> op_empty_;
  int64_t value_id_ = 0;
  Offset<flatbuffers::String> value_name_;
  bool value_params_ = false, value_allow_ = false, value_swap_ = false;
};

// ---------------------------------------------------------------------------
// Reading

std::string_view textOf(const flatbuffers::String* s) {
  return s == nullptr ? std::string_view() : std::string_view(s->c_str(), s->size());
}

// The elements of a vector, copied out byte-wise: the verifier checks the
// bounds of a vector but only the alignment of its length, so the 8-byte
// elements of a damaged (or merely moved) buffer may sit misaligned.
template <typename T, typename Out = T>
void copyOut(const flatbuffers::Vector<T>* v, std::vector<Out>& out) {
  out.clear();
  if (v == nullptr) return;
  if constexpr (std::is_same_v<T, Out>) {
    out.resize(v->size());
    if (!out.empty()) std::memcpy(out.data(), v->Data(), out.size() * sizeof(T));
  } else {
    out.reserve(v->size());
    for (uint32_t k = 0; k < v->size(); ++k) out.push_back(static_cast<Out>(v->Data()[k]));
  }
}

const char* kindName(fb::Kind kind) {
  const char* name = kind <= fb::Kind_MAX ? fb::EnumNameKind(kind) : "";
  return name[0] == '\0' ? "damaged item" : name;
}

// What a reader learns about a class the file names, once per load: the
// class and the file's name text of each of its fields (the writer stores
// each text once, so later objects match their fields by address).
struct ClassState {
  const ObjectClass* cls = nullptr;
  std::string_view key;
  std::vector<const flatbuffers::String*> names;  // by class field
};

class FlatReader {
 public:
  // `held`: the bytes of the copy of the file the load holds.
  FlatReader(const fb::Network* net, uint64_t size, uint64_t held, const std::string& file)
      : builder(file, size), net_(net), objects_(net->objects()), slots_(net->slots()) {
    builder.spend(held);
  }

  Network read();

  // Object `index` (a slot) for a field of type `type`; `limit` is the slot
  // of the object that refers to it (objects refer only backwards). Each
  // slot is made once and shared by every reference to it.
  ObjectRef object(int64_t index, uint32_t limit, const FieldType& type, const Where& where,
                   int depth);
  ObjectRef item(const fb::Item* it, uint32_t limit, const FieldType& type,
                 const Where& where, int depth);
  // Reads the fields of `node` (of class `state`) from `fields`; every field
  // there must name one.
  void fields(Node* node, ClassState& state, const ItemList* fields, uint32_t limit,
              bool skip_operation_fields, const Where& where, int depth);
  // The class the text `type` names; Error for an unknown class.
  ClassState& classState(const flatbuffers::String* type);

  [[noreturn]] void wrongKind(const fb::Item* it, const Where& where, const char* expected) {
    ORVANE_THROW("{} holds {} where {} is expected", where, kindName(it->kind()), expected);
  }

  netdetail::NetworkBuilder builder;

 private:
  // Objects the file names: its slots, or its contents in files without slots.
  uint32_t objectCount() const {
    if (slots_ != nullptr) return slots_->size();
    return objects_ == nullptr ? 0 : objects_->size();
  }

  const fb::Network* net_;
  const flatbuffers::Vector<Offset<fb::Object>>* objects_;
  const flatbuffers::Vector<uint32_t>* slots_;  // nullptr in files of earlier writers
  std::vector<ObjectRef> made_;  // by slot, once made
  std::vector<ClassState*> made_state_;  // their classes
  std::vector<uint8_t> made_height_;  // and their heights (at most kMaxDepth)
  std::unordered_map<const flatbuffers::String*, ClassState> classes_;  // by type text
};

class FlatReadVisitor final : public AttrVisitor {
 public:
  FlatReadVisitor(FlatReader& reader, ClassState& state, const ItemList* fields, uint32_t limit,
                  bool skip, const Where& where, int depth)
      : reader_(reader), state_(state), cursor_(state.cls), fields_(fields),
        size_(fields == nullptr ? 0 : fields->size()), limit_(limit), skip_(skip),
        where_(where), depth_(depth) {}

  void visit(std::string_view name, float* value) override {
    if (const fb::Item* it = take(name)) {
      const double d = number(it, name);
      ORVANE_CHECK(!std::isfinite(d) || std::fabs(d) <= std::numeric_limits<float>::max(),
                   "{} is out of the range of a float", Where(where_, name));
      *value = static_cast<float>(d);
    }
  }
  void visit(std::string_view name, double* value) override {
    if (const fb::Item* it = take(name)) *value = number(it, name);
  }
  void visit(std::string_view name, int64_t* value) override {
    if (const fb::Item* it = take(name)) {
      expect(it, fb::Kind_Int, name, "an integer");
      *value = it->i();
    }
  }
  void visit(std::string_view name, uint64_t* value) override {
    if (const fb::Item* it = take(name)) {
      expect(it, fb::Kind_UInt, name, "a non-negative integer");
      *value = it->u();
    }
  }
  void visit(std::string_view name, bool* value) override {
    if (const fb::Item* it = take(name)) {
      expect(it, fb::Kind_Bool, name, "a bool");
      ORVANE_CHECK(it->i() == 0 || it->i() == 1, "{} holds the bool {}", Where(where_, name),
                   it->i());
      *value = it->i() == 1;
    }
  }
  void visit(std::string_view name, std::string* value, std::string_view type_info) override {
    if (const fb::Item* it = take(name)) {
      if (type_info.empty()) {
        expect(it, fb::Kind_Text, name, "a text");
      } else {
        expect(it, fb::Kind_Enum, name, "an enumeration");
      }
      reader_.builder.setText(*value, textOf(it->s()));
    }
  }
  void visit(std::string_view name, ObjectRef* value, std::string_view type_info) override {
    if (const fb::Item* it = take(name)) {
      const FieldType& type =
          field_ != nullptr && field_->type != nullptr ? *field_->type : fieldType(type_info);
      *value = reader_.item(it, limit_, type, Where(where_, name), depth_ + 1);
      reader_.builder.replaced(field_);
    }
  }

  // Error for an item that named no field (or a field twice).
  void checkAllRead(const Node* node) const {
    if (used_.empty() && next_ == size_) return;
    for (uint32_t k = 0; k < size_; ++k) {
      if (used_.empty() ? k >= next_ : !used_[k]) {
        ORVANE_THROW("{} has no field \"{}\" ({}), or has it twice", where_,
                     textOf(fields_->Get(k)->name()), node->typeKey());
      }
    }
  }

 private:
  const fb::Item* take(std::string_view name) {
    field_ = cursor_.next(name);
    if (skip_ && (field_ != nullptr ? field_->operation_field : netdetail::isOperationField(name))) {
      return nullptr;
    }
    // Fields come in declaration order in the files this library writes.
    if (used_.empty() && next_ < size_) {
      const fb::Item* it = fields_->Get(next_);
      const flatbuffers::String* text = it->name();
      const flatbuffers::String** known =
          field_ != nullptr ? &state_.names[cursor_.position()] : nullptr;
      if (known != nullptr && text != nullptr && *known == text) {
        ++next_;
        return it;
      }
      if (textOf(text) == name) {
        if (known != nullptr) *known = text;
        ++next_;
        return it;
      }
    }
    if (used_.empty()) used_.assign(next_, true), used_.resize(size_, false);
    for (uint32_t k = 0; k < size_; ++k) {
      if (used_[k]) continue;
      const fb::Item* it = fields_->Get(k);
      if (textOf(it->name()) == name) {
        used_[k] = true;
        return it;
      }
    }
    return nullptr;  // absent: the default stays
  }
  void expect(const fb::Item* it, fb::Kind kind, std::string_view name, const char* what) {
    if (it->kind() != kind) reader_.wrongKind(it, Where(where_, name), what);
  }
  double number(const fb::Item* it, std::string_view name) {
    if (it->kind() != fb::Kind_Float && it->kind() != fb::Kind_Double) {
      reader_.wrongKind(it, Where(where_, name), "a number");
    }
    return it->f();
  }

  FlatReader& reader_;
  ClassState& state_;
  FieldCursor cursor_;
  const ClassField* field_ = nullptr;  // of the visit being read
  const ItemList* fields_;
  uint32_t size_;
  uint32_t limit_;
  bool skip_;
  const Where& where_;
  int depth_;
  uint32_t next_ = 0;
  std::vector<bool> used_;  // once the fields are out of order
};

void FlatReader::fields(Node* node, ClassState& state, const ItemList* fields, uint32_t limit,
                        bool skip_operation_fields, const Where& where, int depth) {
  FlatReadVisitor visitor(*this, state, fields, limit, skip_operation_fields, where, depth);
  node->accept(&visitor);
  visitor.checkAllRead(node);
}

ClassState& FlatReader::classState(const flatbuffers::String* type) {
  auto it = classes_.find(type);
  if (it != classes_.end()) return it->second;
  const std::string_view key = textOf(type);
  const ObjectClass& cls = builder.classOf(key);  // Error for an unknown class
  builder.spend(netdetail::hashEntryHeap<decltype(classes_)::value_type, false>() +
                netdetail::heapBlock(cls.fields.size() * sizeof(const flatbuffers::String*)));
  ClassState& state = classes_[type];
  state.cls = &cls;
  state.key = key;
  state.names.assign(cls.fields.size(), nullptr);
  return state;
}

ObjectRef FlatReader::object(int64_t index, uint32_t limit, const FieldType& type,
                             const Where& where, int depth) {
  const uint32_t count = objectCount();
  ORVANE_CHECK(0 <= index && index < std::min<int64_t>(limit, count),
               "{} names the object {}, which is not among the {} before it", where, index,
               std::min<uint32_t>(limit, count));
  const auto slot = static_cast<uint32_t>(index);
  if (slots_ != nullptr && made_.empty()) {
    using netdetail::heapBlock;
    builder.spend(heapBlock(count * sizeof(ObjectRef)) + heapBlock(count * sizeof(ClassState*)) +
                  heapBlock(count * sizeof(uint8_t)));
    made_.resize(count);
    made_state_.resize(count);
    made_height_.resize(count);
  }
  if (slots_ != nullptr && made_[slot].defined()) {
    builder.checkFits(made_[slot], *made_state_[slot]->cls, type, where);
    builder.reach(depth, made_height_[slot], where);
    return made_[slot];
  }
  uint32_t content = slot;
  if (slots_ != nullptr) {
    content = slots_->Get(slot);
    const uint32_t contents = objects_ == nullptr ? 0 : objects_->size();
    ORVANE_CHECK(content < contents, "{}: object {} has the content {}, which is not among the {}",
                 where, slot, content, contents);
  }
  const fb::Object* o = objects_->Get(content);
  ClassState& state = classState(o->type());
  Node* node = nullptr;
  ObjectRef result = builder.newObject(*state.cls, state.key, where, node, depth);
  fields(node, state, o->fields(), slot, false, where, depth);
  const int height = builder.finishObject(result, *state.cls, where);
  builder.checkFits(result, *state.cls, type, where);
  if (slots_ != nullptr) {
    made_[slot] = result;
    made_state_[slot] = &state;
    made_height_[slot] = static_cast<uint8_t>(height);
  }
  return result;
}

ObjectRef FlatReader::item(const fb::Item* it, uint32_t limit, const FieldType& type,
                           const Where& where, int depth) {
  ObjectRef result;
  FieldType::Kind made = FieldType::kAny;  // the container made
  if (it->kind() == fb::Kind_None) return result;  // an empty handle: no level
  builder.reach(depth, where);
  switch (it->kind()) {
    case fb::Kind_Object: {
      // In a content (the limit is its slot) the item counts k >= 1 slots
      // back, or is -s for the slot s; out of range it names the content's own.
      int64_t index = it->i();
      if (slots_ != nullptr && limit < objectCount()) {
        const int64_t own = limit;
        index = index >= 1 ? (index <= own ? own - index : own) : (index >= -own ? -index : own);
      }
      return object(index, limit, type, where, depth);
    }
    case fb::Kind_Value:
      result = builder.valueAt(it->i(), where, depth);
      builder.checkFits(result, type, where);
      return result;
    case fb::Kind_String: {
      result = builder.newText(textOf(it->s()));
      made = FieldType::kString;
      break;
    }
    case fb::Kind_IntList: {
      made = FieldType::kInts;
      auto* node = builder.newList<int64_t>(it->ints() == nullptr ? 0 : it->ints()->size(), result);
      copyOut(it->ints(), node->data);
      break;
    }
    case fb::Kind_FloatList: {
      made = FieldType::kFloats;
      auto* node = builder.newList<float>(it->floats() == nullptr ? 0 : it->floats()->size(), result);
      copyOut(it->floats(), node->data);
      break;
    }
    case fb::Kind_BoolList: {
      made = FieldType::kBools;
      auto* node = builder.newList<bool>(it->bools() == nullptr ? 0 : it->bools()->size(), result);
      if (const auto* bools = it->bools()) {
        for (uint8_t b : *bools) {
          ORVANE_CHECK(b <= 1, "{} holds the bool {}", where, b);
          node->data.push_back(b == 1);
        }
      }
      break;
    }
    case fb::Kind_List: {
      made = FieldType::kArray;
      static const FieldType kAny;
      const FieldType& element = type.kind == FieldType::kArray ? *type.element : kAny;
      auto* node = builder.newList<ObjectRef>(it->items() == nullptr ? 0 : it->items()->size(), result);
      if (const ItemList* items = it->items()) {
        for (uint32_t k = 0; k < items->size(); ++k) {
          node->data.push_back(item(items->Get(k), limit, element,
                                    Where(where, k), depth + 1));
        }
      }
      break;
    }
    case fb::Kind_Map: {
      made = FieldType::kMap;
      static const FieldType kAny;
      const FieldType& key_type = type.kind == FieldType::kMap ? *type.key : kAny;
      const FieldType& value_type = type.kind == FieldType::kMap ? *type.item : kAny;
      const ItemList* items = it->items();
      const uint32_t n = items == nullptr ? 0 : items->size();
      ORVANE_CHECK(n % 2 == 0, "{} holds a map of {} items; keys and values come in pairs", where,
                   n);
      MapNode* node = builder.newMap(n / 2, result);
      for (uint32_t k = 0; k < n; k += 2) {
        const Where at(where, k / 2);
        ObjectRef key = item(items->Get(k), limit, key_type, at, depth + 1);
        ORVANE_CHECK(key.defined(), "{} has an empty key", at);
        builder.addEntry(node, std::move(key), item(items->Get(k + 1), limit, value_type, at, depth + 1),
                         at);
      }
      break;
    }
    default:
      wrongKind(it, where, "an object");
  }
  builder.checkMade(result, made, type, where);
  return result;
}

Network FlatReader::read() {
  static const FieldType& kDataType = fieldType(TypeName<DataType>());
  static const FieldType& kMemType = fieldType(TypeName<MemType>());
  static const FieldType& kTarget = fieldType(TypeName<CompileTarget>());
  static const FieldType kAny;
  static const Where kValues("values"), kOps("ops");
  const uint32_t everything = objectCount();

  if (const auto* values = net_->values()) {
    for (uint32_t k = 0; k < values->size(); ++k) {
      const fb::Value* entry = values->Get(k);
      const Where where(kValues, k);
      Value value = builder.newValue(entry->params(), entry->id(), textOf(entry->name()));
      ValueNode* node = value.get();
      if (entry->params()) {
        auto* p = static_cast<ParamsNode*>(node);
        p->allow_no_data = entry->allow_no_data();
        p->swap = entry->swap();
      }
      builder.beginValue();
      if (entry->dtype() != -1) {
        node->dtype = UncheckedCast<DataType>(
            object(entry->dtype(), everything, kDataType, Where(where, "dtype"), 1));
      }
      if (entry->mtype() != -1) {
        node->mtype = UncheckedCast<MemType>(
            object(entry->mtype(), everything, kMemType, Where(where, "mtype"), 1));
      }
      builder.addValue(std::move(value), where);
    }
  }

  ORVANE_CHECK(net_->framework_kind() != nullptr, "the flat network file has no framework_kind");
  Network& network = builder.begin(std::string(textOf(net_->name())), textOf(net_->framework_kind()),
                                   std::string(textOf(net_->framework_version())),
                                   net_->swap_mode(), net_->llm_mode());
  ORVANE_CHECK(net_->ai_target() != -1, "the network file has no ai_target");
  builder.setTarget(object(net_->ai_target(), everything, kTarget, "ai_target", 0), "ai_target");
  NetworkNode* net = network.get();
  net->orvane_zemi_version = std::string(textOf(net_->orvane_zemi_version()));
  net->orvane_version = std::string(textOf(net_->orvane_version()));
  net->params_md5 = std::string(textOf(net_->params_md5()));

  auto tags = [&](const ItemList* items, const Where& where, int depth) {
    Map<String, ObjectRef> out = builder.newTags(items == nullptr ? 0 : items->size());
    if (items == nullptr) return out;
    for (uint32_t k = 0; k < items->size(); ++k) {
      const fb::Item* it = items->Get(k);
      const std::string_view name = textOf(it->name());
      ObjectRef read = item(it, everything, kAny, Where(where, name), depth + 1);
      builder.addTag(out, name, std::move(read), where);
    }
    return out;
  };
  net->tags = tags(net_->tags(), "tags", 0);
  builder.expect(net_->ops() == nullptr ? 0 : net_->ops()->size(),
                 net_->values() == nullptr ? 0 : net_->values()->size());

  std::vector<int64_t> inputs, outputs;
  std::vector<uint32_t> empty_slots;
  std::vector<bool> empty;
  netdetail::Scratch scratch(builder);
  if (const auto* ops = net_->ops()) {
    for (uint32_t k = 0; k < ops->size(); ++k) {
      const fb::Operation* entry = ops->Get(k);
      const Where where(kOps, k);
      ORVANE_CHECK(entry->type() != nullptr, "{} has no type", where);
      // Operations may share one list of inputs in the file, but each makes
      // its own: counted (addOp) before it is made.
      ClassState& state = classState(entry->type());
      Operation op = builder.makeOp(*state.cls, state.key, entry->id(), textOf(entry->name()), where);
      OperationNode* node = op.get();
      const Where label = Where::ofClass(where, node->typeKey());
      fields(node, state, entry->attrs(), everything, true, Where(label, "attrs"), 1);
      const uint32_t n = entry->inputs() == nullptr ? 0 : entry->inputs()->size();
      scratch.hold(inputs, n);
      scratch.hold(empty, n);
      scratch.hold(outputs, entry->outputs() == nullptr ? 0 : entry->outputs()->size());
      scratch.hold(empty_slots, entry->empty_inputs() == nullptr ? 0 : entry->empty_inputs()->size());
      copyOut(entry->inputs(), inputs);
      copyOut(entry->outputs(), outputs);
      copyOut(entry->empty_inputs(), empty_slots);
      empty.assign(inputs.size(), false);
      for (uint32_t slot : empty_slots) {
        ORVANE_CHECK(slot < inputs.size(), "{} marks input {} of {} empty", where, slot,
                     inputs.size());
        ORVANE_CHECK(!empty[slot], "{} marks input {} empty twice", where, slot);
        empty[slot] = true;
      }
      if (entry->compile_target() != -1) {
        node->compile_target = UncheckedCast<CompileTarget>(object(
            entry->compile_target(), everything, kTarget, Where(label, "compile_target"), 1));
        builder.replaced(state.cls->field("compile_target"));
      }
      // No tags: the operation keeps the empty map it was made with.
      if (entry->tags() != nullptr && entry->tags()->size() != 0) {
        node->tags = tags(entry->tags(), Where(label, "tags"), 1);
        builder.replaced(state.cls->field("tags"));
      }
      builder.addOp(op, *state.cls, inputs, empty, outputs, where);
    }
  }
  scratch.letGo(inputs, outputs, empty_slots, empty);
  return builder.finish(net_->params_bytes());
}

}  // namespace

void Network::dumpFlatToFile(const std::string& file_path, bool calc_md5, bool validate) const {
  if (validate) this->validateForFile();
  FlatSink sink;
  const netdetail::NetworkHead written =
      netdetail::walkNetwork(*this, calc_md5, sink, nullptr, validate, validate);
  netdetail::recordWritten(*this, written, calc_md5);
  netdetail::writeFile(file_path, sink.result, "flat network file");
}

namespace {

// `file` names the data in the report of a file that would take too much;
// `held` is the heap of the copy of it the load holds.
Network readFlat(const void* data, uint64_t size, std::string file, uint64_t held = 0) {
  ORVANE_CHECK(data != nullptr || size == 0, "no flat network data");
  ORVANE_CHECK(size >= 8 && size < FLATBUFFERS_MAX_BUFFER_SIZE,
               "{} bytes are no flat network file", size);
  const auto* bytes = static_cast<const uint8_t*>(data);
  ORVANE_CHECK(fb::NetworkBufferHasIdentifier(bytes),
               "the data is no flat network file (its identifier is not {})",
               fb::NetworkIdentifier());
  flatbuffers::Verifier::Options options;
  options.max_depth = kMaxDepth;
  options.max_tables = static_cast<flatbuffers::uoffset_t>(
      std::max<uint64_t>(1000000, std::min<uint64_t>(size / 4, 0x7fffffff)));

  // The format and its version sit in the same place in every layout.
  {
    flatbuffers::Verifier verifier(bytes, static_cast<std::size_t>(size), options);
    ORVANE_CHECK(verifier.VerifyBuffer<fb::Header>(fb::NetworkIdentifier()),
                 "the flat network file is damaged");
    const auto* header = flatbuffers::GetRoot<fb::Header>(bytes);
    ORVANE_CHECK(textOf(header->format()) == kFormat,
                 "the data is no flat network file (format \"{}\")", textOf(header->format()));
    ORVANE_CHECK(header->format_version() == kFlatFormatVersion,
                 "flat network file format version {} is not supported (this library reads "
                 "version {})",
                 header->format_version(), kFlatFormatVersion);
  }
  flatbuffers::Verifier verifier(bytes, static_cast<std::size_t>(size), options);
  ORVANE_CHECK(fb::VerifyNetworkBuffer(verifier), "the flat network file is damaged");
  FlatReader reader(fb::GetNetwork(bytes), size, held, file);
  return reader.read();
}

}  // namespace

Network Network::CreateFromFlat(const void* data, uint64_t size) {
  return readFlat(data, size, "the flat network data");
}

Network Network::CreateFromFlatFile(const std::string& file_path) {
  const std::string content = netdetail::readFile(file_path, "flat network file");
  return readFlat(content.data(), content.size(), "the flat network file " + file_path,
                  netdetail::heapBlock(content.size() + 1));
}

}  // namespace zemi
}  // namespace orvane

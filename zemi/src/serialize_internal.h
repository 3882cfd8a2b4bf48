// Shared by the network file sources: the one walk both writers take over a
// network, the classes and field types a file can name, the building of a
// network from what a reader found, parameter data and file helpers.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "network_internal.h"
#include "orvane-utils/atomic_file.h"

namespace orvane {
namespace zemi {
namespace netdetail {

// Deepest nesting of objects in a file, counted through the objects a file
// names again as well as those written inside each other: every walk over
// what a load built (text, dumps, equality, copies, destruction) then stays
// this many levels deep, whatever the file.
constexpr int kMaxDepth = 64;
// The format name both network file kinds carry.
constexpr std::string_view kFormat = "orvane-zemi-network";

// The fields every operation has; a file gives them their own keys.
bool isOperationField(std::string_view name);

// ---------------------------------------------------------------------------
// Writing: one walk, two sinks

// The network's own fields as they are written.
struct NetworkHead {
  std::string_view name;
  std::string_view framework_kind;  // member name
  std::string_view framework_version;
  std::string_view orvane_zemi_version;
  std::string_view orvane_version;
  bool swap_mode = false;
  bool llm_mode = false;
  uint64_t params_bytes = 0;
  std::string params_md5;
  // How many operations and values follow (a sink may reserve room).
  std::size_t op_count = 0;
  std::size_t value_count = 0;
};

// Receives a network from walkNetwork, in this order: head; the ai_target
// item; the network's tags (a field list); every operation in execution
// order (beginOp, its compile_target item, its tags and its attributes as
// field lists, endOp); every value by ascending id (beginValue, its dtype
// and mtype items, endValue); end.
//
// An item is one of the scalar, list or handle events, or a nested array,
// map, object or field list. Inside an object or field list every item is
// preceded by field(name).
class NetworkSink {
 public:
  virtual ~NetworkSink();

  virtual void head(const NetworkHead& head) = 0;
  // `inputs` holds -1 at the positions listed in `empty_inputs`.
  virtual void beginOp(std::string_view type_key, int64_t id, std::string_view name,
                       const std::vector<int64_t>& inputs,
                       const std::vector<uint32_t>& empty_inputs,
                       const std::vector<int64_t>& outputs) = 0;
  virtual void endOp() = 0;
  virtual void beginValue(int64_t id, std::string_view name, bool params, bool allow_no_data,
                          bool swap) = 0;
  virtual void endValue() = 0;
  virtual void end() = 0;

  // Fields of plain types.
  virtual void integer(int64_t v) = 0;
  virtual void unsignedInteger(uint64_t v) = 0;
  virtual void float32(float v) = 0;
  virtual void float64(double v) = 0;
  virtual void boolean(bool v) = 0;
  virtual void text(std::string_view v) = 0;
  virtual void enumeration(std::string_view member) = 0;
  // Handles.
  virtual void none() = 0;
  virtual void string(std::string_view v) = 0;
  virtual void ints(const std::vector<int64_t>& v) = 0;
  virtual void floats(const std::vector<float>& v) = 0;
  virtual void bools(const std::vector<bool>& v) = 0;
  virtual void value(int64_t id) = 0;
  virtual void beginArray(std::size_t size) = 0;
  virtual void endArray() = 0;
  // Followed by key, value, key, value, ...
  virtual void beginMap(std::size_t size) = 0;
  virtual void endMap() = 0;
  // A reflected object. Returning false means the sink already holds this
  // very node: its fields and endObject are left out.
  virtual bool beginObject(const Object* node, std::string_view type_key) = 0;
  virtual void endObject() = 0;
  // Named items without a class (tags, an operation's attributes).
  virtual void beginFields() = 0;
  virtual void endFields() = 0;
  virtual void field(std::string_view name) = 0;
};

// The parameter data a writer wrote: its size and MD5.
struct ParamsWritten {
  uint64_t bytes = 0;
  std::string md5;
};

// Walks `net` into `sink` and returns the parameter size and MD5 written
// (the MD5 empty unless `calc_md5`). With `written` the size and digest are
// taken as given instead of computed. `validated`: validate() (or the
// storedParams that listed what was written) has just run, so the lookups
// are current. `check`: every object below the network (in its tags, an
// operation's tags and attributes, the types of values, ...) must be one a
// reader takes, as Network::validateForFile has checked the operations, and
// nest no deeper than a reader counts (Nesting); without it only how deep
// items sit where they are written is bounded.
NetworkHead walkNetwork(const Network& net, bool calc_md5, NetworkSink& sink,
                        const ParamsWritten* written = nullptr, bool validated = false,
                        bool check = false);

// Walks the attributes of `op` alone into `sink`, as walkNetwork does within
// the operation (one field list).
void walkAttrs(const Operation& op, NetworkSink& sink);

// Records the parameter size and (with calc_md5) the MD5 a writer wrote.
void recordWritten(const Network& net, const NetworkHead& written, bool calc_md5);

// ---------------------------------------------------------------------------
// What a load takes
//
// A load counts the heap it takes before it takes it: the file's bytes and
// the parser's, every object with its node, the lists, maps and texts it
// holds and what a new object of its class holds by default, every value and
// operation with their places in the network's lookups and the builder's, and
// what a reader holds while it reads. What it lets go of (a default a file
// replaces, a reader's scratch) it gives back. A file that would take more
// than kBuildMultiple times its size and kBuildAllowance more at any moment is
// refused before it does (docs/network-json.md); the writers write no such
// file. Every size is the size of the class that takes it (the node's
// nodeBytes, the elements of the containers), so the count follows the
// classes as they change. The multiple is that of the densest files the
// writers write, of this version and of earlier ones: an operation reading
// one value many times (three bytes an input, about 31 times as counted),
// tags of short names and short texts (about 25 times).
constexpr uint64_t kBuildMultiple = 32;
constexpr uint64_t kBuildAllowance = uint64_t{64} << 10;

// The heap the allocator takes for a block of `bytes` (none for 0): a header
// word, rounded up to 16 bytes and at least 32; a large block in whole pages.
uint64_t heapBlock(uint64_t bytes);
// The heap of a std::string of `size` characters (none while they fit in it).
uint64_t textHeap(uint64_t size);
// A text object (String) of `size` characters.
uint64_t textObjectHeap(uint64_t size);
// A list of `size` elements of E (int64_t, float, bool or ObjectRef) made
// with room for them.
template <typename E>
uint64_t listHeap(uint64_t size) {
  const uint64_t room = std::is_same_v<E, bool> ? (size + 63) / 64 * 8 : size * sizeof(E);
  return heapBlock(sizeof(ArrayNode<E>)) + heapBlock(room);
}
// A map of `size` entries made with room for them.
uint64_t mapHeap(uint64_t size);
// Each element of a vector of T that grows by doubling: while it moves, it
// holds its old room and twice that, three elements per element at most.
template <typename T>
constexpr uint64_t grownHeap() {
  return 3 * sizeof(T);
}
// An entry of a standard hash table whose entries are V (with its hash kept
// beside it when `hashed`): its node, and its room in the growing buckets.
template <typename V, bool hashed = true>
uint64_t hashEntryHeap() {
  return heapBlock(sizeof(void*) + sizeof(V) + (hashed ? sizeof(std::size_t) : 0)) +
         grownHeap<void*>();
}
// An entry of an IdTable that grows: it holds 4/3 to 8/3 places an entry,
// four while it moves to twice its room.
uint64_t idTableEntryHeap();
// What an IdTable takes at its first entry.
uint64_t idTableHeap();

class BuildBudget {
 public:
  // `file` names the file in the report ("the flat network file x.flat").
  BuildBudget(uint64_t file_size, std::string file);
  // Counts `bytes` about to be taken; Error when the heap counted would pass
  // the bound.
  void spend(uint64_t bytes) {
    if (bytes > left_) refuse();
    left_ -= bytes;
    least_left_ = std::min(least_left_, left_);
  }
  // Gives back `bytes` let go of (counted before).
  void release(uint64_t bytes) { left_ += std::min(bytes, limit_ - left_); }
  // Notes the most it counted for LastLoadCounted (load_count_seam.h).
  ~BuildBudget();

 private:
  [[noreturn]] void refuse() const;

  uint64_t size_;
  uint64_t limit_;
  uint64_t left_;
  uint64_t least_left_;
  std::string file_;
};

// The flat writer stores a text once however often it comes only up to this
// length: a load builds a text at each use.
constexpr std::size_t kSharedText = 64;

// ---------------------------------------------------------------------------
// Reading: classes, field types, the network builder

struct FieldType;

// One field of a class, as its accept visits it.
struct ClassField {
  std::string_view name;            // the text the class's accept passes
  const FieldType* type = nullptr;  // the declared type of a handle field
  bool operation_field = false;     // one of those every operation has
  // The heap a new object of the class holds in the field by itself (what
  // neither another of its fields nor every object of the class shares): let
  // go of when a file gives the field.
  uint64_t owned = 0;
};

// A class a file can name, with the check of its invariants and its fields
// in the order its accept visits them (made once, from a default object).
struct ObjectClass {
  std::function<ObjectRef()> make;
  // Every class has one: the check its constructors make (node_checks.h;
  // a registered class's own), an operator's the bounds of its attributes.
  std::function<void(const ObjectRef&)> check;
  bool is_operation = false;
  bool is_node = false;  // its objects are reflected nodes
  std::vector<ClassField> fields;
  // The levels a default object of the class takes (it and the objects its
  // fields hold by default): what an object read from a file takes at least,
  // whichever fields the file leaves out.
  int height = 1;
  // The heap a new object of the class takes: its node and what it holds by
  // default, the fields a file leaves out keep it.
  uint64_t made = 0;
  bool planned = false;  // is_node, fields, height and made are known

  // The field called `name`, or nullptr.
  const ClassField* field(std::string_view name) const;
  // What a new object holds in the field `name` by itself (ClassField::owned).
  uint64_t owned(std::string_view name) const {
    const ClassField* f = field(name);
    return f != nullptr ? f->owned : 0;
  }
};

// The class of `type_key` (an object class or an operator class); Error
// for an unknown key. The result stays valid for the process.
const ObjectClass& objectClass(std::string_view type_key);

// The classes of the nodes a writer meets, each looked up once (a node's type
// key is a text that lives as long as the process); nullptr for a class a
// file cannot name.
class WrittenClasses {
 public:
  const ObjectClass* of(std::string_view type_key);

 private:
  std::unordered_map<const char*, const ObjectClass*> known_;
};

// Matches the visits of one object's accept with its class's fields, so a
// reader takes each field's declared type from the class instead of parsing
// the visitor's type text. Visits that do not follow the class's order (a
// class whose accept varies) simply find no field.
class FieldCursor {
 public:
  explicit FieldCursor(const ObjectClass* cls) : cls_(cls) {}
  // The class field of the next visit (named `name`), or nullptr.
  const ClassField* next(std::string_view name) {
    const std::size_t k = next_++;
    if (cls_ == nullptr || k >= cls_->fields.size()) return nullptr;
    const ClassField& f = cls_->fields[k];
    return f.name.data() == name.data() && f.name.size() == name.size() ? &f : nullptr;
  }
  // The position of the last visit among the class's fields.
  std::size_t position() const { return next_ - 1; }

 private:
  const ObjectClass* cls_;
  std::size_t next_ = 0;
};

// A declared field type ("orvane::zemi::Array<orvane::zemi::Value>"),
// parsed once.
struct FieldType {
  enum Kind { kAny, kString, kInts, kFloats, kBools, kArray, kMap, kClass };
  Kind kind = kAny;
  const FieldType* element = nullptr;  // kArray
  const FieldType* key = nullptr;      // kMap
  const FieldType* item = nullptr;     // kMap values
  std::function<bool(const Object*)> accepts;  // kClass
  std::string name;
};

// Optional<X> is X; an empty text is kAny.
const FieldType& fieldType(std::string_view type_info);

// Whether `ref` may be stored in a field of type `type`; an empty handle
// fits every type.
bool fits(const ObjectRef& ref, const FieldType& type);

// A place in a network file, for reports: its text is put together only
// when a report names it. A place is a text, or a parent place with a field
// name ("parent.name"), an index ("parent[index]") or the class of what is
// there ("parent (class)"). It refers to its parent and its texts, and lives
// no longer than they do (as an argument, or a local beside them).
class Where {
 public:
  Where(const char* text) : text_(text) {}  // NOLINT: a text is a place
  Where(const std::string& text) : text_(text) {}  // NOLINT
  Where(const Where& parent, std::string_view name) : parent_(&parent), text_(name), kind_(kField) {}
  Where(const Where& parent, uint64_t index) : parent_(&parent), index_(index), kind_(kIndex) {}
  static Where ofClass(const Where& parent, std::string_view class_key) {
    Where w(parent, class_key);
    w.kind_ = kClass;
    return w;
  }
  std::string str() const;

 private:
  enum Kind : uint8_t { kText, kField, kIndex, kClass };
  void append(std::string& out) const;

  const Where* parent_ = nullptr;
  std::string_view text_;
  uint64_t index_ = 0;
  Kind kind_ = kText;
};

// How deep the objects of a network file nest, counted as a reader builds
// them and as a validating writer writes them, so that the two refuse the
// same networks. The network's target is at depth 0; its tags, the types of
// values and the targets of operations at depth 1; the attributes and tags of
// operations at depth 2; what an object, list or map holds one level below
// it. Every item is reached (reach); an object begins (open) and takes at
// least the levels a default object of its class takes (what a file leaves
// out keeps its default); a value begins at depth 0 with its types at 1. An
// object or value named again (a flat slot made before, a "$ref", a value in
// an object) reaches as many levels below its place as it took (close).
// Beyond kMaxDepth levels: Error "<owner>: <place> is nested deeper than 64
// levels".
class Nesting {
 public:
  // `owner` names the file or network in reports; it outlives the count.
  explicit Nesting(std::string_view owner) : owner_(owner) {}
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;

  // An item at `depth`.
  void reach(int depth, const Where& where) {
    if (depth > kMaxDepth) tooDeep(where);
    if (depth > deepest_) deepest_ = depth;
  }
  // An object or value of `height` levels named again at `depth`.
  void reach(int depth, int height, const Where& where) { reach(depth + height - 1, where); }
  // An object of class `cls` begins at `depth` (reached already); close
  // ends it.
  void open(const ObjectClass& cls, int depth, const Where& where) {
    open(depth);
    reach(depth + cls.height - 1, where);
  }
  // A value begins; close ends it.
  void openValue() { open(0); }
  // The levels the object or value begun last took.
  int close() {
    const Open top = opened_.back();
    opened_.pop_back();
    const int height = deepest_ - top.depth + 1;
    deepest_ = std::max(deepest_, top.outside);
    return height;
  }

 private:
  void open(int depth) {
    opened_.push_back(Open{depth, deepest_});
    deepest_ = depth;
  }
  [[noreturn]] void tooDeep(const Where& where) const;

  std::string_view owner_;
  int deepest_ = 0;  // the deepest level reached since the innermost open
  struct Open {
    int depth;    // of the object or value being counted
    int outside;  // deepest_ before it began
  };
  std::vector<Open> opened_;
};

// Builds objects and the network from what a reader found, with the checks
// of every file format, and counts how deep they nest (Nesting).
class NetworkBuilder {
 public:
  // `file` names the file in reports ("the flat network file x.flat"), of
  // `size` bytes: what a load takes is counted against it (BuildBudget).
  NetworkBuilder(std::string file, uint64_t size);

  // What a reader takes and lets go of besides what the builder makes (the
  // file, the parser, its own tables and scratch).
  void spend(uint64_t bytes) { budget_.spend(bytes); }
  void release(uint64_t bytes) { budget_.release(bytes); }

  // What a value with a name of `name_size` characters takes: its node and
  // what it holds by default, its place in the builder's table (and, for
  // parameters, in the list of stored parameters a load ends with).
  static uint64_t valueHeap(bool params, uint64_t name_size);
  // What an operation of class `cls` with a name of `name_size` characters
  // takes before its attributes, inputs and outputs are read: the new object.
  static uint64_t opHeap(const ObjectClass& cls, uint64_t name_size);
  // What the network's list and lookups take for `ops` operations and
  // `values` values, with room made for them at once (expect): the list, the
  // operations' stamps, the values' slots and the tables of their ids.
  static uint64_t lookupsHeap(uint64_t ops, uint64_t values);
  // The share of one operation, and of one value, of what lookupsHeap and
  // expect take, at most (each table of ids at 8/3 places an entry, and half
  // that again while it grows to them).
  static uint64_t opLookupsHeap();
  static uint64_t valueLookupsHeap();
  // `ops` operations and at most `values` values follow: room is made for
  // them in the network (begin came first).
  void expect(uint64_t ops, uint64_t values);
  // What linking an operation of class `cls` takes: its lists of inputs
  // (`named` naming a value, `empty` empty) and of outputs, each input's
  // place among its value's uses and each output's among those the builder
  // has seen (`held`); what the network holds while it checks and indexes
  // the operation (`scratch`, let go of after: readsHeap, at most); and the
  // lists the new operation held (`replaced`, let go of).
  struct LinksHeap {
    uint64_t held = 0, scratch = 0, replaced = 0;
  };
  static LinksHeap linksHeap(const ObjectClass& cls, uint64_t named, uint64_t empty,
                             uint64_t outputs);
  // What the network holds while it indexes an operation that reads `values`
  // values and makes `outputs`.
  static uint64_t readsHeap(uint64_t values, uint64_t outputs);
  // A value named in an object or an operation's attributes: its place among
  // the parameters the network's lookups record of the operation.
  static uint64_t valueReferenceHeap();

  // What a reader makes of a file's items, each counted before it is made:
  // a text object; a list of `size` elements of E and a map of `size`
  // entries, with room for them (`out` holds the node); an operation's or
  // the network's tags, with room for `size`.
  ObjectRef newText(std::string_view text);
  template <typename E>
  ArrayNode<E>* newList(std::size_t size, ObjectRef& out) {
    spend(listHeap<E>(size));
    auto* node = new ArrayNode<E>();
    out = ObjectRef(node);
    node->data.reserve(size);
    return node;
  }
  MapNode* newMap(std::size_t size, ObjectRef& out);
  Map<String, ObjectRef> newTags(std::size_t size);
  // Sets a text field (an object's, a value's or an operation's name).
  void setText(std::string& field, std::string_view text) {
    spend(textHeap(text.size()));
    field.assign(text.data(), text.size());
  }
  // The field `field` of a new object (nullptr when the visit found none)
  // now holds what the file gives: what it held by default is gone.
  void replaced(const ClassField* field) {
    if (field != nullptr) release(field->owned);
  }

  // An item read at `depth`, and an object of `height` levels named again
  // there (Nesting).
  void reach(int depth, const Where& where) { nesting_.reach(depth, where); }
  void reach(int depth, int height, const Where& where) { nesting_.reach(depth, height, where); }

  // A new object of class `cls` (classOf `type_key`; Error for a class that
  // cannot be read from a file) at `depth`; the reader fills `node`, then
  // calls finishObject, which checks the invariants of its class (the check
  // its constructors make; Error naming the file and `where`), binds an
  // operation's outputs to it and returns its height (the levels it and
  // what it holds take).
  ObjectRef newObject(const ObjectClass& cls, std::string_view type_key, const Where& where,
                      Node*& node, int depth);
  int finishObject(const ObjectRef& ref, const ObjectClass& cls, const Where& where);
  // The class of `type_key`, looked up in the registry once per load.
  const ObjectClass& classOf(std::string_view type_key);
  // Error unless `ref` fits `type`.
  void checkFits(const ObjectRef& ref, const FieldType& type, const Where& where) const;
  // The same for an object of class `cls`: whether its objects fit a field
  // type depends on the class alone, so it is found out once per load.
  void checkFits(const ObjectRef& ref, const ObjectClass& cls, const FieldType& type,
                 const Where& where);
  // The same for a container a reader has just made as `made` (kString,
  // kInts, kFloats, kBools, kArray or kMap) from a field declared as `type`:
  // the elements of an array or map were read for the declared element
  // types already, so one of the declared kind fits as it is.
  void checkMade(const ObjectRef& ref, FieldType::Kind made, const FieldType& type,
                 const Where& where) const;

  // A new value (a parameter when `params`) with its id and name; its type
  // and memory type follow beginValue, and addValue takes the value with
  // them (at `where`), checked as its constructors check it.
  Value newValue(bool params, int64_t id, std::string_view name);
  void beginValue() { nesting_.openValue(); }
  void addValue(Value v, const Where& where);
  // A tag of `tags` (at `where`, the place of the tags; made with room for
  // it, newTags); Error when the file names it twice.
  void addTag(Map<String, ObjectRef>& tags, std::string_view name, ObjectRef value,
              const Where& where);
  // An entry of a map (at `where`; made with room for it, newMap); Error
  // when its key is there already.
  void addEntry(MapNode* map, ObjectRef key, ObjectRef value, const Where& where) const;

  // The value `id` named at `depth` (a reference in an object).
  Value valueAt(int64_t id, const Where& where, int depth);
  Value valueById(int64_t id, const Where& where) const;

  // The network once its own fields are read; its ai_target follows.
  Network& begin(std::string name, std::string_view framework_kind,
                 std::string framework_version, bool swap_mode, bool llm_mode);
  void setTarget(const ObjectRef& ai_target, const Where& where);
  // An operation of class `cls` (classOf `type_key`); its attributes are read next.
  Operation makeOp(const ObjectClass& cls, std::string_view type_key, int64_t id,
                   std::string_view name, const Where& where);
  // Links the inputs and outputs (value ids; `empty` marks empty input
  // slots), checks the operation as its class `cls` does (the bounds its
  // attributes declare and the check of its class, which its constructors
  // make) and appends it; Error for a value an earlier operation, or it
  // itself, read before it made the value (a cycle).
  void addOp(Operation& op, const ObjectClass& cls, const std::vector<int64_t>& inputs,
             const std::vector<bool>& empty, const std::vector<int64_t>& outputs,
             const Where& where);
  // Checks the recorded parameter size and returns the network.
  Network finish(uint64_t recorded_params_bytes);

 private:
  // Calls `check`; an Error it raises gets the file, `where` and the class
  // of `ref` in front of its message.
  template <typename F>
  void check(const ObjectRef& ref, const F& check, const Where& where) const;

  std::string file_;
  BuildBudget budget_;
  Nesting nesting_;
  struct Known {
    Value value;
    int height;  // its levels: the value, and its types below it
    uint64_t op_mark = 0;  // the last operation that read it (op_mark_)
  };
  std::unordered_map<int64_t, Known, IdHash> values_;
  uint64_t op_mark_ = 0;  // counts the operations added
  std::unordered_set<int64_t, IdHash> produced_;

  // Classes by type key, looked up in the registry once per load.
  std::unordered_map<std::string_view, const ObjectClass*> classes_;
  // Per class, the field types its objects fit (or not).
  std::unordered_map<const ObjectClass*, std::vector<std::pair<const FieldType*, bool>>> fits_;
  std::vector<std::unique_ptr<std::string>> keys_;
  Network network_;
};

// A reader's scratch lists, used again from one operation to the next: the
// room they take is counted as they grow, and given back when they go.
class Scratch {
 public:
  explicit Scratch(NetworkBuilder& builder) : builder_(builder) {}
  // Empties `list` and makes room in it for `size` elements.
  template <typename T>
  void hold(std::vector<T>& list, std::size_t size) {
    list.clear();
    if (size <= list.capacity()) return;
    const uint64_t before = heapOf(list, list.capacity()), after = heapOf(list, size);
    builder_.spend(after);
    list.reserve(size);
    builder_.release(before);
    held_ += after - before;
  }
  // Lets go of the lists.
  template <typename... T>
  void letGo(std::vector<T>&... lists) {
    (std::vector<T>().swap(lists), ...);
    builder_.release(held_);
    held_ = 0;
  }

 private:
  template <typename T>
  static uint64_t heapOf(const std::vector<T>&, uint64_t size) {
    return heapBlock(std::is_same_v<T, bool> ? (size + 63) / 64 * 8 : size * sizeof(T));
  }
  NetworkBuilder& builder_;
  uint64_t held_ = 0;
};

// ---------------------------------------------------------------------------
// Parameter data and files

// Writes the data of `stored` (storedParams of `net`) to `stream`, in order
// (data of lazily loaded parameters is read from its file), and returns its
// size and MD5; Error for a parameter without data or when the stream fails.
ParamsWritten writeParamsData(const NetworkNode* net, const std::vector<Params>& stored,
                              std::ostream& stream);
// The MD5 of the stored parameters' data (32 lower-case hex digits).
std::string paramsMd5(const NetworkNode* net);
// Sum of the stored parameters' sizes; Error on overflow.
uint64_t paramsBytes(const NetworkNode* net);
uint64_t paramsBytes(const std::vector<Params>& stored);

// Writes the JSON of `net` to a file and records the size and MD5 it wrote
// (`validated`, `check`: walkNetwork's).
void writeJsonFile(const Network& net, const std::string& path, bool calc_md5,
                   const ParamsWritten* written = nullptr, bool validated = false, bool check = false);
// The same file, not yet in place (commit it, alone or in a set).
AtomicFile jsonFile(const Network& net, const std::string& path, bool calc_md5,
                    const ParamsWritten* written = nullptr, bool validated = false, bool check = false);

// The whole content of a file; Error when it cannot be read.
std::string readFile(const std::string& path, const char* what);
// Writes `data` to `path`, replacing it as a whole (WriteFileAtomically);
// Error when it cannot be written, `path` then being unchanged.
void writeFile(const std::string& path, const std::string& data, const char* what);

}  // namespace netdetail
}  // namespace zemi
}  // namespace orvane

template <>
struct fmt::formatter<orvane::zemi::netdetail::Where> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const orvane::zemi::netdetail::Where& where, Context& ctx) const {
    const std::string text = where.str();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

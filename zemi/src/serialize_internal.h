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
// are current.
NetworkHead walkNetwork(const Network& net, bool calc_md5, NetworkSink& sink,
                        const ParamsWritten* written = nullptr, bool validated = false);

// Walks the attributes of `op` alone into `sink`, as walkNetwork does within
// the operation (one field list).
void walkAttrs(const Operation& op, NetworkSink& sink);

// Records the parameter size and (with calc_md5) the MD5 a writer wrote.
void recordWritten(const Network& net, const NetworkHead& written, bool calc_md5);

// ---------------------------------------------------------------------------
// What a load builds
//
// A reader counts what it makes from a file's items: kBuildObject for every
// object (a reflected object, text object, list or map), and in them 8 per
// integer or handle of a list, 4 per float, 1 per bool, kBuildMapEntry per
// entry of a map (a tag too) and 1 per character of a text; values and
// operations as valueBuild and opBuild say. A file whose count passes
// kBuildMultiple times its size and kBuildAllowance more is refused
// (docs/network-json.md); the writers write no such file.
constexpr uint64_t kBuildObject = 64;
constexpr uint64_t kBuildHandle = 8;
constexpr uint64_t kBuildMapEntry = 32;
constexpr uint64_t kBuildMultiple = 16;
constexpr uint64_t kBuildAllowance = uint64_t{64} << 10;

// A value: an object with its name, and its entry in the network's lookups.
constexpr uint64_t valueBuild(uint64_t name_size) {
  return kBuildObject + kBuildMapEntry + name_size;
}
// An operation without its inputs and outputs: an object with its name, its
// tag map and its lists of inputs and outputs, and its entry in the
// network's lookups.
constexpr uint64_t opBuild(uint64_t name_size) {
  return 4 * kBuildObject + kBuildMapEntry + name_size;
}
// Each input that names a value: a handle in the list, and an entry among
// the value's uses in the network's lookups. An empty input or an output: a
// handle.
constexpr uint64_t kBuildInput = kBuildHandle + kBuildMapEntry;
// An operation with its lists: `named` inputs that name a value, and
// `handles` empty inputs and outputs.
constexpr uint64_t opBuild(uint64_t name_size, uint64_t named, uint64_t handles) {
  return opBuild(name_size) + named * kBuildInput + handles * kBuildHandle;
}
// The flat writer stores a text once however often it comes only up to this
// length: a load builds a text at each use.
constexpr std::size_t kSharedText = 64;

class BuildBudget {
 public:
  // `file` names the file in the report ("the flat network file x.flat").
  BuildBudget(uint64_t file_size, std::string file);
  void spend(uint64_t bytes) {
    if (bytes > left_) refuse();
    left_ -= bytes;
  }

 private:
  [[noreturn]] void refuse() const;

  uint64_t size_;
  uint64_t left_;
  std::string file_;
};

// ---------------------------------------------------------------------------
// Reading: classes, field types, the network builder

struct FieldType;

// One field of a class, as its accept visits it.
struct ClassField {
  std::string_view name;            // the text the class's accept passes
  const FieldType* type = nullptr;  // the declared type of a handle field
  bool operation_field = false;     // one of those every operation has
  // What a load counts for the handle field's default (the objects a new
  // object of the class holds there), kept when a file leaves the field out.
  uint64_t kept = 0;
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
  bool planned = false;  // is_node, fields and height are known
};

// The class of `type_key` (an object class or an operator class); Error
// for an unknown key. The result stays valid for the process.
const ObjectClass& objectClass(std::string_view type_key);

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

// What a load counts for `value`, the default a new object holds in the
// handle field `field` (the class field of the visit, or nullptr) when a file
// leaves that field out: it is kept, and counted as if it had been read.
uint64_t keptBuild(const ClassField* field, const ObjectRef& value);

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

// Builds objects and the network from what a reader found, with the checks
// of every file format.
//
// Nesting: a reader reads the network's target at depth 0; its tags, the
// types of values and the targets of operations at depth 1; the attributes
// and tags of operations at depth 2; and what an object, list or map holds
// one level below it. Every item read is
// reached (reach); an object the file names again (a flat slot made before,
// a "$ref", a value) reaches as many levels below its place as it has. A
// file whose objects nest deeper than kMaxDepth levels is refused.
class NetworkBuilder {
 public:
  // `file` names the file in reports ("the flat network file x.flat").
  explicit NetworkBuilder(std::string file) : file_(std::move(file)) {}

  // An item read at `depth`; Error beyond kMaxDepth.
  void reach(int depth, const Where& where) {
    if (depth > kMaxDepth) tooDeep(where);
    if (depth > deepest_) deepest_ = depth;
  }
  // An object of `height` levels named again at `depth`.
  void reach(int depth, int height, const Where& where) { reach(depth + height - 1, where); }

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

  // A value's type and memory type follow beginValue; addValue takes the
  // value with them (at `where`), checked as its constructors check it.
  void beginValue() { open(0); }
  void addValue(Value v, const Where& where);
  // A tag of `tags` (at `where`, the place of the tags); Error when the
  // file names it twice.
  void addTag(Map<String, ObjectRef>& tags, std::string name, ObjectRef value,
              const Where& where) const;
  // An entry of a map (at `where`); Error when its key is there already.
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
                   std::string name, const Where& where);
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
  [[noreturn]] void tooDeep(const Where& where) const;
  // Calls `check`; an Error it raises gets the file, `where` and the class
  // of `ref` in front of its message.
  template <typename F>
  void check(const ObjectRef& ref, const F& check, const Where& where) const;
  // An object or value begins at `depth`; close gives the levels it took.
  void open(int depth) {
    opened_.push_back(Open{depth, deepest_});
    deepest_ = depth;
  }
  int close() {
    const Open top = opened_.back();
    opened_.pop_back();
    const int height = deepest_ - top.depth + 1;
    deepest_ = std::max(deepest_, top.outside);
    return height;
  }

  std::string file_;
  int deepest_ = 0;  // the deepest level reached since the innermost open
  struct Open {
    int depth;    // of the object or value being read
    int outside;  // deepest_ before it began
  };
  std::vector<Open> opened_;
  struct Known {
    Value value;
    int height;  // its levels: the value, and its types below it
  };
  std::unordered_map<int64_t, Known, IdHash> values_;
  std::unordered_set<int64_t, IdHash> produced_;

  // Classes by type key, looked up in the registry once per load.
  std::unordered_map<std::string_view, const ObjectClass*> classes_;
  // Per class, the field types its objects fit (or not).
  std::unordered_map<const ObjectClass*, std::vector<std::pair<const FieldType*, bool>>> fits_;
  std::vector<std::unique_ptr<std::string>> keys_;
  Network network_;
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

// Writes the JSON of `net` to a file and records the size and MD5 it wrote.
void writeJsonFile(const Network& net, const std::string& path, bool calc_md5,
                   const ParamsWritten* written = nullptr, bool validated = false);
// The same file, not yet in place (commit it, alone or in a set).
AtomicFile jsonFile(const Network& net, const std::string& path, bool calc_md5,
                    const ParamsWritten* written = nullptr, bool validated = false);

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

// Network files as JSON (docs/network-json.md). Written as text straight
// from the network walk; read with simdjson's on-demand parser, which
// builds the IR objects from the text through the reflection visitors
// without a document tree in between.
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <ostream>
#include <unordered_map>
#include <unordered_set>

#include "orvane-utils/files.h"
#include "orvane-zemi/core/json_writer.h"
#include "serialize_internal.h"

namespace orvane {
namespace zemi {

namespace {

namespace od = simdjson::ondemand;
using netdetail::ClassField;
using netdetail::FieldCursor;
using netdetail::FieldType;
using netdetail::ObjectClass;
using netdetail::Where;
using netdetail::fieldType;
using netdetail::kFormat;
using netdetail::NetworkBuilder;

constexpr int64_t kFormatVersion = 1;

// What a text of `size` bytes and its parser take while a load reads it: the
// text with its padding; simdjson's index of the text's structure (a position
// of 32 bits per byte), its buffer of unescaped strings (5/3 bytes per byte),
// its stacks of open containers and its own object.
uint64_t parsedTextHeap(uint64_t size) {
  using netdetail::heapBlock;
  constexpr uint64_t kPad = simdjson::SIMDJSON_PADDING, kDepth = simdjson::DEFAULT_MAX_DEPTH;
  const uint64_t strings = (5 * size / 3 + kPad + 63) / 64 * 64;
  const uint64_t structure = 4 * ((size + 63) / 64 * 64 + 9);
  return heapBlock(size + kPad) + heapBlock(strings) + heapBlock(structure) +
         heapBlock(2 * sizeof(uint32_t) * kDepth) + heapBlock(kDepth) + heapBlock(1024);
}

// ---------------------------------------------------------------------------
// Writing

// Whether `text` is printable ASCII without a quote or a backslash, which a
// JSON string holds as it is (most texts are: field names, type keys,
// members). Eight bytes at a time.
bool isPlain(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const auto hasZero = [&](uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, text.data() + i, 8);
    const bool control = ((v - 0x20 * kOnes) & ~v & kHigh) != 0;
    const bool high = ((v + kOnes) | v) & kHigh;  // 0x7F and above
    if (control || high || hasZero(v ^ ('"' * kOnes)) || hasZero(v ^ ('\\' * kOnes))) return false;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

// Several appends made as one (a few calls fewer per item of a large file).
template <std::size_t N>
class Staged {
 public:
  bool fits(std::size_t n) const { return size_ + n <= N; }
  void add(char c) { data_[size_++] = c; }
  void add(std::string_view text) {
    std::memcpy(data_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  void repeat(char c, std::size_t n) {
    std::memset(data_ + size_, c, n);
    size_ += n;
  }
  void to(std::string& out) const { out.append(data_, size_); }

 private:
  char data_[N];
  std::size_t size_ = 0;
};

void appendEscaped(std::string& out, std::string_view text) {
  if (text.size() <= 126 && isPlain(text)) {
    Staged<128> staged;
    staged.add('"');
    staged.add(text);
    staged.add('"');
    return staged.to(out);
  }
  ORVANE_CHECK(simdjson::validate_utf8(text.data(), text.size()),
               "the network cannot be written as JSON: the text \"{}\" is not valid UTF-8",
               std::string(text.substr(0, 40)));
  out.push_back('"');
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
}

// A float as a JSON number that reads back as a float (never as an
// integer), or "nan", "inf", "-inf".
void appendFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "\"nan\"";
  } else if (std::isinf(value)) {
    out += value > 0 ? "\"inf\"" : "\"-inf\"";
  } else {
    const std::size_t start = out.size();
    fmt::format_to(std::back_inserter(out), "{}", value);
    if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
  }
}

// An object of a file with "$id", as a reader keeps it: by its id.
struct Named {
  ObjectRef object;
  int height;  // its levels
};

// The white space after the network's object with which what a load of a
// text of `size` bytes takes (`load` besides the text and the parser) stays
// within the bound, with room to spare (kBuildMultiple - 1 times the text):
// none for a network of ordinary density, some for the densest (an
// operation reading one value thousands of times, as this count weighs it),
// and more for one denser still.
uint64_t paddingFor(uint64_t size, uint64_t load) {
  constexpr uint64_t kRoom = netdetail::kBuildMultiple - 1;
  uint64_t pad = 0;
  for (;;) {
    const uint64_t taken = parsedTextHeap(size + pad) + load;
    const uint64_t bound = kRoom * (size + pad);
    if (taken <= bound) return pad;
    // Each byte more lets a load take kRoom more, of which the parser takes
    // under 7.
    pad += (taken - bound) / (kRoom - 7) + 64;
  }
}

// Tab-indented text, one field per line, lists of plain values on one line;
// or, `compact`, the same tokens with no white space between them.
class JsonSink final : public netdetail::NetworkSink {
 public:
  explicit JsonSink(bool compact = false) : compact_(compact) {}

  std::string result;

  void head(const netdetail::NetworkHead& h) override {
    load_ += h.op_count * NetworkBuilder::opLookupsHeap() +
             h.value_count * NetworkBuilder::valueLookupsHeap();
    op_count_ = h.op_count;
    value_count_ = h.value_count;
    // Most values hold a type node that may be shared, and its element type.
    shared_.reserve(2 * h.value_count);
    out_ = &result;
    section_ = kHead;
    result += "{";
    frames_.push_back(Frame{Frame::kObject, 0});
    field("format");
    appendEscaped(result, kFormat);
    field("format_version");
    integer(kFormatVersion);
    field("name");
    text(h.name);
    field("framework_kind");
    text(h.framework_kind);
    field("framework_version");
    text(h.framework_version);
    field("orvane_zemi_version");
    text(h.orvane_zemi_version);
    field("orvane_version");
    text(h.orvane_version);
    field("swap_mode");
    boolean(h.swap_mode);
    field("llm_mode");
    boolean(h.llm_mode);
    field("params_bytes");
    unsignedInteger(h.params_bytes);
    field("params_md5");
    text(h.params_md5);
  }

  void beginOp(std::string_view type_key, int64_t id, std::string_view name,
               const std::vector<int64_t>& inputs, const std::vector<uint32_t>& empty_inputs,
               const std::vector<int64_t>& outputs) override {
    {
      // What a load takes for it (what its fields replace left on; a reader
      // refuses a class it does not know).
      const ObjectClass* known = classes_.of(type_key);
      const ObjectClass& cls = known != nullptr ? *known : kUnknown;
      const uint64_t n = inputs.size(), m = outputs.size();
      const NetworkBuilder::LinksHeap links =
          NetworkBuilder::linksHeap(cls, n - empty_inputs.size(), empty_inputs.size(), m);
      load_ += NetworkBuilder::opHeap(cls, name.size()) + links.held;
      using netdetail::heapBlock;
      scratch_ = std::max(scratch_, heapBlock(8 * n) + heapBlock((n + 63) / 64 * 8) + heapBlock(8 * m));
      passing_ = std::max(passing_, links.scratch);
    }
    out_ = &ops_;
    section_ = kOps;
    beginEntry(ops_count_++);
    field("type");
    text(type_key);
    field("id");
    integer(id);
    field("name");
    text(name);
    field("inputs");
    std::size_t next_empty = 0;
    ids(inputs, [&](std::size_t k) {
      const bool empty = next_empty < empty_inputs.size() && empty_inputs[next_empty] == k;
      next_empty += empty ? 1 : 0;
      return empty;
    });
    field("outputs");
    ids(outputs, [](std::size_t) { return false; });
  }
  void endOp() override {
    endEntry();
    if (ops_count_ == 1) ops_.reserve(ops_.size() * (op_count_ + 1) * 5 / 4);
  }

  void beginValue(int64_t id, std::string_view name, bool params, bool allow_no_data,
                  bool swap) override {
    load_ += NetworkBuilder::valueHeap(params, name.size());
    out_ = &values_;
    section_ = kValues;
    beginEntry(values_count_++);
    field("id");
    integer(id);
    field("name");
    text(name);
    field("kind");
    text(params ? "params" : "value");
    if (params) {
      field("allow_no_data");
      boolean(allow_no_data);
      field("swap");
      boolean(swap);
    }
  }
  void endValue() override {
    endEntry();
    if (values_count_ == 1) values_.reserve(values_.size() * (value_count_ + 1) * 5 / 4);
  }

  void end() override { numberShared(); }

  // The whole text once the walk has ended, in parts in order:
  // write(std::string_view) for each. The values and operations are not
  // copied into one text first. Where a load of the text would take too much
  // (a network of many very small objects), white space follows the
  // network's object (paddingFor).
  template <typename Write>
  void parts(Write&& write) const {
    uint64_t size = 0;
    partsOfObject([&](std::string_view part) { size += part.size(); });
    partsOfObject(write);
    const std::string padding(paddingFor(size, load_ + scratch_ + passing_), ' ');
    if (!padding.empty()) write(std::string_view(padding));
  }
  std::string text() const {
    std::string out;
    out.reserve(result.size() + values_.size() + sites_.size() * 24 + ops_.size() + 64);
    partsOfObject([&](std::string_view part) { out.append(part); });
    out.append(paddingFor(out.size(), load_ + scratch_ + passing_), ' ');
    return out;
  }
  // The one field list walkAttrs gave (compact).
  std::string attrsText() {
    numberShared();
    std::string out;
    out.reserve(result.size() + sites_.size() * 16);
    withIds(kHead, result, [&](std::string_view part) { out.append(part); });
    return out;
  }

  void integer(int64_t v) override {
    item();
    number(v);
  }
  void unsignedInteger(uint64_t v) override {
    item();
    number(v);
  }
  void float32(float v) override {
    item();
    appendFloat(*out_, v);
  }
  void float64(double v) override {
    item();
    appendFloat(*out_, v);
  }
  void boolean(bool v) override {
    item();
    *out_ += v ? "true" : "false";
  }
  void text(std::string_view v) override {
    load_ += netdetail::textHeap(v.size());
    item();
    appendEscaped(*out_, v);
  }
  void enumeration(std::string_view member) override { text(member); }
  void none() override {
    item();
    *out_ += "null";
  }
  void string(std::string_view v) override {
    load_ += netdetail::textObjectHeap(v.size());
    text(v);
  }
  void ints(const std::vector<int64_t>& v) override {
    load_ += netdetail::listHeap<int64_t>(v.size());
    item();
    list(v, [&](int64_t x) { number(x); });
  }
  void floats(const std::vector<float>& v) override {
    load_ += netdetail::listHeap<float>(v.size());
    item();
    list(v, [&](float x) { appendFloat(*out_, x); });
  }
  void bools(const std::vector<bool>& v) override {
    load_ += netdetail::listHeap<bool>(v.size());
    item();
    list(v, [&](bool x) { *out_ += x ? "true" : "false"; });
  }
  void value(int64_t id) override {
    load_ += NetworkBuilder::valueReferenceHeap();
    item();
    *out_ += compact_ ? "{\"$value\":" : "{\"$value\": ";
    number(id);
    out_->push_back('}');
  }
  void beginArray(std::size_t size) override {
    load_ += netdetail::listHeap<ObjectRef>(size);
    open('[', Frame::kArray);
  }
  void endArray() override { close(']'); }
  void beginMap(std::size_t size) override {
    load_ += netdetail::mapHeap(size);
    open('{', Frame::kObject);
    field("$map");
    open('[', Frame::kMap);
  }
  void endMap() override {
    closePair();
    close(']');
    close('}');
  }
  // An object node several places share (a type node, a target, an object
  // in attributes or tags) is written once, where a reader meets it first,
  // and as {"$ref": id} everywhere else; its one place in full then gets
  // "$id": id. A reader meets the values first, then the operations, then
  // the network's target and tags, while the walk gives them the other way
  // round: so the node is written in full at its first place in each of the
  // three (at most three times, however often it comes), and once the walk
  // has ended every copy after the one a reader meets first becomes a
  // reference too, with the ids (withIds).
  bool beginObject(const Object* node, std::string_view type_key) override {
    std::size_t record = kNone;
    if (node->refCount() > 1) {  // held elsewhere too: it may come again
      auto known = shared_.emplace(node, records_.size());
      if (known.second) {
        // Holding the node keeps its address from being reused.
        records_.push_back(Record{ObjectRef(const_cast<Object*>(node))});
      }
      record = known.first->second;
      Record& r = records_[record];
      ++r.places;
      if (r.full[section_] != kNone) {
        item();
        const std::size_t at = out_->size();
        sites_.push_back(Site{section_, true, at, at, at, record, 0});
        return false;
      }
    }
    const ObjectClass* cls = classes_.of(type_key);
    load_ += (cls != nullptr ? cls->made : 0) +
             (record != kNone ? netdetail::hashEntryHeap<std::pair<const int64_t, Named>>() : 0);
    item();
    const std::size_t start = out_->size();
    out_->push_back('{');
    frames_.push_back(Frame{Frame::kObject, 0});
    field("$type");
    text(type_key);
    if (record != kNone) {
      records_[record].full[section_] = sites_.size();
      frames_.back().site = sites_.size();
      sites_.push_back(Site{section_, false, start, out_->size(), 0, record, frames_.size()});
    }
    return true;
  }
  void endObject() override {
    const std::size_t site = frames_.back().site;
    close('}');
    if (site != kNone) sites_[site].end = out_->size();
  }
  void beginFields() override {
    const bool tags = tags_next_;
    open('{', Frame::kObject);
    frames_.back().tags = tags;
  }
  void endFields() override {
    // A load makes a map of the tags, and a text object of each one's name.
    if (frames_.back().tags) load_ += netdetail::mapHeap(frames_.back().count);
    close('}');
  }
  void field(std::string_view name) override {
    Frame& frame = frames_.back();
    if (frame.tags) load_ += netdetail::textObjectHeap(name.size());
    tags_next_ = name == "tags";
    const std::size_t depth = compact_ ? 0 : frames_.size();
    Staged<160> staged;
    if (staged.fits(depth + name.size() + 8) && isPlain(name)) {
      if (frame.count++ != 0) staged.add(',');
      if (!compact_) {
        staged.add('\n');
        staged.repeat('\t', depth);
      }
      staged.add('"');
      staged.add(name);
      staged.add(compact_ ? "\":" : "\": ");
      return staged.to(*out_);
    }
    if (frame.count++ != 0) out_->push_back(',');
    newLine(frames_.size());
    appendEscaped(*out_, name);
    *out_ += compact_ ? ":" : ": ";
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Frame {
    enum Kind { kObject, kArray, kMap, kPair } kind;
    std::size_t count;
    std::size_t site = kNone;  // an object written in full that may come again
    bool tags = false;  // the tags of the network or an operation
  };

  // The parts of the network's object, in order.
  template <typename Write>
  void partsOfObject(Write&& write) const {
    withIds(kHead, result, write);
    write(",\n\t\"values\": [");
    withIds(kValues, values_, write);
    write(values_count_ != 0 ? "\n\t]" : "]");
    write(",\n\t\"ops\": [");
    withIds(kOps, ops_, write);
    write(ops_count_ != 0 ? "\n\t]" : "]");
    write("\n}\n");
  }
  // The parts of the text, in the order a reader takes them.
  enum Section : uint8_t { kValues, kOps, kHead, kSections };

  void indent(std::size_t depth) { out_->append(depth, '\t'); }
  template <typename Int>
  void number(Int v) {
    const fmt::format_int text(v);
    out_->append(text.data(), text.size());
  }
  // The break before an item of an object or a list, at `depth`.
  void newLine(std::size_t depth) {
    if (compact_) return;
    out_->push_back('\n');
    indent(depth);
  }
  // Between the items written on one line.
  void comma() { *out_ += compact_ ? "," : ", "; }

  // Starts an item: inside a list, after the previous one.
  void item() {
    if (frames_.empty()) return;
    closePair();
    Frame* frame = &frames_.back();
    if (frame->kind == Frame::kMap) {  // every two items make a [key, value] pair
      if (frame->count++ != 0) out_->push_back(',');
      newLine(frames_.size());
      out_->push_back('[');
      frames_.push_back(Frame{Frame::kPair, 0});
      frame = &frames_.back();
    }
    if (frame->kind == Frame::kPair) {
      if (frame->count++ != 0) comma();
    } else if (frame->kind == Frame::kArray) {
      if (frame->count++ != 0) out_->push_back(',');
      newLine(frames_.size());
    }
  }
  void closePair() {
    if (!frames_.empty() && frames_.back().kind == Frame::kPair && frames_.back().count == 2) {
      frames_.pop_back();
      *out_ += "]";
    }
  }
  void open(char bracket, Frame::Kind kind) {
    item();
    out_->push_back(bracket);
    frames_.push_back(Frame{kind, 0});
  }
  void close(char bracket) {
    const bool empty = frames_.back().count == 0;
    frames_.pop_back();
    if (!empty) newLine(frames_.size());
    out_->push_back(bracket);
  }

  template <typename V, typename F>
  void list(const V& values, F&& write) {
    *out_ += "[";
    bool first = true;
    for (auto x : values) {
      if (!first) comma();
      first = false;
      write(x);
    }
    *out_ += "]";
  }

  template <typename Empty>
  void ids(const std::vector<int64_t>& values, Empty&& empty) {
    *out_ += "[";
    for (std::size_t k = 0; k < values.size(); ++k) {
      if (k != 0) comma();
      if (empty(k)) {
        *out_ += "null";
      } else {
        number(values[k]);
      }
    }
    *out_ += "]";
  }

  // An entry of "values" or "ops": an object at depth 2 below the root.
  void beginEntry(std::size_t index) {
    *out_ += index != 0 ? ",\n\t\t{" : "\n\t\t{";
    frames_.resize(1);
    frames_.push_back(Frame{Frame::kArray, 1});
    frames_.push_back(Frame{Frame::kObject, 0});
  }
  void endEntry() {
    close('}');
    frames_.pop_back();
  }

  // The network's own fields go to `result` at once; values and operations
  // come in the other order and are put after it when the text is written.
  std::string values_, ops_;
  std::string* out_ = &result;
  Section section_ = kHead;  // that out_ writes
  const bool compact_;
  std::size_t op_count_ = 0, value_count_ = 0;
  std::size_t values_count_ = 0, ops_count_ = 0;
  std::vector<Frame> frames_;
  bool tags_next_ = false;  // the fields that begin next are tags
  // What a load of the text takes besides the text and the parser, as its
  // reader counts it, except what the fields of an object replace: held, the
  // most its lists of an operation's inputs and outputs hold, and the most
  // the network holds for a while as it links an operation.
  uint64_t load_ = 0, scratch_ = 0, passing_ = 0;
  netdetail::WrittenClasses classes_;
  static inline const ObjectClass kUnknown{};
  // A node that may come again, and its places.
  struct Record {
    ObjectRef node;
    std::size_t full[kSections] = {kNone, kNone, kNone};  // its copy in each part (a site)
    std::size_t places = 0;
  };
  struct Site {
    Section section;
    bool ref;           // a reference, else a copy in full
    std::size_t start;  // where the place begins in its part
    std::size_t at;     // a copy's: after its "$type" (where "$id" goes)
    std::size_t end;    // a copy's: after its closing brace
    std::size_t record;
    std::size_t depth;  // a copy's: of its fields
  };
  std::unordered_map<const Object*, std::size_t> shared_;
  std::vector<Record> records_;
  std::vector<Site> sites_;

  // The id of each node with more than one place, numbered in the order a
  // reader meets their copies in full (-1 for the others).
  std::vector<int64_t> ids_;

  // The copy a reader meets first.
  static std::size_t firstCopy(const Record& r) {
    for (std::size_t copy : r.full) {
      if (copy != kNone) return copy;
    }
    return kNone;
  }

  void numberShared() {
    ids_.assign(records_.size(), -1);
    int64_t next = 0;
    for (int section = kValues; section < kSections; ++section) {
      for (std::size_t k = 0; k < sites_.size(); ++k) {
        const Site& site = sites_[k];
        if (site.section != section || site.ref) continue;
        const Record& r = records_[site.record];
        if (r.places > 1 && firstCopy(r) == k) ids_[site.record] = next++;
      }
    }
  }

  // Part `section` (its text `text`) with "$id" put into the copy a reader
  // meets first of every node with more than one place, and a reference in
  // place of every other place, later copies included (with all they hold).
  template <typename Write>
  void withIds(Section section, std::string_view text, Write&& write) const {
    std::string mark;
    std::size_t from = 0;
    for (std::size_t k = 0; k < sites_.size(); ++k) {
      const Site& site = sites_[k];
      if (site.section != section || site.start < from) continue;  // or in a copy left out
      const int64_t id = ids_[site.record];
      if (id < 0) continue;  // a node with one place
      mark.clear();
      const bool first = !site.ref && firstCopy(records_[site.record]) == k;
      if (first) {
        write(text.substr(from, site.at - from));
        from = site.at;
        mark += compact_ ? "," : ",\n";
        if (!compact_) mark.append(site.depth, '\t');
        fmt::format_to(std::back_inserter(mark), compact_ ? "\"$id\":{}" : "\"$id\": {}", id);
      } else {
        write(text.substr(from, site.start - from));
        from = site.ref ? site.start : site.end;
        fmt::format_to(std::back_inserter(mark), compact_ ? "{{\"$ref\":{}}}" : "{{\"$ref\": {}}}",
                       id);
      }
      write(std::string_view(mark));
    }
    write(text.substr(from));
  }
};

// Walks `net` into `sink` and records the parameter size and MD5 written.
void walkInto(JsonSink& sink, const Network& net, bool calc_md5,
              const netdetail::ParamsWritten* written = nullptr, bool validated = false, bool check = false) {
  const netdetail::NetworkHead head = netdetail::walkNetwork(net, calc_md5, sink, written, validated, check);
  netdetail::recordWritten(net, head, calc_md5);
}

// ---------------------------------------------------------------------------
// Reading

const char* kindName(od::json_type type) {
  switch (type) {
    case od::json_type::array: return "array";
    case od::json_type::object: return "object";
    case od::json_type::number: return "number";
    case od::json_type::string: return "string";
    case od::json_type::boolean: return "boolean";
    case od::json_type::null: return "null";
  }
  return "value";
}

bool isNumber(od::json_type t) { return t == od::json_type::number; }

class JsonReader {
 public:
  // `source` names the text in reports: a file's path, or "stream".
  JsonReader(std::string source, uint64_t size)
      : builder(named(source), size), source_(std::move(source)) {
    builder.spend(parsedTextHeap(size));
  }

  // The text as reports name it.
  static std::string named(const std::string& source) {
    return source == "stream" ? "the network JSON stream" : "the network JSON file " + source;
  }


  Network read(od::parser& parser, od::document& doc, const simdjson::padded_string& text);

  [[noreturn]] void syntax(simdjson::error_code e) const {
    ORVANE_THROW("cannot parse the network JSON {}: {}", source_, simdjson::error_message(e));
  }

  od::json_type typeOf(od::value& v) {
    od::json_type t;
    if (auto e = v.type().get(t)) syntax(e);
    return t;
  }

  // Raised for a value of the wrong kind; a syntax error where the text is
  // no JSON at all.
  [[noreturn]] void wrong(simdjson::error_code e, od::value& v, const Where& where,
                          const char* expected) {
    if (e == simdjson::NUMBER_OUT_OF_RANGE) ORVANE_THROW("{} is out of range", where);
    if (e != simdjson::INCORRECT_TYPE) syntax(e);
    od::json_type t;
    ORVANE_THROW("{} must be {}, not {}", where, expected,
                 v.type().get(t) ? "malformed" : kindName(t));
  }

  int64_t asInt64(od::value v, const Where& where) {
    int64_t out;
    if (auto e = v.get_int64().get(out)) {
      if (e == simdjson::INCORRECT_TYPE || e == simdjson::NUMBER_OUT_OF_RANGE) {
        // An unsigned number beyond the signed range.
        uint64_t u;
        if (!v.get_uint64().get(u)) ORVANE_THROW("{} is out of range: {}", where, u);
      }
      wrong(e, v, where, "an integer");
    }
    return out;
  }
  uint64_t asUInt64(od::value v, const Where& where) {
    uint64_t out;
    if (auto e = v.get_uint64().get(out)) {
      wrong(e == simdjson::NUMBER_OUT_OF_RANGE ? simdjson::INCORRECT_TYPE : e, v, where,
            "a non-negative integer");
    }
    return out;
  }
  double asDouble(od::value v, const Where& where) {
    if (typeOf(v) == od::json_type::string) {
      std::string_view text = asString(v, where);
      if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
      if (text == "inf") return std::numeric_limits<double>::infinity();
      if (text == "-inf") return -std::numeric_limits<double>::infinity();
      ORVANE_THROW("{} must be a number, not string", where);
    }
    double out;
    if (auto e = v.get_double().get(out)) wrong(e, v, where, "a number");
    return out;
  }
  float asFloat(od::value v, const Where& where) {
    const double d = asDouble(v, where);
    ORVANE_CHECK(!std::isfinite(d) || std::fabs(d) <= std::numeric_limits<float>::max(),
                 "{} is out of the range of a float", where);
    return static_cast<float>(d);
  }
  bool asBool(od::value v, const Where& where) {
    bool out;
    if (auto e = v.get_bool().get(out)) wrong(e, v, where, "true or false");
    return out;
  }
  std::string_view asString(od::value v, const Where& where) {
    std::string_view out;
    if (auto e = v.get_string().get(out)) wrong(e, v, where, "a string");
    return out;
  }
  od::object asObject(od::value v, const Where& where) {
    od::object out;
    if (auto e = v.get_object().get(out)) wrong(e, v, where, "an object");
    return out;
  }
  od::array asArray(od::value v, const Where& where) {
    od::array out;
    if (auto e = v.get_array().get(out)) wrong(e, v, where, "a list");
    return out;
  }

  // The member `key` of `obj`, or false when there is none.
  bool find(od::object& obj, std::string_view key, od::value& out) {
    auto e = obj.find_field_unordered(key).get(out);
    if (e == simdjson::NO_SUCH_FIELD) return false;
    if (e) syntax(e);
    return true;
  }
  od::value member(od::object& obj, std::string_view key, const Where& where) {
    od::value out;
    ORVANE_CHECK(find(obj, key, out), "{} has no \"{}\"", where, key);
    return out;
  }
  std::size_t countFields(od::object& obj) {
    std::size_t n;
    if (auto e = obj.count_fields().get(n)) syntax(e);
    return n;
  }
  // The names of an object's members met so far. Hashed under the process's
  // secret, so no choice of names makes the check slow.
  using Names = std::unordered_set<std::string_view, TextHash>;
  // Adds `key` to `seen`, the names of the object at `where`; Error when it
  // is there already (`what` the member is: "member" or "field").
  void once(Names& seen, std::string_view key, const Where& where,
            std::string_view what = "member") {
    builder.spend(netdetail::hashEntryHeap<std::string_view>());
    ORVANE_CHECK(seen.insert(key).second, "{} has the {} \"{}\" twice", where, what, key);
  }
  // The name of an object's member, unescaped; `plain` tells whether it is
  // written without escapes (members are found by their names as written).
  template <typename Member>
  std::string_view nameOf(Member& member, bool& plain) {
    od::raw_json_string raw;
    if (auto e = member.key().get(raw)) syntax(e);
    std::string_view key;
    if (auto e = member.unescaped_key().get(key)) syntax(e);
    // Escapes only shorten a name: its text as written is at least as long.
    plain = raw.unsafe_is_equal(key);
    return key;
  }
  // A value's or an operation's entry in the lists: its members are found by
  // name, and it keeps the names asked for and how many were found, for once().
  struct Entry {
    Entry(JsonReader& reader, od::object& object) : obj(object), members(reader.countFields(object)) {}
    od::object& obj;
    std::size_t members;  // all the entry has
    std::array<std::string_view, 8> asked{};
    std::size_t n_asked = 0;
    std::size_t found = 0;
  };
  bool find(Entry& entry, std::string_view key, od::value& out) {
    ORVANE_CHECK(entry.n_asked < entry.asked.size(), "an entry is asked for more than {} members",
                 entry.asked.size());
    entry.asked[entry.n_asked++] = key;
    if (!find(entry.obj, key, out)) return false;
    ++entry.found;
    return true;
  }
  od::value member(Entry& entry, std::string_view key, const Where& where) {
    od::value out;
    ORVANE_CHECK(find(entry, key, out), "{} has no \"{}\"", where, key);
    return out;
  }
  // Error when a member of `entry` comes twice: those found were taken (each
  // by its first place), and the others, if they are not repeats, are none of
  // the reader's, unless one of the names asked for is written with escapes:
  // it was not found, and is refused.
  void once(Entry& entry, const Where& where) {
    if (entry.members == entry.found) return;
    if (auto e = entry.obj.reset().error()) syntax(e);
    const auto asked_begin = entry.asked.begin(), asked_end = asked_begin + entry.n_asked;
    Names seen;
    for (auto field : entry.obj) {
      bool plain = true;
      const std::string_view key = nameOf(field, plain);
      once(seen, key, where);
      ORVANE_CHECK(plain || std::find(asked_begin, asked_end, key) == asked_end,
                   "{} writes the name of its member \"{}\" with escapes", where, key);
    }
    builder.release(seen.size() * netdetail::hashEntryHeap<std::string_view>());
  }

  // An item for a field declared as `type`; `current` is the field's value
  // so far (its array kind decides that of an array read).
  ObjectRef item(od::value v, const FieldType& type, const ObjectRef& current,
                 const Where& where, int depth);
  // Reads the fields of `node` (of class `cls`) from `obj`, which holds
  // `count` members of which `extra` are no fields; every other member must
  // name a field.
  void fields(Node* node, const ObjectClass& cls, od::object& obj, std::size_t count,
              std::size_t extra, bool skip_operation_fields, const Where& where, int depth);
  Map<String, ObjectRef> tags(od::value v, const Where& where, int depth);

  netdetail::NetworkBuilder builder;

 private:
  // `made` is set to the kind of array made (kInts, kFloats, kBools, kArray).
  ObjectRef array(od::array a, const FieldType& type, const ObjectRef& current,
                  const Where& where, int depth, FieldType::Kind& made);

  std::string source_;
  std::unordered_map<int64_t, Named, IdHash> named_;  // objects by "$id"
};

class ReadVisitor final : public AttrVisitor {
 public:
  ReadVisitor(JsonReader& reader, const ObjectClass& cls, od::object& obj, bool skip,
              const Where& where, int depth)
      : reader_(reader), cursor_(&cls), obj_(obj), skip_(skip), where_(where), depth_(depth) {}

  void visit(std::string_view name, float* value) override {
    od::value v;
    if (take(name, v)) *value = reader_.asFloat(v, Where(where_, name));
  }
  void visit(std::string_view name, double* value) override {
    od::value v;
    if (take(name, v)) *value = reader_.asDouble(v, Where(where_, name));
  }
  void visit(std::string_view name, int64_t* value) override {
    od::value v;
    if (take(name, v)) *value = reader_.asInt64(v, Where(where_, name));
  }
  void visit(std::string_view name, uint64_t* value) override {
    od::value v;
    if (take(name, v)) *value = reader_.asUInt64(v, Where(where_, name));
  }
  void visit(std::string_view name, bool* value) override {
    od::value v;
    if (take(name, v)) *value = reader_.asBool(v, Where(where_, name));
  }
  void visit(std::string_view name, std::string* value, std::string_view) override {
    od::value v;
    if (take(name, v)) {
      reader_.builder.setText(*value, reader_.asString(v, Where(where_, name)));
    }
  }
  void visit(std::string_view name, ObjectRef* value, std::string_view type_info) override {
    od::value v;
    if (take(name, v)) {
      const FieldType& type =
          field_ != nullptr && field_->type != nullptr ? *field_->type : fieldType(type_info);
      *value = reader_.item(v, type, *value, Where(where_, name), depth_ + 1);
      reader_.builder.replaced(field_);
    }
  }

  std::vector<std::string_view> read;

 private:
  bool take(std::string_view name, od::value& v) {
    field_ = cursor_.next(name);
    if (skip_ && (field_ != nullptr ? field_->operation_field : netdetail::isOperationField(name))) {
      return false;
    }
    if (!reader_.find(obj_, name, v)) return false;  // absent: the default stays
    read.push_back(name);
    return true;
  }

  JsonReader& reader_;
  FieldCursor cursor_;
  const ClassField* field_ = nullptr;  // of the visit being read
  od::object& obj_;
  bool skip_;
  const Where& where_;
  int depth_;
};

void JsonReader::fields(Node* node, const ObjectClass& cls, od::object& obj, std::size_t count,
                        std::size_t extra, bool skip_operation_fields, const Where& where,
                        int depth) {
  ReadVisitor visitor(*this, cls, obj, skip_operation_fields, where, depth);
  node->accept(&visitor);
  if (visitor.read.size() + extra == count) return;
  // Some member is no field (or one is there twice): name it.
  if (auto e = obj.reset().error()) syntax(e);
  Names seen;
  for (auto member : obj) {
    bool plain = true;
    const std::string_view key = nameOf(member, plain);
    // "$type" and "$id" are no fields, but come once like them.
    const bool known = key == "$type" || key == "$id" ||
                       std::find(visitor.read.begin(), visitor.read.end(), key) != visitor.read.end();
    // Fields are found by their names as written (see once).
    auto isField = [&] {
      return std::any_of(cls.fields.begin(), cls.fields.end(),
                         [&](const netdetail::ClassField& f) { return f.name == key; });
    };
    ORVANE_CHECK(known || plain || !isField(),
                 "{} writes the name of its field \"{}\" with escapes ({})", where, key,
                 node->typeKey());
    ORVANE_CHECK(known, "{} has no field \"{}\" ({})", where, key, node->typeKey());
    once(seen, key, where, "field");
  }
}

ObjectRef JsonReader::array(od::array a, const FieldType& type, const ObjectRef& current,
                            const Where& where, int depth, FieldType::Kind& made) {
  FieldType::Kind kind = FieldType::kArray;
  const Object* now = current.get();
  if (dynamic_cast<const ArrayNode<int64_t>*>(now) != nullptr) {
    kind = FieldType::kInts;
  } else if (dynamic_cast<const ArrayNode<float>*>(now) != nullptr) {
    kind = FieldType::kFloats;
  } else if (dynamic_cast<const ArrayNode<bool>*>(now) != nullptr) {
    kind = FieldType::kBools;
  } else if (type.kind == FieldType::kInts || type.kind == FieldType::kFloats ||
             type.kind == FieldType::kBools) {
    kind = type.kind;
  } else if (type.kind != FieldType::kArray) {
    // No declared class: the elements tell.
    bool ints = true, numbers = true, bools = true, any = false;
    for (auto element : a) {
      od::value v;
      if (auto e = element.get(v)) syntax(e);
      const od::json_type t = typeOf(v);
      any = true;
      bools &= t == od::json_type::boolean;
      numbers &= isNumber(t);
      if (ints && isNumber(t)) {
        od::number_type n;
        if (auto e = v.get_number_type().get(n)) syntax(e);
        ints = n != od::number_type::floating_point_number;
      } else {
        ints = false;
      }
    }
    if (auto e = a.reset().error()) syntax(e);
    if (any) kind = ints ? FieldType::kInts : numbers ? FieldType::kFloats
                  : bools ? FieldType::kBools : kind;
  }
  made = kind == FieldType::kInts || kind == FieldType::kFloats || kind == FieldType::kBools
             ? kind
             : FieldType::kArray;
  std::size_t index = 0;
  auto at = [&] { return Where(where, index); };
  auto each = [&](auto&& read) {
    for (auto element : a) {
      od::value v;
      if (auto e = element.get(v)) syntax(e);
      read(v);
      ++index;
    }
  };
  // Made at its size: a list takes no room to grow in.
  std::size_t size = 0;
  if (auto e = a.count_elements().get(size)) syntax(e);
  ObjectRef out;
  switch (kind) {
    case FieldType::kInts: {
      auto* node = builder.newList<int64_t>(size, out);
      each([&](od::value& v) { node->data.push_back(asInt64(v, at())); });
      return out;
    }
    case FieldType::kFloats: {
      auto* node = builder.newList<float>(size, out);
      each([&](od::value& v) { node->data.push_back(asFloat(v, at())); });
      return out;
    }
    case FieldType::kBools: {
      auto* node = builder.newList<bool>(size, out);
      each([&](od::value& v) { node->data.push_back(asBool(v, at())); });
      return out;
    }
    default: {
      static const FieldType kAny;
      const FieldType& element = type.kind == FieldType::kArray ? *type.element : kAny;
      auto* node = builder.newList<ObjectRef>(size, out);
      each([&](od::value& v) {
        node->data.push_back(item(v, element, ObjectRef(), at(), depth + 1));
      });
      return out;
    }
  }
}

ObjectRef JsonReader::item(od::value v, const FieldType& type, const ObjectRef& current,
                           const Where& where, int depth) {
  ObjectRef result;
  FieldType::Kind made = FieldType::kAny;  // the container made
  const od::json_type kind = typeOf(v);
  if (kind == od::json_type::null) return result;  // an empty handle: no level
  builder.reach(depth, where);
  switch (kind) {
    case od::json_type::string: {
      result = builder.newText(asString(v, where));
      made = FieldType::kString;
      break;
    }
    case od::json_type::array:
      result = array(asArray(v, where), type, current, where, depth, made);
      break;
    case od::json_type::object: {
      od::object obj = asObject(v, where);
      const std::size_t count = countFields(obj);
      od::value member;
      if (find(obj, "$type", member)) {
        const std::string_view key = asString(member, Where(where, "$type"));
        const ObjectClass& cls = builder.classOf(key);
        od::value id_value;
        const bool named = find(obj, "$id", id_value);
        const int64_t id = named ? asInt64(id_value, Where(where, "$id")) : 0;
        Node* node = nullptr;
        result = builder.newObject(cls, key, where, node, depth);
        fields(node, cls, obj, count, named ? 2 : 1, false, where, depth);
        const int height = builder.finishObject(result, cls, where);
        builder.checkFits(result, cls, type, where);
        // Known once complete: an object never refers to itself.
        if (named) {
          builder.spend(netdetail::hashEntryHeap<decltype(named_)::value_type>());
          ORVANE_CHECK(named_.emplace(id, Named{result, height}).second,
                       "{}: two objects of the file have the $id {}", where, id);
        }
      } else if (find(obj, "$value", member)) {
        ORVANE_CHECK(count == 1, "{}: a value reference holds only \"$value\"", where);
        result = builder.valueAt(asInt64(member, Where(where, "$value")), where, depth);
        builder.checkFits(result, type, where);
      } else if (find(obj, "$ref", member)) {
        ORVANE_CHECK(count == 1, "{}: an object reference holds only \"$ref\"", where);
        const int64_t id = asInt64(member, Where(where, "$ref"));
        auto it = named_.find(id);
        ORVANE_CHECK(it != named_.end(),
                     "{} refers to the object {}, which no object read before it has as $id",
                     where, id);
        result = it->second.object;
        builder.checkFits(result, type, where);
        builder.reach(depth, it->second.height, where);
      } else if (find(obj, "$map", member)) {
        ORVANE_CHECK(count == 1, "{}: a map holds only \"$map\"", where);
        static const FieldType kAny;
        const FieldType& key_type = type.kind == FieldType::kMap ? *type.key : kAny;
        const FieldType& value_type = type.kind == FieldType::kMap ? *type.item : kAny;
        made = FieldType::kMap;
        od::array entries = asArray(member, Where(where, "$map"));
        std::size_t size = 0;
        if (auto e = entries.count_elements().get(size)) syntax(e);
        MapNode* node = builder.newMap(size, result);
        std::size_t index = 0;
        for (auto entry : entries) {
          const Where map_at(where, "$map");
          const Where at(map_at, index++);
          od::value pair_value;
          if (auto e = entry.get(pair_value)) syntax(e);
          od::array pair = asArray(pair_value, at);
          ObjectRef key, value;
          std::size_t n = 0;
          for (auto part : pair) {
            od::value x;
            if (auto e = part.get(x)) syntax(e);
            ORVANE_CHECK(n < 2, "{} must be a [key, value] pair", at);
            (n == 0 ? key : value) = item(x, n == 0 ? key_type : value_type, ObjectRef(), at,
                                          depth + 1);
            ++n;
          }
          ORVANE_CHECK(n == 2, "{} must be a [key, value] pair", at);
          ORVANE_CHECK(key.defined(), "{} has an empty key", at);
          builder.addEntry(node, std::move(key), std::move(value), at);
        }
      } else {
        ORVANE_THROW("{} has no \"$type\"", where);
      }
      break;
    }
    default:
      ORVANE_THROW("{}: a {} is no object", where, kindName(kind));
  }
  // Objects and references were checked where they were read.
  if (made != FieldType::kAny) builder.checkMade(result, made, type, where);
  return result;
}

Map<String, ObjectRef> JsonReader::tags(od::value v, const Where& where, int depth) {
  od::object obj = asObject(v, where);
  Map<String, ObjectRef> out = builder.newTags(countFields(obj));
  static const FieldType kAny;
  for (auto member : obj) {
    std::string_view key;  // stays in the parser's buffer while the text is read
    if (auto e = member.unescaped_key().get(key)) syntax(e);
    od::value value;
    if (auto e = member.value().get(value)) syntax(e);
    ObjectRef read = item(value, kAny, ObjectRef(), Where(where, key), depth + 1);
    builder.addTag(out, key, std::move(read), where);
  }
  return out;
}

Network JsonReader::read(od::parser& parser, od::document& doc, const simdjson::padded_string& text) {
  od::object root;
  {
    od::json_type t;
    if (auto e = doc.type().get(t)) syntax(e);
    ORVANE_CHECK(t == od::json_type::object, "a network file holds an object, not {}",
                 kindName(t));
    if (auto e = doc.get_object().get(root)) syntax(e);
  }
  const std::string top = "network";
  // The root's members in one pass, in the order of the file: the texts,
  // numbers and flags are read at once; the lists and the objects that may
  // name values are kept as their text and read in the order they need
  // (values, operations, then the network's own objects). A member that is
  // not there is simply not met: no search ever runs past the root's end.
  struct Member {
    bool seen = false;
    od::json_type kind = od::json_type::null;
    std::string text;        // a string member
    std::string_view json;   // an object or array member: its text
    int64_t number = 0;
    uint64_t unsigned_number = 0;
    bool flag = false;
  };
  enum Key { kFormatKey, kVersionKey, kNameKey, kKindKey, kFrameworkVersionKey, kZemiVersionKey,
             kOrvaneVersionKey, kSwapKey, kLlmKey, kBytesKey, kMd5Key, kTargetKey, kTagsKey,
             kValuesKey, kOpsKey, kKeyCount };
  static constexpr std::string_view kKeys[kKeyCount] = {
      "format", "format_version", "name", "framework_kind", "framework_version",
      "orvane_zemi_version", "orvane_version", "swap_mode", "llm_mode", "params_bytes",
      "params_md5", "ai_target", "tags", "values", "ops"};
  Member members[kKeyCount];
  ObjectRef scalar_target;
  Names names;  // every member once, ours and others
  for (auto field : root) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) syntax(e);
    once(names, key, top);
    int k = 0;
    while (k < kKeyCount && kKeys[k] != key) ++k;
    if (k == kKeyCount) continue;
    od::value v;
    if (auto e = field.value().get(v)) syntax(e);
    Member& m = members[k];
    m.seen = true;
    m.kind = typeOf(v);
    const std::string name(key);
    switch (k) {
      case kFormatKey: case kNameKey: case kKindKey: case kFrameworkVersionKey:
      case kZemiVersionKey: case kOrvaneVersionKey: case kMd5Key:
        builder.setText(m.text, asString(v, name));
        break;
      case kVersionKey:
        m.number = asInt64(v, name);
        break;
      case kBytesKey:
        m.unsigned_number = asUInt64(v, name);
        break;
      case kSwapKey: case kLlmKey:
        m.flag = asBool(v, name);
        break;
      default: {
        // The lists must be lists and the tags an object; the target may be
        // anything an item may be (what it is not is reported when it is set).
        const bool keep = k == kValuesKey || k == kOpsKey ? m.kind == od::json_type::array
                          : k == kTagsKey                 ? m.kind == od::json_type::object
                                                          : m.kind == od::json_type::object ||
                                                                m.kind == od::json_type::array;
        if (keep && m.kind == od::json_type::object) {
          od::object o;
          if (auto e = v.get_object().get(o)) syntax(e);
          if (auto e = o.raw_json().get(m.json)) syntax(e);
        } else if (keep) {
          od::array a;
          if (auto e = v.get_array().get(a)) syntax(e);
          if (auto e = a.raw_json().get(m.json)) syntax(e);
        } else if (k == kTargetKey) {
          // A null, text or number: nothing in it can name a value.
          scalar_target = item(v, fieldType(TypeName<CompileTarget>()), ObjectRef(), name, 0);
        } else if (k == kTagsKey) {
          (void)asObject(v, name);  // raises
        } else {
          (void)asArray(v, name);  // raises
        }
      }
    }
  }
  // The network's object is the whole text: a second document, or anything
  // else, after it is refused.
  {
    const char* rest = nullptr;
    if (!doc.current_location().get(rest)) syntax(simdjson::TRAILING_CONTENT);
  }
  auto required = [&](Key k) -> Member& {
    ORVANE_CHECK(members[k].seen, "{} has no \"{}\"", top, kKeys[k]);
    return members[k];
  };
  // A kept member as a value of its own document; `doc` is done with.
  auto reread = [&](Key k) {
    const std::string_view json = members[k].json;
    const std::size_t capacity =
        static_cast<std::size_t>(text.data() + text.size() - json.data()) + simdjson::SIMDJSON_PADDING;
    if (auto e = parser.iterate(json.data(), json.size(), capacity).get(doc)) syntax(e);
    od::value v;
    if (auto e = doc.get_value().get(v)) syntax(e);
    return v;
  };

  ORVANE_CHECK(required(kFormatKey).text == kFormat, "the file is no network file (format \"{}\")",
               members[kFormatKey].text);
  const int64_t version = required(kVersionKey).number;
  ORVANE_CHECK(1 <= version && version <= kFormatVersion,
               "network file format version {} is not supported (1 to {})", version,
               kFormatVersion);
  const std::string& kind = required(kKindKey).text;
  const uint64_t recorded_bytes = required(kBytesKey).unsigned_number;
  Network& network = builder.begin(std::move(members[kNameKey].text), kind,
                                   std::move(members[kFrameworkVersionKey].text),
                                   members[kSwapKey].flag, members[kLlmKey].flag);
  NetworkNode* net = network.get();
  net->orvane_zemi_version = std::move(members[kZemiVersionKey].text);
  net->orvane_version = std::move(members[kOrvaneVersionKey].text);
  net->params_md5 = std::move(members[kMd5Key].text);
  od::value v;

  // Values first: objects anywhere may name them.
  static const FieldType& kDataType = fieldType(TypeName<DataType>());
  static const FieldType& kMemType = fieldType(TypeName<MemType>());
  static const FieldType& kTarget = fieldType(TypeName<CompileTarget>());
  static const Where kValues("values"), kOps("ops");
  required(kValuesKey);
  required(kOpsKey);
  std::size_t index = 0;
  for (auto element : asArray(reread(kValuesKey), "values")) {
    const Where where(kValues, index++);
    od::value entry_value;
    if (auto e = element.get(entry_value)) syntax(e);
    od::object object = asObject(entry_value, where);
    Entry entry(*this, object);
    const int64_t id = asInt64(member(entry, "id", where), Where(where, "id"));
    std::string_view value_name;
    if (find(entry, "name", v)) value_name = asString(v, Where(where, "name"));
    const std::string_view kind_text = asString(member(entry, "kind", where), Where(where, "kind"));
    ORVANE_CHECK(kind_text == "value" || kind_text == "params",
                 "{}.kind is \"{}\": \"value\" or \"params\"", where, kind_text);
    const bool params = kind_text == "params";
    Value value = builder.newValue(params, id, value_name);
    ValueNode* node = value.get();
    if (params) {
      auto* p = static_cast<ParamsNode*>(node);
      if (find(entry, "allow_no_data", v)) p->allow_no_data = asBool(v, Where(where, "allow_no_data"));
      if (find(entry, "swap", v)) p->swap = asBool(v, Where(where, "swap"));
    }
    builder.beginValue();
    if (find(entry, "dtype", v)) {
      node->dtype = UncheckedCast<DataType>(item(v, kDataType, ObjectRef(), Where(where, "dtype"), 1));
    }
    if (find(entry, "mtype", v)) {
      node->mtype = UncheckedCast<MemType>(item(v, kMemType, ObjectRef(), Where(where, "mtype"), 1));
    }
    builder.addValue(std::move(value), where);
    once(entry, where);
  }

  // Operations, in execution order.
  std::vector<int64_t> inputs, outputs;
  std::vector<bool> empty;
  netdetail::Scratch scratch(builder);
  od::array op_list = asArray(reread(kOpsKey), "ops");
  {
    std::size_t count = 0;
    if (auto e = op_list.count_elements().get(count)) syntax(e);
    builder.expect(count, index);  // `index` values were read
  }
  index = 0;
  for (auto element : op_list) {
    const Where where(kOps, index++);
    od::value entry_value;
    if (auto e = element.get(entry_value)) syntax(e);
    od::object object = asObject(entry_value, where);
    Entry entry(*this, object);
    const std::string type_key(asString(member(entry, "type", where), Where(where, "type")));
    const int64_t id = asInt64(member(entry, "id", where), Where(where, "id"));
    std::string_view op_name;
    if (find(entry, "name", v)) op_name = asString(v, Where(where, "name"));
    const ObjectClass& cls = builder.classOf(type_key);
    Operation op = builder.makeOp(cls, type_key, id, op_name, where);
    OperationNode* node = op.get();
    const Where label = Where::ofClass(where, type_key);
    const Where label_inputs(label, "inputs"), label_outputs(label, "outputs");
    inputs.clear();
    empty.clear();
    // Read at their number: a long list takes no room to grow in.
    std::size_t count = 0;
    od::array input_list = asArray(member(entry, "inputs", where), Where(where, "inputs"));
    if (auto e = input_list.count_elements().get(count)) syntax(e);
    scratch.hold(inputs, count);
    scratch.hold(empty, count);
    std::size_t k = 0;
    for (auto input : input_list) {
      od::value x;
      if (auto e = input.get(x)) syntax(e);
      const bool none = typeOf(x) == od::json_type::null;
      empty.push_back(none);
      inputs.push_back(none ? -1 : asInt64(x, Where(label_inputs, k)));
      ++k;
    }
    od::array output_list = asArray(member(entry, "outputs", where), Where(where, "outputs"));
    if (auto e = output_list.count_elements().get(count)) syntax(e);
    scratch.hold(outputs, count);
    k = 0;
    for (auto output : output_list) {
      od::value x;
      if (auto e = output.get(x)) syntax(e);
      outputs.push_back(asInt64(x, Where(label_outputs, k++)));
    }
    if (find(entry, "compile_target", v)) {
      node->compile_target = UncheckedCast<CompileTarget>(
          item(v, kTarget, ObjectRef(), Where(label, "compile_target"), 1));
      builder.replaced(cls.field("compile_target"));
    }
    if (find(entry, "tags", v)) {
      node->tags = tags(v, Where(label, "tags"), 1);
      builder.replaced(cls.field("tags"));
    }
    if (find(entry, "attrs", v)) {
      od::object attrs = asObject(v, Where(label, "attrs"));
      const std::size_t n = countFields(attrs);
      fields(node, cls, attrs, n, 0, true, Where(label, "attrs"), 1);
    }
    once(entry, where);
    builder.addOp(op, cls, inputs, empty, outputs, where);
  }

  // The network's own objects come before the lists in the file; looked up
  // last, they may name values too.
  builder.setTarget(required(kTargetKey).json.empty()
                        ? scalar_target
                        : item(reread(kTargetKey), kTarget, ObjectRef(), "ai_target", 0),
                    "ai_target");
  if (!members[kTagsKey].json.empty()) net->tags = tags(reread(kTagsKey), "tags", 0);
  scratch.letGo(inputs, outputs, empty);
  return builder.finish(recorded_bytes);
}

Network parseText(const simdjson::padded_string& text, const std::string& source) {
  od::parser parser;
  od::document doc;
  JsonReader reader(source, text.size());
  if (auto e = parser.iterate(text).get(doc)) reader.syntax(e);
  // The text ends with the root object's brace (the on-demand parser looks
  // only at what it is asked for; the reader refuses anything after the
  // object once it has read it).
  std::string_view rest(text.data(), text.size());
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
  if (rest.empty() || rest.back() != '}') reader.syntax(simdjson::TRAILING_CONTENT);
  return reader.read(parser, doc, text);
}

}  // namespace

AtomicFile netdetail::jsonFile(const Network& net, const std::string& path, bool calc_md5,
                               const ParamsWritten* written, bool validated, bool check) {
  JsonSink sink;
  walkInto(sink, net, calc_md5, written, validated, check);
  const std::string text = sink.text();
  AtomicFile file(path, "network JSON file");
  file.write(text.data(), text.size());
  return file;
}

void netdetail::writeJsonFile(const Network& net, const std::string& path, bool calc_md5,
                              const ParamsWritten* written, bool validated, bool check) {
  jsonFile(net, path, calc_md5, written, validated, check).commit();
}

namespace {

void writeJson(const Network& net, std::ostream& stream, bool calc_md5,
               const netdetail::ParamsWritten* written = nullptr, bool validated = false, bool check = false) {
  JsonSink sink;
  walkInto(sink, net, calc_md5, written, validated, check);
  // The parts go out in chunks: a file stream makes a system call for each
  // buffer it fills, and its buffer is small.
  constexpr std::size_t kChunk = std::size_t{1} << 16;
  std::string chunk;
  chunk.reserve(kChunk);
  const auto flush = [&] {
    stream.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.clear();
  };
  sink.parts([&](std::string_view part) {
    if (chunk.size() + part.size() > kChunk) {
      flush();
      if (part.size() >= kChunk) {
        stream.write(part.data(), static_cast<std::streamsize>(part.size()));
        return;
      }
    }
    chunk.append(part);
  });
  flush();
  AtomicFile::CheckWritten(stream, "writing the network JSON to the stream failed");
}

}  // namespace

void Network::dumpJson(std::ostream& stream, bool calc_md5, bool validate) const {
  if (validate) this->validateForFile();
  writeJson(*this, stream, calc_md5, nullptr, validate, validate);
}

void Network::dumpJsonToFile(const std::string& file_path, bool calc_md5, bool validate) const {
  if (validate) this->validateForFile();
  netdetail::writeJsonFile(*this, file_path, calc_md5, nullptr, validate, validate);
}

std::string detail::AttrsJson(const Operation& op) {
  JsonSink sink(true);
  netdetail::walkAttrs(op, sink);
  return sink.attrsText();
}

void detail::DumpParamsAndJson(const Network& net, std::ostream& params, std::ostream& json) {
  // One list of the stored parameters (its making brings the lookups up to
  // date) serves the data, its size and digest, and the walk.
  auto* node = const_cast<NetworkNode*>(net.operator->());
  const netdetail::ParamsWritten written =
      netdetail::writeParamsData(node, netdetail::storedParams(node), params);
  node->params_bytes = written.bytes;
  node->params_md5 = written.md5;
  writeJson(net, json, true, &written, true);
}

Network Network::CreateFromJson(std::istream& stream) {
  // Read in pieces, then copied once into the padded text the parser takes:
  // the text is held twice at most (and a piece), before the parser takes its
  // share.
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  std::vector<std::string> pieces;
  std::size_t size = 0;
  while (stream) {
    std::string piece(kPiece, '\0');
    stream.read(piece.data(), static_cast<std::streamsize>(kPiece));
    piece.resize(static_cast<std::size_t>(stream.gcount()));
    size += piece.size();
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }
  simdjson::padded_string text(size);
  std::size_t at = 0;
  for (std::string& piece : pieces) {
    std::memcpy(text.data() + at, piece.data(), piece.size());
    at += piece.size();
    std::string().swap(piece);
  }
  return parseText(text, "stream");
}

Network Network::CreateFromJsonFile(const std::string& file_path) {
  simdjson::padded_string text;
  CheckRegularFile(file_path, "network JSON file");
  ORVANE_CHECK(!simdjson::padded_string::load(file_path).get(text),
               "cannot open the network JSON file {}", file_path);
  return parseText(text, file_path);
}

namespace netdetail {

std::string readFile(const std::string& path, const char* what) {
  // Only a regular file is read: a folder, a device or a pipe is refused.
  return ReadRegularFile(path, what);
}

void writeFile(const std::string& path, const std::string& data, const char* what) {
  WriteFileAtomically(path, data, what);
}

}  // namespace netdetail

}  // namespace zemi
}  // namespace orvane

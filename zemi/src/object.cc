#include "orvane-zemi/base/object.h"

#include <cxxabi.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane-zemi/base/any.h"
#include "orvane-zemi/base/array.h"
#include "orvane-zemi/base/map.h"
#include "orvane-zemi/base/type_name.h"
#include "orvane-zemi/base/visitor.h"

namespace orvane {
namespace zemi {

Object::~Object() = default;

std::string Object::toText() const {
  return fmt::format("{}({})", typeKey(), static_cast<const void*>(this));
}

void Node::accept(AttrVisitor*) {}

bool Node::reduceAccept(const Node* other, ReduceVisitor* visitor) const {
  bool result = true;
  if (ExecOverriveFunc(this, other, visitor, typeKey(), result)) return result;
  return true;
}

bool Node::reduceBase(const Node*, ReduceVisitor*) const { return true; }

AttrVisitor::~AttrVisitor() = default;
void AttrVisitor::visit(std::string_view, uint64_t*) {}
void AttrVisitor::visit(std::string_view, double*) {}

ReduceVisitor::~ReduceVisitor() = default;
bool ReduceVisitor::reduce(const double* lhs, const double* rhs) { return *lhs == *rhs; }
bool ReduceVisitor::reduce(const uint64_t* lhs, const uint64_t* rhs) { return *lhs == *rhs; }
bool ReduceVisitor::overrideReduce(const Node*, const Node*, std::string_view, bool&) {
  return false;
}

bool ExecOverriveFunc(const Node* self, const Node* other, ReduceVisitor* visitor,
                      std::string_view type_key, bool& result) {
  if (visitor == nullptr) return false;
  return visitor->overrideReduce(self, other, type_key, result);
}

int32_t ObjectRef::use_count() const { return operator->()->refCount(); }

bool ObjectRef::unique() const { return use_count() == 1; }

std::string ObjectRef::toString() const { return operator->()->toText(); }

namespace {

enum class Holder { kArray, kNode, kNone };

// What a node is to a clone, found once per class (by its type_info) and per
// thread: a clone meets a handful of classes many times, and each type test
// walks the class's bases. The libraries that add node classes stay loaded.
Holder holderOf(const Object* node) {
  thread_local std::vector<std::pair<const std::type_info*, Holder>> known;
  const std::type_info* type = &typeid(*node);
  for (const auto& k : known) {
    if (k.first == type) return k.second;
  }
  const Holder holder = dynamic_cast<const ArrayNode<ObjectRef>*>(node) != nullptr ? Holder::kArray
                        : dynamic_cast<const Node*>(node) != nullptr             ? Holder::kNode
                                                                                 : Holder::kNone;
  known.emplace_back(type, holder);
  return holder;
}

// Hands each handle a copied node holds (a reflected node's handle fields, an
// array's handles) to `each`, while the node's accept runs: a field it hands
// out by a temporary is written back from it.
template <typename Each>
void forEachHandle(Object* node, Each&& each) {
  const Holder holder = holderOf(node);
  if (holder == Holder::kArray) {
    for (ObjectRef& item : static_cast<ArrayNode<ObjectRef>*>(node)->data) each(item);
    return;
  }
  if (holder == Holder::kNone) return;
  auto* reflected = static_cast<Node*>(node);
  struct Visitor final : AttrVisitor {
    explicit Visitor(Each& e) : each(e) {}
    void visit(std::string_view, float*) override {}
    void visit(std::string_view, int64_t*) override {}
    void visit(std::string_view, bool*) override {}
    void visit(std::string_view, std::string*, std::string_view) override {}
    void visit(std::string_view, ObjectRef* value, std::string_view) override { each(*value); }
    Each& each;
  } visitor(each);
  reflected->accept(&visitor);
}

Object* copyOf(const Object* node) {
  Object* copy = node->copyNode();
  ORVANE_CHECK(copy != nullptr, "{} cannot be cloned", node->typeKey());
  return copy;
}

}  // namespace

ObjectRef ObjectRef::clone(int64_t depth) const { return clone(depth, nullptr); }

ObjectRef ObjectRef::clone(int64_t depth, bool (*keep)(const Object&)) const {
  if (data_ == nullptr) return ObjectRef();
  if (depth <= 0) return *this;
  if (depth == 1) return ObjectRef(copyOf(data_));
  // Breadth first, so each node is met first at its shortest distance from
  // this one; it is copied once, when that distance is below `depth`, and
  // every copy is then made to hold the copies of what it held.
  struct Copied {
    const Object* original = nullptr;
    ObjectRef copy;
    int64_t distance = 0;
  };
  // The copies made: the first few (a type and its fields) in place and found
  // by a scan, without an allocation; beyond them, found by a table.
  constexpr std::size_t kFew = 16;
  std::array<Copied, kFew> few;
  std::vector<Copied> more;
  std::size_t count = 0;
  std::unordered_map<const Object*, Object*> table;
  auto at = [&](std::size_t k) -> Copied& { return k < kFew ? few[k] : more[k - kFew]; };
  auto find = [&](const Object* original) -> Object* {
    if (count > kFew) {
      auto found = table.find(original);
      return found == table.end() ? nullptr : found->second;
    }
    for (std::size_t k = 0; k < count; ++k) {
      if (few[k].original == original) return few[k].copy.get();
    }
    return nullptr;
  };
  auto add = [&](const Object* original, int64_t distance) {
    Copied made{original, ObjectRef(copyOf(original)), distance};
    if (count < kFew) {
      few[count++] = std::move(made);
      return;
    }
    if (count++ == kFew) {
      for (const Copied& c : few) table.emplace(c.original, c.copy.get());
    }
    table.emplace(original, made.copy.get());
    more.push_back(std::move(made));
  };
  add(data_, 0);
  // A node's copy holds the copy of each node it held that is copied: one at
  // the same distance or nearer was copied before it, breadth first; one a
  // step further is copied here, unless that is too far.
  for (std::size_t k = 0; k < count; ++k) {
    const int64_t below = at(k).distance + 1;
    forEachHandle(at(k).copy.get(), [&](ObjectRef& held) {
      if (!held.defined() || (keep != nullptr && keep(*held.get()))) return;
      Object* copy = find(held.get());
      if (copy == nullptr && below < depth) {
        add(held.get(), below);
        copy = at(count - 1).copy.get();
      }
      if (copy != nullptr) held = ObjectRef(copy);
    });
  }
  return few[0].copy;
}

std::string AnyNode::type_name() const {
  if (payload.has_value() && held_type != nullptr && payload.type() == *held_type) {
    return held_name;
  }
  const char* mangled = payload.type().name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string text = status == 0 && demangled ? demangled.get() : mangled;
  std::size_t pos = 0;
  while ((pos = text.find(' ', pos)) != std::string::npos) text.erase(pos, 1);
  return text;
}

namespace detail {

std::string canonicalIntegerSpelling(std::string_view text) {
  auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  auto is_integer_word = [](std::string_view w) {
    return w == "long" || w == "short" || w == "int" || w == "unsigned" || w == "signed" || w == "char" ||
           w == "double";
  };
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!word_char(text[i])) {
      out += text[i++];
      continue;
    }
    // A run of integer keywords separated by blanks, or one other word.
    int longs = 0;
    bool is_short = false, is_unsigned = false, is_signed = false, is_char = false, is_double = false;
    bool any = false;
    std::size_t j = i, run_end = i;
    while (j < text.size()) {
      std::size_t k = j;
      while (k < text.size() && word_char(text[k])) ++k;
      const std::string_view word = text.substr(j, k - j);
      if (!is_integer_word(word) || (j > 0 && word_char(text[j - 1]))) break;
      any = true;
      longs += word == "long";
      is_short |= word == "short";
      is_unsigned |= word == "unsigned";
      is_signed |= word == "signed";
      is_char |= word == "char";
      is_double |= word == "double";
      run_end = k;
      j = k;
      while (j < text.size() && text[j] == ' ') ++j;
      if (j >= text.size() || !word_char(text[j])) break;
    }
    if (!any) {
      while (i < text.size() && word_char(text[i])) out += text[i++];
      continue;
    }
    std::string spelled;
    if (is_double) {
      spelled = longs > 0 ? "long double" : "double";
    } else if (is_char) {
      spelled = is_unsigned ? "unsigned char" : is_signed ? "signed char" : "char";
    } else {
      for (int n = 0; n < longs; ++n) spelled += "long ";
      if (is_short) spelled += "short ";
      if (is_unsigned) spelled += "unsigned ";
      spelled += "int";
    }
    out += spelled;
    i = run_end;
  }
#if defined(_GLIBCXX_USE_CXX11_ABI) && _GLIBCXX_USE_CXX11_ABI
  // The standard text lives in libstdc++'s inline namespace __cxx11, which
  // clang leaves out and GCC writes.
  constexpr std::string_view kShort = "std::basic_string<", kFull = "std::__cxx11::basic_string<";
  for (std::size_t at = out.find(kShort); at != std::string::npos; at = out.find(kShort, at + kFull.size())) {
    out.replace(at, kShort.size(), kFull);
  }
#endif
  return out;
}

}  // namespace detail

}  // namespace zemi
}  // namespace orvane

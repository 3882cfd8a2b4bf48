#include "orvane-zemi/base/object.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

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

// Replaces every handle field of a copied node by a clone one level shallower.
class CloneFieldsVisitor final : public AttrVisitor {
 public:
  explicit CloneFieldsVisitor(int64_t depth) : depth_(depth) {}
  void visit(std::string_view, float*) override {}
  void visit(std::string_view, int64_t*) override {}
  void visit(std::string_view, bool*) override {}
  void visit(std::string_view, std::string*, std::string_view) override {}
  void visit(std::string_view, ObjectRef* value, std::string_view) override {
    if (value->defined()) *value = value->clone(depth_);
  }

 private:
  int64_t depth_;
};

}  // namespace

ObjectRef ObjectRef::clone(int64_t depth) const {
  if (data_ == nullptr) return ObjectRef();
  if (depth <= 0) return *this;
  Object* copy = data_->copyNode();
  ORVANE_CHECK(copy != nullptr, "{} cannot be cloned", data_->typeKey());
  ObjectRef result(copy);
  if (depth > 1) {
    if (auto* array = dynamic_cast<ArrayNode<ObjectRef>*>(copy)) {
      for (ObjectRef& item : array->data) item = item.clone(depth - 1);
    } else if (auto* node = dynamic_cast<Node*>(copy)) {
      CloneFieldsVisitor visitor(depth - 1);
      node->accept(&visitor);
    }
  }
  return result;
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

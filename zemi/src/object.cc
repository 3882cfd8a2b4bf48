#include "orvane-zemi/base/object.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "orvane-zemi/base/any.h"
#include "orvane-zemi/base/array.h"
#include "orvane-zemi/base/map.h"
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

}  // namespace zemi
}  // namespace orvane

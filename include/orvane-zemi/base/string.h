// IR strings: counted nodes over bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane-zemi/base/object.h"

namespace orvane {
namespace zemi {

class StringNode : public Object {
 public:
  const char* data = nullptr;
  uint64_t size = 0;

  std::string_view view() const noexcept { return std::string_view(data, size); }
  std::string toText() const override { return std::string(view()); }

  class FromStd;

 protected:
  StringNode() = default;
};

// A string node that owns its bytes.
class StringNode::FromStd : public StringNode {
 public:
  explicit FromStd(std::string text) : owned_(std::move(text)) {
    data = owned_.data();
    size = owned_.size();
  }
  FromStd(const FromStd&) = delete;  // a member-wise copy would point into the source
  FromStd& operator=(const FromStd&) = delete;
  Object* copyNode() const override { return new FromStd(owned_); }

 private:
  std::string owned_;
};

class String : public ObjectRef {
 public:
  using ContainerType = StringNode;

  String() noexcept = default;  // empty handle
  // A new string node owning `text` (an empty text gives a defined String).
  String(std::string text)  // NOLINT(google-explicit-constructor)
      : ObjectRef(new StringNode::FromStd(std::move(text))) {}
  String(const char* text) : String(std::string(text)) {}  // NOLINT
  String(std::string_view text) : String(std::string(text)) {}  // NOLINT

  const StringNode* operator->() const {
    checkDefined("String");
    return static_cast<const StringNode*>(data_);
  }
  const StringNode* get() const noexcept { return static_cast<const StringNode*>(data_); }

  std::string_view view() const { return operator->()->view(); }
  std::string str() const { return std::string(view()); }
  uint64_t size() const { return operator->()->size; }
  bool empty() const { return size() == 0; }
  operator std::string() const { return str(); }  // NOLINT

  bool operator==(std::string_view text) const { return defined() && view() == text; }
  bool operator!=(std::string_view text) const { return !(*this == text); }
  using ObjectRef::operator==;
  using ObjectRef::operator!=;
};

}  // namespace zemi
}  // namespace orvane

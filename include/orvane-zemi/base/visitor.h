// The visitors through which reflection reads, writes and compares node fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane-zemi/base/object.h"

namespace orvane {
namespace zemi {

// Receives every attribute of a node by name and address.
class AttrVisitor {
 public:
  virtual ~AttrVisitor();
  virtual void visit(std::string_view name, float* value) = 0;
  virtual void visit(std::string_view name, int64_t* value) = 0;
  virtual void visit(std::string_view name, uint64_t* value);
  virtual void visit(std::string_view name, double* value);
  virtual void visit(std::string_view name, bool* value) = 0;
  // Texts, and enumerations as their member names; `type_info` is empty for plain texts.
  virtual void visit(std::string_view name, std::string* value, std::string_view type_info) = 0;
  virtual void visit(std::string_view name, ObjectRef* value, std::string_view type_info) = 0;
};

// Compares or combines the fields of two nodes of one class pairwise.
class ReduceVisitor {
 public:
  virtual ~ReduceVisitor();
  virtual bool reduce(const double* lhs, const double* rhs);
  virtual bool reduce(const float* lhs, const float* rhs) = 0;
  virtual bool reduce(const int64_t* lhs, const int64_t* rhs) = 0;
  virtual bool reduce(const uint64_t* lhs, const uint64_t* rhs);
  virtual bool reduceEnum(const int32_t* lhs, const int32_t* rhs) = 0;
  virtual bool reduce(const bool* lhs, const bool* rhs) = 0;
  virtual bool reduce(const std::string* lhs, const std::string* rhs) = 0;
  virtual bool reduce(const ObjectRef* lhs, const ObjectRef* rhs) = 0;
  // Lets a visitor take over the reduce of one class: return true and set
  // `result` to answer for it.
  virtual bool overrideReduce(const Node* self, const Node* other, std::string_view type_key,
                              bool& result);
};

// The reduce hook every reduceAccept and reduceBase calls first.
bool ExecOverriveFunc(const Node* self, const Node* other, ReduceVisitor* visitor,
                      std::string_view type_key, bool& result);

}  // namespace zemi
}  // namespace orvane

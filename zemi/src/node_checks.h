// The invariants of the classes a network file may name, one function per
// class: `checkNode(const XNode&)` raises Error when a node breaks what the
// class's constructors (and the setters that keep the invariant) make sure
// of. The constructors call it on the node they built, and the class table of
// the network file readers (serialize_objects.cc) on every object a file
// makes, so a file builds only what the API builds, with the constructors'
// messages, and a check added here later holds for both.
//
// A class joins the class table only with an overload of its own (`addType`
// takes it by its exact parameter type; a base class's does not count), so a
// class added later cannot be left unchecked. A class whose constructors and
// setters take every value of its fields says so with an empty overload.
//
// The operator classes have theirs too, `checkNode(const XNode&)` in this
// namespace, defined in each family's source (zemi/src/ops/op_checks.h says
// what they check) and registered with the class (OperationCheckOf,
// operation.h), which the readers ask for (Operation::NodeTypeCheck).
#pragma once

#include <functional>

#include "orvane-zemi/core/attrs.h"
#include "orvane-zemi/core/compile_target.h"
#include "orvane-zemi/core/data.h"
#include "orvane-zemi/core/data_type.h"
#include "orvane-zemi/core/distribution.h"
#include "orvane-zemi/core/layout.h"
#include "orvane-zemi/core/mem_type.h"
#include "orvane-zemi/core/quantized_type.h"
#include "orvane-zemi/core/tensor_type.h"

namespace orvane {
namespace zemi {

class AlignedUnitNode;

namespace detail {

// Data types (data_type.cc, tensor_type.cc, quantized_type.cc).
inline void checkNode(const BoolTypeNode&) {}
// 1 <= bits <= 64.
void checkNode(const IntegerTypeNode& node);
// emax, emin, precision and bits fit the constructor's ints; emin <= emax,
// 1 <= precision < bits.
void checkNode(const FloatTypeNode& node);
// No empty handle among merged_distrs. The element type and the layout may
// be empty, and the layout need not agree with the shape (the constructor
// and setLayout take any).
void checkNode(const TensorTypeNode& node);
// The quantized types: storage and expressed types that are no quantized
// types (they may be unset, as Init leaves them), and the fields their
// constructors always fill.
void checkNode(const CalibratedTypeNode& node);
void checkNode(const NormalizedTypeNode& node);
void checkNode(const QuantizedTypeNode& node);
void checkNode(const NormalizedQuantizedTypeNode& node);

// Memory types: every address, chunk and offset.
inline void checkNode(const HostMemNode&) {}
inline void checkNode(const OnChipMemNode&) {}
inline void checkNode(const ExternalMemNode&) {}
inline void checkNode(const ChunkMemNode&) {}

// Axes and layouts (layout.cc): an axis name of one character of its kind;
// a layout of at most Layout::kMaxAxes such axes, no named axis twice.
void checkNode(const AxisNameNode& node);
void checkNode(const AxisUnitNode& node);
void checkNode(const LayoutNode& node);

// Distributions, ratios and scales (distribution.cc).
// At most kMaxDistrElements entries, an unvalid value of the enumeration.
void checkNode(const MergedAxisDistrNode& node);
inline void checkNode(const NormratioArrayNode&) {}
inline void checkNode(const QuantizedScaleNode&) {}
inline void checkNode(const ExpQuantizedScaleNode&) {}
inline void checkNode(const QuantizedScaleArrayNode&) {}
// m, exp and origin_scale of one length.
void checkNode(const ExpQuantizedScaleArrayNode& node);

// Compile targets (compile_target.cc): a chip of the family.
inline void checkNode(const HostTargetNode&) {}
inline void checkNode(const FPGATargetNode&) {}
inline void checkNode(const CustomTargetNode&) {}
inline void checkNode(const PavoTargetNode&) {}
void checkNode(const FerroTargetNode& node);
void checkNode(const PallasTargetNode& node);

// Immediates, values and parameters (data.cc): any value, type and memory
// type (Data::setDType takes every data type); a parameter's bytes come from
// its parameter file, whose loaders check their size.
inline void checkNode(const IntImmNode&) {}
inline void checkNode(const BoolNode&) {}
inline void checkNode(const FloatImmNode&) {}
inline void checkNode(const ValueNode&) {}
inline void checkNode(const ParamsNode&) {}

// Attribute descriptions: any texts.
inline void checkNode(const AttrFieldInfoNode&) {}

// Aligned units (ops/shape_align.cc): index and unit given, of one length,
// every unit at least 1.
void checkNode(const AlignedUnitNode& node);

// The check of XNode as the class table calls it, on an object of that class.
// Only an overload for XNode itself compiles: the check of a base class is
// not that of its subclasses.
template <typename XNode>
std::function<void(const ObjectRef&)> NodeCheckOf() {
  void (*check)(const XNode&) = &checkNode;
  return [check](const ObjectRef& ref) { check(static_cast<const XNode&>(*ref.get())); };
}

}  // namespace detail
}  // namespace zemi
}  // namespace orvane

// The data type of a tensor: element type, shape, layout and the
// distributions of its merged axes.
//
// "Combined" dims merge a split axis with its base axis: under layout
// "NCHW16c" with shape [1, 2, 8, 8, 16] the combined dims are [1, 32, 8, 8]
// (C and c together). Combining needs a layout with one axis per dim.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane-zemi/base/array.h"
#include "orvane-zemi/core/data_type.h"
#include "orvane-zemi/core/distribution.h"
#include "orvane-zemi/core/layout.h"
#include "orvane-zemi/core/reflection.h"

namespace orvane {
namespace zemi {

class TensorTypeNode : public ReflectedNodeBase<TensorTypeNode, DataTypeNode> {
 public:
  ScalarType element_dtype;  // may be empty
  Array<int64_t> shape;      // a negative extent is a dim not known yet
  Layout layout;             // may be empty
  Array<MergedAxisDistr> merged_distrs;

  static constexpr auto kAttrs =
      std::make_tuple(Attr("element_dtype", &TensorTypeNode::element_dtype),
                      Attr("shape", &TensorTypeNode::shape), Attr("layout", &TensorTypeNode::layout),
                      Attr("merged_distrs", &TensorTypeNode::merged_distrs));

  // Element bits times the element count.
  uint64_t bits() const override;
  // The product of the shape; Error for a negative extent or on overflow.
  uint64_t numElements() const override;
  std::string toText() const override;
};

class TensorType : public HandleBase<TensorType, DataType, TensorTypeNode> {
 public:
  using HandleBase::HandleBase;
  TensorType() noexcept = default;  // empty handle
  TensorType(ScalarType element_type, Array<int64_t> shape, Layout layout,
             Array<MergedAxisDistr> merged_distrs = Array<MergedAxisDistr>());

  // Number of dims (combined dims when `combine`).
  uint64_t dimSize(bool combine = false) const;
  // Dim `index`, negative counting from the back; Error when out of range.
  int64_t getDim(int64_t index, bool combine = false) const;
  // Dim of the axis named `c`; with `combine` the axis and its split part
  // together. Error for '*', a missing layout or axis, or a shape whose size
  // differs from the layout's.
  int64_t getDimByAxis(char c, bool combine = false) const;
  TensorType& setDimByAxis(char c, int64_t dim);

  TensorType& setElementDtype(ScalarType dtype);
  TensorType setShape(Array<int64_t> shape);
  TensorType& setLayout(Layout layout);
  TensorType setMergedDistrs(Array<MergedAxisDistr> merged_distrs);

  // A new distribution over `merged_axis` (each -rank <= axis < rank, stored
  // counted from the front, no repeats) with all its elements valid, added to
  // the type. Error when one over the same axes exists.
  MergedAxisDistr createAddMergedDistr(Array<int64_t> merged_axis);
  // The distribution over exactly these axes (in this order); empty if none.
  MergedAxisDistr getMergedDistr(Array<int64_t> merged_axis) const;
  // Marks [start, end) of that distribution valid or invalid; Error if none.
  TensorType mutateMergedDistr(Array<int64_t> merged_axis, int64_t start, int64_t end,
                               bool valid);

  bool hasNegativeDim() const;
  // Whether the layout splits an axis (the tensor was laid out for hardware).
  bool isLayouted() const;
  // The full channel count: the combined dim of axis C.
  int64_t getChannel() const;

 private:
  // The shape with split axes merged into their base axes.
  std::vector<int64_t> combinedDims() const;
  // Position of axis `c` after the checks of getDimByAxis.
  uint64_t axisIndex(char c) const;
  // `merged_axis` counted from the front, checked against the rank.
  Array<int64_t> normalizeAxes(const Array<int64_t>& merged_axis) const;
};

}  // namespace zemi
}  // namespace orvane

/*
 * Describes a tensor type as an element dtype, a shape, an optional layout and a list of
 * merged-axis distributions. The node turns these into an element count and a size in bits,
 * raising Error on an unknown extent or on 64-bit overflow. The handle's setters write a field and
 * then call CountEdit. The dim readers can fold a lower-case layout axis into its upper-case
 * partner when the layout has both. Merged distributions are keyed by their normalized axis list:
 * each list is added at most once, then found and edited through that list.
 */
#include "orvane-zemi/core/tensor_type.h"

#include <fmt/format.h>

#include <cctype>

#include "node_checks.h"
#include "orvane-zemi/base/visitor.h"

namespace orvane {
namespace zemi {

namespace {

// Product of two extents; unknown (-1) when either is unknown.
int64_t mulDims(int64_t a, int64_t b) {
  // Unknown extents spread instead of failing: mulDims(-1, 4) is -1, mulDims(3, 4) is 12, and a
  // product past int64 raises Error.
  if (a < 0 || b < 0) return -1;
  int64_t product = 0;
  ORVANE_CHECK(!__builtin_mul_overflow(a, b, &product), "dim {} * {} overflows 64 bits", a, b);
  return product;
}

std::string shapeText(const Array<int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape.toVector(), ", "));
}

bool isLowerAxis(char c) { return std::islower(static_cast<unsigned char>(c)) != 0; }
bool isUpperAxis(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }
char toLowerAxis(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
char toUpperAxis(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

}  // namespace

// ---------------------------------------------------------------------------
// Node

uint64_t TensorTypeNode::numElements() const {
  // Starting at 1 gives an empty (scalar) shape one element; any negative dim raises rather than
  // yielding a count.
  uint64_t count = 1;
  for (const int64_t dim : shape) {
    ORVANE_CHECK(dim >= 0, "TensorType shape {} has a dim of unknown extent; its element count is "
                 "unknown", shapeText(shape));
    ORVANE_CHECK(!__builtin_mul_overflow(count, static_cast<uint64_t>(dim), &count),
                 "element count of shape {} overflows 64 bits", shapeText(shape));
  }
  return count;
}

uint64_t TensorTypeNode::bits() const {
  ORVANE_CHECK(element_dtype.defined(), "TensorType has no element_dtype");
  const uint64_t element_bits = element_dtype->bits();
  const uint64_t count = numElements();
  // The size is element bits times element count, e.g. 32-bit elements over shape [2, 3] give 192;
  // numElements has already rejected unknown dims.
  uint64_t total = 0;
  ORVANE_CHECK(!__builtin_mul_overflow(element_bits, count, &total),
               "size in bits of shape {} overflows 64 bits", shapeText(shape));
  return total;
}

std::string TensorTypeNode::toText() const {
  std::string text = fmt::format("tensor<{}, {}",
                                 element_dtype.defined() ? element_dtype.toString() : "?",
                                 shapeText(shape));
  if (layout.defined()) text += ", " + layout.toString();
  return text + ">";
}

// ---------------------------------------------------------------------------
// Handle

namespace {

void checkMergedDistrs(const Array<MergedAxisDistr>& merged_distrs) {
  for (const MergedAxisDistr& distr : merged_distrs) {
    ORVANE_CHECK(distr.defined(), "merged_distrs holds an empty MergedAxisDistr handle");
  }
}

}  // namespace

void detail::checkNode(const TensorTypeNode& node) { checkMergedDistrs(node.merged_distrs); }

TensorType::TensorType(ScalarType element_type, Array<int64_t> shape, Layout layout,
                       Array<MergedAxisDistr> merged_distrs)
    : TensorType(MakeHandle<TensorType>()) {
  TensorTypeNode* node = get();
  node->element_dtype = std::move(element_type);
  // An undefined shape or merged_distrs is stored as an empty Array, not left undefined.
  node->shape = shape.defined() ? std::move(shape) : Array<int64_t>();
  node->layout = std::move(layout);
  node->merged_distrs = merged_distrs.defined() ? std::move(merged_distrs) : Array<MergedAxisDistr>();
  // Runs after every field is set, so an empty handle inside merged_distrs is rejected at
  // construction.
  detail::checkNode(*node);
}

std::vector<int64_t> TensorType::combinedDims() const {
  const TensorTypeNode* node = operator->();
  std::vector<int64_t> dims = node->shape.toVector();
  const Layout& layout = node->layout;
  // Without a layout there are no axis letters to pair, so the raw shape is the combined shape.
  if (!layout.defined()) return dims;
  // Each dim needs its own axis letter, or getAxisCharName and getIndexOf below would not line up
  // with dims.
  ORVANE_CHECK(layout.numAxis() == dims.size(),
               "TensorType shape {} has {} dims but its layout {} has {} axes",
               shapeText(node->shape), dims.size(), layout.toString(), layout.numAxis());
  std::vector<int64_t> combined;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    const char c = layout.getAxisCharName(static_cast<int64_t>(i));
    // Example: dims [1, 4, 8, 8, 16] with axes N, C, H, W, c give [1, 64, 8, 8]. The c entry is
    // dropped and C carries 4 * 16, with -1 if either extent is unknown.
    if (isLowerAxis(c) && layout.has(toUpperAxis(c))) continue;  // counted with its base axis
    int64_t dim = dims[i];
    if (isUpperAxis(c) && layout.has(toLowerAxis(c))) {
      dim = mulDims(dim, dims[layout.getIndexOf(toLowerAxis(c))]);
    }
    combined.push_back(dim);
  }
  return combined;
}

uint64_t TensorType::dimSize(bool combine) const {
  // Without combine, every raw dim counts, split axes included.
  if (!combine) return (*this)->shape.size();
  return combinedDims().size();
}

int64_t TensorType::getDim(int64_t index, bool combine) const {
  if (!combine) return (*this)->shape[index];
  const std::vector<int64_t> dims = combinedDims();
  const auto size = static_cast<int64_t>(dims.size());
  // Negative indexes count from the end of the combined dims: index -1 of four dims reads dims[3].
  ORVANE_CHECK(-size <= index && index < size, "Index {} out of bounds {}", index, size);
  return dims[static_cast<std::size_t>(index < 0 ? index + size : index)];
}

uint64_t TensorType::axisIndex(char c) const {
  const TensorTypeNode* node = operator->();
  // Together these checks make the returned index a real position in shape: '*' is refused, and
  // the layout must exist and have one axis per dim.
  ORVANE_CHECK(c != '*', "axis '*' names no single axis of a TensorType");
  ORVANE_CHECK(node->layout.defined(), "TensorType has no layout to find axis '{}' in", c);
  ORVANE_CHECK(node->layout.numAxis() == node->shape.size(),
               "TensorType shape {} has {} dims but its layout {} has {} axes",
               shapeText(node->shape), node->shape.size(), node->layout.toString(),
               node->layout.numAxis());
  return node->layout.getIndexOf(c);
}

int64_t TensorType::getDimByAxis(char c, bool combine) const {
  const uint64_t index = axisIndex(c);
  const TensorTypeNode* node = get();
  const Layout& layout = node->layout;
  int64_t dim = node->shape[static_cast<int64_t>(index)];
  if (!combine) return dim;
  // Asking with either letter of a split pair gives the same product, e.g. C = 4 and c = 16 both
  // answer 64.
  if (isUpperAxis(c) && layout.has(toLowerAxis(c))) {
    dim = mulDims(dim, node->shape[static_cast<int64_t>(layout.getIndexOf(toLowerAxis(c)))]);
  } else if (isLowerAxis(c) && layout.has(toUpperAxis(c))) {
    dim = mulDims(node->shape[static_cast<int64_t>(layout.getIndexOf(toUpperAxis(c)))], dim);
  }
  return dim;
}

TensorType& TensorType::setDimByAxis(char c, int64_t dim) {
  const uint64_t index = axisIndex(c);
  get()->shape.set(static_cast<int64_t>(index), dim);
  // Each setter records the edit only after the field is written.
  CountEdit();
  return *this;
}

TensorType& TensorType::setElementDtype(ScalarType dtype) {
  (*this)->element_dtype = std::move(dtype);
  CountEdit();
  return *this;
}

TensorType TensorType::setShape(Array<int64_t> shape) {
  (*this)->shape = shape.defined() ? std::move(shape) : Array<int64_t>();
  CountEdit();
  return *this;
}

TensorType& TensorType::setLayout(Layout layout) {
  (*this)->layout = std::move(layout);
  CountEdit();
  return *this;
}

TensorType TensorType::setMergedDistrs(Array<MergedAxisDistr> merged_distrs) {
  TensorTypeNode* node = operator->();
  // The handles are checked before anything is stored, so a rejected array leaves the node as it
  // was.
  checkMergedDistrs(merged_distrs);
  node->merged_distrs = merged_distrs.defined() ? std::move(merged_distrs) : Array<MergedAxisDistr>();
  CountEdit();
  return *this;
}

Array<int64_t> TensorType::normalizeAxes(const Array<int64_t>& merged_axis) const {
  const auto rank = static_cast<int64_t>((*this)->shape.size());
  std::vector<int64_t> axes;
  for (const int64_t axis : merged_axis) {
    // Axes are normalized against the rank and keep their order: rank 4 turns [-1, 1] into [3, 1].
    // [-1, 3] raises, because both name axis 3.
    ORVANE_CHECK(-rank <= axis && axis < rank, "Index {} out of bounds {}", axis, rank);
    const int64_t normalized = axis < 0 ? axis + rank : axis;
    for (const int64_t seen : axes) {
      ORVANE_CHECK(seen != normalized, "axis {} repeats in merged axes {}", normalized,
                   shapeText(merged_axis));
    }
    axes.push_back(normalized);
  }
  return Array<int64_t>(axes);
}

namespace {

// Whether `distr` runs over exactly `axes` (counted from the front, rank `rank`).
bool runsOver(const MergedAxisDistr& distr, const Array<int64_t>& axes, int64_t rank) {
  // The match is order-sensitive, so [1, 3] and [3, 1] are different distributions. A stored axis
  // outside the current rank never matches.
  if (!distr.defined()) return false;
  const Array<int64_t>& own = distr->merged_axis;
  if (own.size() != axes.size()) return false;
  for (std::size_t i = 0; i < own.size(); ++i) {
    int64_t axis = own[static_cast<int64_t>(i)];
    if (axis < -rank || axis >= rank) return false;
    if (axis < 0) axis += rank;
    if (axis != axes[static_cast<int64_t>(i)]) return false;
  }
  return true;
}

}  // namespace

MergedAxisDistr TensorType::createAddMergedDistr(Array<int64_t> merged_axis) {
  TensorTypeNode* node = operator->();
  const Array<int64_t> axes = normalizeAxes(merged_axis);
  // A distribution needs at least one axis, and the same normalized list may not be added twice.
  ORVANE_CHECK(!axes.empty(), "a merged-axis distribution needs at least one axis");
  ORVANE_CHECK(!getMergedDistr(axes).defined(),
               "TensorType already has a distribution over merged axes {}", shapeText(axes));
  // The element count is the product of the chosen extents: shape [2, 3, 4] over axes [1, 2] gives
  // 12. An unknown extent raises before the multiply.
  int64_t elements = 1;
  for (const int64_t axis : axes) {
    const int64_t dim = node->shape[axis];
    ORVANE_CHECK(dim >= 0, "axis {} has an unknown extent ({}); cannot distribute it", axis, dim);
    elements = mulDims(elements, dim);
  }
  // The normalized axes are stored, so a later lookup by the same axes written with negative
  // indexes still finds this distribution.
  MergedAxisDistr distr(axes, elements, true);
  node->merged_distrs.push_back(distr);
  CountEdit();
  return distr;
}

MergedAxisDistr TensorType::getMergedDistr(Array<int64_t> merged_axis) const {
  const TensorTypeNode* node = operator->();
  const Array<int64_t> axes = normalizeAxes(merged_axis);
  const auto rank = static_cast<int64_t>(node->shape.size());
  for (const MergedAxisDistr& distr : node->merged_distrs) {
    if (runsOver(distr, axes, rank)) return distr;
  }
  return MergedAxisDistr();
}

TensorType TensorType::mutateMergedDistr(Array<int64_t> merged_axis, int64_t start, int64_t end,
                                         bool valid) {
  // The lookup normalizes merged_axis the same way creation did; when no distribution matches,
  // Error is raised before any range is touched.
  MergedAxisDistr distr = getMergedDistr(merged_axis);
  ORVANE_CHECK(distr.defined(), "TensorType has no distribution over merged axes {}",
               shapeText(merged_axis));
  if (valid) {
    distr.setValid(start, end);
  } else {
    distr.setUnvalid(start, end);
  }
  return *this;
}

// A negative dim marks an unknown extent.
bool TensorType::hasNegativeDim() const {
  for (const int64_t dim : (*this)->shape) {
    if (dim < 0) return true;
  }
  return false;
}

// An undefined layout, or one with no AxisUnitNode among its axis names, answers false.
bool TensorType::isLayouted() const {
  const Layout& layout = (*this)->layout;
  if (!layout.defined()) return false;
  for (const AxisName& axis : layout->axis_names) {
    if (axis.isInstance<AxisUnitNode>()) return true;
  }
  return false;
}

// Channels are the combined 'C' extent, multiplied by 'c' when the layout splits it. A layout
// without 'C' raises Error through axisIndex.
int64_t TensorType::getChannel() const { return getDimByAxis('C', true); }

}  // namespace zemi
}  // namespace orvane

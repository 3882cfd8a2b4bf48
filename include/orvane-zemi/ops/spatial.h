// Geometry of the sliding-window operators (convolutions, transposed
// convolutions, pooling): where the channel and spatial axes of a tensor lie,
// the per-axis window attributes of a node, the output extents and the checks
// that refuse a window that does not fit its input.
//
// Axes are channels first: [N, C, *spatial] or, unbatched, [C, *spatial],
// spatial being [W], [H, W] or [D, H, W]. When a layout names its axes
// (NHWC, HWIO, ...), C, D, H, W, and for weights O (output channels) and I
// (input channels), are found by name.
//
// A node names its window attributes per axis, width before height:
//   "stride_<axis>", "dilation_<axis>", "pool_<axis>" (pooling window),
//   "output_pad_<axis>" (transposed convolutions), "groups",
//   pads "pad_front"/"pad_back" (D), "pad_top"/"pad_bottom" (H),
//   "pad_left"/"pad_right" (W),
// <axis> being "depth", "height" or "width". The classes declare these in
// kAttrs; SpatialFields finds them by name once per class, so the inference
// and a host kernel read a node the same way:
//
//   SpatialGeometry g = NodeGeometry(node, input_type, weights_type);
//   for (int64_t i = 0; i < g.dims; ++i) { const SpatialAxis& a = g.axes[i]; ... }
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "orvane-zemi/ops/op_common.h"

namespace orvane {
namespace zemi {

// The kind of window, as told by the attributes a class declares.
enum class WindowKind {
  kConvolution,  // kernel from the weights
  kTransposed,   // kernel from the weights, with output pads
  kPooling,      // kernel from the "pool_<axis>" attributes
};

// One spatial axis of the window.
struct SpatialAxis {
  char name = 'W';            // 'D', 'H' or 'W'
  int64_t index = -1;         // position in the input (and output) tensor
  int64_t kernel_index = -1;  // position in the weights; -1 without weights
  int64_t input = -1;         // input extent; negative: unknown
  int64_t kernel = -1;        // window extent; negative: unknown
  int64_t stride = 1;
  int64_t dilation = 1;
  int64_t pad_begin = 0;   // front, top or left
  int64_t pad_end = 0;     // back, bottom or right
  int64_t output_pad = 0;  // transposed convolutions only
  int64_t output = -1;     // output extent; negative: unknown
};

// A node's window attributes (the extents not yet known).
struct WindowAttrs {
  WindowKind kind = WindowKind::kConvolution;
  int64_t dims = 0;  // spatial axes: 1, 2 or 3
  int64_t groups = 1;
  std::array<SpatialAxis, 3> axes;  // the first `dims`, in tensor order D, H, W
};

// A window resolved against its input (and weights).
struct SpatialGeometry : WindowAttrs {
  int64_t batch_index = -1;  // -1: unbatched input
  int64_t channel_index = -1;
  int64_t in_channels = -1;  // negative: unknown
  int64_t out_channels = -1;
  // Weights: the output-channel and input-channel axes (-1 without weights).
  int64_t weights_out_index = -1;
  int64_t weights_in_index = -1;
};

namespace detail {

struct AxisWords {
  char name;
  std::string_view word;
  std::string_view pad_begin;
  std::string_view pad_end;
};
inline constexpr AxisWords kAxisWords[3] = {{'D', "depth", "pad_front", "pad_back"},
                                            {'H', "height", "pad_top", "pad_bottom"},
                                            {'W', "width", "pad_left", "pad_right"}};

inline bool namedAfter(std::string_view name, std::string_view prefix, std::string_view word) {
  return name.size() == prefix.size() + word.size() && name.substr(0, prefix.size()) == prefix &&
         name.substr(prefix.size()) == word;
}

}  // namespace detail

// The window attributes of XNode, found by name in its kAttrs once.
template <typename XNode>
class SpatialFields {
 public:
  using Field = int64_t XNode::*;
  struct Axis {
    Field window = nullptr, stride = nullptr, dilation = nullptr, pad_begin = nullptr,
          pad_end = nullptr, output_pad = nullptr;
  };

  static const SpatialFields& Get() {
    static const SpatialFields fields;
    return fields;
  }

  WindowAttrs read(const XNode& node) const {
    WindowAttrs attrs = base_;
    if (groups_ != nullptr) attrs.groups = node.*groups_;
    for (int64_t i = 0; i < attrs.dims; ++i) {
      const Axis& f = fields_[static_cast<std::size_t>(i)];
      SpatialAxis& a = attrs.axes[static_cast<std::size_t>(i)];
      if (f.window != nullptr) a.kernel = node.*f.window;
      a.stride = node.*f.stride;
      if (f.dilation != nullptr) a.dilation = node.*f.dilation;
      if (f.pad_begin != nullptr) a.pad_begin = node.*f.pad_begin;
      if (f.pad_end != nullptr) a.pad_end = node.*f.pad_end;
      if (f.output_pad != nullptr) a.output_pad = node.*f.output_pad;
    }
    return attrs;
  }

  // Sets the integer attributes in declaration order (the order of the
  // constructors' integer arguments).
  static void assignInts(XNode& node, std::initializer_list<int64_t> values) {
    const int64_t* next = values.begin();
    detail::forEachAttr<XNode>([&](const auto& attr) {
      if constexpr (std::is_same_v<typename std::decay_t<decltype(attr)>::Type, int64_t>) {
        ORVANE_INTERNAL_CHECK(next != values.end(), "{}: too few integers",
                              TypeKeyOf<XNode>());
        node.*(attr.field) = *next++;
      }
    });
    ORVANE_INTERNAL_CHECK(next == values.end(), "{}: too many integers", TypeKeyOf<XNode>());
  }

 private:
  SpatialFields() {
    std::array<Axis, 3> by_word{};
    detail::forEachAttr<XNode>([&](const auto& attr) {
      if constexpr (std::is_same_v<typename std::decay_t<decltype(attr)>::Type, int64_t>) {
        const std::string_view name = attr.name;
        if (name == "groups") groups_ = attr.field;
        for (std::size_t i = 0; i < 3; ++i) {
          const detail::AxisWords& w = detail::kAxisWords[i];
          Axis& f = by_word[i];
          if (detail::namedAfter(name, "pool_", w.word)) f.window = attr.field;
          if (detail::namedAfter(name, "stride_", w.word)) f.stride = attr.field;
          if (detail::namedAfter(name, "dilation_", w.word)) f.dilation = attr.field;
          if (detail::namedAfter(name, "output_pad_", w.word)) f.output_pad = attr.field;
          if (name == w.pad_begin) f.pad_begin = attr.field;
          if (name == w.pad_end) f.pad_end = attr.field;
        }
      }
    });
    for (std::size_t i = 0; i < 3; ++i) {
      if (by_word[i].stride == nullptr) continue;
      const auto slot = static_cast<std::size_t>(base_.dims++);
      fields_[slot] = by_word[i];
      base_.axes[slot].name = detail::kAxisWords[i].name;
      if (by_word[i].window != nullptr) base_.kind = WindowKind::kPooling;
      if (by_word[i].output_pad != nullptr) base_.kind = WindowKind::kTransposed;
    }
  }

  WindowAttrs base_;
  std::array<Axis, 3> fields_{};
  Field groups_ = nullptr;
};

// The window attributes of a node.
template <typename XNode>
WindowAttrs ReadWindowAttrs(const XNode& node) {
  return SpatialFields<XNode>::Get().read(node);
}

// Resolves `attrs` against the input (and, for convolutions, the weights and
// the optional bias; an empty bias type is not checked): locates the axes,
// checks that the window fits and computes the output extents. Unknown
// extents stay unknown (-1) and skip the checks that need them. Error, its
// message starting with `key` and naming the shapes, when the window does not
// fit.
SpatialGeometry ResolveWindow(std::string_view key, const WindowAttrs& attrs,
                              const TensorType& input, const TensorType& weights = TensorType(),
                              const TensorType& bias = TensorType());

// The first rule the window attributes alone break ("stride_width is 0, but
// must be at least 1"), whatever the input and weights: strides, dilations,
// groups and pooling windows at least 1, pooling pads between 0 and half the
// window, transposed output pads smaller than the stride or the dilation;
// nullopt when they keep them. ResolveWindow checks them first.
std::optional<std::string> WindowAttrsProblem(const WindowAttrs& attrs);

template <typename XNode>
SpatialGeometry NodeGeometry(const XNode& node, const TensorType& input,
                             const TensorType& weights = TensorType(),
                             const TensorType& bias = TensorType()) {
  return ResolveWindow(TypeKeyOf<XNode>(), ReadWindowAttrs(node), input, weights, bias);
}

// The output type of a resolved window: the input's element type, batch and
// layout (copies), `out_channels` channels and the output extents.
TensorType WindowOutputType(const TensorType& input, const SpatialGeometry& geometry);

// Output extent of a convolution or pooling window along one axis:
// floor((input + pads - dilation*(kernel-1) - 1) / stride) + 1, in 64 bits;
// nullopt on overflow. Needs known extents and stride >= 1.
std::optional<int64_t> SlidingExtent(const SpatialAxis& axis);
// The same for a transposed convolution:
// (input-1)*stride - pads + dilation*(kernel-1) + output_pad + 1.
std::optional<int64_t> TransposedExtent(const SpatialAxis& axis);

// The input types of a window operation: input, then weights and bias when
// the operation has them (an absent or untyped one: an empty handle).
struct WindowInputs {
  TensorType input, weights, bias;
};
WindowInputs WindowInputTypes(const Operation& op, bool with_weights);

// The position of the channel axis of `type`: the axis named C when its
// layout names one, else 1 for a batched and 0 for an unbatched tensor.
int64_t ChannelIndex(const TensorType& type, bool batched);

// Whether the known extents of `type` multiply to `count`; nullopt when an
// extent is unknown (a product beyond 64 bits is never `count`).
std::optional<bool> HoldsElements(const TensorType& type, int64_t count);

// Type inference of a window operator XNode.
template <typename XNode>
Array<TensorType> InferWindow(const Operation& op) {
  const auto& node = static_cast<const XNode&>(*op.get());
  const WindowAttrs attrs = ReadWindowAttrs(node);
  const WindowInputs in = WindowInputTypes(op, attrs.kind != WindowKind::kPooling);
  const bool typed = in.input.defined() &&
                     (attrs.kind == WindowKind::kPooling || in.weights.defined());
  if (!typed) return Array<TensorType>({TensorType()});
  const SpatialGeometry g = ResolveWindow(TypeKeyOf<XNode>(), attrs, in.input, in.weights, in.bias);
  return Array<TensorType>({WindowOutputType(in.input, g)});
}

// Attribute declarations shared by the window operators, one group of D axes
// at a time (width before height), for a node's kAttrs:
//   kAttrs = std::tuple_cat(DeclareStrides<N, 2>(), DeclarePads<N, 2>(), ...);
template <typename C>
constexpr auto AtLeastOneAttr(std::string_view name, int64_t C::*field) {
  return Attr(name, field).withDefault(1).lowerBound(1);
}
template <typename C>
constexpr auto PadAttr(std::string_view name, int64_t C::*field) {
  return Attr(name, field).withDefault(0);
}

template <typename N, int D>
constexpr auto DeclareStrides() {
  static_assert(D >= 1 && D <= 3, "one to three spatial axes");
  if constexpr (D == 1) {
    return std::make_tuple(AtLeastOneAttr("stride_width", &N::stride_width));
  } else if constexpr (D == 2) {
    return std::make_tuple(AtLeastOneAttr("stride_width", &N::stride_width),
                           AtLeastOneAttr("stride_height", &N::stride_height));
  } else {
    return std::make_tuple(AtLeastOneAttr("stride_depth", &N::stride_depth),
                           AtLeastOneAttr("stride_width", &N::stride_width),
                           AtLeastOneAttr("stride_height", &N::stride_height));
  }
}

template <typename N, int D>
constexpr auto DeclareDilations() {
  if constexpr (D == 1) {
    return std::make_tuple(AtLeastOneAttr("dilation_width", &N::dilation_width));
  } else if constexpr (D == 2) {
    return std::make_tuple(AtLeastOneAttr("dilation_width", &N::dilation_width),
                           AtLeastOneAttr("dilation_height", &N::dilation_height));
  } else {
    return std::make_tuple(AtLeastOneAttr("dilation_depth", &N::dilation_depth),
                           AtLeastOneAttr("dilation_width", &N::dilation_width),
                           AtLeastOneAttr("dilation_height", &N::dilation_height));
  }
}

template <typename N, int D>
constexpr auto DeclareOutputPads() {
  if constexpr (D == 1) {
    return std::make_tuple(PadAttr("output_pad_width", &N::output_pad_width));
  } else if constexpr (D == 2) {
    return std::make_tuple(PadAttr("output_pad_width", &N::output_pad_width),
                           PadAttr("output_pad_height", &N::output_pad_height));
  } else {
    return std::make_tuple(PadAttr("output_pad_depth", &N::output_pad_depth),
                           PadAttr("output_pad_width", &N::output_pad_width),
                           PadAttr("output_pad_height", &N::output_pad_height));
  }
}

// Pooling windows: no declared default, at least 1.
template <typename N, int D>
constexpr auto DeclarePools() {
  if constexpr (D == 1) {
    return std::make_tuple(Attr("pool_width", &N::pool_width).lowerBound(1));
  } else if constexpr (D == 2) {
    return std::make_tuple(Attr("pool_width", &N::pool_width).lowerBound(1),
                           Attr("pool_height", &N::pool_height).lowerBound(1));
  } else {
    return std::make_tuple(Attr("pool_depth", &N::pool_depth).lowerBound(1),
                           Attr("pool_width", &N::pool_width).lowerBound(1),
                           Attr("pool_height", &N::pool_height).lowerBound(1));
  }
}

template <typename N>
constexpr auto DeclareGroups() {
  return std::make_tuple(AtLeastOneAttr("groups", &N::groups));
}

// Front, back, top, bottom, left, right, as far as the class has them.
template <typename N, int D>
constexpr auto DeclarePads() {
  auto width = std::make_tuple(PadAttr("pad_left", &N::pad_left),
                               PadAttr("pad_right", &N::pad_right));
  if constexpr (D == 1) {
    return width;
  } else {
    auto height = std::tuple_cat(std::make_tuple(PadAttr("pad_top", &N::pad_top),
                                                 PadAttr("pad_bottom", &N::pad_bottom)),
                                 width);
    if constexpr (D == 2) {
      return height;
    } else {
      return std::tuple_cat(std::make_tuple(PadAttr("pad_front", &N::pad_front),
                                            PadAttr("pad_back", &N::pad_back)),
                            height);
    }
  }
}

}  // namespace zemi
}  // namespace orvane

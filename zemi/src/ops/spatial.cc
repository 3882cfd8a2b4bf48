/*
 * Works out the geometry of windowed operators (convolution, transposed convolution and pooling)
 * and their output types. `ResolveWindow` runs a `Resolver` that first finds the batch, channel
 * and spatial axes of the input and weights, either by the letters of their layouts or by a
 * channels-first default. It then checks the attributes, channel counts and bias, and computes
 * each spatial output extent. Negative extents mean unknown; they pass every check and give
 * unknown results. All extent arithmetic goes through overflow-checked helpers, and an empty
 * optional means the value does not fit in 64 bits.
 */
#include "orvane-zemi/ops/spatial.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace orvane {
namespace zemi {

namespace {

// Scans `detail::kAxisWords` for the entry named `axis`; "?" when no entry matches.
std::string_view wordOf(char axis) {
  for (const detail::AxisWords& w : detail::kAxisWords) {
    if (w.name == axis) return w.word;
  }
  return "?";
}

std::string attrName(std::string_view prefix, char axis) {
  return std::string(prefix) + std::string(wordOf(axis));
}

// Each helper returns nullopt when the exact result does not fit in int64_t, so callers chain them
// and stop at the first empty result.
std::optional<int64_t> add(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<int64_t> sub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<int64_t> mul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// dilation * (kernel - 1): the reach of the window beyond its first element.
std::optional<int64_t> reach(const SpatialAxis& a) {
  // For example, kernel 3 with dilation 2 reaches 2 * 2 = 4 elements past its first one.
  const auto k = sub(a.kernel, 1);
  return k ? mul(a.dilation, *k) : std::nullopt;
}

// Positions of the named axes in a tensor whose layout names them (by name)
// or does not (channels first). `names` holds the channel-like axes first.
class AxisFinder {
 public:
  // The layout is used by name only when it is defined, names exactly `rank_` axes, and holds at
  // least one letter of `named_if`; otherwise callers fall back to fixed channels-first positions.
  AxisFinder(const TensorType& type, std::string_view named_if)
      : layout_(type->layout), rank_(type->shape.size()) {
    named_ = layout_.defined() && layout_.numAxis() == rank_ &&
             std::any_of(named_if.begin(), named_if.end(), [&](char c) { return layout_.has(c); });
  }
  bool named() const { return named_; }
  // The position of the axis called `c`; -1 when the layout lacks it.
  int64_t find(char c) const {
    return layout_.has(c) ? static_cast<int64_t>(layout_.getIndexOf(c)) : -1;
  }
  std::string layoutText() const { return layout_.toString(); }

 private:
  Layout layout_;
  std::size_t rank_;
  bool named_ = false;
};

// The axes in the order the attributes name them: depth, width, height.
std::vector<const SpatialAxis*> AttributeOrder(const WindowAttrs& attrs) {
  // Axes named anything other than D, W or H are left out, so the result can be shorter than
  // `dims`.
  std::vector<const SpatialAxis*> order;
  for (const char name : {'D', 'W', 'H'}) {
    for (int64_t i = 0; i < attrs.dims; ++i) {
      const SpatialAxis& a = attrs.axes[static_cast<std::size_t>(i)];
      if (a.name == name) order.push_back(&a);
    }
  }
  return order;
}

// Fills a `SpatialGeometry` from the attributes and the three input types. It keeps references to
// them, so it must not outlive the call that made it.
class Resolver {
 public:
  Resolver(std::string_view key, const WindowAttrs& attrs, const TensorType& input,
           const TensorType& weights, const TensorType& bias)
      : key_(key), input_(input), weights_(weights), bias_(bias) {
    // Only the `WindowAttrs` part of `g_` is assigned; the positions and extents it adds are
    // filled by `run`.
    static_cast<WindowAttrs&>(g_) = attrs;
  }

  // The order matters: kernel extents from the weights must exist before `checkAttributes` tests
  // them for 0, `checkChannels` sets `out_channels` that `checkBias` reads, and `computeOutputs`
  // needs the input and kernel extents found first.
  SpatialGeometry run() {
    locateInput();
    if (hasWeights()) locateWeights();
    checkAttributes();
    checkChannels();
    checkBias();
    computeOutputs();
    return g_;
  }

 private:
  bool hasWeights() const { return g_.kind != WindowKind::kPooling; }

  // Every failure message ends with the shapes of each defined tensor, so the broken rule can be
  // read against the real extents.
  [[noreturn]] void fail(const std::string& what) const {
    std::string shapes = "input " + ShapeText(input_->shape);
    if (weights_.defined()) shapes += ", weights " + ShapeText(weights_->shape);
    if (bias_.defined()) shapes += ", bias " + ShapeText(bias_->shape);
    ORVANE_THROW("{}: {} ({})", key_, what, shapes);
  }

  // Any negative extent becomes -1, the single marker for unknown.
  int64_t dim(const TensorType& t, int64_t index) const {
    return t->shape[index] < 0 ? -1 : t->shape[index];
  }

  // Rank `dims + 1` is unbatched and `dims + 2` is batched. A named layout must name C and every
  // spatial axis. Otherwise a batched 2-D input maps to batch 0, channels 1 and spatial axes 2 and
  // 3.
  void locateInput() {
    const auto rank = static_cast<int64_t>(input_->shape.size());
    if (rank != g_.dims + 1 && rank != g_.dims + 2) {
      fail(fmt::format("the input must have rank {} or {}", g_.dims + 1, g_.dims + 2));
    }
    const bool batched = rank == g_.dims + 2;
    AxisFinder finder(input_, "CDHW");
    if (finder.named()) {
      std::vector<bool> used(static_cast<std::size_t>(rank), false);
      g_.channel_index = need(finder, 'C', "input");
      used[static_cast<std::size_t>(g_.channel_index)] = true;
      for (int64_t i = 0; i < g_.dims; ++i) {
        SpatialAxis& a = axis(i);
        a.index = need(finder, a.name, "input");
        used[static_cast<std::size_t>(a.index)] = true;
      }
      if (batched) {
        g_.batch_index = finder.find('N');
        // When the layout has no N, the batch is the first position not taken by C or a spatial
        // axis. For example, rank 4 with C at 3 and the spatial axes at 1 and 2 gives batch 0.
        for (int64_t i = 0; g_.batch_index < 0 && i < rank; ++i) {
          if (!used[static_cast<std::size_t>(i)]) g_.batch_index = i;
        }
      }
    } else {
      const int64_t first = batched ? 1 : 0;
      g_.batch_index = batched ? 0 : -1;
      g_.channel_index = first;
      for (int64_t i = 0; i < g_.dims; ++i) axis(i).index = first + 1 + i;
    }
    g_.in_channels = dim(input_, g_.channel_index);
    for (int64_t i = 0; i < g_.dims; ++i) axis(i).input = dim(input_, axis(i).index);
  }

  // For pooling this is skipped, and the kernel extents stay as the `pool_` attributes gave them.
  void locateWeights() {
    const auto rank = static_cast<int64_t>(weights_->shape.size());
    if (rank != g_.dims + 2) fail(fmt::format("the weights must have rank {}", g_.dims + 2));
    AxisFinder finder(weights_, "OI");
    if (finder.named()) {
      g_.weights_out_index = need(finder, 'O', "weights");
      g_.weights_in_index = need(finder, 'I', "weights");
      for (int64_t i = 0; i < g_.dims; ++i) axis(i).kernel_index = need(finder, axis(i).name, "weights");
    } else {
      // Convolutions [C_out, C_in/groups, *kernel]; transposed [C_in, C_out/groups, *kernel].
      const bool transposed = g_.kind == WindowKind::kTransposed;
      g_.weights_out_index = transposed ? 1 : 0;
      g_.weights_in_index = transposed ? 0 : 1;
      for (int64_t i = 0; i < g_.dims; ++i) axis(i).kernel_index = 2 + i;
    }
    for (int64_t i = 0; i < g_.dims; ++i) axis(i).kernel = dim(weights_, axis(i).kernel_index);
  }

  // Returns the position of `c`, or fails naming the layout that lacks it.
  int64_t need(const AxisFinder& finder, char c, std::string_view what) const {
    const int64_t index = finder.find(c);
    if (index < 0) {
      fail(fmt::format("the {} layout {} has no axis {}", what, finder.layoutText(), c));
    }
    return index;
  }

  // The rules of the attributes alone, then the kernel extents the weights give.
  void checkAttributes() const {
    if (const std::optional<std::string> problem = WindowAttrsProblem(g_)) fail(*problem);
    if (g_.kind == WindowKind::kPooling) return;
    for (const SpatialAxis* axis : AttributeOrder(g_)) {
      if (axis->kernel == 0) {
        fail(fmt::format("the kernel extent along {} is 0, but must be at least 1", axis->name));
      }
    }
  }

  // Pooling keeps the channel count. In the other kinds, `groups` is at least 1 here because
  // `checkAttributes` ran first, so the `%` cannot divide by zero. For example, a convolution with
  // 64 input channels in 4 groups needs weights taking 16, while a transposed one with 8 outputs
  // per group in 4 groups gives 32.
  void checkChannels() {
    const int64_t c_in = g_.in_channels;
    if (!hasWeights()) {
      g_.out_channels = c_in;
      return;
    }
    const int64_t groups = g_.groups;
    if (c_in >= 0 && c_in % groups != 0) {
      fail(fmt::format("{} input channels do not divide into {} groups", c_in, groups));
    }
    const int64_t w_in = dim(weights_, g_.weights_in_index);
    const int64_t w_out = dim(weights_, g_.weights_out_index);
    if (g_.kind == WindowKind::kConvolution) {
      if (c_in >= 0 && w_in >= 0 && w_in != c_in / groups) {
        fail(fmt::format("the weights take {} input channels per group, but the input gives {} "
                         "({} channels in {} groups)",
                         w_in, c_in / groups, c_in, groups));
      }
      if (w_out >= 0 && w_out % groups != 0) {
        fail(fmt::format("{} output channels do not divide into {} groups", w_out, groups));
      }
      g_.out_channels = w_out;
    } else {
      if (c_in >= 0 && w_in >= 0 && w_in != c_in) {
        fail(fmt::format("the weights take {} input channels, but the input has {}", w_in, c_in));
      }
      g_.out_channels = -1;
      if (w_out >= 0) {
        const auto out = mul(w_out, groups);
        if (!out) fail(fmt::format("{} output channels per group times {} groups overflow", w_out, groups));
        g_.out_channels = *out;
      }
    }
  }

  // Unknown extents make `HoldsElements` return nullopt, which passes. A bias of any shape whose
  // element count matches is accepted, such as [32] or [1, 32].
  void checkBias() const {
    if (!bias_.defined() || g_.out_channels < 0) return;
    if (HoldsElements(bias_, g_.out_channels) == std::optional<bool>(false)) {
      fail(fmt::format("the bias does not hold {} elements, one per output channel",
                       g_.out_channels));
    }
  }

  // For example, input 32 with pads 1 and 1, kernel 3, dilation 1 and stride 2 gives floor((34 - 2
  // - 1) / 2) + 1 = 16.
  void computeOutputs() {
    for (int64_t i = 0; i < g_.dims; ++i) {
      SpatialAxis& a = axis(i);
      if (a.input < 0 || a.kernel < 0) {
        a.output = -1;
        continue;
      }
      const auto out =
          g_.kind == WindowKind::kTransposed ? TransposedExtent(a) : SlidingExtent(a);
      if (!out) {
        fail(fmt::format("the output extent along {} overflows 64 bits ({} {}, {} {})", a.name,
                         attrName("stride_", a.name), a.stride, attrName("dilation_", a.name),
                         a.dilation));
      }
      if (*out < 1) {
        fail(fmt::format("the output extent along {} is {}, but must be at least 1", a.name, *out));
      }
      a.output = *out;
    }
  }

  SpatialAxis& axis(int64_t i) { return g_.axes[static_cast<std::size_t>(i)]; }
  const SpatialAxis& axis(int64_t i) const { return g_.axes[static_cast<std::size_t>(i)]; }

  std::string_view key_;
  const TensorType& input_;
  const TensorType& weights_;
  const TensorType& bias_;
  SpatialGeometry g_;
};

}  // namespace

// Returns the text of the first broken rule. The checks run in this order: pool sizes (pooling
// only), strides, dilations, groups (not pooling), pooling pads, then transposed output pads, each
// taken along D, W and H.
std::optional<std::string> WindowAttrsProblem(const WindowAttrs& attrs) {
  const bool pooling = attrs.kind == WindowKind::kPooling;
  const std::vector<const SpatialAxis*> order = AttributeOrder(attrs);
  std::optional<std::string> problem;
  // Records only the first failure, so later checks cannot overwrite the message.
  const auto atLeastOne = [&](const std::string& name, int64_t value) {
    if (!problem && value < 1) problem = fmt::format("{} is {}, but must be at least 1", name, value);
  };
  if (pooling) {
    for (const SpatialAxis* a : order) atLeastOne(attrName("pool_", a->name), a->kernel);
  }
  for (const SpatialAxis* a : order) atLeastOne(attrName("stride_", a->name), a->stride);
  for (const SpatialAxis* a : order) atLeastOne(attrName("dilation_", a->name), a->dilation);
  if (!pooling) atLeastOne("groups", attrs.groups);
  if (problem) return problem;
  if (pooling) {
    // Every pad at least 0 and at most half the window, in declaration
    // order: front, back, top, bottom, left, right.
    for (int64_t i = 0; i < attrs.dims; ++i) {
      const SpatialAxis& a = attrs.axes[static_cast<std::size_t>(i)];
      const detail::AxisWords* w = nullptr;
      for (const detail::AxisWords& words : detail::kAxisWords) {
        if (words.name == a.name) w = &words;
      }
      // For example, pool size 3 gives half 1, so each pad may be 0 or 1.
      const int64_t half = a.kernel / 2;
      for (const auto& [name, pad] :
           {std::pair{w->pad_begin, a.pad_begin}, std::pair{w->pad_end, a.pad_end}}) {
        if (pad < 0 || pad > half) {
          return fmt::format("{} is {}, but must lie between 0 and half of {} ({}), {}", name, pad,
                             attrName("pool_", a.name), a.kernel, half);
        }
      }
    }
  }
  if (attrs.kind != WindowKind::kTransposed) return std::nullopt;
  for (const SpatialAxis* axis : order) {
    const SpatialAxis& a = *axis;
    // Fails only when `output_pad` reaches both limits. For example, with stride 2 and dilation 1,
    // an output pad of 1 passes and 2 fails.
    if (a.output_pad >= a.stride && a.output_pad >= a.dilation) {
      return fmt::format("{} is {}, but must be smaller than {} ({}) or {} ({})",
                         attrName("output_pad_", a.name), a.output_pad, attrName("stride_", a.name),
                         a.stride, attrName("dilation_", a.name), a.dilation);
    }
  }
  return std::nullopt;
}

// Computes floor((input + pads - reach - 1) / stride) + 1.
std::optional<int64_t> SlidingExtent(const SpatialAxis& a) {
  auto span = add(a.input, a.pad_begin);
  if (span) span = add(*span, a.pad_end);
  const auto r = reach(a);
  if (!span || !r) return std::nullopt;
  auto last = sub(*span, *r);
  if (last) last = sub(*last, 1);
  if (!last) return std::nullopt;
  int64_t q = *last / a.stride;
  // C++ division truncates toward zero, so a negative remainder needs one less. For example, -1 /
  // 2 gives -1, so the extent becomes 0 and `computeOutputs` rejects it.
  if (*last % a.stride != 0 && *last < 0) --q;  // floor
  return add(q, 1);
}

// Computes (input - 1) * stride - pads + reach + output_pad + 1. For example, input 16, stride 2,
// pads 1 and 1, kernel 3, dilation 1 and output pad 1 gives 30 - 2 + 2 + 1 + 1 = 32.
std::optional<int64_t> TransposedExtent(const SpatialAxis& a) {
  auto out = sub(a.input, 1);
  if (out) out = mul(*out, a.stride);
  const auto pads = add(a.pad_begin, a.pad_end);
  if (out && pads) out = sub(*out, *pads);
  const auto r = reach(a);
  if (out && r) out = add(*out, *r);
  if (out) out = add(*out, a.output_pad);
  if (out) out = add(*out, 1);
  // If `pads` or `r` overflowed, `out` skipped that step without failing, so it is rejected here
  // explicitly.
  if (!pads || !r) return std::nullopt;
  return out;
}

SpatialGeometry ResolveWindow(std::string_view key, const WindowAttrs& attrs,
                              const TensorType& input, const TensorType& weights,
                              const TensorType& bias) {
  return Resolver(key, attrs, input, weights, bias).run();
}

// The batch and any other axes keep the input's extents, and unknown outputs stay -1.
TensorType WindowOutputType(const TensorType& input, const SpatialGeometry& g) {
  std::vector<int64_t> shape = input->shape.toVector();
  shape[static_cast<std::size_t>(g.channel_index)] = g.out_channels;
  for (int64_t i = 0; i < g.dims; ++i) {
    const SpatialAxis& a = g.axes[static_cast<std::size_t>(i)];
    shape[static_cast<std::size_t>(a.index)] = a.output;
  }
  ScalarType element;
  if (input->element_dtype.defined()) element = Downcast<ScalarType>(input->element_dtype.clone(2));
  Layout layout;
  if (input->layout.defined()) layout = Downcast<Layout>(input->layout.clone(2));
  return TensorType(element, Array<int64_t>(shape), layout);
}

// Without a layout naming C, channels sit right after the batch axis, or first when there is no
// batch.
int64_t ChannelIndex(const TensorType& type, bool batched) {
  const AxisFinder finder(type, "C");
  return finder.named() ? finder.find('C') : (batched ? 1 : 0);
}

// Scanning continues after an overflow, so a later unknown extent still gives nullopt. An empty
// shape holds exactly one element.
std::optional<bool> HoldsElements(const TensorType& type, int64_t count) {
  int64_t product = 1;
  bool overflow = false;
  for (const int64_t extent : type->shape) {
    if (extent < 0) return std::nullopt;
    if (!overflow) {
      const auto next = mul(product, extent);
      overflow = !next;
      if (next) product = *next;
    }
  }
  return !overflow && product == count;
}

// Pooling reads only the data input. Otherwise a missing third input (the bias) comes back as an
// undefined type, which `Resolver` skips.
WindowInputs WindowInputTypes(const Operation& op, bool with_weights) {
  if (!with_weights) return {InputTypes(op, 1)[0], TensorType(), TensorType()};
  const OperationNode* node = op.operator->();
  const std::size_t count = node->inputs.size();
  ORVANE_CHECK(count == 2 || count == 3, "{} takes 2 or 3 inputs, but has {}", node->typeKey(),
               count);
  const std::vector<TensorType> types = InputTypes(op, count);
  return {types[0], types[1], count == 3 ? types[2] : TensorType()};
}

}  // namespace zemi
}  // namespace orvane

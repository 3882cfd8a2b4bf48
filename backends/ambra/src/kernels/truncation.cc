#include "truncation.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "loops.h"
#include "orvane-utils/logging.h"
#include "orvane-zemi/core/data.h"
#include "orvane-zemi/core/quantized_type.h"
#include "orvane-zemi/ops/arithmetic.h"
#include "orvane-zemi/ops/conv.h"
#include "isa.h"
#include "quant.h"
#include "window.h"

namespace orvane {
namespace ambra {

namespace {

// What the checks name: "operation 7 (orvane::zemi::Conv2dNode)".
std::string opText(const zemi::Operation& op) { return fmt::format("operation {} ({})", op->op_id, op->typeKey()); }

// The quantization of value `index` of `values`; Error when it is not quantized.
QuantInfo quantOf(const zemi::Operation& op, const zemi::Array<zemi::Value>& values, int64_t index,
                  const char* what) {
  const zemi::Value& v = values[index];
  const QuantInfo q = QuantOf(v.defined() ? v.tensorType() : zemi::TensorType());
  ORVANE_CHECK(q.quantized, "{} carries truncation scales, but its {} is not quantized", opText(op), what);
  return q;
}

// An activation has one step and one zero point.
void requireSingle(const zemi::Operation& op, const QuantInfo& q, const char* what) {
  ORVANE_CHECK(q.step.size() == 1 && q.zero_point.size() == 1,
               "{} carries truncation scales, but its {} has {} steps and {} zero points; integer "
               "accumulation needs one of each",
               opText(op), what, q.step.size(), q.zero_point.size());
}

// (code - zero point) of every element; the zero point of element i is
// zero_point[(i / inner) % count].
std::vector<int64_t> centered(const KTensor& codes, const std::vector<int64_t>& zero_point, int64_t inner) {
  const int64_t n = codes.numel();
  std::vector<int64_t> out(static_cast<size_t>(n));
  ConvertParallel(codes.data, codes.elem, out.data(), Elem::I64, n);
  const auto count = static_cast<int64_t>(zero_point.size());
  ParallelFor(n, kElementGrain, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) out[i] -= zero_point[static_cast<size_t>((i / inner) % count)];
  });
  return out;
}

// Writes rne(value(i)) + zero point, saturated to the storage of `codes`.
template <typename Value>
void writeCodes(const KTensor& codes, int64_t zero_point, Value&& value) {
  const size_t size = ElemSize(codes.elem);
  ParallelFor(codes.numel(), kElementGrain, [&](int64_t begin, int64_t end) {
    std::vector<double> result(static_cast<size_t>(end - begin));
    for (int64_t i = begin; i < end; ++i) {
      // nearbyint rounds half to even in the default rounding mode.
      result[i - begin] = std::nearbyint(value(i)) + static_cast<double>(zero_point);
    }
    ConvertBuffer(result.data(), Elem::F64, static_cast<uint8_t*>(codes.data) + begin * size, codes.elem,
                  end - begin);
  });
}

zemi::TensorType asInt64(const zemi::TensorType& type) { return WithElement(type, zemi::IntegerType::SInt64()); }

// ---------------------------------------------------------------------------
// Convolutions on small codes: the centred codes of 8-bit (up to 16-bit)
// storage fit int16, and their products summed over a window fit int32 when
// max|x| max|w| taps <= 2^31 - 1. The sum is then exact, so it equals the
// reference loops' sum modulo 2^64 whatever the order: a block of output
// positions gathers its windows into rows (as im2col), and every output
// channel of the group is a dot product of its weights with each row.

// Dot products of `channels` weight rows with `positions` window rows, all of
// `taps` int16 (padded with zeros to the same length), into int32.
struct DotArgs {
  const int16_t* w;
  const int16_t* rows;
  int64_t taps, channels, positions;
  int32_t* out;  // [channel][position]
};
using DotFn = void (*)(const DotArgs&);

inline __attribute__((always_inline)) void dotRows(const DotArgs& a) {
  for (int64_t c = 0; c < a.channels; ++c) {
    const int16_t* __restrict wc = a.w + c * a.taps;
    for (int64_t p = 0; p < a.positions; ++p) {
      const int16_t* __restrict r = a.rows + p * a.taps;
      int32_t sum = 0;
      for (int64_t k = 0; k < a.taps; ++k) sum += static_cast<int32_t>(wc[k]) * static_cast<int32_t>(r[k]);
      a.out[c * a.positions + p] = sum;
    }
  }
}

void dotBase(const DotArgs& a) { dotRows(a); }
ORVANE_TARGET_AVX2 void dotAvx2(const DotArgs& a) { dotRows(a); }
ORVANE_TARGET_AVX512 void dotAvx512(const DotArgs& a) { dotRows(a); }

// Centred weights as int16 rows [output channel][pitch], and their largest magnitude.
struct SmallWeights {
  std::vector<int16_t> rows;
  int64_t max = 0;
};

class SmallCodeConv {
 public:
  SmallCodeConv(const zemi::SpatialGeometry& g, Border border, const std::vector<int64_t>& x_shape,
                const std::vector<int64_t>& w_shape, const std::vector<int64_t>& y_shape)
      : groups_(g.groups), taps_(MakeWindowTaps(g, border)), x_(TensorStrides(x_shape, g)), y_(TensorStrides(y_shape, g)) {
    const std::vector<int64_t> ws = RowMajorStrides(w_shape);
    w_out_ = ws[g.weights_out_index];
    w_in_ = ws[g.weights_in_index];
    for (int64_t i = 0; i < g.dims; ++i) w_tap_[Slot3(g, i)] = ws[g.axes[i].kernel_index];
    in_per_group_ = x_.channels / groups_;
    out_per_group_ = y_.channels / groups_;
    window_ = in_per_group_ * taps_.axes[0].taps * taps_.axes[1].taps * taps_.axes[2].taps;
    // Rows padded to whole vectors of 32 int16.
    pitch_ = (window_ + 31) / 32 * 32;
  }

  // The centred weights `w` as rows; false when one does not fit int16.
  bool pack(const int64_t* w, SmallWeights* out) const {
    const int64_t c_out = y_.channels;
    out->rows.assign(static_cast<size_t>(c_out * pitch_), 0);
    out->max = 0;
    const int64_t kd_n = taps_.axes[0].taps, kh_n = taps_.axes[1].taps, kw_n = taps_.axes[2].taps;
    for (int64_t oc = 0; oc < c_out; ++oc) {
      int16_t* row = out->rows.data() + oc * pitch_;
      int64_t k = 0;
      for (int64_t icl = 0; icl < in_per_group_; ++icl)
        for (int64_t kd = 0; kd < kd_n; ++kd)
          for (int64_t kh = 0; kh < kh_n; ++kh)
            for (int64_t kw = 0; kw < kw_n; ++kw, ++k) {
              const int64_t v = w[oc * w_out_ + icl * w_in_ + kd * w_tap_[0] + kh * w_tap_[1] + kw * w_tap_[2]];
              if (v < -32767 || v > 32767) return false;
              row[k] = static_cast<int16_t>(v);
              out->max = std::max<int64_t>(out->max, std::abs(v));
            }
    }
    return true;
  }

  // acc = bias + the window sums of the centred input `x`; false (acc
  // untouched) when the sums might not fit int32.
  bool run(const int64_t* x, int64_t x_count, const SmallWeights& w, const int64_t* bias, int64_t* acc) const {
    int64_t max_x = 0;
    for (int64_t i = 0; i < x_count; ++i) max_x = std::max<int64_t>(max_x, std::abs(x[i]));
    return fits(max_x, w) && (sums(x, 0, w, bias, acc), true);
  }

  // The same on 8-bit codes as stored, centred on `zero_point` as they are
  // read; false for other storage, or when the sums might not fit int32.
  bool runCodes(const KTensor& codes, int64_t zero_point, const SmallWeights& w, const int64_t* bias,
                int64_t* acc) const {
    auto on = [&](auto t) {
      using T = decltype(t);
      const int64_t max_x = std::max<int64_t>(std::abs(std::numeric_limits<T>::min() - zero_point),
                                              std::abs(std::numeric_limits<T>::max() - zero_point));
      return fits(max_x, w) && (sums(codes.as<T>(), zero_point, w, bias, acc), true);
    };
    if (codes.elem == Elem::I8) return on(int8_t{});
    if (codes.elem == Elem::U8) return on(uint8_t{});
    return false;
  }

 private:
  bool fits(int64_t max_x, const SmallWeights& w) const {
    // Both at most 2^15, so the product of the three stays far inside int64.
    return max_x <= 32767 && max_x * w.max * pitch_ <= std::numeric_limits<int32_t>::max();
  }

  // acc = bias + the window sums of x - zero_point.
  template <typename S>
  void sums(const S* x, int64_t zero_point, const SmallWeights& weights, const int64_t* bias, int64_t* acc) const {
    const AxisTaps& d = taps_.axes[0];
    const AxisTaps& h = taps_.axes[1];
    const AxisTaps& w = taps_.axes[2];
    const int64_t positions = taps_.outputs();
    const int64_t blocks = (positions + kBlock - 1) / kBlock;
    ParallelFor(y_.batch * groups_ * blocks, 1, [&](int64_t begin, int64_t end) {
      std::vector<int16_t> rows(static_cast<size_t>(kBlock * pitch_), 0);
      std::vector<int32_t> sums(static_cast<size_t>(kBlock * out_per_group_));
      for (int64_t task = begin; task < end; ++task) {
        const int64_t block = task % blocks;
        const int64_t group = (task / blocks) % groups_;
        const int64_t n = task / (blocks * groups_);
        const int64_t first = block * kBlock;
        const int64_t count = std::min(kBlock, positions - first);
        for (int64_t j = 0; j < count; ++j) {
          const int64_t pos = first + j;
          const int64_t ow = pos % w.out, oh = (pos / w.out) % h.out, od = pos / (w.out * h.out);
          const int64_t *td = d.row(od), *th = h.row(oh), *tw = w.row(ow);
          int16_t* row = rows.data() + j * pitch_;
          int64_t k = 0;
          for (int64_t icl = 0; icl < in_per_group_; ++icl) {
            const S* xc = x + n * x_.batch_stride + (group * in_per_group_ + icl) * x_.channel_stride;
            for (int64_t kd = 0; kd < d.taps; ++kd)
              for (int64_t kh = 0; kh < h.taps; ++kh) {
                const bool inside = td[kd] >= 0 && th[kh] >= 0;
                const S* xr = xc + td[kd] * x_.stride[0] + th[kh] * x_.stride[1];
                for (int64_t kw = 0; kw < w.taps; ++kw, ++k) {
                  row[k] = inside && tw[kw] >= 0
                               ? static_cast<int16_t>(static_cast<int64_t>(xr[tw[kw] * x_.stride[2]]) - zero_point)
                               : 0;
                }
              }
          }
        }
        dot_(DotArgs{weights.rows.data() + group * out_per_group_ * pitch_, rows.data(), pitch_, out_per_group_, count,
                     sums.data()});
        for (int64_t c = 0; c < out_per_group_; ++c) {
          const int64_t oc = group * out_per_group_ + c;
          // As the reference loops: the bias first, then the sum, modulo 2^64.
          const uint64_t b = bias != nullptr ? static_cast<uint64_t>(bias[oc]) : 0;
          for (int64_t j = 0; j < count; ++j) {
            const int64_t pos = first + j;
            const int64_t ow = pos % w.out, oh = (pos / w.out) % h.out, od = pos / (w.out * h.out);
            acc[n * y_.batch_stride + oc * y_.channel_stride + od * y_.stride[0] + oh * y_.stride[1] +
                ow * y_.stride[2]] =
                static_cast<int64_t>(b + static_cast<uint64_t>(static_cast<int64_t>(sums[c * count + j])));
          }
        }
      }
    });
  }

  static constexpr int64_t kBlock = 32;
  int64_t groups_;
  WindowTaps taps_;
  WindowStrides x_, y_;
  int64_t w_out_ = 0, w_in_ = 0;
  std::array<int64_t, 3> w_tap_{0, 0, 0};
  int64_t in_per_group_ = 1, out_per_group_ = 1, window_ = 1, pitch_ = 32;
  DotFn dot_ = ForIsa<DotFn>(dotBase, dotAvx2, dotAvx512);
};

// ---------------------------------------------------------------------------
// Convolutions and Matmul: the integer reference loops of the operation over
// centred codes, then the cut.

class AccumulatingKernel : public Kernel {
 public:
  // `out_axis_of_weights`: the weights' output-channel axis; `channels`: the
  // output channel count; `channelOf`: the output channel of an output
  // element; `biasChannelOf`: the channel of a bias element.
  AccumulatingKernel(const zemi::Operation& op, std::vector<double> cut, int64_t out_axis_of_weights,
                     int64_t channels, std::function<int64_t(int64_t)> channel_of,
                     std::function<int64_t(int64_t)> bias_channel_of,
                     std::unique_ptr<SmallCodeConv> small = nullptr)
      : cut_(std::move(cut)),
        channel_of_(std::move(channel_of)),
        bias_channel_of_(std::move(bias_channel_of)),
        small_(std::move(small)) {
    const zemi::Array<zemi::Value>& ins = op->inputs;
    x_ = quantOf(op, ins, 0, "input");
    requireSingle(op, x_, "input");
    w_ = quantOf(op, ins, 1, "weights");
    y_ = quantOf(op, op->outputs, 0, "output");
    ORVANE_CHECK(y_.zero_point.size() == 1, "{} carries truncation scales, but its output has {} zero points",
                 opText(op), y_.zero_point.size());
    const zemi::TensorType wt = ins[1].tensorType();
    const std::vector<int64_t> wshape = wt->shape.toVector();
    const size_t w_count = std::max(w_.step.size(), w_.zero_point.size());
    if (w_count > 1) {
      const auto rank = static_cast<int64_t>(wshape.size());
      const int64_t axis = w_.axis < 0 ? w_.axis + rank : w_.axis;
      ORVANE_CHECK(axis == out_axis_of_weights && static_cast<int64_t>(w_count) == channels,
                   "{} carries truncation scales, but its weights have {} steps along axis {}; integer "
                   "accumulation needs one, or one per output channel along axis {}",
                   opText(op), w_count, w_.axis, out_axis_of_weights);
      for (int64_t d = axis + 1; d < rank; ++d) w_inner_ *= wshape[d];
    }
    ORVANE_CHECK(cut_.size() == 1 || static_cast<int64_t>(cut_.size()) == channels,
                 "{} has {} truncation scales for {} output channels", opText(op), cut_.size(), channels);
    // The same operation on 64-bit integers: the registered reference loops.
    KernelSetup setup{op, {}, {}, {}, {}};
    for (const zemi::Value& v : ins) {
      setup.inputs.push_back(asInt64(v.tensorType()));
      setup.in_elems.push_back(Elem::I64);
    }
    setup.outputs.push_back(asInt64(op->outputs[0].tensorType()));
    setup.out_elems.push_back(Elem::I64);
    inner_ = MakeKernel(setup);
    has_bias_ = ins.size() > 2;
    if (has_bias_) {
      bias_q_ = QuantOf(ins[2].tensorType());
      for (size_t c = 0; c < w_.step.size(); ++c) acc_step_.push_back(x_.step[0] * w_.step[c]);
    }
    // Parameters are centred (and the bias put on the accumulator's step) once.
    const zemi::Params wp = zemi::Downcast<zemi::Params>(ins[1]);
    if (wp.defined() && wp.hasData() && wp->data) {
      weights_ = centered(heldTensor(op, wp, "weights"), w_.zero_point, w_inner_);
      weights_held_ = true;
      if (small_ && !small_->pack(weights_.data(), &packed_)) small_.reset();
    }
    if (has_bias_) {
      const zemi::Params bp = zemi::Downcast<zemi::Params>(ins[2]);
      if (bp.defined() && bp.hasData() && bp->data) {
        bias_ = accumulatorBias(heldTensor(op, bp, "bias"));
        bias_held_ = true;
      }
    }
  }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    std::vector<int64_t> b = has_bias_ && !bias_held_ ? accumulatorBias(in[2]) : std::vector<int64_t>();
    int64_t* bias = has_bias_ ? (bias_held_ ? bias_.data() : b.data()) : nullptr;
    std::vector<int64_t> acc(static_cast<size_t>(out[0].numel()));
    // 8-bit codes with held weights: straight from the codes.
    if (!(small_ && weights_held_ && small_->runCodes(in[0], x_.zero_point[0], packed_, bias, acc.data()))) {
      std::vector<int64_t> x = centered(in[0], x_.zero_point, 1);
      std::vector<int64_t> w = weights_held_ ? std::vector<int64_t>() : centered(in[1], w_.zero_point, w_inner_);
      std::vector<KTensor> ints = {KTensor{x.data(), Elem::I64, in[0].shape},
                                   KTensor{weights_held_ ? weights_.data() : w.data(), Elem::I64, in[1].shape}};
      if (has_bias_) ints.push_back(KTensor{bias, Elem::I64, in[2].shape});
      SmallWeights packed;  // weights read at this run
      const bool small = small_ && (weights_held_ || small_->pack(w.data(), &packed)) &&
                         small_->run(x.data(), static_cast<int64_t>(x.size()), weights_held_ ? packed_ : packed, bias,
                                     acc.data());
      if (!small) inner_->run(ints, {KTensor{acc.data(), Elem::I64, out[0].shape}});
    }
    writeCodes(out[0], y_.zero_point[0], [&](int64_t i) {
      const double cut = cut_.size() == 1 ? cut_[0] : cut_[static_cast<size_t>(channel_of_(i))];
      return static_cast<double>(acc[i]) * cut;
    });
  }

 private:
  KTensor heldTensor(const zemi::Operation& op, const zemi::Params& p, const char* what) const {
    const zemi::TensorType t = p.tensorType();
    const std::optional<Elem> elem = StorageElem(t);
    ORVANE_CHECK(elem.has_value(), "the {} of {} have no type the host kernels compute in", what, opText(op));
    KTensor k{p->data.get(), *elem, t->shape.toVector()};
    ORVANE_CHECK(p->data_bytes >= static_cast<uint64_t>(k.numel()) * ElemSize(*elem),
                 "the {} of {} hold {} bytes, fewer than their type needs", what, opText(op), p->data_bytes);
    return k;
  }

  // The bias as integers at the accumulator's step (input step times the
  // weight step of its channel), rounded half to even.
  std::vector<int64_t> accumulatorBias(const KTensor& bias) const {
    std::vector<double> real(static_cast<size_t>(bias.numel()));
    if (bias_q_.quantized) {
      real = RealValues(bias, bias_q_);
    } else {
      ConvertBuffer(bias.data, bias.elem, real.data(), Elem::F64, bias.numel());
    }
    std::vector<int64_t> out(real.size());
    for (size_t j = 0; j < real.size(); ++j) {
      const double step =
          acc_step_.size() == 1 ? acc_step_[0] : acc_step_[static_cast<size_t>(bias_channel_of_(j)) % acc_step_.size()];
      out[j] = static_cast<int64_t>(std::nearbyint(real[j] / step));
    }
    return out;
  }

  QuantInfo x_, w_, y_, bias_q_;
  std::vector<double> cut_, acc_step_;
  std::function<int64_t(int64_t)> channel_of_, bias_channel_of_;
  int64_t w_inner_ = 1;
  std::unique_ptr<Kernel> inner_;
  std::unique_ptr<SmallCodeConv> small_;  // the fast path of convolutions, when their codes are small
  SmallWeights packed_;                   // held weights, for small_
  bool has_bias_ = false, weights_held_ = false, bias_held_ = false;
  std::vector<int64_t> weights_, bias_;
};

template <typename XNode>
std::unique_ptr<Kernel> truncatingConv(const zemi::Operation& op, const XNode& node, std::vector<double> cut) {
  const zemi::Array<zemi::Value>& ins = op->inputs;
  ORVANE_CHECK(ins.size() >= 2 && op->outputs.size() == 1, "{} needs an input and weights", opText(op));
  const zemi::SpatialGeometry g = zemi::NodeGeometry(node, ins[0].tensorType(), ins[1].tensorType(),
                                                     ins.size() > 2 ? ins[2].tensorType() : zemi::TensorType());
  const WindowStrides y = TensorStrides(op->outputs[0].tensorType()->shape.toVector(), g);
  const int64_t channels = y.channels, stride = std::max<int64_t>(y.channel_stride, 1);
  std::unique_ptr<SmallCodeConv> small;
  bool known = g.kind != zemi::WindowKind::kTransposed && g.groups >= 1 && g.in_channels >= 0 && g.out_channels >= 0;
  for (int64_t i = 0; i < g.dims; ++i) known = known && g.axes[i].input >= 0 && g.axes[i].kernel >= 0 && g.axes[i].output >= 1;
  if (known) {
    small = std::make_unique<SmallCodeConv>(g, static_cast<Border>(node.padding_mode),
                                            ins[0].tensorType()->shape.toVector(), ins[1].tensorType()->shape.toVector(),
                                            op->outputs[0].tensorType()->shape.toVector());
  }
  return std::make_unique<AccumulatingKernel>(
      op, std::move(cut), g.weights_out_index, channels,
      [channels, stride](int64_t i) { return (i / stride) % channels; },
      [channels](int64_t j) { return j % channels; }, std::move(small));
}

std::unique_ptr<Kernel> truncatingMatmul(const zemi::Operation& op, std::vector<double> cut) {
  const zemi::Array<zemi::Value>& ins = op->inputs;
  ORVANE_CHECK(ins.size() >= 2 && op->outputs.size() == 1, "{} needs two factors", opText(op));
  const std::vector<int64_t> k = ins[1].tensorType()->shape.toVector();
  const int64_t n = k.size() >= 2 ? k.back() : 1;
  const int64_t axis = k.size() >= 2 ? static_cast<int64_t>(k.size()) - 1 : -2;
  // A bias element's channel is its last index when its last extent is N.
  int64_t bias_last = 1;
  if (ins.size() > 2) {
    const std::vector<int64_t> b = ins[2].tensorType()->shape.toVector();
    if (!b.empty()) bias_last = b.back();
  }
  return std::make_unique<AccumulatingKernel>(
      op, std::move(cut), axis, n, [n](int64_t i) { return i % n; },
      [n, bias_last](int64_t j) { return bias_last == n ? j % n : 0; });
}

// ---------------------------------------------------------------------------
// Add and Multiply: element-wise on centred codes.

class ElementwiseKernel : public Kernel {
 public:
  ElementwiseKernel(const zemi::Operation& op, std::vector<double> cut, bool add) : cut_(std::move(cut)), add_(add) {
    ORVANE_CHECK(op->inputs.size() == 2 && op->outputs.size() == 1, "{} needs two operands", opText(op));
    a_ = quantOf(op, op->inputs, 0, "left operand");
    b_ = quantOf(op, op->inputs, 1, "right operand");
    y_ = quantOf(op, op->outputs, 0, "output");
    requireSingle(op, a_, "left operand");
    requireSingle(op, b_, "right operand");
    requireSingle(op, y_, "output");
    const size_t wanted = add ? 2 : 1;
    ORVANE_CHECK(cut_.size() == wanted, "{} has {} truncation scales; it takes {}", opText(op), cut_.size(),
                 wanted);
    if (add) {
      const auto& node = static_cast<const zemi::AddNode&>(*op.get());
      alpha_ = ScalarValues(node.alpha);
      beta_ = ScalarValues(node.beta);
      if (alpha_.empty()) alpha_ = {1.0};
      if (beta_.empty()) beta_ = {1.0};
    }
  }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    const std::vector<int64_t> a = centered(in[0], a_.zero_point, 1), b = centered(in[1], b_.zero_point, 1);
    const std::vector<int64_t>& shape = out[0].shape;
    const std::vector<int64_t> sa = BroadcastStrides(in[0].shape, shape), sb = BroadcastStrides(in[1].shape, shape);
    std::vector<double> scaled(static_cast<size_t>(out[0].numel()));
    // As the float Add: a coefficient per channel (dim 1) when it has several.
    const int64_t channels = shape.size() >= 2 ? shape[1] : 1;
    const int64_t inner = shape.size() >= 2 ? RowMajorStrides(shape)[1] : 1;
    ForEachBroadcast2(shape, sa, sb, kElementGrain, [&](int64_t i, int64_t oa, int64_t ob) {
      if (add_) {
        const int64_t c = (i / inner) % channels;
        scaled[i] = coef(alpha_, c) * cut_[0] * static_cast<double>(a[oa]) +
                    coef(beta_, c) * cut_[1] * static_cast<double>(b[ob]);
      } else {
        scaled[i] = cut_[0] * static_cast<double>(a[oa] * b[ob]);
      }
    });
    writeCodes(out[0], y_.zero_point[0], [&](int64_t i) { return scaled[i]; });
  }

 private:
  static double coef(const std::vector<double>& c, int64_t channel) {
    return c.size() == 1 ? c[0] : c[static_cast<size_t>(channel) % c.size()];
  }

  QuantInfo a_, b_, y_;
  std::vector<double> cut_;
  bool add_;
  std::vector<double> alpha_{1.0}, beta_{1.0};
};

template <typename XNode>
const XNode* nodeAs(const zemi::Operation& op) {
  return dynamic_cast<const XNode*>(op.get());
}

}  // namespace

std::unique_ptr<Kernel> MakeTruncatingKernel(const zemi::Operation& op) {
  if (!op.defined() || op->outputs.size() != 1 || !op->outputs[0].defined()) return nullptr;
  // Truncation belongs to quantized results; a float operation computes as it is.
  if (!QuantOf(op->outputs[0].tensorType()).quantized) return nullptr;
  std::unique_ptr<Kernel> kernel;
  // Whether `node` is of the class; the kernel `make` gives when it carries scales.
  auto of = [&](const auto* node, auto make) {
    if (node == nullptr) return false;
    std::vector<double> cut = ScaleValues(node->cut_scale);
    if (!cut.empty()) kernel = make(*node, std::move(cut));
    return true;
  };
  auto conv = [&](const auto& node, std::vector<double> cut) { return truncatingConv(op, node, std::move(cut)); };
  auto matmul = [&](const auto&, std::vector<double> cut) { return truncatingMatmul(op, std::move(cut)); };
  auto elementwise = [&](bool add) {
    return [&op, add](const auto&, std::vector<double> cut) -> std::unique_ptr<Kernel> {
      return std::make_unique<ElementwiseKernel>(op, std::move(cut), add);
    };
  };
  of(nodeAs<zemi::Conv1dNode>(op), conv) || of(nodeAs<zemi::Conv2dNode>(op), conv) ||
      of(nodeAs<zemi::Conv3dNode>(op), conv) || of(nodeAs<zemi::MatmulNode>(op), matmul) ||
      of(nodeAs<zemi::AddNode>(op), elementwise(true)) || of(nodeAs<zemi::MultiplyNode>(op), elementwise(false));
  return kernel;
}

}  // namespace ambra
}  // namespace orvane

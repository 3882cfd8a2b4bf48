/*
 * Builds gather tables for window kernels: for each output position and tap along a spatial axis,
 * the input position it reads, or -1 for a zero border. Sliding windows map padded positions
 * through the chosen border, and transposed windows invert the stride. TensorStrides views a
 * tensor as batch, channel and three spatial extents with strides. MakeWindowTaps places each
 * axis's taps in the same right-aligned slot, so both line up for ForEachWindow.
 */
#include "window.h"

#include "orvane-utils/logging.h"

namespace orvane {
namespace ambra {

namespace {

// Where padded position p (of an input of extent n) reads, or -1.
int64_t borderIndex(int64_t p, int64_t n, Border border) {
  if (p >= 0 && p < n) return p;
  switch (border) {
    case Border::kZeros: return -1;
    // One reflection about the edge, without repeating the edge: for n=5, p=-2 reads 2 and p=6
    // reads 2*4-6=2.
    case Border::kReflect: return p < 0 ? -p : 2 * (n - 1) - p;
    case Border::kReplicate: return p < 0 ? 0 : n - 1;
    // The second modulo keeps negative p in range: p=-1, n=5 gives ((-1%5)+5)%5=4.
    case Border::kCircular: return ((p % n) + n) % n;
  }
  return -1;
}

// The taps of an axis, source(o, k) giving the position each reads.
template <typename Source>
AxisTaps fillTaps(const zemi::SpatialAxis& a, Source source) {
  AxisTaps t;
  t.out = a.output;
  t.taps = a.kernel;
  t.src.assign(static_cast<size_t>(t.out * t.taps), -1);
  for (int64_t o = 0; o < t.out; ++o) {
    for (int64_t k = 0; k < t.taps; ++k) t.src[o * t.taps + k] = source(o, k);
  }
  return t;
}

}  // namespace

AxisTaps SlidingTaps(const zemi::SpatialAxis& a, Border border) {
  const int64_t n = a.input;
  const int64_t widest = std::max(a.pad_begin, a.pad_end);
  if (border == Border::kReflect) {
    // A pad of w reflects to position w, so w must stay below n.
    ORVANE_CHECK(widest < n, "a reflected border of {} needs an input wider than that along {}, got {}",
                 widest, a.name, n);
  } else if (border == Border::kCircular) {
    ORVANE_CHECK(widest <= n, "a circular border of {} needs an input at least that wide along {}, got {}",
                 widest, a.name, n);
  }
  return fillTaps(a, [&](int64_t o, int64_t k) {
    return borderIndex(o * a.stride - a.pad_begin + k * a.dilation, n, border);
  });
}

AxisTaps TransposedTaps(const zemi::SpatialAxis& a) {
  return fillTaps(a, [&](int64_t o, int64_t k) -> int64_t {
    const int64_t q = o + a.pad_begin - k * a.dilation;
    // For o=3, pad_begin=1, k=0, stride=2: q=4 reads input 2; q=3 is not a multiple of the stride
    // and reads nothing.
    return q >= 0 && q % a.stride == 0 && q / a.stride < a.input ? q / a.stride : -1;
  });
}

WindowStrides TensorStrides(const std::vector<int64_t>& shape, const zemi::SpatialGeometry& g) {
  const std::vector<int64_t> strides = RowMajorStrides(shape);
  WindowStrides s;
  // A negative batch_index means no batch axis; the defaults give extent 1 and stride 0.
  if (g.batch_index >= 0) {
    s.batch = shape[g.batch_index];
    s.batch_stride = strides[g.batch_index];
  }
  s.channels = shape[g.channel_index];
  s.channel_stride = strides[g.channel_index];
  for (int64_t i = 0; i < g.dims; ++i) {
    const int64_t index = g.axes[static_cast<size_t>(i)].index;
    s.extent[Slot3(g, i)] = shape[index];
    s.stride[Slot3(g, i)] = strides[index];
  }
  return s;
}

WindowTaps MakeWindowTaps(const zemi::SpatialGeometry& g, Border border) {
  WindowTaps taps;
  for (int64_t i = 0; i < g.dims; ++i) {
    const zemi::SpatialAxis& a = g.axes[static_cast<size_t>(i)];
    taps.axes[Slot3(g, i)] =
        g.kind == zemi::WindowKind::kTransposed ? TransposedTaps(a) : SlidingTaps(a, border);
  }
  return taps;
}

}  // namespace ambra
}  // namespace orvane

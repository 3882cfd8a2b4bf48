// Sliding windows for the convolution and pooling kernels. A window operation
// is computed as a gather: for every output position along an axis and every
// tap of the window, the input position it reads (or none). The geometry comes
// from the operator's own resolver (spatial.h), so the kernels and the type
// inference read a node the same way.
//
// Every tensor is seen as [batch, channel, depth, height, width] with strides;
// missing axes have extent 1 and stride 0, so one loop nest serves 1-D to 3-D,
// batched or not, channels first or in a layout that names its axes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "kernel.h"
#include "orvane-zemi/ops/spatial.h"

namespace orvane {
namespace ambra {

// How positions outside the input are filled (a convolution's padding mode;
// its values are those of zemi::PaddingMode).
enum class Border { kZeros = 0, kReflect = 1, kReplicate = 2, kCircular = 3 };

// Input positions of one axis: src[o * taps + k] is the position tap k of
// output o reads, -1 where it reads the zero border.
struct AxisTaps {
  int64_t out = 1;
  int64_t taps = 1;
  std::vector<int64_t> src{0};
  const int64_t* row(int64_t o) const { return src.data() + o * taps; }
};

// A sliding window (convolution, pooling): output o, tap k reads
// o * stride - pad_begin + k * dilation, mapped into the input by `border`.
// Error when the border cannot be built (a reflection wider than the input).
AxisTaps SlidingTaps(const zemi::SpatialAxis& axis, Border border);
// A transposed convolution: output o, tap k reads input i where
// i * stride = o + pad_begin - k * dilation.
AxisTaps TransposedTaps(const zemi::SpatialAxis& axis);

// A tensor of a window operation as five strided axes.
struct WindowStrides {
  int64_t batch = 1, batch_stride = 0;
  int64_t channels = 1, channel_stride = 0;
  std::array<int64_t, 3> extent{1, 1, 1};
  std::array<int64_t, 3> stride{0, 0, 0};
};

// The input or output tensor of `shape`, its axes where `g` locates them.
WindowStrides TensorStrides(const std::vector<int64_t>& shape, const zemi::SpatialGeometry& g);

// The taps of every spatial axis, as three (the leading ones trivial).
struct WindowTaps {
  std::array<AxisTaps, 3> axes;
  int64_t outputs() const { return axes[0].out * axes[1].out * axes[2].out; }
};
WindowTaps MakeWindowTaps(const zemi::SpatialGeometry& g, Border border);

// Position of spatial axis i (0..g.dims-1) among the three of WindowStrides.
inline int64_t Slot3(const zemi::SpatialGeometry& g, int64_t i) { return 3 - g.dims + i; }

// Calls body(task, od, oh, ow, taps_d, taps_h, taps_w) for every output
// position of `tasks` independent (batch, channel) rows, in parallel; the tap
// rows point into `taps`.
template <typename Body>
void ForEachWindow(int64_t tasks, const WindowTaps& taps, Body&& body) {
  const AxisTaps& d = taps.axes[0];
  const AxisTaps& h = taps.axes[1];
  const AxisTaps& w = taps.axes[2];
  const int64_t rows = tasks * d.out * h.out;
  const int64_t grain = std::max<int64_t>(1, 4096 / std::max<int64_t>(1, w.out * w.taps));
  ParallelFor(rows, grain, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const int64_t oh = r % h.out;
      const int64_t od = (r / h.out) % d.out;
      const int64_t task = r / (h.out * d.out);
      for (int64_t ow = 0; ow < w.out; ++ow) {
        body(task, od, oh, ow, d.row(od), h.row(oh), w.row(ow));
      }
    }
  });
}

}  // namespace ambra
}  // namespace orvane

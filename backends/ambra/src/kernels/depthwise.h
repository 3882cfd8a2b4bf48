// Depthwise convolutions (one input and one output channel per group) in
// FP32 on a path of their own: a convolution that does so little per byte
// is bound by memory, and the library's blocked layouts would cost two
// reorders per run.
#pragma once

#include <memory>

#include "kernel.h"
#include "orvane-zemi/ops/spatial.h"

namespace orvane {
namespace ambra {

// The kernel of a 1-D or 2-D depthwise convolution of setup `s` (FP32,
// channels first and contiguous, zero border, pads not negative, any window,
// stride and dilation; bias and the setup's post-ops applied); null for any
// other convolution.
std::unique_ptr<Kernel> MakeDepthwiseConv(const KernelSetup& s, const zemi::SpatialGeometry& g, bool zero_border);

}  // namespace ambra
}  // namespace orvane

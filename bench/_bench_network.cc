// Bench-only module for bench/bench_network.py (never shipped): the
// benchmark's chain built through the C++ API, the floor its loads are
// measured against.
#include <pybind11/pybind11.h>

#include "orvane-zemi/core/compile_target.h"
#include "orvane-zemi/core/network.h"
#include "orvane-zemi/ops/comparison.h"

namespace py = pybind11;
namespace zemi = orvane::zemi;

PYBIND11_MODULE(_bench_network, m) {
  py::module_::import("orvane.zemi");
  // Input, count - 2 times Maximum(v, v), Output: what the benchmark's
  // Python loop builds.
  m.def("build_chain", [](int64_t count) {
    zemi::Network n("chain", zemi::Framework::ONNX, "1.0", false, false, zemi::MakeDefaultAiTarget());
    zemi::Input input(zemi::Array<zemi::TensorType>({zemi::TensorType(
        zemi::FloatType::FP32(), zemi::Array<int64_t>({1, 64}), zemi::Layout::Default(2))}));
    n.addOp(input);
    zemi::Value v = input->outputs[0];
    for (int64_t k = 0; k + 2 < count; ++k) {
      zemi::Maximum op(v, v);
      n.addOp(op);
      v = op->outputs[0];
    }
    n.addOp(zemi::Output(zemi::Array<zemi::Value>({v})));
    return n;
  });
}

// Runs host kernels on plain vectors, for the kernel tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernels/kernel.h"
#include "test_util.h"

namespace orvane {
namespace ambra {
namespace testing_support {

// A tensor's data as doubles, converted from or to its element type.
struct Data {
  std::vector<int64_t> shape;
  std::vector<double> values;
};

// Runs the kernel of `op` on `inputs` (given for the op's input values in
// order, converted to their element types) and returns each output as doubles.
inline std::vector<Data> runKernel(const zemi::Operation& op, const std::vector<std::vector<double>>& inputs) {
  const KernelSetup setup = MakeSetup(op);
  std::unique_ptr<Kernel> kernel = MakeKernel(op);
  std::vector<std::vector<unsigned char>> storage;
  std::vector<KTensor> in, out;
  for (size_t i = 0; i < setup.inputs.size(); ++i) {
    KTensor t{nullptr, setup.in_elems[i], setup.inputs[i]->shape.toVector()};
    EXPECT_EQ(static_cast<int64_t>(inputs.at(i).size()), t.numel()) << "input " << i;
    storage.emplace_back(std::max<size_t>(1, t.numel() * ElemSize(t.elem)));
    t.data = storage.back().data();
    ConvertBuffer(inputs[i].data(), Elem::F64, t.data, t.elem, t.numel());
    in.push_back(t);
  }
  for (size_t i = 0; i < setup.outputs.size(); ++i) {
    KTensor t{nullptr, setup.out_elems[i], setup.outputs[i]->shape.toVector()};
    storage.emplace_back(std::max<size_t>(1, t.numel() * ElemSize(t.elem)));
    t.data = storage.back().data();
    out.push_back(t);
  }
  kernel->run(in, out);
  std::vector<Data> result;
  for (const KTensor& t : out) {
    Data d{t.shape, std::vector<double>(t.numel())};
    ConvertBuffer(t.data, t.elem, d.values.data(), Elem::F64, t.numel());
    result.push_back(d);
  }
  return result;
}

inline zemi::Value valueOf(zemi::ScalarType element, std::vector<int64_t> shape) {
  return zemi::Value("", zemi::testing_support::tensorOf(std::move(element), std::move(shape)),
                     zemi::make_host_mem());
}

}  // namespace testing_support
}  // namespace ambra
}  // namespace orvane

// Runs host kernels on plain vectors, for the kernel tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernels/kernel.h"
#include "orvane-zemi/core/data.h"
#include "test_util.h"

namespace orvane {
namespace ambra {
namespace testing_support {

// A tensor's data as doubles, converted from or to its element type.
struct Data {
  std::vector<int64_t> shape;
  std::vector<double> values;
};

// Runs `kernel`, made for `op`, on `inputs` (given for the op's input values
// in order, converted to their element types) and returns each output as
// doubles.
inline std::vector<Data> runMadeKernel(Kernel& kernel, const zemi::Operation& op,
                                       const std::vector<std::vector<double>>& inputs) {
  const KernelSetup setup = MakeSetup(op);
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
    // A kernel that says it writes its outputs whole gets them filled with a
    // pattern (NaN for floats, -1 for integers), as a backend hands it memory
    // it does not clear: an element it leaves out then shows.
    storage.emplace_back(std::max<size_t>(1, t.numel() * ElemSize(t.elem)),
                         kernel.writesWholeOutputs() ? 0xFF : 0x00);
    t.data = storage.back().data();
    out.push_back(t);
  }
  kernel.run(in, out);
  std::vector<Data> result;
  for (const KTensor& t : out) {
    Data d{t.shape, std::vector<double>(t.numel())};
    ConvertBuffer(t.data, t.elem, d.values.data(), Elem::F64, t.numel());
    result.push_back(d);
  }
  return result;
}

// Runs the kernel of `op` (made anew) on `inputs`.
inline std::vector<Data> runKernel(const zemi::Operation& op, const std::vector<std::vector<double>>& inputs) {
  std::unique_ptr<Kernel> kernel = MakeKernel(op);
  return runMadeKernel(*kernel, op, inputs);
}

// A parameter holding `values` as FP32.
inline zemi::Params paramsOf(std::vector<int64_t> shape, const std::vector<double>& values) {
  const uint64_t bytes = values.size() * sizeof(float);
  std::shared_ptr<uint8_t> data(new uint8_t[std::max<uint64_t>(bytes, 1)], std::default_delete<uint8_t[]>());
  ConvertBuffer(values.data(), Elem::F64, data.get(), Elem::F32, static_cast<int64_t>(values.size()));
  return zemi::Params(data, bytes, "", zemi::testing_support::f32(std::move(shape)), zemi::make_host_mem(), false);
}

// Runs `op` on the kernel library's fast path at 1, 2 and 4 threads and on
// the reference loops: the library path must be taken, agree with itself
// across thread counts within 1e-5 and with the loops within 1e-4, relative
// to the largest magnitude.
inline void expectLibraryAgrees(const zemi::Operation& op, const std::vector<std::vector<double>>& inputs,
                                const std::string& what) {
  SetLibraryKernels(false);
  const std::vector<Data> reference = runKernel(op, inputs);
  SetLibraryKernels(true);
  std::unique_ptr<Kernel> kernel = MakeKernel(op);
  EXPECT_TRUE(kernel->usesLibrary()) << what;
  std::vector<Data> first;
  for (int32_t threads : {1, 2, 4}) {
    SetThreadCount(threads);
    const std::vector<Data> got = runMadeKernel(*kernel, op, inputs);
    if (first.empty()) first = got;
    for (size_t o = 0; o < got.size(); ++o) {
      ASSERT_EQ(got[o].values.size(), reference[o].values.size()) << what;
      double scale = 1;
      for (double v : reference[o].values) scale = std::max(scale, std::fabs(v));
      for (size_t i = 0; i < got[o].values.size(); ++i) {
        ASSERT_NEAR(got[o].values[i], reference[o].values[i], 1e-4 * scale)
            << what << ", output " << o << " element " << i << ", " << threads << " threads";
        ASSERT_NEAR(got[o].values[i], first[o].values[i], 1e-5 * scale)
            << what << ", output " << o << " element " << i << ", " << threads << " threads against 1";
      }
    }
  }
  SetThreadCount(4);
}

inline zemi::Value valueOf(zemi::ScalarType element, std::vector<int64_t> shape) {
  return zemi::Value("", zemi::testing_support::tensorOf(std::move(element), std::move(shape)),
                     zemi::make_host_mem());
}

// A host value of an FP32 tensor type.
inline zemi::Value f32(std::vector<int64_t> shape) {
  return valueOf(zemi::FloatType::FP32(), std::move(shape));
}

}  // namespace testing_support
}  // namespace ambra
}  // namespace orvane

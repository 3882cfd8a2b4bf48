// Data movement shared by the shape kernels. Both copies move elements of any
// type by their size, so one kernel serves every element type.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel.h"

namespace orvane {
namespace ambra {

// dst[i] (row-major over `shape`) = src[base + sum_d index_d * strides[d]]:
// transposes, slices with steps, broadcasts (stride 0), strided views.
void StridedCopy(const KTensor& src, int64_t base, const std::vector<int64_t>& strides,
                 void* dst, const std::vector<int64_t>& shape, size_t elem_size);

// dst[i] = src[sum_d table[d][index_d]] over `shape`, where table[d] holds the
// source offset (already times the stride) of each index along dim d; an entry
// of -1 anywhere makes that element `fill` (elem_size bytes; zero when null).
void IndexedCopy(const void* src, const std::vector<std::vector<int64_t>>& table, void* dst,
                 const std::vector<int64_t>& shape, size_t elem_size, const void* fill);

// The table of a dim taken whole: i -> i * stride.
std::vector<int64_t> IdentityTable(int64_t extent, int64_t stride);

// One element of the setup's first output type holding the constant `value`
// as the setup stores constants (KernelSetup::store_constant).
std::vector<unsigned char> ConstantBytes(const KernelSetup& s, double value);

}  // namespace ambra
}  // namespace orvane

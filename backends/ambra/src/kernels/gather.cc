#include "gather.h"

namespace orvane {
namespace ambra {

namespace {

// Storage words of 1, 2, 4 and 8 bytes: elements are moved as such words.
template <typename F>
void dispatchSize(size_t elem_size, F&& f) {
  switch (elem_size) {
    case 1: f(uint8_t{}); break;
    case 2: f(uint16_t{}); break;
    case 4: f(uint32_t{}); break;
    default: f(uint64_t{}); break;
  }
}

int64_t product(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

}  // namespace

void StridedCopy(const KTensor& src, int64_t base, const std::vector<int64_t>& strides,
                 void* dst, const std::vector<int64_t>& shape, size_t elem_size) {
  const int64_t rank = static_cast<int64_t>(shape.size());
  dispatchSize(elem_size, [&](auto w) {
    using W = decltype(w);
    const W* in = static_cast<const W*>(src.data);
    W* out = static_cast<W*>(dst);
    ParallelFor(product(shape), kElementGrain, [&](int64_t begin, int64_t end) {
      std::vector<int64_t> index(rank);
      int64_t rest = begin, offset = base;
      for (int64_t d = rank - 1; d >= 0; --d) {
        index[d] = rest % shape[d];
        rest /= shape[d];
        offset += index[d] * strides[d];
      }
      for (int64_t i = begin; i < end; ++i) {
        out[i] = in[offset];
        for (int64_t d = rank - 1; d >= 0; --d) {
          offset += strides[d];
          if (++index[d] < shape[d]) break;
          offset -= strides[d] * shape[d];
          index[d] = 0;
        }
      }
    });
  });
}

void IndexedCopy(const void* src, const std::vector<std::vector<int64_t>>& table, void* dst,
                 const std::vector<int64_t>& shape, size_t elem_size, const void* fill) {
  const int64_t rank = static_cast<int64_t>(shape.size());
  dispatchSize(elem_size, [&](auto w) {
    using W = decltype(w);
    W fill_word{};
    if (fill != nullptr) std::memcpy(&fill_word, fill, sizeof(W));
    const W* in = static_cast<const W*>(src);
    W* out = static_cast<W*>(dst);
    ParallelFor(product(shape), kElementGrain, [&](int64_t begin, int64_t end) {
      std::vector<int64_t> index(rank);
      int64_t rest = begin;
      for (int64_t d = rank - 1; d >= 0; --d) {
        index[d] = rest % shape[d];
        rest /= shape[d];
      }
      for (int64_t i = begin; i < end; ++i) {
        int64_t offset = 0;
        bool filled = false;
        for (int64_t d = 0; d < rank; ++d) {
          const int64_t entry = table[d][index[d]];
          if (entry < 0) {
            filled = true;
            break;
          }
          offset += entry;
        }
        out[i] = filled ? fill_word : in[offset];
        for (int64_t d = rank - 1; d >= 0; --d) {
          if (++index[d] < shape[d]) break;
          index[d] = 0;
        }
      }
    });
  });
}

std::vector<int64_t> IdentityTable(int64_t extent, int64_t stride) {
  std::vector<int64_t> table(static_cast<size_t>(extent));
  for (int64_t i = 0; i < extent; ++i) table[i] = i * stride;
  return table;
}

std::vector<unsigned char> ElementBytes(double value, Elem elem) {
  std::vector<unsigned char> bytes(ElemSize(elem));
  ConvertBuffer(&value, Elem::F64, bytes.data(), elem, 1);
  return bytes;
}

}  // namespace ambra
}  // namespace orvane

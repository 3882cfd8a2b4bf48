/*
 * Copies elements for the shape kernels, moving each as an unsigned word of its byte size so one
 * instantiation per size serves every element type. Both copies fill the output row by row along
 * the last dim, split the rows into ParallelFor chunks, decode each chunk's first row into a
 * multi-index once, and then advance that index like an odometer. StridedCopy follows strides from
 * a base offset. IndexedCopy follows per-dim offset tables in which -1 means fill, and it groups
 * the last dim's table into runs to choose between bulk copies and per-element gathers.
 */
#include "gather.h"

#include <algorithm>

namespace orvane {
namespace ambra {

namespace {

// Storage words of 1, 2, 4 and 8 bytes: elements are moved as such words.
template <typename F>
void dispatchSize(size_t elem_size, F&& f) {
  // Sizes other than 1, 2 and 4 take the 8-byte word.
  switch (elem_size) {
    case 1: f(uint8_t{}); break;
    case 2: f(uint16_t{}); break;
    case 4: f(uint32_t{}); break;
    default: f(uint64_t{}); break;
  }
}

// An empty shape gives 1.
int64_t product(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

}  // namespace

// One row of `width` elements, element j from from[at(j)]; narrow elements
// gathered into words of 8 bytes, one store each (element k at bits
// 8 sizeof(W) k: the host is little-endian).
template <typename W, typename At>
inline void gatherRow(const W* from, At&& at, int64_t width, W* row) {
  int64_t j = 0;
  // Narrow words are packed kPer = 8 / sizeof(W) at a time; the loop below copies what is left.
  // Example: width 10 with 2-byte words packs j = 0 and 4, then copies 8 and 9 one by one.
  if constexpr (sizeof(W) < 8) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are laid out little-endian");
    constexpr int64_t kPer = 8 / sizeof(W);
    for (; j + kPer <= width; j += kPer) {
      uint64_t word = 0;
      for (int64_t k = 0; k < kPer; ++k) word |= uint64_t{from[at(j + k)]} << (8 * sizeof(W) * k);
      std::memcpy(row + j, &word, sizeof(word));
    }
  }
  for (; j < width; ++j) row[j] = from[at(j)];
}

void StridedCopy(const KTensor& src, int64_t base, const std::vector<int64_t>& strides,
                 void* dst, const std::vector<int64_t>& shape, size_t elem_size) {
  const int64_t rank = static_cast<int64_t>(shape.size());
  // A rank-0 output is the single element at `base`.
  if (rank == 0) {
    std::memcpy(dst, static_cast<const uint8_t*>(src.data) + base * static_cast<int64_t>(elem_size), elem_size);
    return;
  }
  // Row by row along the last dim: the other dims give the row's offset.
  const int64_t width = shape[rank - 1], last = strides[rank - 1];
  // Width 0 makes no rows, which also avoids dividing by zero. Example: shape [2,3,5] gives 6
  // rows.
  const int64_t rows = width == 0 ? 0 : product(shape) / width;
  dispatchSize(elem_size, [&](auto w) {
    using W = decltype(w);
    const W* in = static_cast<const W*>(src.data);
    W* out = static_cast<W*>(dst);
    // Rows per chunk are chosen so that a chunk holds about kElementGrain elements. Example: width
    // 1000 gives 16 rows.
    ParallelFor(rows, std::max<int64_t>(1, kElementGrain / std::max<int64_t>(width, 1)), [&](int64_t begin, int64_t end) {
      std::vector<int64_t> index(rank, 0);
      int64_t rest = begin, offset = base;
      // Decodes `begin` over the leading dims only, since rows count over them. Example: shape
      // [2,3,W] with begin 4 gives index [1,1] and offset base + strides[0] + strides[1].
      for (int64_t d = rank - 2; d >= 0; --d) {
        index[d] = rest % shape[d];
        rest /= shape[d];
        offset += index[d] * strides[d];
      }
      for (int64_t r = begin; r < end; ++r) {
        W* row = out + r * width;
        // A last-dim stride of 1 means the row is contiguous in the source.
        if (last == 1) {
          std::memcpy(row, in + offset, static_cast<size_t>(width) * sizeof(W));
        } else {
          gatherRow(in + offset, [last](int64_t j) { return j * last; }, width, row);
        }
        // Odometer step: when a dim wraps, take back the shape[d] strides it added and carry into
        // the dim before it.
        for (int64_t d = rank - 2; d >= 0; --d) {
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
  // A rank-0 output copies the one element at `src`; the table is not read.
  if (rank == 0) {
    std::memcpy(dst, src, elem_size);
    return;
  }
  // Row by row along the last dim: the other dims give the row's offset (or
  // make it all fill), the last dim's table each element's.
  const int64_t width = shape[rank - 1];
  const int64_t rows = width == 0 ? 0 : product(shape) / width;
  const int64_t* last = table[rank - 1].data();
  // The last dim's table in runs of consecutive sources (or of fill, source
  // -1): copied whole where they are long, element by element otherwise.
  struct Run {
    int64_t start, length, source;
  };
  std::vector<Run> runs;
  bool any_fill = false;
  // Example: the table [0,1,2,-1,-1,7] gives the runs {0,3,0}, {3,2,-1} and {5,1,7}. Sources join
  // a run only when they follow on by exactly one element.
  for (int64_t j = 0; j < width; ++j) {
    any_fill = any_fill || last[j] < 0;
    Run* back = runs.empty() ? nullptr : &runs.back();
    if (back != nullptr && (last[j] < 0 ? back->source < 0 : back->source >= 0 && back->source + back->length == last[j])) {
      ++back->length;
    } else {
      runs.push_back(Run{j, 1, last[j] < 0 ? -1 : last[j]});
    }
  }
  // Runs are used only when they average at least 8 elements; the example above (3 runs over width
  // 6) goes element by element instead.
  const bool by_runs = static_cast<int64_t>(runs.size()) * 8 <= width;
  dispatchSize(elem_size, [&](auto w) {
    using W = decltype(w);
    // With a null `fill`, the fill word stays zero.
    W fill_word{};
    if (fill != nullptr) std::memcpy(&fill_word, fill, sizeof(W));
    const W* in = static_cast<const W*>(src);
    W* out = static_cast<W*>(dst);
    ParallelFor(rows, std::max<int64_t>(1, kElementGrain / std::max<int64_t>(width, 1)), [&](int64_t begin, int64_t end) {
      std::vector<int64_t> index(rank, 0);
      int64_t rest = begin;
      // Unlike StridedCopy, no offset is carried here: each row's base is summed from the tables
      // below.
      for (int64_t d = rank - 2; d >= 0; --d) {
        index[d] = rest % shape[d];
        rest /= shape[d];
      }
      for (int64_t r = begin; r < end; ++r) {
        int64_t base = 0;
        bool filled = false;
        // Any -1 entry in a leading dim turns the whole row into fill; `base` is then not used.
        for (int64_t d = 0; d + 1 < rank; ++d) {
          const int64_t entry = table[d][index[d]];
          filled = filled || entry < 0;
          base += entry;
        }
        W* row = out + r * width;
        if (filled) {
          std::fill(row, row + width, fill_word);
        } else if (by_runs) {
          for (const Run& run : runs) {
            if (run.source < 0) {
              std::fill(row + run.start, row + run.start + run.length, fill_word);
            } else {
              std::memcpy(row + run.start, in + base + run.source, static_cast<size_t>(run.length) * sizeof(W));
            }
          }
        } else if (any_fill) {
          const W* from = in + base;
          for (int64_t j = 0; j < width; ++j) row[j] = last[j] < 0 ? fill_word : from[last[j]];
        } else {
          gatherRow(in + base, [last](int64_t j) { return last[j]; }, width, row);
        }
        // Odometer step over the leading dims without offsets.
        for (int64_t d = rank - 2; d >= 0; --d) {
          if (++index[d] < shape[d]) break;
          index[d] = 0;
        }
      }
    });
  });
}

// Example: extent 3 with stride 4 gives [0,4,8].
std::vector<int64_t> IdentityTable(int64_t extent, int64_t stride) {
  std::vector<int64_t> table(static_cast<size_t>(extent));
  for (int64_t i = 0; i < extent; ++i) table[i] = i * stride;
  return table;
}

std::vector<unsigned char> ConstantBytes(const KernelSetup& s, double value) {
  // Exactly one element of the first output's type.
  std::vector<unsigned char> bytes(ElemSize(s.out_elems[0]));
  // A set store_constant takes precedence; otherwise the double is converted like any other
  // element.
  if (s.store_constant) {
    s.store_constant(value, bytes.data());
  } else {
    ConvertBuffer(&value, Elem::F64, bytes.data(), s.out_elems[0], 1);
  }
  return bytes;
}

}  // namespace ambra
}  // namespace orvane

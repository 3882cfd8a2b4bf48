// Running a convolution or matrix product together with the operations that
// follow it (an activation, an add of a tensor of its shape) as one library
// primitive: the value between them is never stored. The caller decides
// that nothing may observe the values in between (no callbacks, dumps, logs
// or time profiles) and that each joined value has no other use.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "kernel.h"

namespace orvane {
namespace ambra {

struct FusedKernel {
  // Runs chain[0 .. length) as one: its inputs are the first operation's,
  // then the other input of each joined add, in order; its output is the
  // last joined operation's. Null when nothing joins (length 0).
  std::unique_ptr<Kernel> kernel;
  size_t length = 0;
  // What decided it: the operations from the front read, up to the first
  // that does not join (0: the whole chain, every one joins), and whether the
  // one after them was read for its class alone (it is of no class that joins).
  size_t decided_by = 0;
  bool next_by_class = false;
};

// `chain`: operations, each reading the first output of the one before (the
// one before's only output). The longest front of it, two operations or
// more, that runs as one kernel; all of FP32. Nothing after the first
// operation that does not join is read, and of that one only its class when
// it is of none that joins.
FusedKernel FuseChain(const std::vector<zemi::Operation>& chain);

}  // namespace ambra
}  // namespace orvane

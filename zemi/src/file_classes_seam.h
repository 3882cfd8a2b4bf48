// A seam of liborvane_zemi for the C++ tests: the classes network files may
// name, which the tests walk. No library code calls it.
#pragma once

#include <string>
#include <vector>

namespace orvane {
namespace zemi {
namespace detail {

// The type keys of the non-operation classes network files can hold (the
// library's own and those registered), in order.
std::vector<std::string> ObjectNodeTypeKeys();

}  // namespace detail
}  // namespace zemi
}  // namespace orvane

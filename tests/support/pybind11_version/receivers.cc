// Compiled by the test build.pybind11_version alone, never built: the receiver
// checks edit pybind11's records, so their header must refuse to compile with
// a pybind11 other than the one it was written for.
#include <pybind11/detail/common.h>

#undef PYBIND11_VERSION_MINOR
#define PYBIND11_VERSION_MINOR 11

#include "orvane-py/receivers.h"

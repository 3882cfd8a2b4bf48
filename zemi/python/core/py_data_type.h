// The parts of the data-type binder, called by bind_data_type in this order.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane {
namespace zemi {
namespace python {

// DataType, ScalarType, BoolType, IntegerType, Semantics, FloatType.
void bind_scalar_types(pybind11::module_& m);
// TensorType.
void bind_tensor_type(pybind11::module_& m);
// BaseQuantizedType, CalibratedType, NormalizedType, QuantizedType,
// NormalizedQuantizedType.
void bind_quantized_types(pybind11::module_& m);

}  // namespace python
}  // namespace zemi
}  // namespace orvane

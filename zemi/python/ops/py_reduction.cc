// Reduction operators.
#include "op_binders.h"
#include "op_binding.h"
#include "orvane-zemi/ops/reduction.h"

namespace orvane {
namespace zemi {
namespace python {

namespace {

constexpr const char* kKeepdimDoc = "是否保持维度不变";
constexpr const char* kMaxIndexDimDoc = "进行求最大值索引的维度（支持负数索引）";

// Sum and Mean (which shares Sum's texts).
template <typename X>
void bindDimListReduce(py::module_& m, const char* name) {
  // One doc text serves both dim overloads below.
  constexpr const char* kDoc =
      "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tdim:"
      "\t\t进行求和的维度\n"
      "\t\t\t\t\t:param\tkeepdim:\t是否保持维度不变\n\t\t\t\t\t";
  OpClass<X> cls = beginOp<X>(m, name);
  // This also registers a constructor from the input alone, through initValues.
  initValues(cls, "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t", "input");
  // Overloads are tried in order: a single integer dim matches this one, a list of dims the next.
  cls.def(py::init<Value, int64_t, bool>(), py::arg("input"), py::arg("dim"),
          py::arg("keepdim") = false, kDoc);
  cls.def(py::init<Value, Array<int64_t>, bool>(), py::arg("inputs"), py::arg("dim"),
          py::arg("keepdim") = false, kDoc);
  defAttr(cls, "dim", "进行求和的维度（支持负数索引）");
  defAttr(cls, "keepdim", kKeepdimDoc);
  endOp(cls);
}

// Min, Max, Argmin and Argmax.
template <typename X>
void bindOptionalDimReduce(py::module_& m, const char* name, const char* dim_doc) {
  // The text is built per class from dim_doc; doc must stay alive until cls.def returns, since
  // only its c_str is passed.
  const std::string doc =
      std::string(
          "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tdim:\t\t") +
      dim_doc + "\n\t\t\t\t\t:param\tkeepdim:\t是否保持维度不变\n\t\t\t\t\t";
  OpClass<X> cls = beginOp<X>(m, name);
  // dim defaults to None and keepdim to false, so input alone is enough.
  cls.def(py::init<Value, Optional<IntImm>, bool>(), py::arg("input"), py::arg("dim") = py::none(),
          py::arg("keepdim") = false, doc.c_str());
  defAttr(cls, "dim", dim_doc);
  defAttr(cls, "keepdim", kKeepdimDoc);
  endOp(cls);
}

}  // namespace

void bind_Sum(py::module_& m) { bindDimListReduce<Sum>(m, "Sum"); }
void bind_Mean(py::module_& m) { bindDimListReduce<Mean>(m, "Mean"); }
// Min and Max reuse kMaxIndexDimDoc as their dim text; only Argmin passes its own.
void bind_Min(py::module_& m) { bindOptionalDimReduce<Min>(m, "Min", kMaxIndexDimDoc); }
void bind_Max(py::module_& m) { bindOptionalDimReduce<Max>(m, "Max", kMaxIndexDimDoc); }
void bind_Argmin(py::module_& m) {
  bindOptionalDimReduce<Argmin>(m, "Argmin", "进行求最小值索引的维度（支持负数索引）");
}
void bind_Argmax(py::module_& m) { bindOptionalDimReduce<Argmax>(m, "Argmax", kMaxIndexDimDoc); }

}  // namespace python
}  // namespace zemi
}  // namespace orvane

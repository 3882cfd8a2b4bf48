// Binder of the compile targets and their chip enumerations.
#include <pybind11/pybind11.h>

#include "binders.h"
#include "orvane-py/object_ref_common.h"
#include "orvane-zemi/core/compile_target.h"

namespace orvane {
namespace zemi {
namespace python {

namespace {

// A target without fields: only the common members, with Init.
template <typename X>
void bindPlainTarget(py::module_& m, const char* name, const char* doc) {
  py::class_<X, CompileTarget> cls(m, name, doc);
  def_object_ref_common(cls);
}

// A target with a chip: the empty-handle constructor, the chip constructor and
// the read-only `Core`, then the common members.
template <typename X, typename Core>
void bindChipTarget(py::module_& m, const char* name, const char* doc, const char* chips_doc) {
  py::class_<X, CompileTarget> cls(m, name, doc);
  cls.def(py::init<>(), "默认构造函数")
      .def(py::init<Core>(), py::arg("core"), "构造函数")
      // Through operator-> so an empty handle raises Error instead of reading nothing.
      .def_property_readonly(
          "Core", [](const X& self) { return self->core; }, chips_doc);
  def_object_ref_common(cls);
}

}  // namespace

void bind_compile_target(py::module_& m) {
  {
    py::class_<CompileTarget, ObjectRef> cls(m, "CompileTarget", "表示算子的编译目标的类型");
    def_object_ref_common<WithInit::kNo>(cls);
  }
  bindPlainTarget<HostTarget>(m, "HostTarget", "表示Host编译目标的类型");
  bindPlainTarget<FPGATarget>(m, "FPGATarget", "表示FPGA编译目标的类型");
  bindPlainTarget<CustomTarget>(m, "CustomTarget", "表示Custom编译目标的类型");
  bindPlainTarget<PavoTarget>(m, "PavoTarget", "表示Pavo编译目标的类型");

  // Scoped and not arithmetic: members never equal a plain int.
  const char* ferro_chips = "表示细分的的Ferro后端芯片";
  py::enum_<FerroTargetNode::Core>(m, "FerroTarget_Chips", ferro_chips)
      .value("FR760", FerroTargetNode::Core::FR760, "FR760")
      .value("FR770", FerroTargetNode::Core::FR770, "FR770")
      .value("FR750", FerroTargetNode::Core::FR750, "FR750")
      .export_values();
  bindChipTarget<FerroTarget, FerroTargetNode::Core>(m, "FerroTarget", "表示Ferro编译目标的类型",
                                                     ferro_chips);

  const char* pallas_chips = "表示细分的的Pallas后端芯片";
  py::enum_<PallasTargetNode::Core>(m, "PallasTarget_Chips", pallas_chips)
      .value("PA540", PallasTargetNode::Core::PA540, "PA540")
      .value("PA520", PallasTargetNode::Core::PA520, "PA520")
      .export_values();
  bindChipTarget<PallasTarget, PallasTargetNode::Core>(m, "PallasTarget",
                                                       "表示Pallas编译目标的类型", pallas_chips);
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane

// Binders of the accelerator devices (PavoDevice, FR760Device). Scripts open
// them as a Device and narrow the handle with the class's downcast constructor.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "binders.h"
#include "orvane-qorm/core/accel.h"

namespace orvane {
namespace qorm {
namespace python {

namespace {

// These are shared by the members both boards bind, so the same member reads the same in either
// class.
const char* const kRowsColsDoc = "获取设备使能的MPE的行数和列数";
const char* const kReadRegDoc = "读取指定行列位置的寄存器";
const char* const kWriteRegDoc = "写指定行列位置的寄存器";
const char* const kArvoCalcDoc = "启动Arvo计算";
const char* const kLayerCountDoc = "获取当前的执行计数";
const char* const kCalcTimeDoc = "获取执行时间";

// The register members both boards share, in their order of registration.
template <typename Cls>
void defRegisterAccess(Cls& cls) {
  using D = typename Cls::type;
  // Cls::type is the C++ class the class_ binds, so each board binds its own members under the
  // same names and docs. getRowsCols, defined without py::arg, has no argument entries, so
  // refuseBadReceivers later gives it the entry that refuses None.
  cls.def("getRowsCols", &D::getRowsCols, kRowsColsDoc)
      .def("readReg", &D::readReg, py::arg("cid"), py::arg("rid"), py::arg("offset"), kReadRegDoc)
      .def("writeReg", &D::writeReg, py::arg("cid"), py::arg("rid"), py::arg("offset"),
           py::arg("data"), kWriteRegDoc);
}

}  // namespace

void bind_pavo_device(py::module_& m) {
  // ObjectRef must already be registered, which the module entry ensures by importing zemi first;
  // otherwise pybind11 refuses to create the class.
  py::class_<PavoDevice, ObjectRef> cls(m, "PavoDevice");
  cls.def(py::init<>());
  defRegisterAccess(cls);
  cls.def("setDType", &PavoDevice::setDType, py::arg("dtype"),
          "设置NPU计算的数据类型，是8位还是16位")
      .def("arvoCalc", &PavoDevice::arvoCalc, py::arg("addr"), py::arg("size"), kArvoCalcDoc)
      .def("setClkFreq", &PavoDevice::setClkFreq, py::arg("clk_freq"), "设置运行频率")
      .def("clkFreq", &PavoDevice::clkFreq, "获取运行频率")
      .def("layerCount", &PavoDevice::layerCount, kLayerCountDoc)
      .def("calcTime", &PavoDevice::calcTime, kCalcTimeDoc)
      .def("setEnabledMPE", &PavoDevice::setEnabledMPE, py::arg("rows"), py::arg("cols"),
           "设置使能的MPE阵列")
      .def("updateBuffer", &PavoDevice::updateBuffer, py::arg("seg_table"), "更新mmu段表")
      .def("mmuModeSwitch", &PavoDevice::mmuModeSwitch, py::arg("is_on"), "配置mmu模式")
      .def("modeInfo", &PavoDevice::modeInfo, "获取当前mmu模式状态");
  // The members common to object references come after the board's own; WithInit::kNo is used here
  // as for the other classes in these binders, each of which binds its constructor itself.
  def_object_ref_common<WithInit::kNo>(cls);
}

void bind_fr760_device(py::module_& m) {
  py::class_<FR760Device, ObjectRef> cls(m, "FR760Device");
  cls.def(py::init<>());
  defRegisterAccess(cls);
  // arvoCalc, layerCount and calcTime are bound per board with the shared docs rather than in
  // defRegisterAccess. PavoDevice's dtype, clock and MMU members have no counterpart here, while
  // the tile counters, timer, profiler and clock setters belong to this board alone.
  cls.def("arvoCalc", &FR760Device::arvoCalc, py::arg("addr"), py::arg("size"), kArvoCalcDoc)
      .def("layerCount", &FR760Device::layerCount, kLayerCountDoc)
      .def("wTileCount", &FR760Device::wTileCount, py::arg("cid"), "获取当前的写Tile计数")
      .def("rTileCount", &FR760Device::rTileCount, py::arg("cid"), "获取当前的读Tile计数")
      .def("calcTime", &FR760Device::calcTime, kCalcTimeDoc)
      .def("configTimer", &FR760Device::configTimer, py::arg("chunk"), "配置计时器的空间")
      .def("configProfiler", &FR760Device::configProfiler, py::arg("chunk"),
           "配置Profiler的空间")
      .def("setMasterCID", &FR760Device::setMasterCID, py::arg("master_cid"), "设置master_cid")
      .def("setArvoClkFreq", &FR760Device::setArvoClkFreq, py::arg("freq_hz"),
           "设置Arvo的时钟频率(Hz)")
      .def("setDDRClkFreq", &FR760Device::setDDRClkFreq, py::arg("freq_hz"),
           "设置DDR的时钟频率(Hz)")
      .def("showLayerTime", &FR760Device::showLayerTime, py::arg("from_idx"), py::arg("op_cnt"),
           "输出显示计时结果");
  def_object_ref_common<WithInit::kNo>(cls);
}

}  // namespace python
}  // namespace qorm
}  // namespace orvane

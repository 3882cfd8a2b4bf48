// Binder of the devices and memory group: PtrType and MemPtr, the memory
// classes, then RegRegion and Device.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>

#include "binders.h"
#include "orvane-qorm/core/device.h"

namespace orvane {
namespace qorm {
namespace python {

namespace {

// One doc line shared by the docs of reset, check and showStatus, so the three methods that take a
// level carry the same note.
const char* const kLevelNote = "Note: 不同的设备具有不同的定义和实现，详见具体设备的使用说明";

}  // namespace

// Registers RegRegion before Device. Both name ObjectRef as their Python base, so ObjectRef has to
// be registered before this runs, or pybind11 refuses the class at import.
void bind_device_classes(py::module_& m) {
  // read and write take an address and a relative flag that defaults to false. The bound RegRegion
  // methods receive both unchanged.
  py::class_<RegRegion, ObjectRef> reg(m, "RegRegion", "表示寄存器区域的类");
  reg.def(py::init<>(), "默认构造函数")
      .def("read", &RegRegion::read, py::arg("addr"), py::arg("relative") = false,
           Doc("读取指定地址的数据.")
               .param("addr", "读取的地址")
               .param("relative", "是否以相对地址读取数据")
               .ret("读取到的寄存器数据"))
      .def("write", &RegRegion::write, py::arg("addr"), py::arg("data"),
           py::arg("relative") = false,
           Doc("将数据写入指定地址.")
               .param("addr", "写入的地址")
               .param("data", "写入的数据")
               .param("relative", "是否以相对地址写入数据"))
      .def("device", &RegRegion::device, "获取该RegRegion所在的Device");
  // Adds the members that every ObjectRef binding shares, after the class's own methods. Session
  // also passes kNo here and then defines its own Init.
  def_object_ref_common<WithInit::kNo>(reg);

  // Device has static Open and Close, so Python opens a device through the class, not the default
  // constructor.
  py::class_<Device, ObjectRef> device(m, "Device", "表示设备的类型");
  // Each of malloc, readReg and writeReg has two overloads, one for the default region and one for
  // a named region. pybind11 tries them in this order and picks by argument types. For example,
  // readReg(0x10) matches the first overload, while readReg("r0", 0x10) fails the first, because a
  // str is not an int, and matches the second.
  device.def(py::init<>(), "默认构造函数")
      .def_static("Open", &Device::Open, py::arg("url"),
                  Doc("打开设备.").param("url", "设备的URL").ret("打开的设备对象"))
      .def_static("Close", &Device::Close, py::arg("device"),
                  Doc("关闭设备.").param("device", "要关闭的设备"))
      .def("defaultMemRegion", &Device::defaultMemRegion, kSelfOrCopy,
           "获取设备默认的MemRegion")
      .def("setDefaultMemRegion", &Device::setDefaultMemRegion, kSelfOrCopy,
           py::arg("region_name"),
           Doc("将指定的MemRegion设置为默认MemRegion.").param("region_name", "指定的MemRegion名字"))
      .def("getMemRegion", &Device::getMemRegion, kSelfOrCopy, py::arg("name"),
           Doc("根据名字获取设备的MemRegion.")
               .param("name", "MemRegion的名字")
               .ret("相对应的MemRegion对象"))
      .def("malloc", py::overload_cast<uint64_t>(&Device::malloc, py::const_),
           py::arg("byte_size"),
           Doc("在默认的MemRegion上申请分配内存.")
               .param("byte_size", "申请分配的内存大小")
               .ret("申请得到的MemChunk对象"))
      .def("malloc", py::overload_cast<const std::string&, uint64_t>(&Device::malloc, py::const_),
           py::arg("mem_region"), py::arg("byte_size"),
           Doc("在指定的MemRegion上申请分配内存.")
               .param("mem_region", "指定的MemRegion的名字")
               .param("byte_size", "申请分配的内存大小")
               .ret("申请得到的MemChunk对象"))
      .def("defaultRegRegion", &Device::defaultRegRegion, kSelfOrCopy,
           "获取设备默认的RegRegion")
      .def("setDefaultRegRegion", &Device::setDefaultRegRegion, kSelfOrCopy,
           py::arg("region_name"),
           Doc("将指定的RegRegion设置为设备默认的RegRegion.")
               .param("region_name", "指定的RegRegion名字"))
      .def("getRegRegion", &Device::getRegRegion, kSelfOrCopy, py::arg("name"),
           Doc("根据名字获取设备的RegRegion.")
               .param("name", "RegRegion的名字")
               .ret("相对应的RegRegion对象"))
      .def("readReg", py::overload_cast<uint64_t, bool>(&Device::readReg, py::const_),
           py::arg("byte_size"), py::arg("relative") = false,
           Doc("在默认的RegRegion上读取寄存器.")
               .param("addr", "读取的地址")
               .param("relative", "是否以相对地址读取寄存器")
               .ret("读取得到的寄存器数据"))
      .def("readReg",
           py::overload_cast<const std::string&, uint64_t, bool>(&Device::readReg, py::const_),
           py::arg("region_name"), py::arg("byte_size"), py::arg("relative") = false,
           Doc("在指定的的RegRegion上读取寄存器.")
               .param("region_name", "指定的RegRegion的名字")
               .param("addr", "读取的地址")
               .param("relative", "是否以相对地址读取寄存器")
               .ret("读取得到的寄存器数据"))
      .def("writeReg", py::overload_cast<uint64_t, uint64_t, bool>(&Device::writeReg, py::const_),
           py::arg("addr"), py::arg("data"), py::arg("relative") = false,
           Doc("将数据写入默认的RegRegion上的寄存器.")
               .param("addr", "写入的地址")
               .param("data", "写入的数据")
               .param("relative", "是否以相对地址写入寄存器"))
      .def("writeReg",
           py::overload_cast<const std::string&, uint64_t, uint64_t, bool>(&Device::writeReg,
                                                                           py::const_),
           py::arg("region_name"), py::arg("addr"), py::arg("data"), py::arg("relative") = false,
           Doc("将数据写入指定的RegRegion上的寄存器.")
               .param("region_name", "指定的RegRegion的名字")
               .param("addr", "写入的地址")
               .param("data", "写入的数据")
               .param("relative", "是否以相对地址写入寄存器"))
      .def("reset", &Device::reset, py::arg("level"),
           Doc("复位设备.").param("level", "复位等级").line(kLevelNote))
      .def("check", &Device::check, py::arg("level"),
           Doc("检查设备.").param("level", "检查等级").line(kLevelNote))
      .def("showStatus", &Device::showStatus, py::arg("level"),
           Doc("显示设备状态.").param("level", "状态等级").line(kLevelNote))
      .def("version", &Device::version, "获取设备的版本")
      .def("setWaitTime", &Device::setWaitTime, py::arg("wait_time"),
           Doc("设置同步tensor的最长等待时间").param("wait_time", "等待时间，单位ms"));
  // Same shared ObjectRef members as for RegRegion; this call has to come after the class object
  // exists.
  def_object_ref_common<WithInit::kNo>(device);
}

// Binds pointers, then memory classes, then devices. pybind11 writes each signature when it is
// defined, so types registered earlier show in it under their Python names.
void bind_device(py::module_& m) {
  bind_mem_ptr(m);
  bind_memory(m);
  bind_device_classes(m);
}

}  // namespace python
}  // namespace qorm
}  // namespace orvane

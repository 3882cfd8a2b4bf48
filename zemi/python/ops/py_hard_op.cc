// HardOp: the hardware operator.
#include <pybind11/stl.h>

#include <string>
#include <unordered_map>

#include "op_binders.h"
#include "op_binding.h"
#include "orvane-zemi/ops/hard_op.h"

namespace orvane {
namespace zemi {
namespace python {

namespace {

using DeviceInfo = std::unordered_map<std::string, int64_t>;

// Each value an IntImm of type SInt64 on a HostMem of its own.
Map<String, IntImm> ToDeviceMap(const DeviceInfo& info) {
  Map<String, IntImm> map;
  for (const auto& entry : info) map.set(String(entry.first), IntImm(entry.second, make_host_mem()));
  return map;
}

// In the map's order: no table keyed by the names in between (they may
// come from a file).
py::dict FromDeviceMap(const Map<String, IntImm>& map) {
  py::dict info;
  map.forEach([&](const String& key, const IntImm& value) {
    info[py::str(std::string(key.view()))] = py::int_(static_cast<int64_t>(value));
  });
  return info;
}

HardOp MakeHardOp(Array<Value> inputs, Array<Params> instr, Array<Params> params,
                  const Int32List& origin_ops_id, const DeviceInfo& device_info) {
  Map<String, IntImm> device = ToDeviceMap(device_info);
  return HardOp(std::move(inputs), std::move(instr), std::move(params), origin_ops_id.items,
                std::move(device), 0, Array<HardOp>());
}

}  // namespace

void bind_HardOp(py::module_& m) {
  OpClass<HardOp> cls = beginOp<HardOp>(m, "HardOp");
  cls.def(py::init(&MakeHardOp));
  cls.def(py::init([](Array<Value> inputs, Params instr, Params params, const Int32List& ids,
                      const DeviceInfo& device_info) {
    return MakeHardOp(std::move(inputs), Array<Params>({instr}), Array<Params>({params}), ids,
                      device_info);
  }));
  defAttrReadonly(cls, "instr", "指令");
  defAttrReadonly(cls, "params", "参数");
  defAttr(cls, "origin_ops_id", "原始的Op ID列表");
  cls.def_property(
      "device_info", [](const HardOp& self) { return FromDeviceMap(NodeOf(self).device_info); },
      [](const HardOp& self, const DeviceInfo& info) {
        NodeOf(self);  // an empty handle is refused naming its class
        Operation(self).setAttr("device_info", Any(ToDeviceMap(info)));
      },
      "设备信息");
  endOp(cls);
}

}  // namespace python
}  // namespace zemi
}  // namespace orvane

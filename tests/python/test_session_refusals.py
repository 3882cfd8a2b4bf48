"""What a session's refusals say: a value of a float type the host backend does not compute in
names that type, and a float tensor given for a quantized value (or the reverse) names the
conversion that helps."""
import unittest
from array import array

import orvane.ambra as ambra
import orvane.qorm as q
import orvane.zemi as z
from zemi_testing import error_of, f32, tensor

SUPPORTED_BY_NONE = "is supported by none of the session's backends"


def relu_net(t):
    """Input of type `t` -> ReLU -> Output."""
    net = z.Network("r", z.ONNX, "1.0")
    i = z.Input([t])
    r = z.ReLU(i.outputs[0])
    for op in (i, r, z.Output([r.outputs[0]])):
        net.addOp(op)
    return net, r


def host_session(net):
    return q.Session.Create([ambra.Ambra], net, [q.HostDevice.Default()])


S8 = tensor(z.QuantizedType(z.QuantizedScaleArray([0.5]), [0], z.IntegerType.SInt8(), z.FloatType.FP32()), [1, 4])
FLOATS = q.Tensor(memoryview(array("f", [1, -2, 3, 4])).cast("B").cast("f", [1, 4]), f32(1, 4))
CODES = q.Tensor(memoryview(array("b", [2, -4, 6, 8])).cast("B").cast("b", [1, 4]), S8)


class RefusalsTest(unittest.TestCase):
    def test_float_types_the_host_does_not_compute_are_named(self):
        # Every float type of the module: those the host computes in run, the others are named.
        names = [n for n in dir(z.FloatType) if n[0].isupper() and n != "Init"]
        self.assertIn("FP16", names)
        for name in names:
            with self.subTest(name):
                element = getattr(z.FloatType, name)()
                net, relu = relu_net(tensor(element, [1, 4]))
                if name in ("FP32", "FP64"):
                    host_session(net)
                    continue
                text = error_of(lambda: host_session(net))
                self.assertIn("operation %d (%s): its input 0 (value %d) is %s, and the host backend computes no "
                              "%s values; it %s" % (relu.op_id, relu.typeKey(), relu.inputs[0].v_id,
                                                    relu.inputs[0].tensorType().toString(), name.lower(),
                                                    SUPPORTED_BY_NONE), text)

    def test_without_words_of_a_backend(self):
        net, relu = relu_net(f32(1, 4))
        text = error_of(lambda: q.Session.CreateByOrder(net, [], []))
        self.assertEqual(text, "operation %d (%s) %s" % (relu.op_id, relu.typeKey(), SUPPORTED_BY_NONE))

    def test_a_tensor_to_convert_names_ambra_cast(self):
        rows = [("a float tensor for a quantized value", S8, FLOATS, "quantize it first"),
                ("a quantized tensor for a float value", f32(1, 4), CODES, "dequantize it first")]
        for name, t, given, verb in rows:
            net, relu = relu_net(t)
            s = host_session(net)
            for road, call in [("Session.forward", lambda: s.forward([given])),
                               ("Session.stepTo", lambda: s.stepTo(relu.op_id, [given])),
                               ("Backend.forwardOp", lambda: s.backends[0].forwardOp(relu, [given]))]:
                with self.subTest(name, road=road):
                    text = error_of(call)
                    self.assertIn("expected %s (%s: ambra.Cast converts a tensor to the expected type)"
                                  % (t.toString(), verb), text)
        # Another shape: no conversion helps, none is named.
        net, relu = relu_net(S8)
        self.assertNotIn("ambra.Cast", error_of(lambda: host_session(net).forward(
            [q.Tensor(memoryview(array("f", [1, 2])).cast("B").cast("f", [1, 2]), f32(1, 2))])))


if __name__ == "__main__":
    unittest.main()

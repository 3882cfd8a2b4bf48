"""Quantized networks as the quantizer leaves them: they validate, survive JSON, flat and
parameter files, and compute the same codes on the host backend after a reload; a real
disagreement with type inference is still refused, with a message that tells the two apart."""
import array
import os
import re
import unittest

import orvane.adapt as ad
import orvane.ambra as ambra
import orvane.qorm as q
import orvane.quantizer as qt
import orvane.zemi as z
from zemi_testing import Scratch, error_of, f32, tensor


def buf(values, shape):
    return memoryview(array.array("f", values)).cast("B").cast("f", shape)


def small_cnn():
    """conv 3x3 (bias) -> ReLU -> max pool -> Add with itself -> Output, over [1, 2, 6, 6]."""
    n = z.Network("cnn", z.ONNX, "1.0")
    i = z.Input(f32(1, 2, 6, 6))
    n.addOp(i)
    w = z.Params(buf([((j * 5) % 7 - 3) / 4 for j in range(54)], [3, 2, 3, 3]))
    c = z.Conv2d(i.outputs[0], w, z.Params(buf([0.5, -0.25, 0.125], [3])), 1, 1, 1)
    r = z.ReLU(c.outputs[0])
    p = z.MaxPool2d(r.outputs[0], 2, 2, 0, 0, 1)
    a = z.Add(p.outputs[0], p.outputs[0])
    for op in (c, r, p, a, z.Output([a.outputs[0]])):
        n.addOp(op)
    return n


def sample(k):
    return [((i * 7 + k * 3) % 11 - 5) / 3 for i in range(72)]


class QuantizedNetworkFiles(Scratch):
    def quantized(self, target, per, dtype):
        os.makedirs(self.path("data"), exist_ok=True)
        for k in range(3):
            with open(self.path("data/x%d.bin" % k), "wb") as f:
                f.write(array.array("f", sample(k)).tobytes())
        n = small_cnn()
        if target == qt.ferro:
            n.setAITarget(z.FerroTarget(z.FR760))
        o = qt.QuantizerOptions(qt.ftmp, self.path("data"), "", target, self.path("log"),
                                self.path("jr"), qt.null, per, dtype, n=3, axis=0)
        qt.run(n, o)
        return n

    def json_text(self, n, name):
        n.dumpJsonToFile(self.path(name))
        with open(self.path(name)) as f:
            return f.read()

    def outputs(self, n):
        """The output codes of one forward on Ambra, fed with the input quantized at the
        network's own input type."""
        t = n.inputs()[0].tensorType()
        x = ambra.Cast(q.Tensor(buf(sample(7), [1, 2, 6, 6]), f32(1, 2, 6, 6)), f32(1, 2, 6, 6), t,
                       ambra.Ambra.Init())
        s = q.Session.Create([ambra.Ambra], n.view(0), [q.HostDevice.Default()])
        return bytes(memoryview(s.forward([x])[0]).cast("B"))

    def test_save_reload_and_run(self):
        cases = [(target, per, dtype) for target in (qt.pavo, qt.ferro)
                 for per in (qt.tensor, qt.channel)
                 for dtype in (z.IntegerType.SInt8(), z.IntegerType.SInt16())]
        for target, per, dtype in cases:
            with self.subTest(target=target, per=per, dtype=str(dtype)):
                n = self.quantized(target, per, dtype)
                conv = n.ops[1]
                self.assertTrue(z.QuantizedType(conv.outputs[0].tensorType().element_dtype).defined())
                self.assertTrue(z.QuantizedType(conv.inputs[1].tensorType().element_dtype).defined())
                # Validation is on by default in every writer.
                n.dumpJsonAndParams(self.path("q.json"), self.path("q.raw"))
                n.dumpFlatToFile(self.path("q.flat"))
                n.dumpParamsToFile(self.path("p.raw"))
                from_json = z.Network.CreateFromJsonFile(self.path("q.json"))
                from_json.loadParamsFromFile(self.path("q.raw"))
                from_flat = z.Network.CreateFromFlatFile(self.path("q.flat"))
                from_flat.loadParamsFromFile(self.path("p.raw"))
                before = self.json_text(n, "before.json")
                self.assertIn("ExpQuantizedScaleArray", before)
                expected = self.outputs(n)
                for name, k in (("json", from_json), ("flat", from_flat)):
                    self.assertEqual(self.json_text(k, name + ".json"), before, name)
                    self.assertEqual(self.outputs(k), expected, name)
                    # Scales and zero points came back, not just the texts of the types.
                    a = z.QuantizedType(k.ops[1].inputs[1].tensorType().element_dtype)
                    b = z.QuantizedType(conv.inputs[1].tensorType().element_dtype)
                    self.assertEqual(z.ExpQuantizedScaleArray(a.scale).exp,
                                     z.ExpQuantizedScaleArray(b.scale).exp)
                    self.assertEqual(list(a.scale.origin_scale), list(b.scale.origin_scale))


    def test_adapter_writes_quantized_networks(self):
        n = self.quantized(qt.pavo, qt.channel, z.IntegerType.SInt8())
        o = ad.AdapterOptions()
        o.log_path, o.jr_path, o.debug_mode = self.path("alog"), self.path("ajr"), True
        ad.excutePass(n, [], o, 0, 0)
        k = z.Network.CreateFromJsonFile(self.path("ajr/cnn.json"))
        k.loadParamsFromFile(self.path("ajr/cnn.raw"))
        self.assertEqual(self.json_text(k, "k.json"), self.json_text(n, "n.json"))
        self.assertEqual(self.outputs(k), self.outputs(n))


class SessionInputs(unittest.TestCase):
    def test_quantized_inputs_compare_by_fields(self):
        S8 = z.IntegerType.SInt8()
        own = tensor(quantized(S8, 0.5), [2])
        n = z.Network("n", z.ONNX, "1.0")
        i = z.Input(own)
        r = z.ReLU(i.outputs[0])
        for op in (i, r, z.Output([r.outputs[0]])):
            n.addOp(op)
        s = q.Session.Create([ambra.Ambra], n.view(0), [q.HostDevice.Default()])
        codes = memoryview(array.array("b", [3, -3])).cast("B").cast("b", [2])
        # Equal fields in nodes of their own (as after a reload): the same type.
        out = s.forward([q.Tensor(codes, tensor(quantized(S8, 0.5), [2]))])[0]
        self.assertEqual(memoryview(out).cast("B").cast("b").tolist(), [3, 0])
        for name, other in [("scale", quantized(S8, 0.25)),
                            ("zero point", z.QuantizedType(z.QuantizedScaleArray([0.5]), [1], S8, FP32)),
                            ("exp form", z.QuantizedType(z.ExpQuantizedScaleArray([1], [1], [0.5]), [0], S8,
                                                         FP32))]:
            with self.subTest(name):
                text = error_of(lambda: s.forward([q.Tensor(codes, tensor(other, [2]))]))
                self.assertIn("(its quantization parameters differ)", text)


FP32 = z.FloatType.FP32()


def quantized(storage, scale=0.5, expressed=None):
    element = z.QuantizedType(z.QuantizedScaleArray([scale]), [0], storage,
                              expressed or z.FloatType.FP32())
    return element


class OutputTypeChecks(Scratch):
    """ReLU over a quantized input: inference derives the input's type, the output is
    retyped by hand."""

    def network(self, out_type, in_type=None):
        n = z.Network("n", z.ONNX, "1.0")
        i = z.Input(in_type or tensor(quantized(z.IntegerType.SInt8()), [1, 4]))
        r = z.ReLU(i.outputs[0])
        r.outputs[0].setDType(out_type)
        for op in (i, r, z.Output([r.outputs[0]])):
            n.addOp(op)
        return n

    def test_quantizer_scales_are_accepted(self):
        S8 = z.IntegerType.SInt8()
        cases = [
            ("other scale", tensor(quantized(S8, 0.25), [1, 4]), None),
            ("exp form", tensor(z.QuantizedType(z.ExpQuantizedScaleArray([1], [3], [0.125]), [0], S8),
                                [1, 4]), None),
            # A float input the quantizer kept: the output stands for the inferred FP32.
            ("float input", tensor(quantized(S8), [1, 4]), f32(1, 4)),
            # Mixed precision: the result stored in another width than the input.
            ("other storage", tensor(quantized(z.IntegerType.SInt16()), [1, 4]), None),
            # The real values of the inferred quantized result.
            ("real values", f32(1, 4), None),
        ]
        for name, out_type, in_type in cases:
            with self.subTest(name):
                self.network(out_type, in_type).dumpJsonToFile(self.path("n.json"))

    def test_real_mismatches_are_refused_with_distinct_texts(self):
        S8 = z.IntegerType.SInt8()
        cases = [
            ("shape", tensor(quantized(S8), [1, 5]), None),
            ("expressed", tensor(quantized(S8, expressed=z.FloatType.FP64()), [1, 4]), None),
            ("kind", tensor(z.CalibratedType(-1.0, 1.0, 1.0, S8), [1, 4]), None),
            ("plain integer", tensor(S8, [1, 4]), None),
            ("float stood for", tensor(quantized(S8, expressed=z.FloatType.FP64()), [1, 4]),
             f32(1, 4)),
            ("integer input", tensor(quantized(S8), [1, 4]), tensor(S8, [1, 4])),
            ("layout", z.TensorType(quantized(S8, 0.25), [1, 4], z.Layout.Default(1)), None),
            # Real values stand for the inferred quantized result only in its expressed type.
            ("real values of another float", tensor(z.FloatType.FP64(), [1, 4]), None),
        ]
        for name, out_type, in_type in cases:
            with self.subTest(name):
                n = self.network(out_type, in_type)
                text = error_of(lambda: n.dumpJsonToFile(self.path("n.json")))
                self.assertFalse(os.path.exists(self.path("n.json")))
                message = text.split("\n", 1)[1]
                both = re.fullmatch(r"orvane::zemi::ReLUNode: output 0 is (.*), but (.*) is inferred",
                                    message)
                if both:
                    self.assertNotEqual(both.group(1), both.group(2))
                else:
                    self.assertRegex(message, "which differs from the inferred type in its")


if __name__ == "__main__":
    unittest.main()

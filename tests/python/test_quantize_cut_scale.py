"""Truncation scales the quantize pass gives accumulating operations: input step x weight
step / output step (per output channel with per-channel weights), a x b / out for
Multiply, a / out and b / out for Add; as m * 2^-exp on power-of-two targets, as plain
ratios on pallas. The expected values are worked out here from the steps the pass chose."""
import array
import os
import re
import unittest

import orvane.quantizer as qt
import orvane.zemi as z
from test_quantize_pass import run_on_ambra, cosine
from zemi_testing import Scratch, f32


def params(values, shape):
    return z.Params(memoryview(array.array("f", values)).cast("B").cast("f", shape))


def network(target):
    """x [1, 2, 2, 2] -> conv 1x1 (3 out channels) -> y; m = y * y; a = m + y."""
    n = z.Network("net", z.ONNX, "1.0")
    if target is not None:
        n.setAITarget(target)
    i = z.Input(f32(1, 2, 2, 2))
    n.addOp(i)
    w = params([1.0, -0.5, 0.25, 0.125, 2.0, 3.0], [3, 2, 1, 1])
    c = z.Conv2d(i.outputs[0], w, None, 1, 0, 1)
    n.addOp(c)
    m = z.Multiply(c.outputs[0], c.outputs[0])
    n.addOp(m)
    a = z.Add(m.outputs[0], c.outputs[0])
    n.addOp(a)
    n.addOp(z.Output([a.outputs[0]]))
    return n, dict(x=i.outputs[0], w=w, y=c.outputs[0], m=m.outputs[0], a=a.outputs[0]), \
        dict(conv=c, mul=m, add=a)


def axis_of(scale):
    """The slice axis, which the scale arrays show only in their text."""
    return int(re.search(r"axis=(-?\d+)", str(scale)).group(1))


def steps(value, exp_form):
    s = z.QuantizedType(value.tensorType().element_dtype).scale
    if exp_form:
        e = z.ExpQuantizedScaleArray(s)
        return [mi * 2.0 ** -ei for mi, ei in zip(e.m, e.exp)]
    return list(s.origin_scale)


class CutScaleTest(Scratch):
    def test_cut_scales(self):
        os.mkdir(self.path("data"))
        samples = [[0.5, -1, 2, 0.25, 1, -3, 0.75, 0.1], [1.5, 0.2, -0.4, 2, -1, 0.3, 0.6, -0.9]]
        for k, sample in enumerate(samples):
            with open(self.path("data/x%d.bin" % k), "wb") as f:
                f.write(array.array("f", sample).tobytes())
        for target, family, exp_form in [(qt.pavo, None, True), (qt.ferro, z.FerroTarget(z.FR760), True),
                                         (qt.Target(2), z.PallasTarget(z.PA540), False)]:
            n, v, ops = network(family)
            expected = run_on_ambra(n, [[s] for s in samples])
            o = qt.QuantizerOptions(qt.ftmp, self.path("data"), "", target,
                                    self.path("log"), self.path("jr"), qt.null, qt.channel,
                                    z.IntegerType.SInt8(), n=2, axis=0)
            qt.run(n, o)
            st = {name: steps(value, exp_form) for name, value in v.items()}
            table = [
                ("conv", [st["x"][0] * w / st["y"][0] for w in st["w"]], 1),
                ("mul", [st["y"][0] * st["y"][0] / st["m"][0]], -1),
                ("add", [st["m"][0] / st["a"][0], st["y"][0] / st["a"][0]], -1),
            ]
            for name, ratios, axis in table:
                cut = z.QuantizedScaleArray(ops[name].getAttr("cut_scale"))
                self.assertEqual(axis_of(cut), axis, (target, name))
                self.assertEqual(list(cut.origin_scale), [float(array.array("f", [r])[0]) for r in ratios],
                                 (target, name))
                if exp_form:
                    e = z.ExpQuantizedScaleArray(cut)
                    self.assertEqual([mi * 2.0 ** -ei for mi, ei in zip(e.m, e.exp)], ratios, (target, name))
                    self.assertEqual(list(e.m), [1] * len(ratios), (target, name))
            # the network with its cut scales still runs, close to float
            got = run_on_ambra(n, [[s] for s in samples])
            self.assertGreater(cosine([(e[0], g[0]) for e, g in zip(expected, got)]), 0.99, target)

    def test_matmul(self):
        """Per output column (the weights' last axis) the cut is per column; weights
        sliced along their rows cannot be cut per output channel and get no cut scale."""
        os.mkdir(self.path("data"))
        with open(self.path("data/x.bin"), "wb") as f:
            f.write(array.array("f", [1, -2, 0.5, 3]).tobytes())
        for axis, columns in [(-1, True), (0, False)]:
            n = z.Network("net", z.ONNX, "1.0")
            i = z.Input(f32(1, 4))
            n.addOp(i)
            k = params([0.5, -1, 0.1, 0.2, 0.3, 0.4, 4, 0.6, -0.7, 0.8, 0.9, -1.5], [4, 3])
            mm = z.Matmul(i.outputs[0], k, None)
            n.addOp(mm)
            n.addOp(z.Output([mm.outputs[0]]))
            o = qt.QuantizerOptions(qt.ftmp, self.path("data"), "", qt.pavo, self.path("log"),
                                    self.path("jr"), qt.null, qt.channel, z.IntegerType.SInt8(), axis=axis)
            qt.run(n, o)
            cut = z.QuantizedScaleArray(mm.getAttr("cut_scale"))
            if not columns:
                self.assertEqual(list(cut.origin_scale), [])
                continue
            sx, sk, st = steps(i.outputs[0], True), steps(k, True), steps(mm.outputs[0], True)
            self.assertEqual(len(sk), 3)
            self.assertEqual(axis_of(cut), 1)
            e = z.ExpQuantizedScaleArray(cut)
            self.assertEqual([mi * 2.0 ** -ei for mi, ei in zip(e.m, e.exp)], [sx[0] * w / st[0] for w in sk])


if __name__ == "__main__":
    unittest.main()

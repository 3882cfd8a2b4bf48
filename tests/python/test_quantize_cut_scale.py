"""Truncation scales the quantize pass gives accumulating operations: input step x weight
step / output step (per output channel with per-channel weights), a x b / out for
Multiply, a / out and b / out for Add; as m * 2^-exp on every family (m 1 on the
power-of-two targets, the ratio to 62 significant bits on pallas). The expected values are
worked out here from the steps the pass chose. Then the one check the host backend, the
code generator and the adapter's served check make of a convolution's or Matmul's scales."""
import array
import math
import os
import re
import unittest
from fractions import Fraction

import orvane.adapt as adapt
import orvane.ambra as ambra
import orvane.emitra as emitra
import orvane.pavo_emitra as pavo_emitra
import orvane.qorm as q
import orvane.quantizer as qt
import orvane.zemi as z
from test_quantize_pass import run_on_ambra, cosine
from zemi_testing import Scratch, f32, tensor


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
                e = z.ExpQuantizedScaleArray(cut)
                self.assertTrue(e.defined(), (target, name))  # the exponent form on every family
                if exp_form:
                    self.assertEqual([mi * 2.0 ** -ei for mi, ei in zip(e.m, e.exp)], ratios, (target, name))
                    self.assertEqual(list(e.m), [1] * len(ratios), (target, name))
                else:
                    # Plain steps: the exact ratio to 62 significant bits (Add: both over the
                    # exponent of the larger).
                    exact = {"conv": [Fraction(st["x"][0]) * Fraction(w) / Fraction(st["y"][0]) for w in st["w"]],
                             "mul": [Fraction(st["y"][0]) ** 2 / Fraction(st["m"][0])],
                             "add": [Fraction(st["m"][0]) / Fraction(st["a"][0]),
                                     Fraction(st["y"][0]) / Fraction(st["a"][0])]}[name]
                    for mi, ei, r in zip(e.m, e.exp, exact):
                        bound = (max(exact) if name == "add" else r) / 2 ** 62
                        self.assertLessEqual(abs(mi * Fraction(2) ** -ei - r), bound, (target, name))
                        self.assertGreater(mi, 2 ** 24, (target, name))  # more than a 32-bit float holds
                    if name == "add":
                        self.assertEqual(e.exp[0], e.exp[1])
            # the network with its cut scales still runs, close to float
            got = run_on_ambra(n, [[s] for s in samples])
            self.assertGreater(cosine([(e[0], g[0]) for e, g in zip(expected, got)]), 0.99, target)

    def test_matmul(self):
        """Per channel, Matmul's weights are sliced along their last axis (the output
        columns) whatever `axis` says, so the cut is one per column; so is its bias, one
        dimensional or [1, 3]: one step per column, max|b_c| / 127 rounded down to a power
        of two."""
        os.mkdir(self.path("data"))
        with open(self.path("data/x.bin"), "wb") as f:
            f.write(array.array("f", [1, -2, 0.5, 3]).tobytes())
        columns = [0.2, -6.0, 0.75]
        bias_steps = [2.0 ** -math.floor(math.log2(127 / abs(b))) for b in columns]
        for axis in (-1, 0):
            for bias_shape in (None, [3], [1, 3]):
                with self.subTest(axis=axis, bias=bias_shape):
                    n = z.Network("net", z.ONNX, "1.0")
                    i = z.Input(f32(1, 4))
                    n.addOp(i)
                    k = params([0.5, -1, 0.1, 0.2, 0.3, 0.4, 4, 0.6, -0.7, 0.8, 0.9, -1.5], [4, 3])
                    b = params(columns, bias_shape) if bias_shape else None
                    mm = z.Matmul(i.outputs[0], k, b)
                    n.addOp(mm)
                    n.addOp(z.Output([mm.outputs[0]]))
                    o = qt.QuantizerOptions(qt.ftmp, self.path("data"), "", qt.pavo, self.path("log"),
                                            self.path("jr"), qt.null, qt.channel, z.IntegerType.SInt8(), axis=axis)
                    qt.run(n, o)
                    cut = z.QuantizedScaleArray(mm.getAttr("cut_scale"))
                    sx, sk, st = steps(i.outputs[0], True), steps(k, True), steps(mm.outputs[0], True)
                    self.assertEqual(len(sk), 3)
                    self.assertEqual(axis_of(z.QuantizedType(k.tensorType().element_dtype).scale), 1)
                    self.assertEqual(axis_of(cut), 1)
                    e = z.ExpQuantizedScaleArray(cut)
                    self.assertEqual([mi * 2.0 ** -ei for mi, ei in zip(e.m, e.exp)], [sx[0] * w / st[0] for w in sk])
                    if bias_shape:
                        self.assertEqual(steps(b, True), bias_steps)
                        self.assertEqual(axis_of(z.QuantizedType(b.tensorType().element_dtype).scale),
                                         len(bias_shape) - 1)

    def test_float_input_leaves_no_scales(self):
        """A convolution whose input stays float gets no truncation scales: the quantize log
        says so, and the code generator refuses it rather than write a record without."""
        os.mkdir(self.path("data"))
        with open(self.path("data/x.bin"), "wb") as f:
            f.write(array.array("f", [0.5, -1, 2, 0.25, 1, -3, 0.75, 0.1]).tobytes())
        n, v, ops = network(None)
        o = qt.QuantizerOptions(qt.ftmp, self.path("data"), "", qt.pavo, self.path("log"), self.path("jr"),
                                qt.null, qt.channel, z.IntegerType.SInt8(), no_transinput="true")
        qt.run(n, o)
        conv = ops["conv"]
        self.assertEqual(list(z.QuantizedScaleArray(conv.getAttr("cut_scale")).origin_scale), [])
        with open(self.path("log/net/net_quantize.log")) as f:
            self.assertIn("operation %d (orvane::zemi::Conv2dNode) has no requantization scales: its input "
                          "stays float" % conv.op_id, f.read())
        gen = emitra.NetParams("", "", self.path("gen"), "", 4096, "", "", 4, 4, 1, 3, 3, 1, -1, "", False, -1)
        with self.assertRaises(z.Error) as refused:
            pavo_emitra.MakeNetworkEmitra(n, gen)
        self.assertIn("operation %d (orvane::zemi::Conv2dNode) cannot be generated" % conv.op_id,
                      str(refused.exception))


S8 = z.IntegerType.SInt8()


def s8_type(steps, shape, axis=-1):
    return tensor(z.QuantizedType(z.QuantizedScaleArray(steps, axis), [0] * len(steps), S8), shape)


def quantized_op(kind, w_steps=(0.25,), w_axis=-1):
    """x (sint8, step 0.5) into a Conv2d of 2 output and 2 input channels (1x1), or a
    Matmul by k [2, 2], whose sint8 weights have the given steps along `w_axis`; the
    result is quantized as x is. Returns the network and the operation."""
    n = z.Network("rq", z.ONNX, "1.0")
    x_shape, w_shape = ([1, 2, 2, 2], [2, 2, 1, 1]) if kind == "conv" else ([1, 2], [2, 2])
    i = z.Input([s8_type([0.5], x_shape)])
    n.addOp(i)
    w = z.Params(s8_type(list(w_steps), w_shape, w_axis))
    w.setData(array.array("b", [3, -1, 2, 5]).tobytes())
    op = z.Conv2d(i.outputs[0], w, None, 1, 0, 1) if kind == "conv" else z.Matmul(i.outputs[0], w, None)
    n.addOp(op)
    n.addOp(z.Output([op.outputs[0]]))
    return n, op


class RequantizationScaleCheck(Scratch):
    """One check of a convolution's or Matmul's requantization scales: one, or one per
    output channel; each finite and positive; per-channel weights along the output
    channels. The host backend (Session.Create), the code generator and the adapter's
    served check refuse the same operations, each naming it and the reason."""

    CASES = [
        # operation, weight steps and their axis, cut_scale, the reason
        ("conv", (0.25,), -1, z.QuantizedScaleArray([0.25, 0.25, 0.25], 1),
         "it has 3 requantization scales (cut_scale) for 2 output channels"),
        ("matmul", (0.25,), -1, z.ExpQuantizedScaleArray([1, 1, 1], [2, 2, 2], [0.25] * 3, 1),
         "it has 3 requantization scales (cut_scale) for 2 output channels"),
        ("conv", (0.25,), -1, z.QuantizedScaleArray([math.nan]), "its requantization scale 0 (cut_scale) is nan"),
        ("conv", (0.25,), -1, z.QuantizedScaleArray([0.25, math.inf], 1),
         "its requantization scale 1 (cut_scale) is inf"),
        ("matmul", (0.25,), -1, z.QuantizedScaleArray([0.0]), "its requantization scale 0 (cut_scale) is 0;"),
        ("matmul", (0.25,), -1, z.QuantizedScaleArray([-0.25]), "its requantization scale 0 (cut_scale) is -0.25"),
        # the exponent form decides: m 0 or negative, whatever origin_scale says
        ("conv", (0.25,), -1, z.ExpQuantizedScaleArray([0], [3], [0.125]),
         "its requantization scale 0 (cut_scale) is 0 * 2^-3"),
        ("matmul", (0.25,), -1, z.ExpQuantizedScaleArray([1, -3], [2, 4], [0.25, 0.1875], 1),
         "its requantization scale 1 (cut_scale) is -3 * 2^-4"),
        # per-channel weights along the input channels: as many steps as output channels,
        # on the wrong axis
        ("conv", (0.25, 0.125), 1, z.QuantizedScaleArray([0.25, 0.125], 1),
         "its weights have 2 steps along axis 1; requantization takes one, or one per output channel along axis 0"),
        ("matmul", (0.25, 0.125), 0, z.QuantizedScaleArray([0.25, 0.125], 1),
         "its weights have 2 steps along axis 0; requantization takes one, or one per output channel along axis 1"),
    ]

    def consumers(self, n):
        """Runs the network through the three consumers; the error text of each (None: accepted)."""
        def host():
            q.Session.Create([ambra.Ambra], n.view(0), [q.HostDevice.Default()])

        def generator():
            pavo_emitra.MakeNetworkEmitra(n, emitra.NetParams("", "", self.path("gen"), "", 4096, "", "", 4, 4, 1,
                                                              3, 3, 1, -1, "", False, -1))

        def served():
            o = adapt.AdapterOptions()
            o.function = "adapter"
            adapt.excutePass(n, [], o, 0, 0)

        texts = {}
        for name, run in [("host", host), ("generator", generator), ("served", served)]:
            try:
                run()
                texts[name] = None
            except z.Error as e:
                texts[name] = str(e)
        return texts

    def test_every_consumer_refuses_the_same_scales(self):
        for kind, w_steps, w_axis, cut, reason in self.CASES:
            with self.subTest(op=kind, reason=reason):
                n, op = quantized_op(kind, w_steps, w_axis)
                op.setAttr("cut_scale", cut)
                texts = self.consumers(n)
                key = "(%s)" % op.typeKey()
                for name, start in [("host", "operation %d %s" % (op.op_id, key)),
                                    ("generator", "operation %d %s cannot be generated" % (op.op_id, key)),
                                    ("served", "op %d %s" % (op.op_id, key))]:
                    self.assertIsNotNone(texts[name], "%s accepted it" % name)
                    self.assertIn(start, texts[name], name)
                    self.assertIn(reason, texts[name], name)
                self.assertFalse(os.path.exists(self.path("gen")))

    def test_sound_scales_pass_every_consumer(self):
        # one scale, or one per output channel with weights per output channel
        cases = [("conv", (0.25,), -1, z.QuantizedScaleArray([0.125])),
                 ("conv", (0.25, 0.125), 0, z.QuantizedScaleArray([0.25, 0.125], 1)),
                 ("matmul", (0.25, 0.125), 1, z.ExpQuantizedScaleArray([1, 3], [2, 5], [0.25, 0.09375], 1))]
        for kind, w_steps, w_axis, cut in cases:
            with self.subTest(op=kind, weights=w_steps):
                n, op = quantized_op(kind, w_steps, w_axis)
                op.setAttr("cut_scale", cut)
                self.assertEqual(self.consumers(n), {"host": None, "generator": None, "served": None})


# --------------------------------------------------------------------------
# The integer path of quantized networks, against the arithmetic recomputed here with
# exact integers (Fractions) from the codes the network holds and the host produces.

FAMILIES = [("pavo", qt.pavo, None), ("ferro", qt.ferro, z.FerroTarget(z.FR760)),
            ("pallas", qt.Target(2), z.PallasTarget(z.PA540))]
STORAGES = [("sint8", z.IntegerType.SInt8(), "b"), ("sint16", z.IntegerType.SInt16(), "h"),
            ("sint32", z.IntegerType.SInt32(), "i"), ("uint8", z.IntegerType.UInt8(), "B"),
            ("uint16", z.IntegerType.UInt16(), "H"), ("uint32", z.IntegerType.UInt32(), "I")]


def exact_scales(scale):
    """m * 2^-exp of the exponent form, else the origin scales, as Fractions."""
    e = z.ExpQuantizedScaleArray(scale)
    if e.defined() and len(e.exp):
        return [Fraction(m) / 2 ** x if x >= 0 else Fraction(m * 2 ** -x) for m, x in zip(e.m, e.exp)]
    return [Fraction(s) for s in scale.origin_scale]


def quantization(value):
    element = z.QuantizedType(value.tensorType().element_dtype)
    return exact_scales(element.scale), list(element.zero_points)


def codes_of(data, code):
    return list(array.array(code, bytes(memoryview(data))))


def pick(items, k):
    return items[k] if len(items) > 1 else items[0]


def sample_values(count, seed):
    """Seed 0 is a constant at the largest value, so that with the weights of output channel
    0 at their largest too, the codes' products add up past 2^64 with 32-bit storage."""
    if seed == 0:
        return [1.5] * count
    return [math.sin(seed * 7.1 + i * 1.37) * 1.5 for i in range(count)]


def conv_net(n):
    """x [1, 2, 3, 3] -> 2x2 Conv2d with 3 output channels and a bias -> y [1, 3, 2, 2]."""
    i = z.Input(f32(1, 2, 3, 3))
    n.addOp(i)
    w = params([1.5] * 8 + sample_values(16, 3), [3, 2, 2, 2])
    b = params([0.7, -1.9, 0.05], [3])
    op = z.Conv2d(i.outputs[0], w, b, 1, 0, 1)
    n.addOp(op)
    return [i.outputs[0]], op, [[18]]


def matmul_net(n):
    """x [1, 2, 4] times k [4, 3] plus a bias [3]."""
    i = z.Input(f32(1, 2, 4))
    n.addOp(i)
    k = [1.5 if t % 3 == 0 else v for t, v in enumerate(sample_values(12, 5))]  # column 0 at the top
    op = z.Matmul(i.outputs[0], params(k, [4, 3]), params([0.3, -2.5, 1.1], [3]))
    n.addOp(op)
    return [i.outputs[0]], op, [[8]]


def binary_net(make):
    def build(n):
        i = z.Input([f32(1, 2, 3), f32(1, 2, 3)])
        n.addOp(i)
        op = make(i.outputs[0], i.outputs[1])
        n.addOp(op)
        return list(i.outputs), op, [[6], [6]]
    return build


def expected_codes(kind, op, xs, storage):
    """The host's documented arithmetic on the codes, exactly; and the real result in
    codes (the float computation on the real values, exactly) for comparison."""
    y = op.outputs[0]
    (sy,), (zy,) = quantization(y)
    cut = exact_scales(z.QuantizedScaleArray(op.getAttr("cut_scale")))
    bits = array.array(storage).itemsize * 8
    lo, hi = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if storage.islower() else (0, (1 << bits) - 1)
    clamp = lambda v: min(max(v, lo), hi)
    if kind in ("add", "multiply"):
        (sa,), (za,) = quantization(op.inputs[0])
        (sb,), (zb,) = quantization(op.inputs[1])
        got, real = [], []
        # Add's coefficients as the operation holds them (32-bit floats), exactly.
        alpha, beta = [Fraction(z.FloatImm(c[0]).value) if len(c) else 1 for c in (op.alpha, op.beta)] \
            if kind == "add" else (1, 1)
        for a, b in zip(*xs):
            if kind == "add":
                got.append(clamp(round(alpha * cut[0] * (a - za) + beta * cut[1] * (b - zb)) + zy))
                real.append(clamp((alpha * sa * (a - za) + beta * sb * (b - zb)) / sy + zy))
            else:
                got.append(clamp(round(cut[0] * (a - za) * (b - zb)) + zy))
                real.append(clamp(sa * (a - za) * sb * (b - zb) / sy + zy))
        return got, real
    (sx,), (zx,) = quantization(op.inputs[0])
    sw, zw = quantization(op.inputs[1])
    sb, zb = quantization(op.inputs[2])
    w = codes_of(z.Params(op.inputs[1]), storage)
    b = codes_of(z.Params(op.inputs[2]), storage)
    x = xs[0]
    got, real = [], []
    if kind == "conv":
        # x [1, 2, 3, 3], w [3, 2, 2, 2], y [1, 3, 2, 2]
        terms = lambda o, r, c: [(x[(ci * 3 + r + dr) * 3 + c + dc], w[((o * 2 + ci) * 2 + dr) * 2 + dc])
                                 for ci in range(2) for dr in range(2) for dc in range(2)]
        cells = [(o, [terms(o, r, c) for r in range(2) for c in range(2)]) for o in range(3)]
        outputs = [(o, t) for o, ts in cells for t in ts]
    else:
        # x [1, 2, 4], k [4, 3], y [1, 2, 3]
        outputs = [(c, [(x[r * 4 + t], w[t * 3 + c]) for t in range(4)]) for r in range(2) for c in range(3)]
    for o, pairs in outputs:
        step_w, zero_w = pick(sw, o), pick(zw, o)
        bias = (b[o] - pick(zb, o)) * pick(sb, o)
        acc = sum((xv - zx) * (wv - zero_w) for xv, wv in pairs) + round(bias / (sx * step_w))
        got.append(clamp(round(acc * pick(cut, o)) + zy))
        real.append(clamp((sum((xv - zx) * sx * (wv - zero_w) * step_w for xv, wv in pairs) + bias) / sy + zy))
    return got, real


class IntegerPathTable(Scratch):
    """Every storage type through quantized Conv2d and Matmul (per tensor and per
    channel) and Add and Multiply (per tensor) on the three families: the host's codes
    equal the integer arithmetic recomputed here, and lie within one code of the real
    result. Convolutions and Matmul always get their truncation scales."""

    # (case, kind, network, per): Add also with coefficients whose factors lie far apart
    # (on pallas, 62-bit scales times the coefficients' mantissas).
    CASES = [("conv", "conv", conv_net, (qt.tensor, qt.channel)),
             ("matmul", "matmul", matmul_net, (qt.tensor, qt.channel)),
             ("add", "add", binary_net(z.Add), (qt.tensor,)),
             ("add -1, 0.001", "add", binary_net(lambda a, b: z.Add(a, b, z.FloatImm(-1.0), z.FloatImm(0.001))),
              (qt.tensor,)),
             ("add 0.75, 1e-9", "add", binary_net(lambda a, b: z.Add(a, b, z.FloatImm(0.75), z.FloatImm(1e-9))),
              (qt.tensor,)),
             ("multiply", "multiply", binary_net(z.Multiply), (qt.tensor,))]

    def samples(self, shapes):
        """Two samples per input, written as files; the forward list names them."""
        lines = []
        for k in range(2):
            names = []
            for j, (count,) in enumerate(shapes):
                name = "s%d_%d.bin" % (k, j)
                with open(os.path.join(self.path("data"), name), "wb") as f:
                    f.write(array.array("f", sample_values(count, 11 * k + j)).tobytes())
                names.append(name)
            lines.append(",".join(names))
        with open(self.path("list.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def test_codes_follow_the_integer_arithmetic(self):
        os.mkdir(self.path("data"))
        for case, kind, build, pers in self.CASES:
            for storage_name, dtype, storage in STORAGES:
                for family_name, target, ai_target in FAMILIES:
                    for per in pers:
                        with self.subTest(op=case, storage=storage_name, family=family_name, per=str(per)):
                            n = z.Network("t", z.ONNX, "1.0")
                            if ai_target is not None:
                                n.setAITarget(ai_target)
                            inputs, op, shapes = build(n)
                            n.addOp(z.Output([op.outputs[0]]))
                            self.samples(shapes)
                            o = qt.QuantizerOptions(qt.ftmp, self.path("data"), self.path("list.txt"), target,
                                                    self.path("log"), self.path("jr"), qt.null, per, dtype, n=2,
                                                    asymmetric=not storage.islower())
                            qt.run(n, o)
                            cut = z.QuantizedScaleArray(op.getAttr("cut_scale"))
                            self.assertGreater(len(cut.origin_scale), 0, "no truncation scales")
                            if kind in ("conv", "matmul") and per == qt.channel:
                                self.assertEqual(len(cut.origin_scale), 3)
                            s = q.Session.Create([ambra.Ambra], n.view(0), [q.HostDevice.Default()])
                            backend = ambra.Ambra(s.backends[0])
                            for k in range(2):
                                feeds = []
                                for j, value in enumerate(inputs):
                                    real = q.Tensor(memoryview(array.array("f", sample_values(
                                        shapes[j][0], 11 * k + j))).cast("B").cast("f", value.tensorType().shape))
                                    feeds.append(ambra.Cast(real, real.dtype(), value.tensorType(), backend))
                                xs = [codes_of(t, storage) for t in feeds]
                                got = codes_of(s.forward(feeds)[0], storage)
                                expected, real = expected_codes(kind, op, xs, storage)
                                self.assertEqual(got, expected, "sample %d" % k)
                                far = [(g, float(r)) for g, r in zip(got, real) if abs(g - r) > 1]
                                self.assertEqual(far, [], "sample %d: more than one code from the real result" % k)


if __name__ == "__main__":
    unittest.main()

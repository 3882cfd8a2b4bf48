"""Truncation scales the quantize pass gives accumulating operations: input step x weight
step / output step (per output channel with per-channel weights), a x b / out for
Multiply, a / out and b / out for Add; as m * 2^-exp on every family (m 1 on the
power-of-two targets, the ratio to 62 significant bits on pallas). The expected values are
worked out here from the steps the pass chose. Then the one check the host backend, the
code generator and the adapter's served check make of the scales of every operation that
carries them."""
import array
import json
import math
import os
import re
import shutil
import unittest
from fractions import Fraction

import orvane.adapt as adapt
import orvane.ambra as ambra
import orvane.emitra as emitra
import orvane.fr760backend as fb
import orvane.pavo_emitra as pavo_emitra
import orvane.qorm as q
import orvane.quantizer as qt
import orvane.zemi as z
import _network_testing as nt
from test_quantize_pass import run_on_ambra, cosine
from zemi_testing import Scratch, error_of, f32, tensor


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


def rounded_to_62_bits(ratios, shared):
    """The exponent form of exact ratios (Fractions): each rounded half to even to 62
    significant bits, m * 2^-exp with m in [2^61, 2^62), or all at the exponent of the largest
    where `shared`; then the trailing zero bits of m dropped (of all together where shared).
    Returns (ms, exps)."""
    def exponent(r):
        e = 0
        while round(r * Fraction(2) ** e) >= 2 ** 62:
            e -= 1
        while round(r * Fraction(2) ** e) < 2 ** 61:
            e += 1
        return e

    exps = [exponent(r) for r in ratios]
    if shared:
        exps = [min(exps)] * len(exps)
    ms = [round(r * Fraction(2) ** e) for r, e in zip(ratios, exps)]
    groups = [list(range(len(ms)))] if shared else [[i] for i in range(len(ms))]
    for group in groups:
        while any(ms[i] for i in group) and all(ms[i] % 2 == 0 for i in group):
            for i in group:
                ms[i] //= 2
                exps[i] -= 1
    return ms, exps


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
                    self.assertEqual((list(e.m), list(e.exp)), rounded_to_62_bits(exact, name == "add"),
                                     (target, name))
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


# The operations with weights: the shapes of x and of the weights (2 input and 2 output
# channels, kernels of one tap; k [2, 2]) and the operation of x by the weights.
WEIGHTED = {
    "Conv1d": ([1, 2, 2], [2, 2, 1], lambda x, w: z.Conv1d(x, w, None, 1, 0, 0, 1)),
    "Conv2d": ([1, 2, 2, 2], [2, 2, 1, 1], lambda x, w: z.Conv2d(x, w, None, 1, 0, 1)),
    "Conv3d": ([1, 2, 2, 2, 2], [2, 2, 1, 1, 1],
               lambda x, w: z.Conv3d(x, w, None, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1)),
    "Matmul": ([1, 2], [2, 2], lambda x, w: z.Matmul(x, w, None)),
}


def imm(c):
    """A coefficient: a number as FloatImm, an immediate as it is."""
    return c if isinstance(c, z.ScalarImm) else z.FloatImm(c)


# The operations of two operands [1, 4, 2] (4 channels along axis 1).
BINARY = {
    "Add": lambda a, b, alpha, beta: z.Add(a, b, [imm(c) for c in alpha], [imm(c) for c in beta]),
    "Multiply": lambda a, b, alpha, beta: z.Multiply(a, b),
}


def quantized_op(kind, w_steps=(0.25,), w_axis=-1, alpha=(1.0,), beta=(1.0,), quantized=True):
    """An operation of class `kind` whose result is quantized as x (sint8, step 0.5): a
    convolution or Matmul of x by sint8 weights with the given steps along `w_axis`, or
    an Add (with the coefficient lists alpha and beta) or Multiply of two such inputs
    [1, 4, 2]; all in FP32 when not `quantized`. Returns the network and the operation."""
    n = z.Network("rq", z.ONNX, "1.0")
    value_type = (lambda shape: s8_type([0.5], shape)) if quantized else (lambda shape: f32(*shape))
    if kind in WEIGHTED:
        x_shape, w_shape, make = WEIGHTED[kind]
        i = z.Input([value_type(x_shape)])
        n.addOp(i)
        w = z.Params(s8_type(list(w_steps), w_shape, w_axis))
        w.setData(array.array("b", [3, -1, 2, 5]).tobytes())
        op = make(i.outputs[0], w)
    else:
        i = z.Input([value_type([1, 4, 2]), value_type([1, 4, 2])])
        n.addOp(i)
        op = BINARY[kind](i.outputs[0], i.outputs[1], alpha, beta)
    n.addOp(op)
    n.addOp(z.Output([op.outputs[0]]))
    return n, op


def retyped(v, storage=S8, zero_point=0, scale=None):
    """Gives the quantized value `v` another storage, zero point or steps (`scale`)."""
    t = v.tensorType()
    q_type = z.QuantizedType(t.element_dtype)
    steps = scale if scale is not None else q_type.scale
    v.setDType(z.TensorType(z.QuantizedType(steps, [zero_point] * len(steps.origin_scale), storage), t.shape,
                            t.layout))


def cut_scale_classes():
    """The operator classes of zemi whose operations carry requantization scales (cut_scale)."""
    names = []
    for name in dir(z):
        cls = getattr(z, name)
        if isinstance(cls, type) and issubclass(cls, z.Operation) and cls is not z.Operation:
            if cls.Init().hasAttr("cut_scale"):
                names.append(name)
    return names


def scale_rows(kind):
    """The rows every class carrying cut_scale takes, as (cut_scale, the reason): scales
    that are no number or not positive, in both forms, and counts the class does not take."""
    c = 2 if kind == "Add" else 1  # scales of a sound cut_scale (per tensor)
    last = c - 1
    rows = [
        (z.QuantizedScaleArray([0.25] * last + [math.nan]), "its requantization scale %d (cut_scale) is nan" % last),
        (z.QuantizedScaleArray([math.inf] + [0.25] * last), "its requantization scale 0 (cut_scale) is inf"),
        (z.QuantizedScaleArray([0.0] * c), "its requantization scale 0 (cut_scale) is 0;"),
        (z.QuantizedScaleArray([0.25] * last + [-1.0]), "its requantization scale %d (cut_scale) is -1;" % last),
        # the exponent form decides: m 0 or negative, whatever origin_scale says
        (z.ExpQuantizedScaleArray([0] * c, [3] * c, [0.125] * c), "its requantization scale 0 (cut_scale) is 0 * 2^-3"),
        (z.ExpQuantizedScaleArray([1] * last + [-3], [2] * last + [4], [0.25] * last + [0.1875]),
         "its requantization scale %d (cut_scale) is -3 * 2^-4" % last),
    ]
    for count in {"Add": [1, 3], "Multiply": [2, 3]}.get(kind, [3]):
        if kind in WEIGHTED:
            reason = "it has %d requantization scales (cut_scale) for 2 output channels" % count
        else:
            reason = "it has %d requantization scales (cut_scale); it takes %s" % (
                count, "two, one per operand" if kind == "Add" else "one")
        rows.append((z.QuantizedScaleArray([0.25] * count, 1 if kind in WEIGHTED else -1), reason))
    return rows


def byte_size(t):
    """The bytes of a tensor of type `t`."""
    count = t.element_dtype.bytes()
    for extent in t.shape:
        count *= extent
    return count


def consumer_errors(n, gen_path):
    """Runs the network through the host backend (a session made, and a forward), the code
    generator (writing into `gen_path`) and the adapter's served check; the error text of
    each (None: accepted)."""
    def host():
        s = q.Session.Create([ambra.Ambra], n.view(0), [q.HostDevice.Default()])
        s.forward([q.Tensor(bytearray(byte_size(v.tensorType())), v.tensorType()) for v in n.view(0).inputs()])

    def generator():
        pavo_emitra.MakeNetworkEmitra(n, emitra.NetParams("", "", gen_path, "", 4096, "", "", 4, 4, 1,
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


def fr760_init_error(n, op):
    """The error text of initOp of `op` on an FR760 backend applied to the network (None:
    accepted): a backend given an operation directly refuses what a session refuses."""
    backend = q.Backend.Create(fb.FR760Backend, n.view(0), q.Device.Open("sim-fr760://7"))
    backend.apply()
    try:
        backend.initOp(op)
    except z.Error as e:
        return str(e)
    return None


class RequantizationScaleCheck(Scratch):
    """One check of the requantization scales of every operation that carries them, of
    the values it computes on as codes, and of Add's coefficients: one scale, or one per
    output channel (convolutions, Matmul), one (Multiply), two (Add); an m for every
    exponent; each finite and positive; per-channel weights along the output channels;
    values quantized and stored in integers of at most 32 bits; Add's coefficient lists one
    long or one per channel. The host backend (a session made and run), the code generator
    and the adapter's served check refuse the same operations, each naming it and the
    reason, and take the same ones."""

    # Rows of particular classes: (class, arguments of quantized_op, cut_scale or None, the reason).
    CASES = [
        # per-channel weights along the input channels: as many steps as output channels,
        # on the wrong axis
        ("Conv2d", dict(w_steps=(0.25, 0.125), w_axis=1), z.QuantizedScaleArray([0.25, 0.125], 1),
         "its weights have 2 steps along axis 1; requantization takes one, or one per output channel along axis 0"),
        ("Matmul", dict(w_steps=(0.25, 0.125), w_axis=0), z.QuantizedScaleArray([0.25, 0.125], 1),
         "its weights have 2 steps along axis 0; requantization takes one, or one per output channel along axis 1"),
        ("Matmul", {}, z.ExpQuantizedScaleArray([1, 1, 1], [2, 2, 2], [0.25] * 3, 1),
         "it has 3 requantization scales (cut_scale) for 2 output channels"),
        # Add's exponents are brought over one power of two
        ("Add", {}, z.ExpQuantizedScaleArray([1, 1], [0, 65536], [1.0, 0.0]),
         "its requantization scale 1 (cut_scale) is 1 * 2^-65536; its exponent must lie within +-65535"),
        ("Add", {}, z.ExpQuantizedScaleArray([1, 1], [-65536, 0], [0.0, 1.0]),
         "its requantization scale 0 (cut_scale) is 1 * 2^--65536"),
        # Add's coefficients: one, or one per channel (4), float or quantized
        ("Add", dict(alpha=(1.0, 2.0, 3.0)), z.ExpQuantizedScaleArray([1, 1], [0, 0], [1.0, 1.0]),
         "it has 3 coefficients alpha for 4 channels (axis 1 of its result); it takes one, or one per channel"),
        ("Add", dict(beta=(1.0,) * 5), z.ExpQuantizedScaleArray([1, 1], [0, 0], [1.0, 1.0]),
         "it has 5 coefficients beta for 4 channels"),
        ("Add", dict(alpha=(1.0, 2.0, 3.0), quantized=False), None,
         "it has 3 coefficients alpha for 4 channels (axis 1 of its result)"),
        ("Add", dict(alpha=(0.5, -1.0), beta=(1.0,) * 5, quantized=False), None,
         "it has 2 coefficients alpha for 4 channels"),
        ("Add", dict(beta=(1.0,) * 5, quantized=False), None, "it has 5 coefficients beta for 4 channels"),
        ("Add", dict(alpha=(z.FloatImm(),), quantized=False), None, "its coefficient alpha 0 is an empty handle"),
        # on codes, a coefficient must be a number
        ("Add", dict(beta=(math.nan,)), z.ExpQuantizedScaleArray([1, 1], [0, 0], [1.0, 1.0]),
         "its coefficient beta 0 is nan"),
    ]

    # (class, arguments of quantized_op, cut_scale or None)
    SOUND = [
        ("Conv2d", dict(w_steps=(0.25, 0.125), w_axis=0), z.QuantizedScaleArray([0.25, 0.125], 1)),
        ("Matmul", dict(w_steps=(0.25, 0.125), w_axis=1), z.ExpQuantizedScaleArray([1, 3], [2, 5], [0.25, 0.09375], 1)),
        ("Add", dict(alpha=(1.0, 2.0, 3.0, -4.0), beta=(0.5,)), z.ExpQuantizedScaleArray([1, 3], [1, 3], [0.5, 0.375])),
        ("Add", dict(alpha=(), beta=(1.0, 2.0, 3.0, 4.0)), z.QuantizedScaleArray([0.5, 0.25])),
        ("Add", {}, z.ExpQuantizedScaleArray([1, 1], [65535, -65535], [0.0, math.inf])),
        ("Add", dict(alpha=(1.0, 2.0, 3.0, -4.0), beta=(), quantized=False), None),
        ("Add", dict(alpha=(2.0,), beta=(1.0, 2.0, 3.0, 4.0), quantized=False), None),
        ("Multiply", dict(quantized=False), None),
    ]

    def assertRefused(self, n, op, reason):
        shutil.rmtree(self.path("gen"), ignore_errors=True)  # what an earlier row's refusal let through
        texts = consumer_errors(n, self.path("gen"))
        key = "(%s)" % op.typeKey()
        for name, start in [("host", "operation %d %s" % (op.op_id, key)),
                            ("generator", "operation %d %s cannot be generated" % (op.op_id, key)),
                            ("served", "op %d %s" % (op.op_id, key))]:
            self.assertIsNotNone(texts[name], "%s accepted it" % name)
            self.assertIn(start, texts[name], name)
            self.assertIn(reason, texts[name], name)
        self.assertFalse(os.path.exists(self.path("gen")))
        fr760 = fr760_init_error(n, op) or ""
        self.assertIn("operation %d %s cannot be computed: " % (op.op_id, key), fr760)
        self.assertIn(reason, fr760)

    def through_file(self, n, edit):
        """The network written as JSON with its parameters, the document edited by
        `edit`, and read back: a road that passes no constructor of the scale arrays."""
        n.dumpJsonToFile(self.path("n.json"), True, False)
        n.dumpParamsToFile(self.path("n.raw"))
        with open(self.path("n.json")) as f:
            doc = json.load(f)
        edit(doc)
        with open(self.path("n.json"), "w") as f:
            json.dump(doc, f)
        loaded = z.Network.CreateFromJsonFile(self.path("n.json"))
        loaded.loadParamsFromFile(self.path("n.raw"))
        return loaded

    def test_every_class_carrying_scales_is_a_row(self):
        self.assertEqual(sorted(cut_scale_classes()), sorted(list(WEIGHTED) + list(BINARY)))

    def test_every_consumer_refuses_the_same_scales(self):
        for kind in cut_scale_classes():
            for cut, reason in scale_rows(kind):
                with self.subTest(op=kind, reason=reason):
                    n, op = quantized_op(kind)
                    op.setAttr("cut_scale", cut)
                    self.assertRefused(n, op, reason)
        for kind, arguments, cut, reason in self.CASES:
            with self.subTest(op=kind, reason=reason):
                n, op = quantized_op(kind, **arguments)
                if cut is not None:
                    op.setAttr("cut_scale", cut)
                self.assertRefused(n, op, reason)

    def test_every_value_read_or_written_on_codes_is_checked(self):
        """The values an operation computed on codes reads and writes, walked from the
        operation: each stored in 64-bit integers, or with a zero point beyond 2^40, is
        refused alike by every consumer; then values of particular roles."""
        sound = {"Add": z.QuantizedScaleArray([0.5, 0.25])}
        for kind in cut_scale_classes():
            for side in ("inputs", "outputs"):
                for k in range(len(getattr(quantized_op(kind)[1], side))):
                    for storage, zero_point, reason in [
                            (z.IntegerType.SInt64(), 0, "is not stored in integers of at most 32 bits"),
                            (S8, 2 ** 41, "has the zero point 2199023255552, far outside its storage")]:
                        with self.subTest(op=kind, value="%s %d" % (side, k), reason=reason):
                            n, op = quantized_op(kind)
                            op.setAttr("cut_scale", sound.get(kind, z.QuantizedScaleArray([0.125])))
                            retyped(getattr(op, side)[k], storage, zero_point)
                            self.assertRefused(n, op, reason)

        per_channel = lambda count, axis: z.QuantizedScaleArray([0.5] * count, axis)
        rows = [  # class, the edit, the reason
            ("Multiply", lambda op: op.inputs[1].setDType(f32(1, 4, 2)), "its right operand is not quantized"),
            ("Add", lambda op: op.inputs[0].setDType(s8_type([0.5] * 4, [1, 4, 2], 1)),
             "its left operand has 4 steps and 4 zero points; computing on codes takes one of each"),
            ("Conv2d", lambda op: retyped(op.inputs[0], scale=per_channel(2, 1)),
             "its input has 2 steps and 2 zero points; computing on codes takes one of each"),
            ("Conv2d", lambda op: op.outputs[0].setDType(tensor(
                z.QuantizedType(z.QuantizedScaleArray([0.5]), [0, 1], S8), [1, 2, 2, 2])),
             "its output has 2 zero points; computing on codes takes one"),
            ("Conv2d", lambda op: retyped(op.inputs[1], scale=z.ExpQuantizedScaleArray([0], [3], [0.125])),
             "step 0 of its weights is 0 * 2^-3; it must be finite and positive"),
            # (an input's step out of range is refused by the generator at the operation that
            # makes the input, the Input here: every value written is checked)
            ("Matmul", lambda op: retyped(op.inputs[1], scale=z.ExpQuantizedScaleArray([1], [2 ** 20], [0.0])),
             "step 0 of its weights is 1 * 2^-1048576; its exponent must lie within +-1048575"),
            ("Matmul", lambda op: retyped(op.inputs[1], scale=z.QuantizedScaleArray([math.nan])),
             "step 0 of its weights is nan; it must be finite and positive"),
            ("Conv1d", lambda op: op.inputs[1].setDType(f32(2, 2, 1)), "its weights is not quantized"),
            # lists that do not map onto the value's elements, read on codes or not
            ("Conv2d", lambda op: retyped(op.inputs[1], scale=per_channel(3, 0)),
             "its weights has 3 steps and 3 zero points along axis 0 of extent 2; a quantized value takes one of "
             "each, or one per element along its axis"),
            ("Add", lambda op: op.outputs[0].setDType(s8_type([0.5] * 3, [1, 4, 2], 1)),
             "its output has 3 steps and 3 zero points along axis 1 of extent 4"),
            ("Multiply", lambda op: op.outputs[0].setDType(s8_type([0.5] * 2, [1, 4, 2], 3)),
             "its output has 2 steps and 2 zero points along axis 3, which a value of 3 dimensions does not have"),
        ]
        for kind, edit, reason in rows:
            with self.subTest(op=kind, reason=reason):
                n, op = quantized_op(kind)
                op.setAttr("cut_scale", sound.get(kind, z.QuantizedScaleArray([0.125])))
                edit(op)
                self.assertRefused(n, op, reason)

    def test_an_exponent_without_its_m_is_refused(self):
        """The constructor refuses an m list shorter than the exponents, and so does the reader
        of a network file that holds one, with the constructor's message. A node filled by hand
        past that check (no file road reaches one) meets the consumers: each refuses it with that
        message too, none reading a scale of 1 in the place of the missing m."""
        for kind in cut_scale_classes():
            c = 2 if kind == "Add" else 1
            with self.subTest(op=kind):
                n, op = quantized_op(kind)
                op.setAttr("cut_scale", z.ExpQuantizedScaleArray([1] * c, [2] * c, [0.25] * c))

                def drop_last_m(doc):
                    cut = [o for o in doc["ops"] if o["id"] == op.op_id][0]["attrs"]["cut_scale"]
                    cut["m"] = cut["m"][:-1]

                short = ([1] * (c - 1), [2] * c, [0.25] * c)
                reason = "ExpQuantizedScaleArray: m, exp and origin_scale differ in length (%d, %d, %d)" % (
                    c - 1, c, c)
                self.assertIn(reason, error_of(lambda: z.ExpQuantizedScaleArray(*short)))
                self.assertIn("the network JSON file %s: ops[1] (%s).attrs.cut_scale (%s): %s"
                              % (self.path("n.json"), op.typeKey(), z.ExpQuantizedScaleArray.type_key, reason),
                              error_of(lambda: self.through_file(n, drop_last_m)))
                op.setAttr("cut_scale", nt.exp_scales_by_hand(*short))
                self.assertRefused(n, op, reason)

    def test_sound_scales_pass_every_consumer(self):
        # one scale, or one per output channel with weights per output channel; Add's
        # coefficients one or one per channel
        rows = [(kind, {}, z.QuantizedScaleArray([0.5, 0.25] if kind == "Add" else [0.125]))
                for kind in cut_scale_classes()]
        # other storages and zero points of every value the operation reads and writes
        def stored(storage, zero_point, values):
            return lambda op: [retyped(v, storage, zero_point) for v in values(op)]

        rows += [
            ("Multiply", {}, z.QuantizedScaleArray([0.5]),
             stored(z.IntegerType.UInt8(), 128, lambda op: list(op.inputs) + list(op.outputs))),
            ("Add", {}, z.QuantizedScaleArray([0.5, 0.25]),
             stored(z.IntegerType.UInt16(), 3, lambda op: list(op.inputs) + list(op.outputs))),
            ("Conv2d", {}, z.QuantizedScaleArray([0.125]),
             stored(z.IntegerType.SInt32(), -5, lambda op: [op.inputs[0], op.outputs[0]])),
        ]
        for kind, arguments, cut, *edit in rows + self.SOUND:
            with self.subTest(op=kind, arguments=arguments, cut=str(cut), edited=bool(edit)):
                n, op = quantized_op(kind, **arguments)
                if cut is not None:
                    op.setAttr("cut_scale", cut)
                for e in edit:
                    e(op)
                self.assertEqual(consumer_errors(n, self.path("gen")),
                                 {"host": None, "generator": None, "served": None})
                self.assertIsNone(fr760_init_error(n, op))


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

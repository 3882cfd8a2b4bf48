"""Quantized values through the host kernels: every storage type the quantizer emits
(SInt8/16/32, UInt8/16/32) through each operator family, quantized parameters included,
the dequantized results against loops written here on the real values; operations with
truncation scales computed on the codes; exp-form scales read as m * 2^-exp, and by no
consumer where an exponent lacks its m."""
import array
import io
import json
import math
import os
import shutil
import tempfile
import unittest
from fractions import Fraction

import orvane.ambra as ambra
import orvane.emitra as emitra
import orvane.pavo_emitra as pavo_emitra
import orvane.qorm as q
import orvane.zemi as z
import _network_testing as nt
from test_quantize_cut_scale import consumer_errors, pick
from zemi_testing import Scratch, error_of, tensor

FP32 = z.FloatType.FP32()

# name, storage type, array code, code multiplier, zero point. Real values are k * 2^-6
# (|k| <= 100) in every storage: the codes are k * multiplier + zero point at the step
# 2^-6 / multiplier, so wider storage holds wider codes of the same values.
STORAGES = [
    ("sint8", z.IntegerType.SInt8(), "b", 1, 3),
    ("uint8", z.IntegerType.UInt8(), "B", 1, 128),
    ("sint16", z.IntegerType.SInt16(), "h", 128, 300),
    ("uint16", z.IntegerType.UInt16(), "H", 128, 1 << 15),
    ("sint32", z.IntegerType.SInt32(), "i", 8192, 70000),
    ("uint32", z.IntegerType.UInt32(), "I", 8192, 1 << 31),
]


class Storage:
    def __init__(self, name, dtype, code, mult, zp):
        self.name, self.dtype, self.code, self.mult, self.zp = name, dtype, code, mult, zp
        bits = array.array(code).itemsize * 8
        signed = code.islower()
        self.qmin = -(1 << (bits - 1)) if signed else 0
        self.qmax = (1 << (bits - 1)) - 1 if signed else (1 << bits) - 1

    def element(self, steps, zps=None, axis=-1):
        zps = zps or [self.zp] * len(steps)
        return z.QuantizedType(z.QuantizedScaleArray(list(steps), axis), zps, self.dtype, FP32)

    def codes(self, values, steps, inner=None, zp=None):
        """Codes of values that lie on the steps (one step, or one per slice of `inner`),
        offset by the storage's zero point or by `zp`."""
        zp = self.zp if zp is None else zp
        out = []
        for i, v in enumerate(values):
            step = steps[0] if len(steps) == 1 else steps[(i // inner) % len(steps)]
            c = v / step
            assert c == round(c), (v, step)
            out.append(int(c) + zp)
        assert all(self.qmin <= c <= self.qmax for c in out)
        return array.array(self.code, out)

    def output_step(self, reference):
        """A power-of-two step holding the reference within the storage; at most 2^17
        levels each side, so the float computation stays well inside one step."""
        top = max(abs(v) for v in reference) or 1.0
        levels = min(0.9 * (self.qmax - self.zp), 0.9 * (self.zp - self.qmin), 1 << 17)
        return 2.0 ** math.ceil(math.log2(top / levels))


def lattice(n, seed, scale=1):
    """n real values k * 2^-6 * scale, |k| <= 100, in an irregular pattern."""
    return [(((i * 37 + seed * 11) % 201) - 100) * scale / 64 for i in range(n)]


# --------------------------------------------------------------------------
# Reference loops on real values (row-major lists).

def conv2d(x, c_in, h, w, weights, bias, c_out):
    """3x3, stride 1, pad 1."""
    out = []
    for o in range(c_out):
        for i in range(h):
            for j in range(w):
                acc = bias[o]
                for c in range(c_in):
                    for di in range(3):
                        for dj in range(3):
                            r, s = i + di - 1, j + dj - 1
                            if 0 <= r < h and 0 <= s < w:
                                acc += x[(c * h + r) * w + s] * weights[((o * c_in + c) * 3 + di) * 3 + dj]
                out.append(acc)
    return out


def conv_transpose2d(x, c_in, h, w, weights, bias, c_out):
    """2x2 kernel, stride 2, no pad: weights [c_in, c_out, 2, 2]."""
    out = [bias[o] for o in range(c_out) for _ in range(4 * h * w)]
    for c in range(c_in):
        for i in range(h):
            for j in range(w):
                for o in range(c_out):
                    for di in range(2):
                        for dj in range(2):
                            out[(o * 2 * h + 2 * i + di) * 2 * w + 2 * j + dj] += (
                                x[(c * h + i) * w + j] * weights[((c * c_out + o) * 2 + di) * 2 + dj])
    return out


def matmul(x, m, k, weights, n, bias):
    return [sum(x[r * k + t] * weights[t * n + c] for t in range(k)) + bias[c]
            for r in range(m) for c in range(n)]


def pool2(x, channels, h, w, reduce):
    return [reduce([x[(c * h + 2 * i + di) * w + 2 * j + dj] for di in range(2) for dj in range(2)])
            for c in range(channels) for i in range(h // 2) for j in range(w // 2)]


def concat_last(a, b, rows, ca, cb):
    return [v for r in range(rows) for v in a[r * ca:(r + 1) * ca] + b[r * cb:(r + 1) * cb]]


def nearest2(x, h, w):
    return [x[(i // 2) * w + j // 2] for i in range(2 * h) for j in range(2 * w)]


def linear2(x, h, w):
    """Bilinear x2 with half-pixel centres, the source clamped to the border."""
    def taps(j, size):
        src = min(max((j + 0.5) / 2 - 0.5, 0.0), size - 1)
        lo = int(math.floor(src))
        hi = min(lo + 1, size - 1)
        return lo, hi, src - lo
    out = []
    for i in range(2 * h):
        r0, r1, fr = taps(i, h)
        for j in range(2 * w):
            c0, c1, fc = taps(j, w)
            top = x[r0 * w + c0] * (1 - fc) + x[r0 * w + c1] * fc
            bottom = x[r1 * w + c0] * (1 - fc) + x[r1 * w + c1] * fc
            out.append(top * (1 - fr) + bottom * fr)
    return out


# --------------------------------------------------------------------------
# Cases: each builds its operation over quantized values of one storage and gives the
# reference. A case is (name, build) where build(storage, net, inputs) returns
# (operation, feeds, reference, output shape).

STEP = 1 / 64


def input_values(net, st, *entries):
    """One Input of quantized values, one per (shape, step, real values[, shift of the
    zero point from the storage's]); returns the values and the tensors of their codes."""
    zps = [st.zp + (entry[3] if len(entry) > 3 else 0) for entry in entries]
    types = [tensor(st.element([entry[1] / st.mult], [zp]), entry[0]) for entry, zp in zip(entries, zps)]
    op = z.Input(types)
    net.addOp(op)
    feeds = []
    for t, zp, (shape, step, values, *_) in zip(types, zps, entries):
        codes = st.codes(values, [step / st.mult], zp=zp)
        feeds.append(q.Tensor(memoryview(codes).cast("B").cast(st.code, shape), t))
    return list(op.outputs), feeds


def params_value(st, shape, steps, values, axis=-1, inner=1):
    codes = st.codes(values, [s / st.mult for s in steps], inner)
    p = z.Params(memoryview(codes).cast("B").cast(st.code, shape))
    p.setDType(tensor(st.element([s / st.mult for s in steps], axis=axis), shape))
    return p


# How the hardware accumulates the operation of the last case built: ("acc", steps of the
# accumulator per output channel, channel of an output element) or ("add", left
# and right operands in steps, the two steps), all for code multiplier 1.
TRUNCATION = {}


def accumulated(steps, channel_of):
    return ("acc", steps, channel_of)


def case_conv(st, net):
    x_vals = lattice(2 * 4 * 4, 1)
    w_steps = [STEP, STEP / 2, STEP * 2]
    w_vals = [v * w_steps[i // 18] / STEP for i, v in enumerate(lattice(54, 2))]
    # The bias at the accumulator's step (input step times weight step).
    b_vals = [40 * STEP * w_steps[0], -7 * STEP * w_steps[1], 100 * STEP * w_steps[2]]
    [x], [feed] = input_values(net, st, ([1, 2, 4, 4], STEP, x_vals))
    w = params_value(st, [3, 2, 3, 3], w_steps, w_vals, axis=0, inner=18)
    b = params_value(st, [3], [STEP * s for s in w_steps], b_vals, axis=0)
    op = z.Conv2d(x, w, b, 1, 1, 1)
    TRUNCATION["info"] = accumulated([STEP * s for s in w_steps], lambda i: (i // 16) % 3)
    return op, [feed], conv2d(x_vals, 2, 4, 4, w_vals, b_vals, 3), [1, 3, 4, 4]


def case_conv_transpose(st, net):
    x_vals = lattice(2 * 3 * 3, 3)
    w_steps = [STEP, STEP * 2]
    w_vals = [v * w_steps[(i // 4) % 2] / STEP for i, v in enumerate(lattice(16, 4))]
    b_vals = [-30 * STEP * w_steps[0], 11 * STEP * w_steps[1]]
    [x], [feed] = input_values(net, st, ([1, 2, 3, 3], STEP, x_vals))
    w = params_value(st, [2, 2, 2, 2], w_steps, w_vals, axis=1, inner=4)
    b = params_value(st, [2], [STEP * s for s in w_steps], b_vals, axis=0)
    op = z.ConvTranspose2d(x, w, b, 2, 0, 1, 0)
    return op, [feed], conv_transpose2d(x_vals, 2, 3, 3, w_vals, b_vals, 2), [1, 2, 6, 6]


def case_matmul(st, net):
    x_vals = lattice(2 * 5, 5)
    w_steps = [STEP, STEP / 4, STEP * 2, STEP]
    w_vals = [v * w_steps[i % 4] / STEP for i, v in enumerate(lattice(20, 6))]
    b_vals = [(i * 29 % 61 - 30) * STEP * w_steps[i] for i in range(4)]
    [x], [feed] = input_values(net, st, ([2, 5], STEP, x_vals))
    k = params_value(st, [5, 4], w_steps, w_vals, axis=-1, inner=1)
    b = params_value(st, [4], [STEP * s for s in w_steps], b_vals, axis=-1)
    op = z.Matmul(x, k, b)
    TRUNCATION["info"] = accumulated([STEP * s for s in w_steps], lambda i: i % 4)
    return op, [feed], matmul(x_vals, 2, 5, w_vals, 4, b_vals), [2, 4]


def binary(make, combine):
    def case(st, net):
        a_vals, b_vals = lattice(10, 7), lattice(10, 8, 2)
        # Each operand on a zero point of its own.
        (a, b), feeds = input_values(net, st, ([2, 5], STEP, a_vals), ([2, 5], 2 * STEP, b_vals, -7 * st.mult))
        op = make(a, b)
        # Add: the two operands at their own steps; Multiply: their product at both.
        TRUNCATION["info"] = (("add", [v / STEP for v in a_vals], [v / (2 * STEP) for v in b_vals], [STEP, 2 * STEP])
                                if make is z.Add else accumulated([STEP * 2 * STEP], lambda i: 0))
        return op,  feeds, [combine(u, v) for u, v in zip(a_vals, b_vals)], [2, 5]
    return case


def unary(make, f):
    def case(st, net):
        vals = lattice(10, 9)
        [x], [feed] = input_values(net, st, ([2, 5], STEP, vals))
        return make(x), [feed], [f(v) for v in vals], [2, 5]
    return case


def pooling(make, reduce):
    def case(st, net):
        vals = lattice(2 * 4 * 4, 10)
        [x], [feed] = input_values(net, st, ([1, 2, 4, 4], STEP, vals))
        return make(x), [feed], pool2(vals, 2, 4, 4, reduce), [1, 2, 2, 2]
    return case


def case_concat(st, net):
    a_vals, b_vals = lattice(6, 11), lattice(4, 12, 0.5)
    (a, b), feeds = input_values(net, st, ([2, 3], STEP, a_vals), ([2, 2], STEP / 2, b_vals))
    return z.Concat([a, b], -1), feeds, concat_last(a_vals, b_vals, 2, 3, 2), [2, 5]


def resampling(make, reference):
    def case(st, net):
        vals = lattice(2 * 3, 13)
        [x], [feed] = input_values(net, st, ([1, 1, 2, 3], STEP, vals))
        return make(x), [feed], reference(vals, 2, 3), [1, 1, 4, 6]
    return case


def case_prelu(st, net):
    vals = lattice(10, 14)
    [x], [feed] = input_values(net, st, ([2, 5], STEP, vals))
    op = z.PReLU(x, params_value(st, [1], [STEP], [16 * STEP]))
    return op, [feed], [v if v >= 0 else 0.25 * v for v in vals], [2, 5]


def case_batch_norm(st, net):
    """x * variance[c] + mean[c], both parameters quantized."""
    vals = lattice(2 * 2 * 2, 15)
    [x], [feed] = input_values(net, st, ([1, 2, 2, 2], STEP, vals))
    scale, shift = [32 * STEP, -96 * STEP], [16 * STEP, 80 * STEP]
    op = z.BatchNorm2d(x, params_value(st, [2], [STEP], scale), params_value(st, [2], [STEP], shift))
    return op, [feed], [v * scale[i // 4] + shift[i // 4] for i, v in enumerate(vals)], [1, 2, 2, 2]


CASES = [
    ("conv", case_conv),
    ("conv transpose", case_conv_transpose),
    ("matmul", case_matmul),
    ("max pool", pooling(lambda x: z.MaxPool2d(x, 2, 2, 0, 0, 1), max)),
    ("avg pool", pooling(lambda x: z.AvgPool2d(x, 2, 2, 0, 0), lambda v: sum(v) / 4)),
    ("add", binary(z.Add, lambda a, b: a + b)),
    ("multiply", binary(z.Multiply, lambda a, b: a * b)),
    ("relu", unary(z.ReLU, lambda v: max(v, 0.0))),
    ("sigmoid", unary(z.Sigmoid, lambda v: 1 / (1 + math.exp(-v)))),
    ("prelu", case_prelu),
    ("batch norm", case_batch_norm),
    ("concat", case_concat),
    ("upsample nearest", resampling(lambda x: z.Upsample(x, 4, 6), nearest2)),
    ("resize linear", resampling(lambda x: z.Resize(x, [4, 6], z.ResizeInterpolation.INTER_LINEAR), linear2)),
]


def build(st, case, step_factor=1.0):
    """The network of one case with its output quantized at a step fitted to the
    reference (times `step_factor`); returns (network, operation, feeds, reference,
    output step)."""
    net = z.Network("k", z.ONNX, "1.0")
    op, feeds, reference, shape = case(st, net)
    step = st.output_step(reference) * step_factor
    op.outputs[0].setDType(tensor(st.element([step]), shape))
    net.addOp(op)
    net.addOp(z.Output([op.outputs[0]]))
    return net, op, feeds, reference, step


def output_codes(net, feeds, st):
    s = q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])
    out = s.forward(feeds)[0]
    return memoryview(out).cast("B").cast(st.code).tolist()


class StorageTypesThroughKernels(unittest.TestCase):
    def test_quantized_results_match_the_reference(self):
        for storage in STORAGES:
            st = Storage(*storage)
            for name, case in CASES:
                with self.subTest(storage=st.name, op=name):
                    net, op, feeds, reference, step = build(st, case)
                    got = [(c - st.zp) * step for c in output_codes(net, feeds, st)]
                    self.assertEqual(len(got), len(reference))
                    # Rounded to the nearest step, up to float rounding of the kernel.
                    slack = step / 2 + max(abs(v) for v in reference) * 2 ** -20
                    bad = [(i, g, r) for i, (g, r) in enumerate(zip(got, reference))
                           if abs(g - r) > slack]
                    self.assertEqual(bad, [], "step %g" % step)


def set_cut(op, scales, exp_form):
    """cut_scale of `op`: m * 2^-exp with m 1 (the scales are powers of two), or the
    scales themselves."""
    if exp_form:
        exps = [-int(math.log2(c)) for c in scales]
        assert all(2.0 ** -e == c for e, c in zip(exps, scales))
        cut = z.ExpQuantizedScaleArray([1] * len(scales), exps, scales)
    else:
        cut = z.QuantizedScaleArray(scales)
    op.setAttr("cut_scale", cut)


def hardware_codes(st, info, reference, out_step, factor=1.0):
    """The codes the hardware gives, from exact integers: the accumulator (or the two
    operands) in integers, times the truncation scales as stored (32-bit floats, or
    exact powers of two), rounded half to even, offset and saturated. Returns the
    codes and the truncation scales."""
    m = st.mult
    clamp = lambda c: min(max(c, st.qmin), st.qmax)
    if info[0] == "add":
        _, a, b, steps = info
        cut = [as_f32(s / m / out_step * factor) for s in steps]
        return [clamp(round(cut[0] * (x * m) + cut[1] * (y * m)) + st.zp) for x, y in zip(a, b)], cut
    _, steps, channel_of = info
    acc_steps = [s / (m * m) for s in steps]
    cut = [as_f32(s / out_step * factor) for s in acc_steps]
    codes = []
    for i, r in enumerate(reference):
        acc = r / acc_steps[channel_of(i)]
        assert acc == round(acc), (r, acc)
        codes.append(clamp(round(int(acc) * cut[channel_of(i)]) + st.zp))
    return codes, cut


def as_f32(x):
    return array.array("f", [x])[0]


class TruncationOnCodes(unittest.TestCase):
    """Operations carrying cut_scale computed on integers, against an integer
    computation written here, and within one code of the float path."""

    FAMILIES = [c for c in CASES if c[0] in ("conv", "matmul", "add", "multiply")]

    def test_integer_path_matches_the_hardware_and_the_float_path(self):
        # (scale form, output step factor): exp-form powers of two; a plain scale with an
        # output step that is not a power of two.
        forms = [("exp", True, 1.0), ("plain", False, 0.75)]
        for storage in STORAGES:
            st = Storage(*storage)
            for name, case in self.FAMILIES:
                for form, exp_form, factor in forms:
                    with self.subTest(storage=st.name, op=name, form=form):
                        TRUNCATION.clear()
                        net, op, feeds, reference, step = build(st, case, factor)
                        float_path = output_codes(net, feeds, st)
                        expected, cut = hardware_codes(st, TRUNCATION["info"], reference, step)
                        set_cut(op, cut, exp_form)
                        got = output_codes(net, feeds, st)
                        self.assertEqual(got, expected)
                        self.assertLessEqual(max(abs(g - f) for g, f in zip(got, float_path)), 1)

    def test_the_scales_decide(self):
        """Scales twice the ratio of the steps double the centred codes, so the result
        comes from cut_scale, not from the types."""
        st = Storage(*STORAGES[0])
        for name, case in self.FAMILIES:
            with self.subTest(op=name):
                TRUNCATION.clear()
                net, op, feeds, reference, step = build(st, case)
                float_path = output_codes(net, feeds, st)
                expected, cut = hardware_codes(st, TRUNCATION["info"], reference, step, 2.0)
                set_cut(op, cut, True)
                self.assertEqual(output_codes(net, feeds, st), expected)
                self.assertNotEqual(expected, float_path)

    def test_values_that_cannot_be_accumulated_in_integers(self):
        st = Storage(*STORAGES[0])
        S8 = z.IntegerType.SInt8()

        def add_with_one_scale():
            net = z.Network("k", z.ONNX, "1.0")
            (a, b), feeds = input_values(net, st, ([2], STEP, [STEP, 0]), ([2], STEP, [0, STEP]))
            op = z.Add(a, b)
            op.setAttr("cut_scale", z.QuantizedScaleArray([1.0]))
            return net, op, feeds

        def float_operand():
            net = z.Network("k", z.ONNX, "1.0")
            i = z.Input([tensor(st.element([STEP]), [2]), tensor(FP32, [2])])
            net.addOp(i)
            op = z.Multiply(i.outputs[0], i.outputs[1])
            op.outputs[0].setDType(tensor(st.element([STEP]), [2]))
            op.cut_scale = z.QuantizedScaleArray([1.0])
            return net, op, None

        def wide_storage():
            net = z.Network("k", z.ONNX, "1.0")
            wide = z.QuantizedType(z.QuantizedScaleArray([STEP]), [0], z.IntegerType.SInt64(), FP32)
            i = z.Input([tensor(wide, [2]), tensor(wide, [2])])
            net.addOp(i)
            op = z.Multiply(i.outputs[0], i.outputs[1])
            op.outputs[0].setDType(tensor(st.element([STEP]), [2]))
            op.cut_scale = z.QuantizedScaleArray([1.0])
            return net, op, None

        cases = [
            (wide_storage, "its left operand is not stored in integers of at most 32 bits"),
            (add_with_one_scale, "it has 1 requantization scales (cut_scale); it takes two, one per operand"),
            (float_operand, "its right operand is not quantized"),
        ]
        for make, words in cases:
            with self.subTest(make.__name__):
                net, op, feeds = make()
                net.addOp(op)
                net.addOp(z.Output([op.outputs[0]]))
                with self.assertRaises(z.Error) as caught:
                    q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])
                self.assertIn(words, str(caught.exception))


    def test_add_terms_far_apart_are_summed_exactly(self):
        """Add's two terms alpha cut[0] (a - za) and beta cut[1] (b - zb), however far
        apart, summed and rounded once: a term far below the other's step decides a tie
        or which side of it the sum lies; terms of 2^91 and more cancel exactly."""
        S32 = z.IntegerType.SInt32()
        # 2^86 - 1 = 12566667 x m: beta's mantissa times cut[1]'s m.
        m86 = (2 ** 86 - 1) // 12566667
        assert m86 * 12566667 == 2 ** 86 - 1 and m86 < 2 ** 63
        ties = [1, 1, 1, 3, 3, 3, -1, -1, -1, 0], [1, -1, 0] * 3 + [7]
        # (alpha, beta, cut m, cut exp, a codes, b codes, zero points a, b, y)
        cases = [
            # halves of a decided by b's terms 2^-60 and 2^-2000 of it
            (1.0, 1.0, [1, 1], [1, 60], *ties, 0, 0, 0),
            (1.0, 1.0, [1, 1], [1, 2000], *ties, 0, 0, 0),
            (1.0, -1.0, [3, 5], [1, 1500], *ties, 0, 0, 0),
            # a on whole steps, or on steps of 2^95 (a code of its own beyond every code)
            (1.0, 1.0, [1, 1], [0, 3000], *ties, 0, 0, 0),
            (1.0, 1.0, [1, 1], [-95, 3000], [1, 0, 0, -1, 0], [1, -1, 0, 5, 2 ** 31 - 1], 0, 0, 0),
            # a = 2^91 against b (2^86 - 1) x -1 or x -1/2: they cancel to a few codes
            (1.0, -12566667.0, [1, m86], [-91, 0], [1, 1, 1, -1, 0], [32, 31, 33, -32, 32], 0, 0, 0),
            (1.0, -12566667.0, [1, m86], [-91, 1], [1, 1, 1, 3], [64, 65, 63, 192], 0, 0, 5),
            # a = 0 on steps of 2^93 and b (2^86 - 1) x 64 just below 2^92: the part of b
            # below a's step lies on the side of the step itself, so the sum stays beyond
            # every code (2^92 - 64, not the 64 left after a step)
            (1.0, -12566667.0, [4, m86], [-91, 0], [0, 0, 0, 1, 0], [-64, 64, 0, 0, 1], 0, 0, 0),
            # pallas-like: 62-bit m sharing one exponent, coefficients -1 and about 0.001
            (-1.0, 0.001, [2 ** 62 - 1, 2 ** 61 + 3], [62, 62], [2 ** 31 - 1, -2 ** 31, 5, 7, 0],
             [2 ** 31 - 1, -2 ** 31, -9, 100, 3], 100, -7, 11),
            (0.75, 3e-30, [4611686018427387903, 2305843009213693955], [62, 62],
             [2 ** 31 - 1, -2 ** 31, 1, -3, 0], [-2 ** 31, 2 ** 31 - 1, 2 ** 30, 5, 0], 1000, -1000, 0),
        ]
        for alpha, beta, m, e, a, b, za, zb, zy in cases:
            with self.subTest(alpha=alpha, beta=beta, m=m, e=e):
                element = lambda zp: z.QuantizedType(z.QuantizedScaleArray([STEP]), [zp], S32, FP32)
                shape = [len(a)]
                net = z.Network("k", z.ONNX, "1.0")
                i = z.Input([tensor(element(za), shape), tensor(element(zb), shape)])
                net.addOp(i)
                op = z.Add(i.outputs[0], i.outputs[1], z.FloatImm(alpha), z.FloatImm(beta))
                op.outputs[0].setDType(tensor(element(zy), shape))
                op.setAttr("cut_scale", z.ExpQuantizedScaleArray(m, e, [1.0, 1.0]))
                net.addOp(op)
                net.addOp(z.Output([op.outputs[0]]))
                feeds = [q.Tensor(memoryview(array.array("i", codes)).cast("B").cast("i", shape),
                                  tensor(element(zp), shape)) for codes, zp in ((a, za), (b, zb))]
                got = output_codes(net, feeds, Storage(*STORAGES[4]))
                # The coefficients as stored (32-bit floats), the scales m 2^-exp, exactly.
                fa = Fraction(z.FloatImm(op.alpha[0]).value) * m[0] * Fraction(2) ** -e[0]
                fb = Fraction(z.FloatImm(op.beta[0]).value) * m[1] * Fraction(2) ** -e[1]
                expected = [min(max(round(fa * (x - za) + fb * (y - zb)) + zy, -2 ** 31), 2 ** 31 - 1)
                            for x, y in zip(a, b)]
                self.assertEqual(got, expected)
                self.assertGreater(len(set(got)), 2)

    def test_fake_quantization_keeps_the_float_path(self):
        """Under fakeQF results are exact FP32 codes: the scales change nothing."""
        st = Storage(*STORAGES[0])

        def fake_forward(net, feeds):
            s = q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])
            ambra.Ambra(s.backends[0]).setFakeQf(True)
            return memoryview(s.forward(feeds)[0]).cast("B").cast("f").tolist()

        for name, case in self.FAMILIES:
            with self.subTest(op=name):
                TRUNCATION.clear()
                net, op, feeds, reference, step = build(st, case)
                plain = fake_forward(net, feeds)
                set_cut(op, hardware_codes(st, TRUNCATION["info"], reference, step, 2.0)[1], True)
                self.assertEqual(fake_forward(net, feeds), plain)

    def test_float_results_are_not_truncated(self):
        net = z.Network("k", z.ONNX, "1.0")
        i = z.Input([tensor(FP32, [2]), tensor(FP32, [2])])
        net.addOp(i)
        op = z.Multiply(i.outputs[0], i.outputs[1])
        op.cut_scale = z.QuantizedScaleArray([0.5])
        net.addOp(op)
        net.addOp(z.Output([op.outputs[0]]))
        s = q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])
        f = lambda v: q.Tensor(memoryview(array.array("f", v)).cast("B").cast("f", [2]), tensor(FP32, [2]))
        out = s.forward([f([1.5, -3.0]), f([0.25, 2.0])])[0]
        self.assertEqual(memoryview(out).cast("B").cast("f").tolist(), [0.375, -6.0])


def conv_codes(x, x_zp, x_shape, w, w_zps, w_shape, bias, geometry, groups, border, cut, y_zp, qmin, qmax):
    """Integer convolution on codes: x [N, C, *spatial] and w [O, C/groups, *kernel]
    (flat, row-major), geometry (stride, pad_begin, pad_end, dilation) per spatial
    axis; positions outside the input read the border ("zeros", "reflect",
    "circular"). y = clamp(round_half_even(cut[o] * (bias[o] + sum (x - x_zp)(w - w_zp[o]))) + y_zp)."""
    n, c_in, spatial = x_shape[0], x_shape[1], x_shape[2:]
    c_out, c_group, kernel = w_shape[0], w_shape[1], w_shape[2:]
    out_ext = [(i + pb + pe - d * (k - 1) - 1) // s + 1
               for i, k, (s, pb, pe, d) in zip(spatial, kernel, geometry)]

    def source(pos, size):
        if 0 <= pos < size:
            return pos
        if border == "reflect":
            return -pos if pos < 0 else 2 * (size - 1) - pos
        if border == "circular":
            return pos % size
        return None

    def flat(index, extents):
        f = 0
        for i, e in zip(index, extents):
            f = f * e + i
        return f

    def positions(extents):
        if not extents:
            yield ()
            return
        for i in range(extents[0]):
            for rest in positions(extents[1:]):
                yield (i,) + rest

    out = []
    for b in range(n):
        for o in range(c_out):
            g = o // (c_out // groups)
            for opos in positions(out_ext):
                acc = bias[o] if bias else 0
                for cl in range(c_group):
                    c = g * c_group + cl
                    for kpos in positions(kernel):
                        src = [source(p * s - pb + k * d, size)
                               for p, k, size, (s, pb, pe, d) in zip(opos, kpos, spatial, geometry)]
                        if None in src:
                            continue
                        xv = x[flat((b, c) + tuple(src), x_shape)] - x_zp
                        wv = w[flat((o, cl) + kpos, w_shape)] - w_zps[o]
                        acc += xv * wv
                out.append(min(max(round(acc * cut[o]) + y_zp, qmin), qmax))
    return out, [n, c_out] + out_ext


class TruncatedConvolutions(unittest.TestCase):
    """Convolutions carrying cut_scale over every geometry the window loops take
    (strides, uneven pads, dilations, groups, borders, one to three spatial axes),
    with zero points on the input, the weights (one per channel) and the output,
    against the integer loops above. Small codes and codes whose window sums outgrow
    32 bits take different paths through the kernel; both must give these codes."""

    # name, class, input shape, weight shape, geometry per spatial axis, groups, border
    CASES = [
        ("2d 3x3 pad 1", z.Conv2d, [1, 3, 5, 6], [4, 3, 3, 3], [(1, 1, 1, 1), (1, 1, 1, 1)], 1, "zeros"),
        ("2d stride 2 uneven pads", z.Conv2d, [2, 2, 7, 6], [3, 2, 3, 2], [(2, 0, 2, 1), (2, 1, 0, 1)], 1, "zeros"),
        ("2d dilation 2", z.Conv2d, [1, 2, 7, 7], [2, 2, 3, 3], [(1, 2, 2, 2), (1, 1, 1, 2)], 1, "zeros"),
        ("2d two groups", z.Conv2d, [1, 4, 5, 5], [6, 2, 3, 3], [(1, 1, 1, 1), (2, 1, 1, 1)], 2, "zeros"),
        ("2d depthwise", z.Conv2d, [1, 5, 6, 5], [5, 1, 3, 3], [(1, 1, 1, 1), (1, 1, 1, 1)], 5, "zeros"),
        ("2d pointwise", z.Conv2d, [1, 7, 3, 4], [5, 7, 1, 1], [(1, 0, 0, 1), (1, 0, 0, 1)], 1, "zeros"),
        ("2d reflect", z.Conv2d, [1, 2, 5, 5], [3, 2, 3, 3], [(1, 1, 1, 1), (1, 2, 2, 1)], 1, "reflect"),
        ("2d circular", z.Conv2d, [1, 2, 4, 5], [2, 2, 3, 3], [(1, 1, 1, 1), (1, 1, 1, 1)], 1, "circular"),
        ("1d stride 3", z.Conv1d, [2, 3, 11], [4, 3, 4], [(3, 2, 1, 1)], 1, "zeros"),
        ("3d", z.Conv3d, [1, 2, 3, 4, 4], [3, 2, 2, 3, 3], [(1, 0, 1, 1), (2, 1, 1, 1), (1, 1, 0, 1)], 1, "zeros"),
        # More output positions than one block of the kernel, and a window wider than
        # one vector of codes.
        ("2d wide", z.Conv2d, [1, 9, 9, 8], [3, 9, 3, 3], [(1, 1, 1, 1), (1, 1, 1, 1)], 1, "zeros"),
    ]
    BORDERS = {"zeros": z.ZEROS, "reflect": z.REFLECT, "circular": z.CIRCULAR}

    @staticmethod
    def conv_ints(cls, geometry, groups):
        s = [a[0] for a in geometry]
        pads = [p for a in geometry for p in a[1:3]]
        d = [a[3] for a in geometry]
        if cls is z.Conv1d:
            return s + pads + d + [groups]
        # The forms name width before height: (d,) w, h for strides and dilations.
        swap = lambda v: v[:-2] + [v[-1], v[-2]]
        return swap(s) + pads + swap(d) + [groups]

    def codes_for(self, count, seed, qmin, qmax):
        span = qmax - qmin + 1
        # Both ends of the storage appear, the rest spread irregularly.
        return [qmin, qmax] + [qmin + (i * 7919 + seed * 104729) % span for i in range(count - 2)]

    def test_codes_match_the_integer_loops(self):
        storages = [  # name, type, array code, input codes (small, wide), weight code range, cut exponent
            ("sint8", z.IntegerType.SInt8(), "b", [(-128, 127)], (-128, 127), 0),
            ("uint8", z.IntegerType.UInt8(), "B", [(0, 255)], (0, 255), 0),
            ("sint16", z.IntegerType.SInt16(), "h", [(-200, 200), (-30000, 30000)], (-3000, 3000), -12),
            # codes of one sign: every product near 2^29, a window's sum past 32 bits
            ("sint16 of one sign", z.IntegerType.SInt16(), "h", [(20000, 30000)], (20000, 30000), -24),
            ("sint32", z.IntegerType.SInt32(), "i", [(-70000, 70000)], (-70000, 70000), -24),
        ]
        for name, cls, x_shape, w_shape, geometry, groups, border in self.CASES:
            for st_name, dtype, code, x_ranges, (wmin, wmax), cut_exp in storages:
                with self.subTest(case=name, storage=st_name):
                    bits = array.array(code).itemsize * 8
                    qmin, qmax = ((-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if code.islower()
                                  else (0, (1 << bits) - 1))
                    mid = 0 if code.islower() else 1 << (bits - 1)
                    x_zp, y_zp = mid + 5, mid - 3
                    c_out = w_shape[0]
                    w_count = math.prod(w_shape)
                    w = self.codes_for(w_count, 3, wmin, wmax)
                    w_zps = [mid + (7 * o) % 11 - 5 for o in range(c_out)]
                    w_steps = [2.0 ** -(6 + o % 3) for o in range(c_out)]
                    x_step = 2.0 ** -5
                    bias = [(o * 977) % 4001 - 2000 for o in range(c_out)]
                    cut = [as_f32(2.0 ** cut_exp / (37 + 13 * o)) for o in range(c_out)]

                    # Weights the operation holds, and weights that are an input.
                    for held in (True, False):
                        net = z.Network("k", z.ONNX, "1.0")
                        x_type = tensor(z.QuantizedType(z.QuantizedScaleArray([x_step]), [x_zp], dtype, FP32), x_shape)
                        w_type = tensor(z.QuantizedType(z.QuantizedScaleArray(w_steps, 0), w_zps, dtype, FP32), w_shape)
                        w_data = memoryview(array.array(code, w)).cast("B").cast(code, w_shape)
                        i = z.Input([x_type] if held else [x_type, w_type])
                        net.addOp(i)
                        if held:
                            wp = z.Params(w_data)
                            wp.setDType(w_type)
                        else:
                            wp = i.outputs[1]
                        bp = z.Params(memoryview(array.array("i", bias)).cast("B").cast("i", [c_out]))
                        bp.setDType(tensor(z.QuantizedType(z.QuantizedScaleArray([x_step * s for s in w_steps], 0),
                                                           [0] * c_out, z.IntegerType.SInt32(), FP32), [c_out]))
                        op = cls(i.outputs[0], wp, bp, *self.conv_ints(cls, geometry, groups), self.BORDERS[border])
                        x0 = self.codes_for(math.prod(x_shape), 1, *x_ranges[0])
                        _, y_shape = conv_codes(x0, x_zp, x_shape, w, w_zps, w_shape, None, geometry, groups, border,
                                                [1.0] * c_out, 0, qmin, qmax)
                        y_type = tensor(z.QuantizedType(z.QuantizedScaleArray([1.0]), [y_zp], dtype, FP32), y_shape)
                        op.outputs[0].setDType(y_type)
                        op.cut_scale = z.QuantizedScaleArray(cut)
                        net.addOp(op)
                        net.addOp(z.Output([op.outputs[0]]))
                        s = q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])
                        # Each input through the same session: small codes, then wide ones.
                        for seed, (lo, hi) in enumerate(x_ranges):
                            x = self.codes_for(math.prod(x_shape), 1 + seed, lo, hi)
                            expected, _ = conv_codes(x, x_zp, x_shape, w, w_zps, w_shape, bias, geometry, groups, border,
                                                     cut, y_zp, qmin, qmax)
                            feed = q.Tensor(memoryview(array.array(code, x)).cast("B").cast(code, x_shape), x_type)
                            feeds = [feed] if held else [feed, q.Tensor(w_data, w_type)]
                            got = memoryview(s.forward(feeds)[0]).cast("B").cast(code).tolist()
                            self.assertEqual(got, expected, "input codes %d..%d, weights %s"
                                             % (lo, hi, "held" if held else "an input"))
                            # Not all saturated: the codes carry the sums.
                            self.assertGreater(len(set(got)), 3)


    def test_wide_accumulators_round_half_to_even(self):
        """A 1x1 convolution of five SInt32 channels (zero points 0, no bias) whose
        accumulator passes 2^64, so acc * m takes more than 128 bits; the code is rne(acc
        * m * 2^-exp), worked out by hand. Four products (-2^31)(-2^31) give 2^64, four
        (-2^31)(2^31 - 1) give -2^64 + 2^33; the fifth sets the fraction."""
        top, low = (1 << 31) - 1, -(1 << 31)
        cases = [
            # x codes, w codes, m, exp, code
            ([low] * 4 + [-4], [low] * 5, 1, 34, 2 ** 30),               # 2^30 + 1/2: down to even
            ([low] * 4 + [-12], [low] * 5, 1, 34, 2 ** 30 + 2),          # 2^30 + 3/2: up to even
            ([low] * 4 + [-5], [low] * 5, 1, 34, 2 ** 30 + 1),           # 2^30 + 5/8
            ([low] * 4 + [4], [low] * 5, 1, 34, 2 ** 30),                # 2^30 - 1/2: up to even
            ([low] * 5, [top] * 4 + [8], 1, 34, -2 ** 30),               # -2^30 - 1/2: towards zero
            ([low] * 5, [top] * 4 + [16], 1, 34, -2 ** 30 - 2),          # -2^30 - 3/2: away from zero
            ([low] * 4 + [-8], [low] * 5, 3, 35, 3 * 2 ** 29 + 2),       # 3 (2^64 + 2^34) 2^-35 = 3 2^29 + 3/2
        ]
        S32 = z.IntegerType.SInt32()
        element = z.QuantizedType(z.QuantizedScaleArray([1.0]), [0], S32, FP32)
        for x, w, m, exp, code in cases:
            with self.subTest(x=x[-1], w=w[-1], m=m, exp=exp):
                net = z.Network("k", z.ONNX, "1.0")
                i = z.Input([tensor(element, [1, 5, 1, 1])])
                net.addOp(i)
                wp = z.Params(memoryview(array.array("i", w)).cast("B").cast("i", [1, 5, 1, 1]))
                wp.setDType(tensor(element, [1, 5, 1, 1]))
                op = z.Conv2d(i.outputs[0], wp, None, 1, 0, 1)
                op.cut_scale = z.ExpQuantizedScaleArray([m], [exp], [m * 2.0 ** -exp])
                net.addOp(op)
                net.addOp(z.Output([op.outputs[0]]))
                s = q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])
                feed = q.Tensor(memoryview(array.array("i", x)).cast("B").cast("i", [1, 5, 1, 1]),
                                tensor(element, [1, 5, 1, 1]))
                self.assertEqual(memoryview(s.forward([feed])[0]).cast("B").cast("i").tolist(), [code])


# --------------------------------------------------------------------------
# Codes as docs/quantizer.md defines them ("Codes on the host"), at every storage width,
# against exact fractions: casts, and the activations and pools computed on codes.

# (name, scale array, the step it stands for)
STEP_FORMS = [
    ("power of two", lambda: z.ExpQuantizedScaleArray([1], [7], [1.0]), Fraction(1, 128)),
    ("62-bit m", lambda: z.ExpQuantizedScaleArray([2 ** 61 + 12345], [68], [1.0]), Fraction(2 ** 61 + 12345, 2 ** 68)),
    ("plain scale", lambda: z.QuantizedScaleArray([0.0123]), Fraction(as_f32(0.0123))),
    ("plain scale 2", lambda: z.QuantizedScaleArray([0.00917]), Fraction(as_f32(0.00917))),
]


def exact_type(st, form, zp, shape):
    return tensor(z.QuantizedType(form[1](), [zp], st.dtype, FP32), shape)


def rne_code(st, real, step, zp):
    """The code of a real value (a fraction): rounded half to even, saturated."""
    return min(max(round(real / step) + zp, st.qmin), st.qmax)


def probe_codes(st, zp, ratio, seed, count=40):
    """Codes of a storage to map by `ratio` (step in / step out): both ends, the zero
    point, a spread of others and those whose image lies nearest to a half-integer
    (exactly on one where there is such a code)."""
    rng = __import__("random").Random(seed)
    picks = [st.qmin, st.qmax, zp, min(zp + 1, st.qmax)] + [rng.randint(st.qmin, st.qmax) for _ in range(count)]
    pool = range(st.qmin, st.qmax + 1) if st.qmax - st.qmin < 1 << 16 else [
        rng.randint(st.qmin, st.qmax) for _ in range(1 << 15)]
    p, q_ = ratio.numerator, ratio.denominator
    ties = sorted(pool, key=lambda c: abs(2 * ((c - zp) * p % q_) - q_))
    return picks + ties[:12]


def nearest_f32(real):
    """The 32-bit float nearest to a fraction, ties to even."""
    x = as_f32(float(real))
    bits = array.array("f", [x]).tobytes()
    k = int.from_bytes(bits, "little")
    around = [array.array("f", ((k + d) & 0xFFFFFFFF).to_bytes(4, "little"))[0] for d in (-1, 0, 1)]
    around = [v for v in around if math.isfinite(v)]
    return min(around, key=lambda v: (abs(Fraction(v) - real), int.from_bytes(array.array("f", [v]).tobytes(),
                                                                               "little") & 1))


def codes_tensor(st, codes, t):
    return q.Tensor(memoryview(array.array(st.code, codes)).cast("B").cast(st.code, [len(codes)]), t)


class ExactCodes(unittest.TestCase):
    def test_casts(self):
        """Codes to FP64 and FP32 rounded once, FP64 numbers to codes and codes to the codes of
        another quantization exactly, at every width and with steps of 62-bit m."""
        backend = ambra.Ambra.Init()
        for k, storage in enumerate(STORAGES):
            st = Storage(*storage)
            for i, form in enumerate(STEP_FORMS):
                other = STEP_FORMS[(i + 1) % len(STEP_FORMS)]
                out_st = Storage(*STORAGES[(k + 3) % len(STORAGES)])
                zp, out_zp = (st.qmin + st.qmax + 1) // 2 - 7 * k, out_st.qmin + (out_st.qmax - out_st.qmin) // 3
                with self.subTest(storage=st.name, step=form[0]):
                    codes = probe_codes(st, zp, form[2] / other[2], k * 10 + i)
                    t = exact_type(st, form, zp, [len(codes)])
                    x = codes_tensor(st, codes, t)
                    real = [(c - zp) * form[2] for c in codes]
                    as64 = ambra.Cast(x, t, tensor(z.FloatType.FP64(), [len(codes)]), backend)
                    self.assertEqual(memoryview(as64).cast("B").cast("d").tolist(), [float(r) for r in real])
                    as32 = ambra.Cast(x, t, tensor(FP32, [len(codes)]), backend)
                    self.assertEqual(memoryview(as32).cast("B").cast("f").tolist(), [nearest_f32(r) for r in real])
                    to = exact_type(out_st, other, out_zp, [len(codes)])
                    moved = memoryview(ambra.Cast(x, t, to, backend)).cast("B").cast(out_st.code).tolist()
                    self.assertEqual(moved, [rne_code(out_st, r, other[2], out_zp) for r in real])
                    # FP64 numbers on and beside the half steps, far beyond the codes, NaN
                    numbers = [float((n + Fraction(1, 2)) * form[2]) for n in range(-3, 4)]
                    numbers += [float((c - zp) * form[2] * Fraction(1001, 1000)) for c in codes[:20]]
                    numbers += [1e300, -1e300, math.inf, -math.inf, math.nan, 5e-324, -0.0]
                    t2 = exact_type(st, form, zp, [len(numbers)])
                    src = q.Tensor(memoryview(array.array("d", numbers)).cast("B").cast("d", [len(numbers)]),
                                   tensor(z.FloatType.FP64(), [len(numbers)]))
                    got = memoryview(ambra.Cast(src, src.dtype(), t2, backend)).cast("B").cast(st.code).tolist()
                    expected = [min(max(zp, st.qmin), st.qmax) if math.isnan(v) else
                                (st.qmax if v > 0 else st.qmin) if math.isinf(v) else
                                rne_code(st, Fraction(v), form[2], zp) for v in numbers]
                    self.assertEqual(got, expected)

    # (name, operation on a value, real result of one input value (a fraction) or of a
    # window, output shape): inputs of shape [1, 2, 4, 4]
    OPERATIONS = [
        ("relu", lambda v: z.ReLU(v), lambda x: max(x, 0)),
        ("relu threshold", lambda v: z.ReLU(v, 0.0, math.inf, -0.3),
         lambda x: x if x >= Fraction(as_f32(-0.3)) else 0),
        ("relu capped", lambda v: z.ReLU(v, 0.0, 0.7), lambda x: min(max(x, 0), Fraction(as_f32(0.7)))),
        ("leaky relu", lambda v: z.ReLU(v, 0.1), lambda x: x if x >= 0 else Fraction(as_f32(0.1)) * x),
        ("hardtanh", lambda v: z.Hardtanh(v, -0.45, 0.6),
         lambda x: min(max(x, Fraction(as_f32(-0.45))), Fraction(as_f32(0.6)))),
        ("clamp", lambda v: z.ClampScalar(v, -1e9, 0.25), lambda x: min(x, Fraction(0.25))),
        ("max pool", lambda v: z.MaxPool2d(v, 2, 2, 0, 0, 1), max),
        # 3x3 windows, stride 2, padding 1 skipped
        ("max pool padded", lambda v: z.MaxPool2d(v, 3, 2, 1, 1, 1), None),
        ("avg pool", lambda v: z.AvgPool2d(v, 2, 2, 0, 0), lambda w: sum(w) / len(w)),
        # 3x3 windows, stride 2, padding 1 not counted, and a divisor of 7
        ("avg pool padded", lambda v: z.AvgPool2d(v, 3, 2, 1, 1), None),
        ("avg pool divisor", lambda v: z.AvgPool2d(v, 3, 2, 1, 1, False, 7), None),
    ]

    @staticmethod
    def windows(real, size, stride, pad):
        """The values of each window of an NCHW [1, 2, 4, 4] tensor inside the input."""
        out = []
        for c in range(2):
            for i in range((4 + 2 * pad - size) // stride + 1):
                for j in range((4 + 2 * pad - size) // stride + 1):
                    out.append([real[(c * 4 + r) * 4 + t] for r in range(i * stride - pad, i * stride - pad + size)
                                for t in range(j * stride - pad, j * stride - pad + size) if 0 <= r < 4 and 0 <= t < 4])
        return out

    def test_activations_and_pools(self):
        """Each one's exact real result rounded once, with one quantization in and out and
        with another (other steps, zero points and storage)."""
        for k, storage in enumerate(STORAGES):
            st = Storage(*storage)
            zp = (st.qmin + st.qmax + 1) // 2 + 5
            for same in (True, False):
                out_st = st if same else Storage(*STORAGES[(k + 2) % len(STORAGES)])
                x_form, y_form = (STEP_FORMS[2], STEP_FORMS[2]) if same else (STEP_FORMS[k % 4], STEP_FORMS[(k + 1) % 4])
                y_zp = zp if same else out_st.qmin + (out_st.qmax - out_st.qmin) * 2 // 5
                codes = probe_codes(st, zp, x_form[2] / y_form[2], k, count=16)[:32]
                real = [(c - zp) * x_form[2] for c in codes]
                for name, make, f in self.OPERATIONS:
                    with self.subTest(storage=st.name, same=same, op=name):
                        net = z.Network("e", z.ONNX, "1.0")
                        t = exact_type(st, x_form, zp, [1, 2, 4, 4])
                        i = z.Input([t])
                        net.addOp(i)
                        op = make(i.outputs[0])
                        net.addOp(op)
                        shape = op.outputs[0].tensorType().shape
                        op.outputs[0].setDType(exact_type(out_st, y_form, y_zp, shape))
                        net.addOp(z.Output([op.outputs[0]]))
                        feed = q.Tensor(memoryview(array.array(st.code, codes)).cast("B").cast(st.code, [1, 2, 4, 4]), t)
                        s = q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])
                        got = memoryview(s.forward([feed])[0]).cast("B").cast(out_st.code).tolist()
                        if "pool" not in name:
                            results = [f(x) for x in real]
                        elif name == "max pool":
                            results = [max(w) for w in self.windows(real, 2, 2, 0)]
                        elif name == "max pool padded":
                            results = [max(w) for w in self.windows(real, 3, 2, 1)]
                        elif name == "avg pool":
                            results = [f(w) for w in self.windows(real, 2, 2, 0)]
                        else:
                            results = [sum(w) / (7 if "divisor" in name else len(w))
                                       for w in self.windows(real, 3, 2, 1)]
                        self.assertEqual(got, [rne_code(out_st, r, y_form[2], y_zp) for r in results])

    def test_fake_quantization_computes_in_fp64(self):
        """Under fakeQF codes are FP32 numbers, read and written in FP64 arithmetic:
        (c - z) s, the operation, then v / s + z rounded to FP32."""
        step, zp = as_f32(0.0123), 5.0
        element = z.QuantizedType(z.QuantizedScaleArray([step]), [int(zp)], FP32, FP32)
        codes = [123456792.0, -98765432.0, 16777216.0, 7.5, -3.25, 5.0, 1e-3, 3e9]
        cases = [
            ("relu", z.ReLU, lambda v: max(v, 0.0)),
            ("hardtanh", lambda v: z.Hardtanh(v, -1e6, 1e6), lambda v: min(max(v, as_f32(-1e6)), as_f32(1e6))),
        ]
        for name, make, f in cases:
            with self.subTest(op=name):
                net = z.Network("f", z.ONNX, "1.0")
                t = tensor(element, [len(codes)])
                i = z.Input([t])
                net.addOp(i)
                op = make(i.outputs[0])
                net.addOp(op)
                op.outputs[0].setDType(t)
                net.addOp(z.Output([op.outputs[0]]))
                s = q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])
                ambra.Ambra(s.backends[0]).setFakeQf(True)
                feed = q.Tensor(memoryview(array.array("f", codes)).cast("B").cast("f", [len(codes)]), t)
                got = memoryview(s.forward([feed])[0]).cast("B").cast("f").tolist()
                self.assertEqual(got, [as_f32(f((c - zp) * step) / step + zp) for c in codes])

    def test_steps_that_are_not_positive_are_refused(self):
        """A step that is not a finite positive number, or out of range, has no codes: the
        session, the code generator, the served check and a cast refuse it alike, naming
        the value."""
        st = Storage(*STORAGES[0])
        positive = "a step that is not a finite positive number"
        for scale, reason in [(z.QuantizedScaleArray([0.0]), positive), (z.QuantizedScaleArray([-0.25]), positive),
                              (z.QuantizedScaleArray([math.nan]), positive),
                              (z.QuantizedScaleArray([math.inf]), positive),
                              (z.ExpQuantizedScaleArray([0], [3], [1.0]), positive),
                              (z.ExpQuantizedScaleArray([-1], [3], [1.0]), positive),
                              (z.ExpQuantizedScaleArray([1], [1 << 21], [1.0]), "a step 1 * 2^-2097152 out of range")]:
            with self.subTest(scale=str(scale)):
                bad = tensor(z.QuantizedType(scale, [0], st.dtype, FP32), [4])
                for op_of in (z.ReLU, z.Sigmoid):
                    net = z.Network("b", z.ONNX, "1.0")
                    i = z.Input([tensor(st.element([STEP]), [4])])
                    net.addOp(i)
                    op = op_of(i.outputs[0])
                    net.addOp(op)
                    op.outputs[0].setDType(bad)
                    net.addOp(z.Output([op.outputs[0]]))
                    with tempfile.TemporaryDirectory() as folder:
                        texts = consumer_errors(net, os.path.join(folder, "gen"))
                        self.assertEqual(os.listdir(folder), [])
                    key = "operation %d (%s)" % (op.op_id, op.typeKey())
                    for name, start in [("host", "output 0 of %s has " % key),
                                        ("generator", "%s cannot be generated: value %d has " % (
                                            key, op.outputs[0].v_id)),
                                        ("served", "op %d (%s): " % (op.op_id, op.typeKey()))]:
                        self.assertIn(start if name == "served" else start + reason, texts[name] or "", name)
                        self.assertIn(reason, texts[name], name)
                x = codes_tensor(st, [1, 2, 3, 4], tensor(st.element([STEP]), [4]))
                with self.assertRaises(z.Error) as refused:
                    ambra.Cast(x, x.dtype(), bad, ambra.Ambra.Init())
                self.assertIn("Cast: the result has " + reason, str(refused.exception))

    def test_values_moved_keep_their_codes(self):
        """Operations on real values in FP64: with one quantization in and out, a moved
        value keeps its code at every width (32-bit codes and 62-bit steps included)."""
        for storage in STORAGES:
            st = Storage(*storage)
            for form in STEP_FORMS:
                with self.subTest(storage=st.name, step=form[0]):
                    codes = probe_codes(st, st.zp, Fraction(1), 3, count=20)[:24]
                    net = z.Network("m", z.ONNX, "1.0")
                    t = exact_type(st, form, st.zp, [2, 12])
                    i = z.Input([t])
                    net.addOp(i)
                    op = z.Transpose(i.outputs[0], [1, 0])
                    net.addOp(op)
                    op.outputs[0].setDType(exact_type(st, form, st.zp, [12, 2]))
                    net.addOp(z.Output([op.outputs[0]]))
                    feed = q.Tensor(memoryview(array.array(st.code, codes)).cast("B").cast(st.code, [2, 12]), t)
                    s = q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])
                    got = memoryview(s.forward([feed])[0]).cast("B").cast(st.code).tolist()
                    self.assertEqual(got, [codes[r * 12 + c] for c in range(12) for r in range(2)])


class ExpScales(unittest.TestCase):
    def test_codes_dequantize_at_m_times_two_to_minus_exp(self):
        # (m, exp, codes, real values)
        cases = [
            (1, 3, [8, -16], [1.0, -2.0]),
            (3, 3, [8, -16], [3.0, -6.0]),
            (1, -2, [1, -3], [4.0, -12.0]),
            (5, 0, [2, -1], [10.0, -5.0]),
        ]
        S8 = z.IntegerType.SInt8()
        backend = ambra.Ambra.Init()
        for m, exp, codes, real in cases:
            with self.subTest(m=m, exp=exp):
                # origin_scale deliberately unrelated: the hardware form decides.
                element = z.QuantizedType(z.ExpQuantizedScaleArray([m], [exp], [0.3]), [0], S8, FP32)
                t = tensor(element, [2])
                src = q.Tensor(memoryview(array.array("b", codes)).cast("B").cast("b", [2]), t)
                out = ambra.Cast(src, t, tensor(FP32, [2]), backend)
                self.assertEqual(memoryview(out).cast("B").cast("f").tolist(), real)
                # And back: the real values give the codes.
                back = ambra.Cast(out, tensor(FP32, [2]), t, backend)
                self.assertEqual(memoryview(back).cast("B").cast("b").tolist(), codes)

    def test_through_an_operation(self):
        """Add over exp-form codes into an FP32 output: the session's dequantization."""
        S8 = z.IntegerType.SInt8()
        element = z.QuantizedType(z.ExpQuantizedScaleArray([1], [3], [0.125]), [0], S8, FP32)
        net = z.Network("e", z.ONNX, "1.0")
        i = z.Input(tensor(element, [3]))
        net.addOp(i)
        a = z.Add(i.outputs[0], i.outputs[0])
        a.outputs[0].setDType(tensor(FP32, [3]))
        net.addOp(a)
        net.addOp(z.Output([a.outputs[0]]))
        s = q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])
        x = q.Tensor(memoryview(array.array("b", [8, -16, 1])).cast("B").cast("b", [3]), tensor(element, [3]))
        self.assertEqual(memoryview(s.forward([x])[0]).cast("B").cast("f").tolist(), [2.0, -4.0, 0.25])


class ExpScalesWithoutTheirM(Scratch):
    def consumers(self, n, gen):
        """What the consumers make of the value between n's Input and ReLU: the host backend,
        the code generator (writing into the folder `gen`) and the adapter's served check
        (`consumer_errors`: None where accepted), a cast of codes to FP32 (its values) and a
        tensor's dump (its text); the Error's text where one is refused."""
        t = n.ops[1].inputs[0].tensorType()
        codes = lambda: q.Tensor(memoryview(array.array("b", [8, -16, 1])).cast("B").cast("b", [3]), t)

        def cast():
            out = ambra.Cast(codes(), t, tensor(FP32, [3]), ambra.Ambra.Init())
            return memoryview(out).cast("B").cast("f").tolist()

        def dump():
            out = io.BytesIO()
            codes().dump(out, "SFT")
            return out.getvalue()

        results = consumer_errors(n, self.path(gen))
        for name, run in [("cast", cast), ("dump", dump)]:
            try:
                results[name] = run()
            except z.Error as e:
                results[name] = str(e)
        return results

    def test_an_exponent_without_its_m_is_read_by_no_consumer(self):
        """The constructor refuses an exponent without its m, and so does the reader of a
        network file that holds one, with the constructor's message. A node filled by hand past
        that check (no file road reaches one) meets every consumer of the steps, which refuses
        such a value instead of reading the step 2^-exp in its place."""
        element = z.QuantizedType(z.ExpQuantizedScaleArray([3], [3], [0.3]), [0], z.IntegerType.SInt8(), FP32)
        n = z.Network("e", z.ONNX, "1.0")
        i = z.Input([tensor(element, [3])])
        n.addOp(i)
        op = z.ReLU(i.outputs[0])
        n.addOp(op)
        n.addOp(z.Output([op.outputs[0]]))
        n.dumpJsonToFile(self.path("n.json"), True, False)
        with open(self.path("n.json")) as f:
            doc = json.load(f)
        scale = doc["values"][0]["dtype"]["element_dtype"]["scale"]
        self.assertEqual(scale["m"], [3])
        # As written, the step 3 * 2^-3 serves every consumer.
        self.assertEqual(self.consumers(z.Network.CreateFromJsonFile(self.path("n.json")), "gen"),
                         {"host": None, "generator": None, "served": None, "cast": [3.0, -6.0, 0.375],
                          "dump": b"3 -6 0.375\n"})
        refused = "ExpQuantizedScaleArray: m, exp and origin_scale differ in length (0, 1, 1)"
        self.assertIn(refused, error_of(lambda: z.ExpQuantizedScaleArray([], [3], [0.3])))
        scale["m"] = []
        with open(self.path("n.json"), "w") as f:
            json.dump(doc, f)
        self.assertIn("the network JSON file %s: values[0].dtype.element_dtype.scale (%s): %s"
                      % (self.path("n.json"), z.ExpQuantizedScaleArray.type_key, refused),
                      error_of(lambda: z.Network.CreateFromJsonFile(self.path("n.json"))))
        element.setScale(nt.exp_scales_by_hand([], [3], [0.3]))
        results = self.consumers(n, "refused")
        host = "input 0 of operation %d (%s) has a step that is not a finite positive number" % (op.op_id,
                                                                                                 op.typeKey())
        for name, expected in [("host", host),
                               ("cast", "Cast: the input has a step that is not a finite positive number"),
                               ("dump", refused), ("generator", refused),
                               ("served", "op %d (%s): no code generator record: %s\n  op %d (%s): %s"
                                % (i.op_id, i.typeKey(), refused, op.op_id, op.typeKey(), host))]:
            with self.subTest(consumer=name):
                self.assertIsInstance(results[name], str)
                self.assertIn(expected, results[name])
        self.assertFalse(os.path.exists(self.path("refused")))


class StepsAlongAnAxis(Scratch):
    """Steps and zero points map onto a value's elements: one each, or one per element
    along the scale's axis. Lists of another length, or an axis the value lacks, are
    refused by every consumer of the codes, naming the value, rather than read wrapped
    around or cut short."""

    SHAPE = [2, 4, 3]

    @staticmethod
    def element(steps, zero_points, axis):
        return z.QuantizedType(z.QuantizedScaleArray(steps, axis), zero_points, z.IntegerType.SInt16(), FP32)

    def network(self, element, on_output):
        """Input -> op -> Output with the quantization `element` on the input (Sigmoid into
        FP32), or on the output of a ReLU of a per-tensor input."""
        n = z.Network("a", z.ONNX, "1.0")
        t = tensor(element if not on_output else z.QuantizedType(z.QuantizedScaleArray([0.5]), [0],
                                                                   z.IntegerType.SInt16(), FP32), self.SHAPE)
        i = z.Input([t])
        n.addOp(i)
        op = z.ReLU(i.outputs[0]) if on_output else z.Sigmoid(i.outputs[0])
        n.addOp(op)
        op.outputs[0].setDType(tensor(element, self.SHAPE) if on_output else tensor(FP32, self.SHAPE))
        n.addOp(z.Output([op.outputs[0]]))
        return n, op

    def test_lists_that_do_not_map_are_refused(self):
        rows = [  # steps, zero points, axis, the reason
            ([0.5, 0.25, 0.125], [0] * 3, 1, "3 steps and 3 zero points along axis 1 of extent 4"),
            ([0.5] * 5, [0], 1, "5 steps and 1 zero points along axis 1 of extent 4"),
            ([0.5], [0, 1], -2, "1 steps and 2 zero points along axis -2 of extent 4"),
            ([0.5] * 4, [0, 1], 1, "4 steps and 2 zero points along axis 1 of extent 4"),
            ([0.5] * 3, [0] * 3, 3, "3 steps and 3 zero points along axis 3, which a value of 3 dimensions does not have"),
            ([0.5] * 2, [0], -4, "2 steps and 1 zero points along axis -4, which a value of 3 dimensions does not have"),
        ]
        for steps, zero_points, axis, reason in rows:
            element = self.element(steps, zero_points, axis)
            for on_output in (False, True):
                with self.subTest(steps=len(steps), zero_points=len(zero_points), axis=axis, on_output=on_output):
                    n, op = self.network(element, on_output)
                    value = op.outputs[0] if on_output else op.inputs[0]
                    texts = consumer_errors(n, self.path("gen"))
                    self.assertFalse(os.path.exists(self.path("gen")))
                    producer = n.ops[1] if on_output else n.ops[0]
                    side = "output" if on_output else "input"
                    for name, start in [("host", "%s 0 of operation %d (%s) has " % (side, op.op_id, op.typeKey())),
                                        ("generator", "operation %d (%s) cannot be generated: value %d has "
                                         % (producer.op_id, producer.typeKey(), value.v_id)),
                                        ("served", "op %d (%s)" % (producer.op_id, producer.typeKey()))]:
                        self.assertIsNotNone(texts[name], "%s accepted it" % name)
                        self.assertIn(start + reason if name != "served" else start, texts[name], name)
                        self.assertIn(reason, texts[name], name)
                    # casts: codes of the value to FP32, FP32 numbers to its codes
                    t = tensor(element, self.SHAPE)
                    codes = q.Tensor(memoryview(array.array("h", range(24))).cast("B").cast("h", self.SHAPE), t)
                    numbers = q.Tensor(memoryview(array.array("f", [0.5] * 24)).cast("B").cast("f", self.SHAPE),
                                       tensor(FP32, self.SHAPE))
                    for given, to, which in [(codes, tensor(FP32, self.SHAPE), "input"), (numbers, t, "result")]:
                        with self.assertRaises(z.Error) as refused:
                            ambra.Cast(given, given.dtype(), to, ambra.Ambra.Init())
                        self.assertIn("Cast: the %s has %s" % (which, reason), str(refused.exception))

    def test_a_bias_on_codes_is_checked_too(self):
        """A convolution's quantized bias, which the codes path reads per output channel:
        two steps for four channels are refused alike, not read as channels 0, 1, 0, 1."""
        n = z.Network("b", z.ONNX, "1.0")
        s8 = lambda steps, shape, axis=-1: tensor(z.QuantizedType(z.QuantizedScaleArray(steps, axis), [0] * len(steps),
                                                                  z.IntegerType.SInt8(), FP32), shape)
        i = z.Input([s8([0.5], [1, 2, 2, 2])])
        n.addOp(i)
        w = z.Params(s8([0.25], [4, 2, 1, 1]))
        w.setData(array.array("b", range(8)).tobytes())
        b = z.Params(s8([0.125, 0.25], [4], 0))
        b.setData(array.array("b", [1, 2, 3, 4]).tobytes())
        op = z.Conv2d(i.outputs[0], w, b, 1, 0, 1)
        n.addOp(op)
        op.outputs[0].setDType(s8([0.5], [1, 4, 2, 2]))
        op.setAttr("cut_scale", z.QuantizedScaleArray([0.25]))
        n.addOp(z.Output([op.outputs[0]]))
        reason = "its bias has 2 steps and 2 zero points along axis 0 of extent 4"
        texts = consumer_errors(n, self.path("gen"))
        for name, start in [("host", "operation %d (%s) cannot be computed: " % (op.op_id, op.typeKey())),
                            ("generator", "operation %d (%s) cannot be generated: " % (op.op_id, op.typeKey())),
                            ("served", "op %d (%s): operation %d (%s) cannot be computed: "
                             % (op.op_id, op.typeKey(), op.op_id, op.typeKey()))]:
            self.assertIn(start + reason, texts[name] or "", name)

    def test_lists_that_map_are_read_per_element(self):
        """One step, one zero point, or one per element along the axis (counted from either
        end): codes to FP64 and back, against (c - z[k]) s[k] computed here."""
        rows = [([0.5, 0.25, 0.125, 2.0], [0], 1), ([0.5], [3, -2, 0, 7], -2),
                ([0.5, 0.25, 0.125, 2.0], [3, -2, 0, 7], 1), ([0.25, 4.0], [1, -1], 0), ([0.125] * 3, [5], 2)]
        codes = [(i * 37) % 61 - 30 for i in range(24)]
        inner = {0: 12, 1: 3, -2: 3, 2: 1}
        for steps, zero_points, axis in rows:
            with self.subTest(steps=steps, zero_points=zero_points, axis=axis):
                t = tensor(self.element(steps, zero_points, axis), self.SHAPE)
                extent = self.SHAPE[axis]
                k = lambda i: (i // inner[axis]) % extent
                real = [float((c - pick(zero_points, k(i))) * Fraction(pick(steps, k(i)))) for i, c in enumerate(codes)]
                x = q.Tensor(memoryview(array.array("h", codes)).cast("B").cast("h", self.SHAPE), t)
                backend = ambra.Ambra.Init()
                as64 = ambra.Cast(x, t, tensor(z.FloatType.FP64(), self.SHAPE), backend)
                self.assertEqual(memoryview(as64).cast("B").cast("d").tolist(), real)
                back = ambra.Cast(as64, as64.dtype(), t, backend)
                self.assertEqual(memoryview(back).cast("B").cast("h").tolist(), codes)
                n, _ = self.network(t.element_dtype, False)
                self.assertEqual(consumer_errors(n, self.path("gen")), {"host": None, "generator": None, "served": None})


if __name__ == "__main__":
    unittest.main()

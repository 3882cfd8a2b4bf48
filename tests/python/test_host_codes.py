"""Quantized values on the host backend at memory speed, with the codes docs/quantizer.md
defines, against exact fractions: the vectorised mapping between codes and real values
(ties, saturation, steps far outside the doubles' normal range, steps per channel, a
number near a tie alone among others); the operations that only move elements, each class
whose kernel is registered as moving, on codes (one quantization in and out: every code
kept, at every step; another, each field of it changed alone: the code of each real value
rounded once to FP64); and two roundings of codes that no other test decides."""
import array
import collections
import functools
import glob
import itertools
import math
import os
import re
import struct
import unittest
from fractions import Fraction

import orvane.ambra as ambra
import orvane.qorm as q
import orvane.zemi as z
from test_quantized_kernels import STORAGES, Storage, as_f32, probe_codes
from zemi_testing import tensor

FP32 = z.FloatType.FP32()
FP64 = z.FloatType.FP64()

# (name, scale array of the steps given, the steps as fractions): power-of-two steps
# (m 1, and m 4), 62-bit m, plain scales (32-bit floats), and steps whose values lie
# below and above the doubles' normal numbers.
EXP = z.ExpQuantizedScaleArray
M35 = 29784063851
STEPS = [
    ("2^-6", lambda axis=-1, n=1: EXP([1] * n, [6 + k for k in range(n)], [1.0] * n, axis),
     lambda n=1: [Fraction(1, 2 ** (6 + k)) for k in range(n)]),
    ("4 * 2^-8", lambda axis=-1, n=1: EXP([4] * n, [8] * n, [1.0] * n, axis), lambda n=1: [Fraction(1, 64)] * n),
    ("62-bit m", lambda axis=-1, n=1: EXP([2 ** 61 + 12345 + k for k in range(n)], [68] * n, [1.0] * n, axis),
     lambda n=1: [Fraction(2 ** 61 + 12345 + k, 2 ** 68) for k in range(n)]),
    ("plain", lambda axis=-1, n=1: z.QuantizedScaleArray([0.0123, 0.00917, 0.3][:n], axis),
     lambda n=1: [Fraction(as_f32(s)) for s in [0.0123, 0.00917, 0.3][:n]]),
    ("2^-1080", lambda axis=-1, n=1: EXP([1] * n, [1080] * n, [1.0] * n, axis), lambda n=1: [Fraction(1, 2 ** 1080)] * n),
    ("62-bit m * 2^-1140", lambda axis=-1, n=1: EXP([2 ** 61 + 1] * n, [1140] * n, [1.0] * n, axis),
     lambda n=1: [Fraction(2 ** 61 + 1, 2 ** 1140)] * n),
    ("2^1000", lambda axis=-1, n=1: EXP([1] * n, [-1000] * n, [1.0] * n, axis), lambda n=1: [Fraction(2 ** 1000)] * n),
    # 1209667 * M = 2^55 + 2^31 + 1: that code's real value rounded to FP64 lies on a tie
    # of FP32, which the exact value does not.
    ("35-bit m", lambda axis=-1, n=1: EXP([M35 + 2 * k for k in range(n)], [40] * n, [1.0] * n, axis),
     lambda n=1: [Fraction(M35 + 2 * k, 2 ** 40) for k in range(n)]),
]


def nearest(real, bits, emin, emax):
    """The number of a binary format (bits significant bits, normal exponents emin to
    emax) nearest to a fraction, ties to even; an infinity beyond."""
    if real == 0:
        return 0.0
    a = abs(real)
    e = a.numerator.bit_length() - a.denominator.bit_length()
    e += 1 if Fraction(2) ** (e + 1) <= a else -1 if Fraction(2) ** e > a else 0
    unit = Fraction(2) ** (max(e, emin) - bits + 1)
    value = round(a / unit) * unit
    sign = -1.0 if real < 0 else 1.0
    if value >= Fraction(2) ** (emax + 1):
        return sign * math.inf
    return sign * float(value)


def fp64(real):
    return nearest(real, 53, -1022, 1023)


def fp32(real):
    return nearest(real, 24, -126, 127)


def code_of(st, real, step, zp):
    """rne(real / step) + zp saturated to the storage; NaN gives the zero point."""
    if isinstance(real, float) and math.isnan(real):
        return min(max(zp, st.qmin), st.qmax)
    if isinstance(real, float) and math.isinf(real):
        return st.qmax if real > 0 else st.qmin
    return min(max(round(Fraction(real) / step) + zp, st.qmin), st.qmax)


def next_double(x, up):
    bits = struct.unpack("<q", struct.pack("<d", x))[0]
    return struct.unpack("<d", struct.pack("<q", bits + (1 if (x >= 0) == up else -1)))[0]


def numbers_around(st, step, zp):
    """Numbers whose codes are decided by ties and by saturation: the halves between
    codes and the doubles beside them, the halves past both ends of the storage, far
    beyond, infinities, NaN, zeros, the least subnormals and a spread of others."""
    halves = [(n + Fraction(1, 2)) * step for n in range(-3, 4)]
    halves += [(st.qmax - zp + Fraction(1, 2)) * step, (st.qmin - zp - Fraction(1, 2)) * step]
    out = []
    for h in halves:
        v = fp64(h)
        if math.isfinite(v) and v != 0:
            out += [v, next_double(v, True), next_double(v, False)]
    out += [fp64((k * 37 % 101 - 50) * Fraction(17, 13) * step) for k in range(24)]
    out += [1e300, -1e300, math.inf, -math.inf, math.nan, 0.0, -0.0, 5e-324, -5e-324]
    return out


def feed(code, values, shape, t):
    return q.Tensor(memoryview(array.array(code, values)).cast("B").cast(code, list(shape)), t)


def out_list(t, code):
    return memoryview(t).cast("B").cast(code).tolist()


class MappingAgainstFractions(unittest.TestCase):
    """ambra.Cast and every real-valued operation map codes through Dequantize and
    Quantize; their vector loops against the exact mapping, per tensor and per channel."""

    def rows(self):
        for storage in STORAGES:
            st = Storage(*storage)
            for i, (name, scale, steps) in enumerate(STEPS):
                for zp in sorted({st.zp, st.qmin + (st.qmax - st.qmin) // 3 + i}):
                    yield st, name, scale, steps, zp

    def test_real_values_of_codes(self):
        backend = ambra.Ambra.Init()
        for st, name, scale, steps, zp in self.rows():
            with self.subTest(storage=st.name, step=name, zero_point=zp):
                if st.qmax - st.qmin < 256:
                    codes = list(range(st.qmin, st.qmax + 1))
                else:  # both ends, the zero point and a spread
                    codes = {st.qmin, st.qmax, zp, zp + 1, zp - 1} | {st.qmin + (st.qmax - st.qmin) * j // 37
                                                                        for j in range(38)}
                    codes = sorted(codes | {c for c in (zp + 1209667, zp - 1209667) if st.qmin <= c <= st.qmax})
                # Per tensor, then three steps along axis 0 (the same codes in each row).
                for per, shape in [(1, [len(codes)]), (3, [3, len(codes)])]:
                    element = z.QuantizedType(scale(0 if per > 1 else -1, per), [zp] * per, st.dtype, FP32)
                    t = tensor(element, shape)
                    x = feed(st.code, codes * per, shape, t)
                    real = [(c - zp) * s for s in steps(per) for c in codes]
                    as64 = ambra.Cast(x, t, tensor(FP64, shape), backend)
                    self.assertEqual(out_list(as64, "d"), [fp64(r) for r in real])
                    as32 = ambra.Cast(x, t, tensor(FP32, shape), backend)
                    self.assertEqual(out_list(as32, "f"), [fp32(r) for r in real])

    def test_codes_of_numbers(self):
        backend = ambra.Ambra.Init()
        for st, name, scale, steps, zp in self.rows():
            with self.subTest(storage=st.name, step=name, zero_point=zp):
                numbers = numbers_around(st, steps()[0], zp)
                for per, shape in [(1, [len(numbers)]), (3, [3, len(numbers)])]:
                    element = z.QuantizedType(scale(0 if per > 1 else -1, per), [zp] * per, st.dtype, FP32)
                    src = feed("d", numbers * per, shape, tensor(FP64, shape))
                    got = out_list(ambra.Cast(src, src.dtype(), tensor(element, shape), backend), st.code)
                    self.assertEqual(got, [code_of(st, v, s, zp) for s in steps(per) for v in numbers])

    def test_a_number_near_a_tie_among_numbers_far_from_one(self):
        """The vector loop rounds each quotient v / s taken in doubles and works out exactly
        the numbers whose quotient lies near a tie, looking for them a block of 512
        elements at a time. Here each number lies alone in its block, among zeros: the
        doubles nearest to (n + 1/2) s and the two on either side, for n across the
        storage, with the step (2^61 + 12544) 2^-68, whose nearest double lies half a unit
        in the last place below it. v / s taken in doubles then falls on the wrong side of
        the tie for many of them, and for some by more than 2^-53 of the quotient."""
        block, m = 512, 2 ** 61 + 12544
        step = Fraction(m, 2 ** 68)
        backend = ambra.Ambra.Init()
        s8, s16, s32 = (Storage(*STORAGES[i]) for i in (0, 2, 4))
        for st, zp in [(s16, 0), (s16, 300), (s8, 3), (s32, 70000)]:
            with self.subTest(storage=st.name, zero_point=zp):
                low, high = st.qmin - zp, st.qmax - zp
                numbers = []
                for n in sorted({low + (high - low) * k // 600 for k in range(601)}):
                    v = fp64((n + Fraction(1, 2)) * step)
                    up, down = next_double(v, True), next_double(v, False)
                    numbers += [v, up, down, next_double(up, True), next_double(down, False)]
                # The doubles' quotient alone would give some of them another code.
                self.assertTrue(any(round(v / float(step)) != round(Fraction(v) / step) for v in numbers))
                values = array.array("d", bytes(8 * block * len(numbers)))
                values[::block] = array.array("d", numbers)
                shape = [len(values)]
                src = feed("d", values, shape, tensor(FP64, shape))
                element = z.QuantizedType(EXP([m], [68], [1.0]), [zp], st.dtype, FP32)
                got = out_list(ambra.Cast(src, src.dtype(), tensor(element, shape), backend), st.code)
                self.assertEqual(got[::block], [code_of(st, v, step, zp) for v in numbers])
                self.assertEqual(set(got[1::block]), {zp})


# Operations that move elements: (name, input shapes, the operation, the reference: from
# the inputs (a list of elements each) the elements of the outputs, in order and
# flattened, each an input's element, ("constant", number), or ("max", elements) or
# ("min", elements), the one of largest or smallest real value; merged distributions of
# the inputs; whether it is a pool, which computes exactly rather than on FP64 values
# where its input and output take one step each). The wide rows copy long runs of a row
# whole and gather narrow elements into words.
Move = collections.namedtuple("Move", "name shapes make reference distrs pool", defaults=(None, False))
PAD_VALUE = as_f32(0.3203125)  # 20.5 steps of 2^-6: a tie


def rows_of(x, width):
    return [x[r * width:(r + 1) * width] for r in range(len(x) // width)]


def pad_reflect(row, before, after):
    n, period = len(row), 2 * (len(row) - 1)
    out = []
    for j in range(n + before + after):
        src = (j - before) % period
        out.append(row[period - src if src >= n else src])
    return out


def max_pool(x, shape, size, stride, pad):
    """The windows of a max pool over the axes after the first two, padding skipped."""
    spatial = shape[2:]
    extents = [(n + 2 * pad - size) // stride + 1 for n in spatial]
    out = []
    for plane in range(shape[0] * shape[1]):
        for at in itertools.product(*(range(e) for e in extents)):
            window = []
            for tap in itertools.product(range(size), repeat=len(spatial)):
                where = [o * stride - pad + t for o, t in zip(at, tap)]
                if all(0 <= w < n for w, n in zip(where, spatial)):
                    window.append(x[functools.reduce(lambda f, wn: f * wn[1] + wn[0], zip(where, spatial), plane)])
            out.append(("max", window))
    return out


def align_units(unit):
    return z.AlignedUnit([1], [unit])


MOVES = [
    Move("transpose", [[2, 3, 4]], lambda v: z.Transpose(v[0], [2, 0, 1]),
         lambda x: [x[0][(b * 3 + c) * 4 + a] for a in range(4) for b in range(2) for c in range(3)]),
    Move("transpose wide", [[12, 3, 10]], lambda v: z.Transpose(v[0], [1, 2, 0]),
         lambda x: [x[0][(c * 3 + a) * 10 + b] for a in range(3) for b in range(10) for c in range(12)]),
    Move("slice wide", [[2, 40]], lambda v: z.Slice(v[0], [0, 1], [2, 40], [1, 2]),
         lambda x: [x[0][r * 40 + c] for r in range(2) for c in range(1, 40, 2)]),
    Move("concat", [[2, 3], [2, 2]], lambda v: z.Concat(v, 1),
         lambda x: [e for r in range(2) for e in x[0][3 * r:3 * r + 3] + x[1][2 * r:2 * r + 2]]),
    Move("slice", [[4, 6]], lambda v: z.Slice(v[0], [1, 0], [4, 6], [2, 3]),
         lambda x: [x[0][r * 6 + c] for r in (1, 3) for c in (0, 3)]),
    Move("pad", [[2, 3]], lambda v: z.Pad(v[0], [1, 0, 0, 2], z.CONSTANT, z.FloatImm(PAD_VALUE)),
         lambda x: [("constant", PAD_VALUE) if i == 0 or j >= 3 else x[0][(i - 1) * 3 + j]
                    for i in range(3) for j in range(5)]),
    Move("pad reflection", [[2, 4]], lambda v: z.Pad(v[0], [0, 0, 2, 1], z.REFLECTION),
         lambda x: [e for row in rows_of(x[0], 4) for e in pad_reflect(row, 2, 1)]),
    Move("pad wide", [[2, 21]], lambda v: z.Pad(v[0], [0, 1, 3, 4], z.CONSTANT, z.FloatImm(PAD_VALUE)),
         lambda x: [("constant", PAD_VALUE) if i >= 2 or not 3 <= j < 24 else x[0][i * 21 + j - 3]
                    for i in range(3) for j in range(28)]),
    Move("reshape", [[2, 6]], lambda v: z.Reshape(v[0], [3, 4], z.Layout.Default(2)), lambda x: list(x[0])),
    Move("squeeze", [[2, 1, 3]], lambda v: z.Squeeze(v[0], [1]), lambda x: list(x[0])),
    Move("copy", [[2, 3]], lambda v: z.Copy(v[0]), lambda x: list(x[0])),
    Move("split", [[2, 5]], lambda v: z.Split(v[0], [2, 3], 1),
         lambda x: [x[0][r * 5 + c] for r in range(2) for c in range(2)] +
         [x[0][r * 5 + c] for r in range(2) for c in range(2, 5)]),
    Move("unstack", [[3, 4]], lambda v: z.Unstack(v[0], 1),
         lambda x: [x[0][r * 4 + c] for c in range(4) for r in range(3)]),
    Move("stack", [[2, 3], [2, 3]], lambda v: z.Stack(v, 1),
         lambda x: [x[b][a * 3 + c] for a in range(2) for b in range(2) for c in range(3)]),
    Move("swap order", [[2, 3, 2]], lambda v: z.SwapOrder(v[0], [2, 0, 1], 1),
         lambda x: [x[0][(a * 3 + (2, 0, 1)[i]) * 2 + c] for a in range(2) for i in range(3) for c in range(2)]),
    Move("roll", [[3, 4]], lambda v: z.Roll(v[0], [1, -3], [0, -1]),
         lambda x: [x[0][((i - 1) % 3) * 4 + (j + 3) % 4] for i in range(3) for j in range(4)]),
    Move("expand", [[2, 1, 3]], lambda v: z.Expand(v[0], [2, 4, 3]),
         lambda x: [x[0][a * 3 + c] for a in range(2) for b in range(4) for c in range(3)]),
    Move("align axis", [[2, 3]], lambda v: z.AlignAxis(v[0], [align_units(4)]),
         lambda x: [x[0][i * 3 + j] if j < 3 else ("constant", 0.0) for i in range(2) for j in range(4)]),
    # columns 1 and 4 are not valid
    Move("prune axis", [[2, 6]], lambda v: z.PruneAxis(v[0], [0]),
         lambda x: [x[0][i * 6 + j] for i in range(2) for j in (0, 2, 3, 5)],
         [[z.MergedAxisDistr([1], 6).setUnvalid(1, 2).setUnvalid(4, 5)]]),
    Move("channel shuffle", [[2, 6, 2]], lambda v: z.ChannelShuffle(v[0], 2),
         lambda x: [x[0][(n * 6 + (o % 2) * 3 + o // 2) * 2 + w]
                    for n in range(2) for o in range(6) for w in range(2)]),
    Move("pixel shuffle", [[1, 8, 2, 3]], lambda v: z.PixelShuffle(v[0], 2),
         lambda x: [x[0][((c * 4 + (h % 2) * 2 + w % 2) * 2 + h // 2) * 3 + w // 2]
                    for c in range(2) for h in range(4) for w in range(6)]),
    Move("upsample nearest", [[1, 1, 2, 3]], lambda v: z.Upsample(v[0], 4, 5, z.NEAREST),
         lambda x: [x[0][(i * 2 // 4) * 3 + j * 3 // 5] for i in range(4) for j in range(5)]),
    Move("upsample wide", [[1, 1, 3, 11]], lambda v: z.Upsample(v[0], 5, 26, z.NEAREST),
         lambda x: [x[0][(i * 3 // 5) * 11 + j * 11 // 26] for i in range(5) for j in range(26)]),
    Move("resize nearest", [[1, 2, 3, 2]], lambda v: z.Resize(v[0], [2, 5], z.ResizeInterpolation.INTER_NEAREST),
         lambda x: [x[0][(c * 3 + i * 3 // 2) * 2 + j * 2 // 5] for c in range(2) for i in range(2) for j in range(5)]),
    Move("max pool 1d", [[1, 2, 7]], lambda v: z.MaxPool1d(v[0], 3, 2, 1, 1, 1),
         lambda x: max_pool(x[0], [1, 2, 7], 3, 2, 1), pool=True),
    Move("max pool 2d", [[1, 2, 5, 5]], lambda v: z.MaxPool2d(v[0], 3, 2, 1, 1, 1),
         lambda x: max_pool(x[0], [1, 2, 5, 5], 3, 2, 1), pool=True),
    Move("max pool 3d", [[1, 2, 3, 4, 4]], lambda v: z.MaxPool3d(v[0], 2, 2, 0, 0, 1),
         lambda x: max_pool(x[0], [1, 2, 3, 4, 4], 2, 2, 0), pool=True),
    Move("maximum", [[2, 3], [2, 3]], lambda v: z.Maximum(v[0], v[1]),
         lambda x: [("max", pair) for pair in zip(x[0], x[1])]),
    Move("minimum broadcast", [[2, 3], [1, 3]], lambda v: z.Minimum(v[0], v[1]),
         lambda x: [("min", [x[0][r * 3 + c], x[1][c]]) for r in range(2) for c in range(3)]),
    Move("max", [[2, 5]], lambda v: z.Max(v[0], 1, False), lambda x: [("max", row) for row in rows_of(x[0], 5)]),
    Move("min", [[3, 4]], lambda v: z.Min(v[0], 0, True),
         lambda x: [("min", [x[0][r * 4 + c] for r in range(3)]) for c in range(4)]),
]

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def top_level_arguments(text, start):
    """The arguments of the call whose "(" ends at `start` in C++ text without comments
    and literals: split at the commas outside brackets, braces and template arguments."""
    args, depth, angles, begin, i = [], 0, 0, start, start
    while True:
        ch = text[i]
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            if depth == 0:
                return args + [text[begin:i]]
            depth -= 1
        elif depth == 0 and ch == "<":
            angles += 1
        elif depth == 0 and ch == ">" and text[i - 1] != "-":
            angles -= 1
        elif depth == 0 and angles == 0 and ch == ",":
            args.append(text[begin:i])
            begin = i + 1
        i += 1


def classes_whose_kernels_move():
    """The type keys of the node classes whose host kernel is registered as moving
    elements: ORVANE_REGISTER_KERNEL(zemi::XNode, supports, make, moves) in the kernels'
    sources."""
    keys = set()
    for path in glob.glob(os.path.join(ROOT, "backends", "ambra", "src", "kernels", "*.cc")):
        with open(path) as f:
            text = re.sub(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', " ", f.read(), flags=re.S)
        for call in re.finditer(r"\bORVANE_REGISTER_KERNEL\s*\(", text):
            args = top_level_arguments(text, call.end())
            if len(args) == 4:
                keys.add("orvane::" + re.sub(r"\s", "", args[0]))
    return keys


def numel(shape):
    n = 1
    for e in shape:
        n *= e
    return n


# A quantization of values: storage, step (an entry of STEPS or dyadic(...)), zero points
# and whether it takes one step and zero point per index of the first axis longer than 1
# (steps and zero points cycled along it) or one for the whole value.
Quant = collections.namedtuple("Quant", "st step zps per")


def quant(st, step, zps, per=False):
    return Quant(st, step, tuple(zps) if isinstance(zps, (list, tuple)) else (zps,), per)


def dyadic(*steps):
    """An entry of STEPS of the steps given (fractions over powers of two), cycled along an axis."""
    def pick(n=1):
        return [steps[k % len(steps)] for k in range(n)]

    def scale(axis=-1, n=1):
        return EXP([s.numerator for s in pick(n)], [s.denominator.bit_length() - 1 for s in pick(n)], [1.0] * n, axis)
    assert all(s.denominator & (s.denominator - 1) == 0 for s in steps)
    return ("/".join(str(s) for s in steps), scale, pick)


def quantized(qz, shape):
    """The element type of qz for a value of `shape`, and the step and zero point of the
    element at each position."""
    axis, n, inner = -1, 1, 1
    if qz.per:
        axis = next((a for a, e in enumerate(shape) if e > 1), 0)
        n, inner = shape[axis], numel(shape[axis + 1:])
    steps, zps = qz.step[2](n), [qz.zps[k % len(qz.zps)] for k in range(n)]
    element = z.QuantizedType(qz.step[1](axis, n), zps, qz.st.dtype, FP32)
    return element, lambda m: (steps[(m // inner) % n], zps[(m // inner) % n])


def run_move(case, in_qs, out_q, inputs):
    """The codes of the outputs of the operation (in order, flattened) on codes `inputs`
    (one list per input, input k quantized as in_qs[k]), and the step and zero point of
    each."""
    net = z.Network("m", z.ONNX, "1.0")
    types = [z.TensorType(quantized(qz, shape)[0], shape, z.Layout.Default(len(shape)), distrs)
             for qz, shape, distrs in zip(in_qs, case.shapes, case.distrs or [[]] * len(case.shapes))]
    i = z.Input(types)
    net.addOp(i)
    op = case.make(list(i.outputs))
    net.addOp(op)
    at = []
    for v in op.outputs:
        shape = v.tensorType().shape
        element, of = quantized(out_q, shape)
        v.setDType(tensor(element, shape))
        at += [of(m) for m in range(numel(shape))]
    net.addOp(z.Output(list(op.outputs)))
    s = q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])
    feeds = [feed(code, values, shape, t) for (code, values), shape, t in zip(inputs, case.shapes, types)]
    return [c for t in s.forward(feeds) for c in out_list(t, out_q.st.code)], at


def expected_moves(case, inputs, real, code_of_real, at):
    """The codes of the reference's elements: of an input's element (k, position, code)
    the code of real(element), of a constant the code of the number, at the step and zero
    point of each output position."""
    tagged = [[(k, m, c) for m, c in enumerate(values)] for k, (_, values) in enumerate(inputs)]
    out = []
    for e, (step, zp) in zip(case.reference(tagged), at):
        if e[0] in ("max", "min"):
            e = (max if e[0] == "max" else min)(e[1], key=real)
        out.append(code_of_real(Fraction(e[1]) if e[0] == "constant" else real(e), step, zp))
    return out


def some_codes(stored, shapes):
    """Inputs of `shapes`, input j stored as stored[j][0] and taking the codes stored[j][1]
    in a scattered order."""
    return [(st.code, [codes[(m * 7 + j * 5) % len(codes)] for m in range(numel(shape))])
            for j, ((st, codes), shape) in enumerate(zip(stored, shapes))]


class MovingCodes(unittest.TestCase):
    def test_the_table_holds_every_operation_that_moves_codes(self):
        """Each class whose host kernel is registered as moving elements has a row of MOVES,
        and each row is such a class."""
        in_table = set()
        for case in MOVES:
            values = [z.Value(z.TensorType(FP32, shape, z.Layout.Default(len(shape)), distrs))
                      for shape, distrs in zip(case.shapes, case.distrs or [[]] * len(case.shapes))]
            in_table.add(case.make(values).typeKey())
        self.assertEqual(in_table, classes_whose_kernels_move())

    def test_one_quantization_in_and_out_keeps_every_code(self):
        """The code itself: the real value it stands for, exactly, and back. Steps below
        and above the doubles' normal range too, whose real values FP64 does not hold."""
        for k, storage in enumerate(STORAGES):
            st = Storage(*storage)
            zp = st.zp + k
            codes = probe_codes(st, zp, Fraction(1), k, count=40)
            for entry in STEPS:
                qz = quant(st, entry, zp)
                step = entry[2]()[0]
                for case in MOVES:
                    with self.subTest(storage=st.name, step=entry[0], op=case.name):
                        inputs = some_codes([(st, codes)] * len(case.shapes), case.shapes)
                        got, at = run_move(case, [qz] * len(case.shapes), qz, inputs)
                        self.assertEqual(got, expected_moves(case, inputs, lambda e: (e[2] - zp) * step,
                                                             lambda r, s, z_: code_of(st, r, s, z_), at))

    def test_other_quantizations_map_each_real_value(self):
        """Inputs quantized otherwise give the code of each real value rounded once to FP64,
        as computing on real values does (a pool the code of the exact real value where
        its input takes one step); the padding value its own code. Each field of the
        quantization changed alone (step, zero point, storage, one step or steps along an
        axis, of the input or of the output), and several at once."""
        s8, u8, s16, u16, s32 = (Storage(*STORAGES[i]) for i in range(5))
        quarter = dyadic(Fraction(1, 4))
        y = quant(s8, quarter, 0)
        # (what differs, the inputs' quantization (or one for each input, cycled), the outputs')
        rows = [
            ("zero point", quant(s8, quarter, 5), y),
            ("zero point of the output", y, quant(s8, quarter, 5)),
            ("zero point of the first input", (quant(s8, quarter, 5), y), y),
            ("step coarser", quant(s8, dyadic(Fraction(1, 2)), 0), y),
            ("step finer: ties", quant(s8, dyadic(Fraction(1, 8)), 0), y),
            ("step not a power of two", quant(s8, dyadic(Fraction(as_f32(0.3))), 0), y),
            ("step of 62-bit m", quant(s8, STEPS[2], 0), y),
            ("storage wider", quant(s16, quarter, 0), y),
            ("storage unsigned", quant(u8, quarter, 0), y),
            ("storage of 32 bits", quant(s32, quarter, 0), y),
            ("storage of the output", y, quant(s16, quarter, 0)),
            ("steps along an axis, all the output's", quant(s8, quarter, 0, True), y),
            ("steps along an axis, the first the output's", quant(s8, dyadic(*map(Fraction, (0.25, 0.5, 0.125))), 0,
                                                                  True), y),
            ("zero points along an axis, the first the output's", quant(s8, quarter, (0, 5, -3), True), y),
            ("steps along an axis of the output, all the input's", y, quant(s8, quarter, 0, True)),
            ("several at once 0", quant(s8, STEPS[0], 3), quant(s16, STEPS[3], -7)),
            ("several at once 1", quant(u8, STEPS[3], 128), quant(s8, STEPS[0], 1)),
            ("several at once 2", quant(u8, STEPS[2], 100, True), quant(s32, STEPS[1], 70000)),
            ("several at once 3", quant(s16, STEPS[3], 300), quant(s8, STEPS[3], -2)),
            ("several at once 4", quant(u16, STEPS[0], 1 << 15, True), quant(s16, STEPS[2], 12)),
            ("several at once 5", quant(s8, STEPS[4], 0), quant(u8, STEPS[0], 128)),
        ]
        for a, (name, xs, y_q) in enumerate(rows):
            xs = (xs,) if isinstance(xs, Quant) else xs
            for case in MOVES:
                shapes = case.shapes
                in_qs = [xs[k % len(xs)] for k in range(len(shapes))]
                with self.subTest(row=name, op=case.name):
                    inputs = some_codes([(qz.st, probe_codes(qz.st, qz.zps[0], Fraction(1), a, count=30))
                                         for qz in in_qs], shapes)
                    got, at = run_move(case, in_qs, y_q, inputs)
                    of = [quantized(qz, shape)[1] for qz, shape in zip(in_qs, shapes)]

                    def real(e):
                        step, zp = of[e[0]](e[1])
                        exact = (e[2] - zp) * step
                        one_step = not in_qs[e[0]].per and not y_q.per
                        return exact if case.pool and one_step else Fraction(fp64(exact))

                    self.assertEqual(got, expected_moves(case, inputs, real,
                                                         lambda r, s, z_: code_of(y_q.st, r, s, z_), at))


class RoundingsOnCodes(unittest.TestCase):
    def test_a_capped_relu_caps_the_first_code_above_the_cap(self):
        """ReLU(max_value) with one quantization in and out: x >= max_value gives the
        code of max_value, also where max_value / step has a fraction below one half (the
        first code above the cap then rounds down to the cap's code, not to itself)."""
        # (cap, step): fractions of cap / step below, at and above one half, and none
        for cap, step in [(0.7, 0.3), (0.7, 0.25), (1.0, 0.3), (0.5, 0.3), (0.75, 0.25), (0.65, 0.2),
                          (2.3, 0.5), (0.1, 0.0123)]:
            for st in (Storage(*STORAGES[0]), Storage(*STORAGES[2]), Storage(*STORAGES[4])):
                with self.subTest(cap=cap, step=step, storage=st.name):
                    s = Fraction(as_f32(step))
                    top = Fraction(as_f32(cap))
                    element = z.QuantizedType(z.QuantizedScaleArray([step]), [0], st.dtype, FP32)
                    codes = list(range(-4, int(top / s) + 6))
                    net = z.Network("r", z.ONNX, "1.0")
                    t = tensor(element, [len(codes)])
                    i = z.Input([t])
                    net.addOp(i)
                    op = z.ReLU(i.outputs[0], 0.0, cap)
                    net.addOp(op)
                    op.outputs[0].setDType(t)
                    net.addOp(z.Output([op.outputs[0]]))
                    session = q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])
                    got = out_list(session.forward([feed(st.code, codes, [len(codes)], t)])[0], st.code)
                    self.assertEqual(got, [code_of(st, min(max(c * s, 0), top), s, 0) for c in codes])

    def test_a_tie_of_the_quotient_decided_by_the_bits_below_it(self):
        """Requantizing code 1 from step (2^51 + 5) 2^-60 to (2^50 + 2) 2^-58: the quotient
        (2^51 + 5) / (2^52 + 8) lies just above one half, which only the bits the exact
        division shifts out show (its remainder is exactly half the divisor); it rounds
        to 1, and -1 to -1."""
        x_step, y_step = Fraction(2 ** 51 + 5, 2 ** 60), Fraction(2 ** 50 + 2, 2 ** 58)
        for st in (Storage(*STORAGES[0]), Storage(*STORAGES[4])):
            with self.subTest(storage=st.name):
                x = tensor(z.QuantizedType(EXP([2 ** 51 + 5], [60], [1.0]), [0], st.dtype, FP32), [6])
                y = tensor(z.QuantizedType(EXP([2 ** 50 + 2], [58], [1.0]), [0], st.dtype, FP32), [6])
                codes = [1, -1, 3, -3, 2, 0]
                net = z.Network("t", z.ONNX, "1.0")
                i = z.Input([x])
                net.addOp(i)
                op = z.ReLU(i.outputs[0], 0.1)  # leaky: negative values rescaled too
                net.addOp(op)
                op.outputs[0].setDType(y)
                net.addOp(z.Output([op.outputs[0]]))
                session = q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])
                got = out_list(session.forward([feed(st.code, codes, [6], x)])[0], st.code)
                alpha = Fraction(as_f32(0.1))
                reference = [code_of(st, c * x_step if c >= 0 else alpha * c * x_step, y_step, 0) for c in codes]
                self.assertEqual(reference[:2], [1, 0])
                self.assertEqual(got, reference)
                # Cast computes the same requantization exactly.
                cast = ambra.Cast(feed(st.code, codes, [6], x), x, y, ambra.Ambra.Init())
                self.assertEqual(out_list(cast, st.code), [code_of(st, c * x_step, y_step, 0) for c in codes])


if __name__ == "__main__":
    unittest.main()

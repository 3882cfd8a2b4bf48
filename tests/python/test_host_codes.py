"""Quantized values on the host backend at memory speed, with the codes docs/quantizer.md
defines, against exact fractions: the vectorised mapping between codes and real values
(ties, saturation, steps far outside the doubles' normal range, steps per channel); the
operations that only move elements, on codes (one quantization in and out: every code
kept, at every step; another: the code of each real value rounded once to FP64); and two
roundings of codes that no other test decides."""
import array
import math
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


# Operations that move elements: (name, input shapes, the operation, the reference:
# from the inputs (a list of elements each) the output's elements, each an input's
# element or ("constant", number)); "maximum" picks by real value. The wide rows copy
# long runs of a row whole and gather narrow elements into words.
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


MOVES = [
    ("transpose", [[2, 3, 4]], lambda v: z.Transpose(v[0], [2, 0, 1]),
     lambda x: [x[0][(b * 3 + c) * 4 + a] for a in range(4) for b in range(2) for c in range(3)]),
    ("transpose wide", [[12, 3, 10]], lambda v: z.Transpose(v[0], [1, 2, 0]),
     lambda x: [x[0][(c * 3 + a) * 10 + b] for a in range(3) for b in range(10) for c in range(12)]),
    ("slice wide", [[2, 40]], lambda v: z.Slice(v[0], [0, 1], [2, 40], [1, 2]),
     lambda x: [x[0][r * 40 + c] for r in range(2) for c in range(1, 40, 2)]),
    ("concat", [[2, 3], [2, 2]], lambda v: z.Concat(v, 1),
     lambda x: [e for r in range(2) for e in x[0][3 * r:3 * r + 3] + x[1][2 * r:2 * r + 2]]),
    ("slice", [[4, 6]], lambda v: z.Slice(v[0], [1, 0], [4, 6], [2, 3]),
     lambda x: [x[0][r * 6 + c] for r in (1, 3) for c in (0, 3)]),
    ("pad", [[2, 3]], lambda v: z.Pad(v[0], [1, 0, 0, 2], z.CONSTANT, z.FloatImm(PAD_VALUE)),
     lambda x: [("constant", PAD_VALUE) if i == 0 or j >= 3 else x[0][(i - 1) * 3 + j]
                for i in range(3) for j in range(5)]),
    ("pad reflection", [[2, 4]], lambda v: z.Pad(v[0], [0, 0, 2, 1], z.REFLECTION),
     lambda x: [e for row in rows_of(x[0], 4) for e in pad_reflect(row, 2, 1)]),
    ("pad wide", [[2, 21]], lambda v: z.Pad(v[0], [0, 1, 3, 4], z.CONSTANT, z.FloatImm(PAD_VALUE)),
     lambda x: [("constant", PAD_VALUE) if i >= 2 or not 3 <= j < 24 else x[0][i * 21 + j - 3]
                for i in range(3) for j in range(28)]),
    ("reshape", [[2, 6]], lambda v: z.Reshape(v[0], [3, 4], z.Layout.Default(2)), lambda x: list(x[0])),
    ("upsample nearest", [[1, 1, 2, 3]], lambda v: z.Upsample(v[0], 4, 5, z.NEAREST),
     lambda x: [x[0][(i * 2 // 4) * 3 + j * 3 // 5] for i in range(4) for j in range(5)]),
    ("upsample wide", [[1, 1, 3, 11]], lambda v: z.Upsample(v[0], 5, 26, z.NEAREST),
     lambda x: [x[0][(i * 3 // 5) * 11 + j * 11 // 26] for i in range(5) for j in range(26)]),
    ("maximum", [[2, 3], [2, 3]], lambda v: z.Maximum(v[0], v[1]), "maximum"),
]


def numel(shape):
    n = 1
    for e in shape:
        n *= e
    return n


def run_move(case, in_types, out_type, inputs):
    """The output codes of the operation on codes `inputs` (one list per input)."""
    _, shapes, make, _ = case
    net = z.Network("m", z.ONNX, "1.0")
    i = z.Input(list(in_types))
    net.addOp(i)
    op = make(list(i.outputs))
    net.addOp(op)
    op.outputs[0].setDType(tensor(out_type[0], op.outputs[0].tensorType().shape))
    net.addOp(z.Output([op.outputs[0]]))
    s = q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])
    feeds = [feed(code, values, shape, t) for (code, values), shape, t in zip(inputs, shapes, in_types)]
    return out_list(s.forward(feeds)[0], out_type[1])


def expected_moves(case, inputs, real, code_of_real):
    """The codes of the reference's elements: of an input's element (k, position, code)
    the code of real(element), of a constant the code of the number."""
    _, _, _, reference = case
    tagged = [[(k, m, c) for m, c in enumerate(values)] for k, (_, values) in enumerate(inputs)]
    if reference == "maximum":
        picked = [max(pair, key=real) for pair in zip(*tagged)]
    else:
        picked = reference(tagged)
    return [code_of_real(Fraction(e[1]) if e[0] == "constant" else real(e)) for e in picked]


def some_codes(st, codes, shapes):
    """Inputs of `shapes` taking `codes` in a scattered order."""
    return [(st.code, [codes[(m * 7 + j * 5) % len(codes)] for m in range(numel(shape))])
            for j, shape in enumerate(shapes)]


class MovingCodes(unittest.TestCase):
    def test_one_quantization_in_and_out_keeps_every_code(self):
        """The code itself: the real value it stands for, exactly, and back. Steps below
        and above the doubles' normal range too, whose real values FP64 does not hold."""
        for k, storage in enumerate(STORAGES):
            st = Storage(*storage)
            zp = st.zp + k
            codes = probe_codes(st, zp, Fraction(1), k, count=40)
            for name, scale, steps in STEPS:
                element = z.QuantizedType(scale(), [zp], st.dtype, FP32)
                step = steps()[0]
                for case in MOVES:
                    with self.subTest(storage=st.name, step=name, op=case[0]):
                        inputs = some_codes(st, codes, case[1])
                        got = run_move(case, [tensor(element, s) for s in case[1]], (element, st.code), inputs)
                        self.assertEqual(got, expected_moves(case, inputs, lambda e: (e[2] - zp) * step,
                                                             lambda r: code_of(st, r, step, zp)))

    def test_other_quantizations_map_each_real_value(self):
        """Inputs quantized otherwise (another step, zero point or storage, steps per
        channel) give the code of each real value rounded once to FP64, as computing
        on real values does; the padding value its own code."""
        s8, u8, s16, u16, s32 = (Storage(*STORAGES[i]) for i in range(5))
        # input storage, steps (an index of STEPS), zero point, steps per row (axis 0);
        # output storage, step, zero point
        rows = [
            (s8, 0, 3, False, s16, 3, -7),
            (u8, 3, 128, False, s8, 0, 1),
            (u8, 2, 100, True, s32, 1, 70000),
            (s16, 3, 300, False, s8, 3, -2),
            (u16, 0, 1 << 15, True, s16, 2, 12),
            (s8, 4, 0, False, u8, 0, 128),
        ]
        for a, (x_st, x_step, x_zp, per, y_st, y_step, y_zp) in enumerate(rows):
            y_element = z.QuantizedType(STEPS[y_step][1](), [y_zp], y_st.dtype, FP32)
            step = STEPS[y_step][2]()[0]
            codes = probe_codes(x_st, x_zp, Fraction(1), a, count=30)
            for case in MOVES:
                shapes = case[1]
                with self.subTest(row=a, op=case[0]):
                    rows_of_input = shapes[0][0] if per else 1
                    x_steps = STEPS[x_step][2](rows_of_input)
                    x_element = z.QuantizedType(STEPS[x_step][1](0 if per else -1, rows_of_input),
                                                [x_zp] * rows_of_input, x_st.dtype, FP32)
                    inputs = some_codes(x_st, codes, shapes)
                    got = run_move(case, [tensor(x_element, s) for s in shapes], (y_element, y_st.code), inputs)

                    def real(e):  # element m of input k lies in row m // (its row's length)
                        row = (e[1] // (numel(shapes[e[0]]) // shapes[e[0]][0])) % rows_of_input
                        return Fraction(fp64((e[2] - x_zp) * x_steps[row]))

                    self.assertEqual(got, expected_moves(case, inputs, real, lambda r: code_of(y_st, r, step, y_zp)))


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

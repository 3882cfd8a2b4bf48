"""Calibration of the quantize pass against references written here: the kld threshold
on histograms of known shape, the asymmetric range clipped at the saturation, and the
codes of unsigned storage at the top of its range."""
import array
import math
import os
import random
import struct
import unittest

import orvane.quantizer as qt
import orvane.zemi as z
from zemi_testing import Scratch, f32


def f32_round(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def histogram(values, bins):
    """Bins of |x| over [0, max|x|], the top value in the last bin; exact zeros left out."""
    amax = max(abs(v) for v in values)
    hist = [0] * bins
    for v in values:
        if v != 0:
            hist[min(int(abs(v) / amax * bins), bins - 1)] += 1
    return hist, amax


def smooth(d, eps=1e-4):
    """Zero entries get eps, taken evenly from the others; None when that fails."""
    zeros = sum(1 for v in d if v == 0)
    if zeros == len(d):
        return None
    taken = eps * zeros / (len(d) - zeros)
    out = [eps if v == 0 else v - taken for v in d]
    return out if all(v > 0 for v in out) else None


def kld_edge(hist, levels):
    """Entropy calibration written out: for each candidate i the reference P (bins [0, i),
    the tail folded into bin i-1) against Q (bins [0, i) without the tail, merged into
    `levels` groups [g i / levels, (g + 1) i / levels), each spread over the bins where P
    is not zero); both smoothed, then normalised; the least KL(P||Q) wins."""
    bins = len(hist)
    best, best_i = float("inf"), bins
    for i in range(levels, bins + 1):
        p = [float(h) for h in hist[:i]]
        p[-1] += float(sum(hist[i:]))
        q = [0.0] * i
        for g in range(levels):
            a, b = g * i // levels, (g + 1) * i // levels
            nonzero = sum(1 for j in range(a, b) if p[j])
            for j in range(a, b):
                q[j] = sum(hist[a:b]) / nonzero if p[j] else 0.0
        p, q = smooth(p), smooth(q)
        if p is None or q is None:
            continue
        sp, sq = sum(p), sum(q)
        cost = sum(pj / sp * math.log((pj / sp) / (qj / sq)) for pj, qj in zip(p, q))
        if cost < best:
            best, best_i = cost, i
    return best_i


def ems_edge(hist, amax, qmax):
    """The edge whose saturation gives the least squared error over the bin centres:
    clipped above it, rounded to the nearest step (half to even) below it."""
    bins = len(hist)
    width = amax / bins
    best, best_edge = float("inf"), bins
    for edge in range(1, bins + 1):
        sat = edge * width
        step = sat / qmax
        cost = 0.0
        for j, h in enumerate(hist):
            if h:
                x = (j + 0.5) * width
                y = sat if x >= sat else round(x / step) * step
                cost += h * (x - y) * (x - y)
        if cost < best:
            best, best_edge = cost, edge
    return best_edge


def gaussian(count, seed):
    rng = random.Random(seed)
    return [f32_round(rng.gauss(0, 1)) for _ in range(count)]


def laplace_with_outliers(count, seed):
    rng = random.Random(seed)
    x = [f32_round(rng.choice([-1, 1]) * rng.expovariate(2.0)) for _ in range(count)]
    x[:4] = [40.0, -35.0, 38.0, 30.0]
    return x


class CalibrationTest(Scratch):
    def quantize(self, values, saturation, dtype=z.IntegerType.SInt8(), bin_num=1024,
                 asymmetric=False, params=None):
        """A one-input network y = relu(x) (or x * w for `params`), calibrated on `values`;
        returns the logger's sheets, the input and the parameter."""
        os.makedirs(self.path("data"), exist_ok=True)
        with open(self.path("data/x.bin"), "wb") as f:
            f.write(array.array("f", values).tobytes())
        n = z.Network("net", z.ONNX, "1.0")
        i = z.Input(f32(1, len(values)))
        n.addOp(i)
        w = None
        if params is None:
            op = z.ReLU(i.outputs[0])
        else:
            w = z.Params(memoryview(array.array("f", params)).cast("B").cast("f", [1, len(params)]))
            op = z.Multiply(i.outputs[0], w)
        n.addOp(op)
        n.addOp(z.Output([op.outputs[0]]))
        o = qt.QuantizerOptions(qt.ftmp, self.path("data"), "", qt.Target(2), self.path("log"),
                                self.path("jr"), saturation, qt.tensor, dtype, bin_num=bin_num,
                                asymmetric=asymmetric)
        n.setAITarget(z.PallasTarget(z.PA540))
        logger = qt.QuantizerLogger(n, o)
        ctx = z.PassContext(100, [], [], {"orvane.quantize.options": o,
                                           "orvane.quantize.logger": logger})
        z.Pass.Create("orvane.pallas.QuantizePass")(n, ctx)
        return logger, i.outputs[0], w

    def test_kld_threshold_matches_the_reference(self):
        table = [  # name, values, bins, clips well below max|x|
            ("gaussian", gaussian(20000, 1), 1024, False),
            ("gaussian, 512 bins", gaussian(20000, 2), 512, False),
            ("laplace with outliers", laplace_with_outliers(20000, 3), 1024, True),
            # a ReLU's output: half exact zeros, which take no part
            ("rectified gaussian", [max(v, 0.0) for v in gaussian(20000, 4)], 1024, False),
        ]
        for name, values, bins, clips in table:
            logger, x, _ = self.quantize(values, qt.kld, bin_num=bins)
            fx = logger.getFtmpSheet()[x.v_id]
            hist, amax = histogram(values, bins)
            edge = kld_edge(hist, 128)
            self.assertEqual(fx.max, [amax], name)
            self.assertEqual(fx.sat, [f32_round(edge * (amax / bins))], name)
            self.assertEqual(fx.scale, f32_round(fx.sat[0] / 127), name)
            if clips:
                self.assertLess(fx.sat[0], 0.25 * amax, name)

    def test_kld_threshold_on_sparse_and_lumpy_histograms(self):
        # Histograms with many empty bins and bins of one or two counts: the smoothing
        # takes a large share of the small bins there.
        rng = random.Random(5)
        table = [  # name, values, bins
            ("few distinct magnitudes", [rng.choice([0.5, 1.0, 3.0, -7.0, 8.0]) for _ in range(400)], 512),
            ("one value per bin, half the bins empty", [f32_round((2 * k + 0.5) / 512) for k in range(256)], 512),
            ("two clusters", [f32_round(rng.gauss(1, 0.05)) for _ in range(300)]
             + [f32_round(rng.gauss(6, 0.3)) for _ in range(30)], 384),
            ("single counts over a wide tail", [f32_round(rng.expovariate(1.0)) for _ in range(600)], 1024),
        ]
        for name, values, bins in table:
            logger, x, _ = self.quantize(values, qt.kld, bin_num=bins)
            fx = logger.getFtmpSheet()[x.v_id]
            hist, amax = histogram(values, bins)
            self.assertEqual(fx.sat, [f32_round(kld_edge(hist, 128) * (amax / bins))], name)

    def test_ems_threshold_matches_the_reference(self):
        rng = random.Random(6)
        table = [  # name, values, bins
            ("gaussian", gaussian(5000, 7), 256),
            ("laplace with outliers", laplace_with_outliers(5000, 8), 512),
            ("few distinct magnitudes", [rng.choice([0.5, 1.0, 3.0, -7.0, 8.0]) for _ in range(400)], 384),
            ("rectified gaussian", [max(v, 0.0) for v in gaussian(5000, 9)], 256),
        ]
        for name, values, bins in table:
            logger, x, _ = self.quantize(values, qt.ems, bin_num=bins)
            fx = logger.getFtmpSheet()[x.v_id]
            hist, amax = histogram(values, bins)
            self.assertEqual(fx.sat, [f32_round(ems_edge(hist, amax, 127) * (amax / bins))], name)

    def test_asymmetric_range_is_clipped_at_the_saturation(self):
        values = laplace_with_outliers(8000, 4)
        for mode in [qt.kld, qt.ems]:
            logger, x, _ = self.quantize(values, mode, dtype=z.IntegerType.SInt8(), asymmetric=True)
            fx = logger.getFtmpSheet()[x.v_id]
            sat = fx.sat[0]
            self.assertLess(sat, 40.0, mode)  # the high end (40) is clipped
            lo, hi = max(min(values), -sat), min(max(values), sat)
            scale = f32_round(f32_round(hi - lo) / 255)
            self.assertEqual(fx.scale, scale, mode)
            self.assertEqual(fx.zero_point, [-128 - round(f32_round(lo / scale))], mode)

    def test_unsigned_codes_reach_the_top_of_the_range(self):
        # UInt8 symmetric, per tensor: max 1.0, scale 1/255: codes round half to even.
        weights = [1.0, 0.5, 0.25, 0.0]
        for dtype, fmt, top in [(z.IntegerType.UInt8(), "B", 255), (z.IntegerType.UInt16(), "H", 65535)]:
            logger, x, w = self.quantize([0.5, 1.0, 2.0, 0.0], qt.null, dtype=dtype, params=weights)
            codes = list(array.array(fmt, bytes(memoryview(w))))
            step = f32_round(1.0 / top)  # the scale, a float32
            expected = [min(round(v / step), top) for v in weights]  # half to even, as Python
            self.assertEqual(codes, expected, fmt)
            self.assertEqual(codes[0], top, fmt)


if __name__ == "__main__":
    unittest.main()

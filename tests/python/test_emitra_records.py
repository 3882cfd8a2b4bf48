"""What a record says on its own: quantization of every tensor, tiling, loads; and the
host's output codes of a quantized network, computed from its records alone."""
import array
import io
import json
import math
import os
import unittest
from fractions import Fraction

import orvane.ambra as ambra
import orvane.pavo_emitra as pe
import orvane.qorm as q
import orvane.quantizer as qt
import orvane.zemi as z

from emitra_reader import (code_range, codes_of, cut_scales, dequantize, f32_params, filled_params, generate,
                           params, quantization, read_outputs)
from test_quantized_kernels import conv_codes
from zemi_testing import Scratch, f32

S8, U8 = z.IntegerType.SInt8(), z.IntegerType.UInt8()


def tensor_type(element, shape):
    return z.TensorType(element, shape, z.Layout.Default(len(shape)))


def params_of(element, shape, code_format, codes):
    p = z.Params(tensor_type(element, shape))
    p.setData(array.array(code_format, codes).tobytes())
    return p


class Records(Scratch):
    def generate_in_memory(self, n, **kw):
        # Quantized networks are handed over directly, as the quantizer leaves them.
        pe.MakeNetworkEmitra(n, params(jr=self.dir + "/jr", **kw))
        return read_outputs(self.dir, n.name)


class QuantizationTest(Records):
    def test_parameters_dequantize_from_the_files_alone(self):
        # (element type, shape, codes, values by hand, channel axis)
        cases = [
            # sint8, steps m * 2^-exp per output channel: 3 * 2^-2 = 0.75 and 1 * 2^-4,
            # zero points 1 and -2
            (z.QuantizedType(z.ExpQuantizedScaleArray([3, 1], [2, 4], [0.75, 0.0625], 0),
                             [1, -2], S8),
             [2, 1, 1, 2], "b", [8, -16, 3, 5], [5.25, -12.75, 0.3125, 0.4375], 0),
            # uint8, one scale per channel of the last axis, one zero point 128
            (z.QuantizedType(z.QuantizedScaleArray([0.5, 0.25, 2.0], -1), [128], U8),
             [2, 3], "B", [0, 128, 255, 10, 20, 30], [-64, 0, 254, -59, -27, -196], -1),
            # one scale, no zero point
            (z.QuantizedType(z.QuantizedScaleArray([0.125]), S8),
             [4], "b", [-128, -1, 0, 127], [-16, -0.125, 0, 15.875], -1),
            # plain floats
            (z.FloatType.FP32(), [2], "f", [1.5, -3.0], [1.5, -3.0], -1),
        ]
        for k, (element, shape, fmt, codes, expected, axis) in enumerate(cases):
            with self.subTest(case=k):
                n = z.Network("q%d" % k, z.ONNX, "1.0")
                i = z.Input([tensor_type(element, shape)])
                n.addOp(i)
                p = params_of(element, shape, fmt, codes)
                m = z.Maximum(i.outputs[0], p)
                n.addOp(m)
                n.addOp(z.Output([m.outputs[0]]))
                out = self.generate_in_memory(n)
                (record,) = out["records"]
                (entry,) = record["params"]
                blob = out["weights"][entry["offset"]:entry["offset"] + entry["bytes"]]
                self.assertEqual(dequantize(entry, blob), expected)
                # the activations carry the network's own quantization
                for t, value in [(record["inputs"][0], i.outputs[0]),
                                 (record["outputs"][0], m.outputs[0])]:
                    self.assertEqual(self.quantization_of(value.tensorType()),
                                     (t["storage"], t["steps"], t["zero_points"]))
                    self.assertEqual(t["axis"], axis)

    @staticmethod
    def quantization_of(vtype):
        """Storage type, steps and zero points as the network's own types give them."""
        scale, zps = vtype.getScale(), vtype.getZeroPoints()
        storage = str(vtype.getStorageType())
        if scale is None:
            return storage, [], []
        exp = z.ExpQuantizedScaleArray(scale)
        if exp.defined() and exp.size() > 0:
            return storage, [m * 2.0 ** -e for m, e in zip(exp.m, exp.exp)], list(zps)
        return storage, list(scale.origin_scale), list(zps)

    def test_convolution_record(self):
        xt = tensor_type(z.QuantizedType(z.QuantizedScaleArray([0.5]), [3], S8), [1, 1, 2, 2])
        n = z.Network("conv", z.ONNX, "1.0")
        i = z.Input([xt])
        n.addOp(i)
        wq = z.QuantizedType(z.ExpQuantizedScaleArray([3, 1], [2, 4], [0.75, 0.0625], 0),
                             [1, -2], S8)
        c = z.Conv2d(i.outputs[0], params_of(wq, [2, 1, 1, 2], "b", [8, -16, 3, 5]), None, 1, 0, 1)
        n.addOp(c)
        n.addOp(z.Output([c.outputs[0]]))
        # A quantized convolution needs its requantization scales: without, no record.
        with self.assertRaises(z.Error) as refused:
            self.generate_in_memory(n)
        self.assertIn("operation %d (orvane::zemi::Conv2dNode)" % c.op_id, str(refused.exception))
        self.assertIn("no requantization scales (cut_scale)", str(refused.exception))
        c.cut_scale = z.ExpQuantizedScaleArray([3, 5], [6, 9], [0.046875, 0.009765625], 1)
        (record,) = self.generate_in_memory(n)["records"]
        # The scales are the operation's attribute, m * 2^-exp per output channel.
        cut = record["attrs"][0]["cut_scale"]
        self.assertEqual((cut["$type"], cut["axis"], cut["m"], cut["exp"]),
                         ("orvane::zemi::ExpQuantizedScaleArrayNode", 1, [3, 5], [6, 9]))
        x = record["inputs"][0]
        self.assertEqual((x["storage"], x["kind"], x["steps"], x["zero_points"]),
                         ("sint8", 1, [0.5], [3]))
        w = record["params"][0]
        self.assertEqual((w["storage"], w["kind"], w["axis"], w["steps"], w["zero_points"]),
                         ("sint8", 2, 0, [0.75, 0.0625], [1, -2]))


def conv_network(groups=1):
    """Input [1, 6, 5, 5] -> Conv2d to 10 channels (1x1) -> Output."""
    n = z.Network("t", z.ONNX, "1.0")
    i = z.Input([f32(1, 6, 5, 5)])
    n.addOp(i)
    c = z.Conv2d(i.outputs[0], filled_params([12 if groups > 1 else 10, 6 // groups, 1, 1]), None,
                 1, 0, 1, groups)
    n.addOp(c)
    n.addOp(z.Output([c.outputs[0]]))
    return n


def matmul_network():
    """x [3, 6] times k [6, 10]."""
    n = z.Network("t", z.ONNX, "1.0")
    i = z.Input([f32(3, 6)])
    n.addOp(i)
    m = z.Matmul(i.outputs[0], filled_params([6, 10]), None)
    n.addOp(m)
    n.addOp(z.Output([m.outputs[0]]))
    return n


class TilingTest(Records):
    def test_tiles_and_cores(self):
        keys = ["oc", "ic", "oc_tiles", "ic_tiles", "oc_last", "ic_last", "cores"]
        cases = [
            # network, rows, cols, cores -> oc, ic, tiles, last tiles, (first row, rows) per core
            (conv_network, 4, 4, 1, [10, 6, 3, 2, 2, 2, [(0, 5)]]),
            (conv_network, 8, 2, 2, [10, 6, 2, 3, 2, 2, [(0, 3), (3, 2)]]),
            (conv_network, 16, 16, 4, [10, 6, 1, 1, 10, 6, [(0, 2), (2, 1), (3, 1), (4, 1)]]),
            (conv_network, 5, 3, 3, [10, 6, 2, 2, 5, 3, [(0, 2), (2, 2), (4, 1)]]),
            (lambda: conv_network(groups=3), 4, 4, 1, [12, 2, 3, 1, 4, 2, [(0, 5)]]),
            (matmul_network, 4, 4, 4, [10, 6, 3, 2, 2, 2, [(0, 1), (1, 1), (2, 1)]]),
        ]
        for make, rows, cols, cores, expected in cases:
            with self.subTest(rows=rows, cols=cols, cores=cores, net=make):
                out = generate(self.dir, make(), rows=rows, cols=cols, cores=cores)
                (record,) = out["records"]
                tiling = record["tiling"]
                self.assertEqual((tiling["rows"], tiling["cols"]), (rows, cols))
                self.assertEqual([tiling[k] for k in keys], expected)

    def test_other_records_are_not_tiled(self):
        n = z.Network("t", z.ONNX, "1.0")
        i = z.Input([f32(1, 4)])
        n.addOp(i)
        r = z.Relu(i.outputs[0])
        n.addOp(r)
        n.addOp(z.Output([r.outputs[0]]))
        self.assertIsNone(generate(self.dir, n)["records"][0]["tiling"])


class AttributesTest(Records):
    def test_text_of_each_operation(self):
        # Conv2d, ReLU and PReLU make one record; BatchNorm2d and Reshape one each. Together they
        # hold ints, a member name, a nested object, floats (0.1 as the float it is, a whole
        # number), parameters held as attributes, a list of ints and an empty handle.
        n = z.Network("a", z.ONNX, "1.0")
        i = z.Input([f32(1, 2, 2, 2)])
        n.addOp(i)
        c = z.Conv2d(i.outputs[0], filled_params([2, 2, 1, 1]), None, 1, 0, 1)
        n.addOp(c)
        r = z.ReLU(c.outputs[0], 0.1, 6.0, 0.0)
        n.addOp(r)
        alpha = f32_params([0.25, 0.5], [2])
        pr = z.PReLU(r.outputs[0], alpha)
        n.addOp(pr)
        variance, mean = filled_params([2]), filled_params([2], 0.0)
        b = z.BatchNorm2d(pr.outputs[0], variance, mean)
        n.addOp(b)
        s = z.Reshape(b.outputs[0], [1, 8], z.Layout())
        n.addOp(s)
        n.addOp(z.Output([s.outputs[0]]))
        records = self.generate_in_memory(n)["records"]

        conv = ('{"stride_width":1,"stride_height":1,"pad_top":0,"pad_bottom":0,"pad_left":0,'
                '"pad_right":0,"dilation_width":1,"dilation_height":1,"groups":1,'
                '"padding_mode":"ZEROS","cut_scale":{"$type":"orvane::zemi::QuantizedScaleArrayNode",'
                '"axis":-1,"origin_scale":[]}}')
        self.assertEqual([record["attrs_text"] for record in records], [
            "[" + conv + ',{"alpha":0.10000000149011612,"max_value":6.0,"threshold":0.0},'
            '{"alpha":{"$value":%d}}]' % alpha.v_id,
            '[{"variance":{"$value":%d},"mean":{"$value":%d}}]' % (variance.v_id, mean.v_id),
            '[{"shape":[1,8],"layout":null}]'])

        # Parameters operation by operation: inputs first, then those held as attributes in
        # the byte order of their names (BatchNorm2d: mean before variance, unlike its text).
        self.assertEqual([[p["id"] for p in record["params"]] for record in records],
                         [[c.inputs[1].v_id, alpha.v_id], [mean.v_id, variance.v_id], []])

        # the network file's own "attrs" of each operation, without white space
        stream = io.BytesIO()
        n.dumpJson(stream)
        attrs = {op["id"]: op["attrs"] for op in json.loads(stream.getvalue())["ops"]}
        for record in records:
            self.assertEqual(record["attrs_text"], "[%s]" % ",".join(
                json.dumps(attrs[op_id], separators=(",", ":")) for op_id, _ in record["ops"]))


class LoadsTest(Records):
    def test_levels(self):
        # conv_network with rows 4, cols 4, cores 2: C = 2 cores, To = 3, Ti = 2.
        ifm = {0: 12, 1: 4, 2: 2, 3: 1}       # C*To*Ti, C*Ti, C, 1
        kernel = {0: 12, 1: 6, 2: 3, 3: 1}    # C*To*Ti, C*To, To, 1
        for xlm in range(4):
            for klm in range(4):
                for icr in (0, 1):
                    with self.subTest(xlmopt=xlm, klmopt=klm, icropt=icr):
                        out = generate(self.dir, conv_network(), rows=4, cols=4, cores=2,
                                       xlm=xlm, klm=klm, icr=icr)
                        (record,) = out["records"]
                        steps = 12 + 6 if icr == 0 else 2 + 2
                        expected = (ifm[xlm], kernel[klm], ifm[xlm] + kernel[klm] + steps)
                        self.assertEqual((record["ifm_loads"], record["kernel_loads"],
                                          record["instr_count"]), expected)
                        (summary_op,) = out["summary"]["ops"]
                        self.assertEqual((summary_op["ifm_loads"], summary_op["kernel_loads"],
                                          summary_op["instr_count"]), expected)

    def test_redundant_loads(self):
        # Maximum(t, t) reads one value twice: two loads without icropt, one with it.
        n = z.Network("t", z.ONNX, "1.0")
        i = z.Input([f32(1, 4)])
        n.addOp(i)
        m = z.Maximum(i.outputs[0], i.outputs[0])
        n.addOp(m)
        n.addOp(z.Output([m.outputs[0]]))
        for icr, loads in [(0, 2), (1, 1)]:
            with self.subTest(icropt=icr):
                (record,) = generate(self.dir, n, icr=icr)["records"]
                self.assertEqual((record["ifm_loads"], record["kernel_loads"],
                                  record["instr_count"]), (loads, 0, loads + 1 + 1))


# --------------------------------------------------------------------------
# Codes from the records alone: each record's operations computed on codes with the
# arithmetic docs/codegen-format.md gives, exactly (fractions), from what the record
# lists: its input activations, its parameters (bytes in N.weights), its attribute
# text and its output activation, whose quantization every operation of a merged
# group shares.

def clamp_to(t, v):
    lo, hi = code_range(t)
    return min(max(v, lo), hi)


def single(t):
    (step, zp), = {quantization(t, True)(0)}
    return step, zp


def accumulator_bias(b, bt, sx, w_step_of, channels):
    """The bias on the accumulator's step s_x s_w[c], rounded half to even once."""
    if b is None:
        return [0] * channels
    real = dequantize(bt, b, exact=True)
    return [round(real[c] / (sx * w_step_of(c))) for c in range(channels)]


def conv2d(a, x, xt, w, wt, b, bt, yt, cut):
    """NCHW input, weights [O, C/groups, KH, KW], padding with zeros: the integer loops of
    the host kernel tests."""
    assert a["padding_mode"] == "ZEROS"
    sx, zx = single(xt)
    out_channels, inner = wt["shape"][0], math.prod(wt["shape"][1:])
    wq = quantization(wt, True)
    bias = accumulator_bias(b, bt, sx, lambda o: wq(o * inner)[0], out_channels)
    geometry = [(a["stride_height"], a["pad_top"], a["pad_bottom"], a["dilation_height"]),
                (a["stride_width"], a["pad_left"], a["pad_right"], a["dilation_width"])]
    codes, shape = conv_codes(x, zx, xt["shape"], codes_of(wt, w), [wq(o * inner)[1] for o in range(out_channels)],
                              wt["shape"], bias, geometry, a["groups"], "zeros",
                              [cut[o % len(cut)] for o in range(out_channels)], single(yt)[1], *code_range(yt))
    assert shape == yt["shape"]
    return codes


def matmul(a, x, xt, k, kt, b, bt, yt, cut):
    """x [..., K] times k [K, N] (plus a bias [N])."""
    big_k, big_n = kt["shape"]
    rows = len(x) // big_k
    sx, zx = single(xt)
    kq = quantization(kt, True)
    k_codes = codes_of(kt, k)
    bias = accumulator_bias(b, bt, sx, lambda c: kq(c)[0], big_n)
    sy, zy = single(yt)
    out = []
    for r in range(rows):
        for c in range(big_n):
            acc = bias[c] + sum((x[r * big_k + t] - zx) * (k_codes[t * big_n + c] - kq(c)[1]) for t in range(big_k))
            out.append(clamp_to(yt, round(acc * cut[c % len(cut)]) + zy))
    return out


def number(v):
    """An attribute's number as the fraction it stands for ("inf" and "-inf" as floats)."""
    v = float(v)
    return Fraction(v) if math.isfinite(v) else v


def code_of(yt):
    """Real value -> code of the output `yt`: rounded half to even, saturated."""
    step, zp = single(yt)
    return lambda v: clamp_to(yt, round(v / step) + zp)


def real_values(x, xt):
    """The exact real values of codes `x` of tensor `xt`."""
    xq = quantization(xt, True)
    return [(c - xq(i)[1]) * xq(i)[0] for i, c in enumerate(x)]


def activation(kind, a):
    """The real result of an activation on an exact real value x; attributes as stored."""
    if kind == "ReLUNode":
        alpha, top, threshold = number(a["alpha"]), number(a["max_value"]), number(a["threshold"])
        return lambda x: (alpha * (x - threshold) if alpha else 0) if x < threshold else min(x, top)
    low, high = (a["min_val"], a["max_val"]) if kind == "HardtanhNode" else (a["min"], a["max"])
    low, high = number(low), number(high)
    return lambda x: low if x < low else high if x > high else x


def activate(kind, a, x, xt, yt):
    """An activation on the codes x of xt: the real result, rounded once to yt's codes."""
    f, code = activation(kind, a), code_of(yt)
    return [code(f(v)) for v in real_values(x, xt)]


def pool2d(kind, a, x, xt, yt):
    """Max or average pooling of NCHW codes: the largest real value of each window inside
    the input (none inside: the lowest code), or their sum over the divisor (the override,
    else the window's size with count_include_pad, else the values inside), rounded once."""
    n, channels, h, w = xt["shape"]
    out_h, out_w = yt["shape"][2:]
    kh, kw = a["pool_height"], a["pool_width"]
    dh, dw = a.get("dilation_height", 1), a.get("dilation_width", 1)
    real, code = real_values(x, xt), code_of(yt)
    out = []
    for b in range(n):
        for c in range(channels):
            for i in range(out_h):
                for j in range(out_w):
                    window = [real[((b * channels + c) * h + r) * w + s]
                              for r in (i * a["stride_height"] - a["pad_top"] + t * dh for t in range(kh))
                              for s in (j * a["stride_width"] - a["pad_left"] + t * dw for t in range(kw))
                              if 0 <= r < h and 0 <= s < w]
                    if kind == "MaxPool2dNode":
                        out.append(code(max(window)) if window else code_range(yt)[0])
                    else:
                        divisor = a["divisor_override"] or (kh * kw if a["count_include_pad"] else len(window))
                        out.append(code(sum(window) / divisor))
    return out


ACTIVATIONS = ("ReLUNode", "HardtanhNode", "ClampScalarNode")
POOLS = ("MaxPool2dNode", "AvgPool2dNode")


def run_records(records, weights, codes):
    """Runs the records in order; `codes` maps value id -> codes, the network's inputs
    first. A group's first operation reads the record's inputs, each later one (an
    activation) the one before it; the parameters go to the operations in order."""
    for record in records:
        (yt,) = record["outputs"]
        blobs = [(weights[p["offset"]:p["offset"] + p["bytes"]], p) for p in record["params"]]
        x, xt = None, None
        for k, ((_, key), a) in enumerate(zip(record["ops"], record["attrs"])):
            if k == 0:
                (xt,) = record["inputs"]
                x = codes[xt["id"]]
            kind = key.split("::")[-1]
            if kind in ACTIVATIONS:
                x = activate(kind, a, x, xt, yt)
            elif kind in POOLS:
                x = pool2d(kind, a, x, xt, yt)
            else:
                (w, wt) = blobs.pop(0)
                (b, bt) = blobs.pop(0) if blobs else (None, None)
                x = (conv2d if kind == "Conv2dNode" else matmul)(a, x, xt, w, wt, b, bt, yt, cut_scales(a))
            xt = yt  # a merged group's values are all quantized as its output
        codes[yt["id"]] = x
    return codes


def sample(k):
    return [math.sin(1.3 * i + 2.9 * k) * 1.5 for i in range(72)]


def activations_and_pools(ai_target):
    """x [1, 2, 6, 6], two branches, every activation after an operation it may merge with:
    Conv2d 3x3 pad 1 -> Hardtanh -> MaxPool2d 2 -> Conv2d 1x1 -> ClampScalar -> AvgPool2d 2
    stride 1 pad 1 (padding not counted) -> leaky ReLU; Conv2d 2x2 pad 1 -> ReLU -> Matmul by
    k [7, 3] plus a bias -> ReLU capped at 1.5. The convolutions' results reach further than
    their activations let through, so they have wider ranges. Returns the network, its input
    and the operations in order."""
    n = z.Network("cap", z.ONNX, "1.0")
    if ai_target is not None:
        n.setAITarget(ai_target)
    i = z.Input([f32(1, 2, 6, 6)])
    x = i.outputs[0]
    ops = []

    def add(op):
        n.addOp(op)
        ops.append(op)
        return op.outputs[0]

    n.addOp(i)
    wave = lambda count, a, b, scale: [math.cos(a * t + b) * scale for t in range(count)]
    v = add(z.Conv2d(x, f32_params(wave(54, 0.7, 0.0, 0.6), [3, 2, 3, 3]),
                     f32_params([0.4, -2.5, -1.0], [3]), 1, 1, 1))
    v = add(z.Hardtanh(v, -0.75, 1.25))
    v = add(z.MaxPool2d(v, 2, 2, 0, 0, 1))
    v = add(z.Conv2d(v, f32_params(wave(12, 1.1, 0.3, 1.2), [4, 3, 1, 1]),
                     f32_params([0.1, -0.3, 0.7, -1.5], [4]), 1, 0, 1))
    v = add(z.ClampScalar(v, -0.5, 2.0))
    v = add(z.AvgPool2d(v, 2, 1, 1, 1))
    last = add(z.ReLU(v, 0.25))
    v = add(z.Conv2d(x, f32_params(wave(24, 0.7, 1.0, 0.6), [3, 2, 2, 2]),
                     f32_params([0.4, -2.5, -1.0], [3]), 1, 1, 1))
    v = add(z.ReLU(v))
    v = add(z.Matmul(v, f32_params([math.sin(0.9 * t + 0.5) for t in range(21)], [7, 3]),
                     f32_params([0.25, -0.5, 0.125], [3])))
    v = add(z.ReLU(v, 0.0, 1.5))
    n.addOp(z.Output([last, v]))
    return n, x, ops


def shifted_zero_point(value, shift):
    """Gives `value` the zero point of its type plus `shift`, its step unchanged."""
    t = value.tensorType()
    element = z.QuantizedType(t.getScale(), [zp + shift for zp in t.getZeroPoints()], t.getStorageType(),
                              z.FloatType.FP32())
    value.setDType(z.TensorType(element, t.shape, t.layout))


FAMILIES = [("pavo", qt.pavo, None), ("ferro", qt.ferro, z.FerroTarget(z.FR760)),
            ("pallas", qt.Target(2), z.PallasTarget(z.PA540))]
S16, S32, U16 = z.IntegerType.SInt16(), z.IntegerType.SInt32(), z.IntegerType.UInt16()
# (family, per, storage, asymmetric): pavo and pallas in full, ferro (pavo's arithmetic) in
# part, and pallas asymmetric in unsigned 16 bits
CONFIGURATIONS = (
    [(family, per, dtype, False) for family in (FAMILIES[0], FAMILIES[2]) for per in (qt.tensor, qt.channel)
     for dtype in (S8, S16, S32)]
    + [(FAMILIES[1], qt.tensor, S8, False), (FAMILIES[1], qt.channel, S32, False)]
    + [(FAMILIES[2], per, U16, True) for per in (qt.tensor, qt.channel)])

# The records of activations_and_pools, as the sizes of consecutive groups of its operations
# in order. With before_relu each activation is quantized as the operation before it, and they
# pair up (the pools stand alone):
PAIRED = [2, 1, 2, 2, 2, 2]
# Each operation a record of its own:
ALONE = [1] * 11
# Without before_relu (merging on), an activation shares its producer's record only where the
# two results happen to be quantized alike. Symmetric, the average pool keeps the clamp's step
# and the leaky ReLU after it has the clamp's largest magnitude (2.0), so the two share a record;
# with the power-of-two steps of pavo and ferro in 8 and 16 bits, the 1x1 convolution's step is
# the clamp's too. Asymmetric, the zero points keep them all apart.
POOL_AND_LEAKY_RELU = [1, 1, 1, 1, 1, 2, 1, 1, 1, 1]
CONV_AND_CLAMP_TOO = [1, 1, 1, 2, 2, 1, 1, 1, 1]
WITHOUT_BEFORE_RELU = {
    ("pavo", "sint8"): CONV_AND_CLAMP_TOO, ("pavo", "sint16"): CONV_AND_CLAMP_TOO,
    ("pavo", "sint32"): POOL_AND_LEAKY_RELU, ("ferro", "sint8"): CONV_AND_CLAMP_TOO,
    ("ferro", "sint32"): POOL_AND_LEAKY_RELU, ("pallas", "sint8"): POOL_AND_LEAKY_RELU,
    ("pallas", "sint16"): POOL_AND_LEAKY_RELU, ("pallas", "sint32"): POOL_AND_LEAKY_RELU,
    ("pallas", "uint16"): ALONE,
}


def grouped(ops, sizes):
    """The op ids of `ops` in consecutive groups of the given sizes."""
    ids = [op.op_id for op in ops]
    assert sum(sizes) == len(ids)
    starts = [sum(sizes[:k]) for k in range(len(sizes))]
    return [ids[start:start + size] for start, size in zip(starts, sizes)]


class CodesFromRecordsTest(Scratch):
    """Quantized convolutions, activations and pools, merged with their producers and not,
    on every family, per tensor and per channel, symmetric in 8, 16 and 32 bits and
    asymmetric in unsigned 16 bits (pallas), with and without before_relu, generated with
    and without merging: every record's output codes, computed from the records alone,
    equal the host's. An activation shares its producer's record exactly where the two
    results are quantized alike: where before_relu gives them one quantization, and not
    once one of them has another zero point."""


    def host_codes(self, n, x):
        """Of the first sample: the input's codes and the codes of every value an operation
        makes."""
        s = q.Session.Create([ambra.Ambra], n.view(0), [q.HostDevice.Default()])
        backend = ambra.Ambra(s.backends[0])
        made = {}
        s.setPostCallBack(lambda ses, op, be, ts: made.update(
            {v.v_id: bytes(memoryview(t)) for v, t in zip(op.outputs, ts)}))
        real = q.Tensor(memoryview(array.array("f", sample(0))).cast("B").cast("f", [1, 2, 6, 6]))
        feed = ambra.Cast(real, real.dtype(), x.tensorType(), backend)
        s.forward([feed])
        return bytes(memoryview(feed)), made

    def check_records(self, n, x, host, merge, groups):
        """Generates `n`; the records' output codes against the host's (`host_codes`), and
        the operations each record groups (op ids)."""
        out = generate(self.dir, n, merge=merge)
        records = out["records"]
        self.assertEqual([[op_id for op_id, _ in r["ops"]] for r in records], groups)
        xt = records[0]["inputs"][0]
        feed, made = host
        got = run_records(records, out["weights"], {x.v_id: codes_of(xt, feed)})
        for r in records:
            (t,) = r["outputs"]
            self.assertEqual(got[t["id"]], codes_of(t, made[t["id"]]), "value %d" % t["id"])

    def test_records_reproduce_the_host(self):
        os.mkdir(self.path("data"))
        for k in range(2):
            with open(self.path("data/x%d.bin" % k), "wb") as f:
                f.write(array.array("f", sample(k)).tobytes())
        for (family, target, ai_target), per, dtype, asymmetric in CONFIGURATIONS:
            for before_relu in (False, True):
                n, x, ops = activations_and_pools(ai_target)
                qt.run(n, qt.QuantizerOptions(qt.ftmp, self.path("data"), "", target, self.path("log"),
                                              self.path("jr"), qt.null, per, dtype, n=2, before_relu=before_relu,
                                              asymmetric=asymmetric))
                # Without before_relu merging is on alone.
                groups = {True: PAIRED, False: ALONE} if before_relu else {
                    True: WITHOUT_BEFORE_RELU[(family, str(dtype))]}
                host = self.host_codes(n, x)
                for merge, sizes in groups.items():
                    with self.subTest(family=family, per=str(per), dtype=str(dtype), asymmetric=asymmetric,
                                      before_relu=before_relu, merge=merge):
                        self.check_records(n, x, host, merge, grouped(ops, sizes))
                if before_relu and (str(dtype), family) in (("sint8", "pavo"), ("uint16", "pallas")):
                    # A producer and its activation with one step but other zero points: records
                    # of their own, read with their own zero points.
                    for value, shift in [(ops[1].outputs[0], 5), (ops[4].outputs[0], -3), (ops[8].outputs[0], 7)]:
                        shifted_zero_point(value, shift)
                    with self.subTest(family=family, per=str(per), dtype=str(dtype), zero_points="shifted"):
                        self.check_records(n, x, self.host_codes(n, x), True,
                                           grouped(ops, [1, 1, 1, 1, 1, 2, 1, 1, 2]))

    def test_merging_needs_equal_zero_points(self):
        """Input -> ReLU (zero point 0) -> ReLU (zero point 3), one step: the second
        ReLU's input is quantized otherwise than its output, so it is a record of its
        own, and each record's codes read right."""
        step = z.QuantizedScaleArray([0.125])
        types = [tensor_type(z.QuantizedType(step, [zp], S8), [1, 8]) for zp in (0, 0, 3)]
        n = z.Network("zp", z.ONNX, "1.0")
        i = z.Input([types[0]])
        n.addOp(i)
        first = z.ReLU(i.outputs[0])
        n.addOp(first)
        first.outputs[0].setDType(types[1])
        second = z.ReLU(first.outputs[0])
        n.addOp(second)
        second.outputs[0].setDType(types[2])
        n.addOp(z.Output([second.outputs[0]]))
        records = generate(self.dir, n, merge=True)["records"]
        self.assertEqual([[op_id for op_id, _ in r["ops"]] for r in records], [[first.op_id], [second.op_id]])
        self.assertEqual(records[1]["inputs"][0]["zero_points"], [0])
        self.assertEqual(records[1]["outputs"][0]["zero_points"], [3])
        codes = [-128, -9, -1, 0, 1, 60, 124, 127]
        feed = q.Tensor(memoryview(array.array("b", codes)).cast("B").cast("b", [1, 8]), types[0])
        s = q.Session.Create([ambra.Ambra], n.view(0), [q.HostDevice.Default()])
        host = memoryview(s.forward([feed])[0]).cast("B").cast("b").tolist()
        self.assertEqual(host, [3, 3, 3, 3, 4, 63, 127, 127])
        got = run_records(records, b"", {i.outputs[0].v_id: codes})
        self.assertEqual(got[second.outputs[0].v_id], host)


if __name__ == "__main__":
    unittest.main()

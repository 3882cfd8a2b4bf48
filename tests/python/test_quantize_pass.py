"""The quantize passes: ranges, scales, exps and zero points of activations and
parameters against hand-computed values, result types, excluded inputs, saturation
modes, records and logs, and the errors that leave the network untouched."""
import array
import os
import struct
import unittest
import zlib

import orvane.ambra as ambra
import orvane.qorm as q
import orvane.quantizer as qt
import orvane.zemi as z
from zemi_testing import Scratch, error_of, f32

X = [-1, 0.5, 2, -4]
INDEX_ERROR = "no_transinput/no_imagemake only support true,false,or ifm indexs"
W = [1, -0.5, 0.25, 0.125]


def f32_bytes(values):
    return array.array("f", values).tobytes()


TARGETS = {"pavo": None, "ferro": z.FerroTarget(z.FR760), "pallas": z.PallasTarget(z.PA540)}


def add_network(name="net", family="pavo", weights=W):
    """y = x + w, both [1, 2, 2]; w a parameter; the network's target of `family`."""
    n = z.Network(name, z.ONNX, "1.0")
    if TARGETS[family] is not None:
        n.setAITarget(TARGETS[family])
    i = z.Input(f32(1, 2, 2))
    n.addOp(i)
    w = z.Params(memoryview(array.array("f", weights)).cast("B").cast("f", [1, 2, 2]))
    a = z.Add(i.outputs[0], w)
    n.addOp(a)
    n.addOp(z.Output([a.outputs[0]]))
    return n, i.outputs[0], w, a.outputs[0]


def floats(tensor):
    return list(memoryview(tensor).cast("B").cast("f"))


def run_on_ambra(n, feeds):
    """Outputs of `n` on the host backend as real values: float samples cast to the
    inputs' types, quantized outputs cast back to FP32."""
    s = q.Session.Create([ambra.Ambra], n.view(0), [q.HostDevice.Default()])
    backend = ambra.Ambra(s.backends[0])
    results = []
    for feed in feeds:
        tensors = []
        for value, data in zip(n.inputs(), feed):
            t = q.Tensor(memoryview(array.array("f", data)).cast("B").cast("f", value.tensorType().shape))
            if not value.tensorType().element_dtype.isFP32():
                t = ambra.Cast(t, t.dtype(), value.tensorType(), backend)
            tensors.append(t)
        outs = []
        for out in s.forward(tensors):
            if not out.dtype().element_dtype.isFP32():
                real = z.TensorType(z.FloatType.FP32(), out.dtype().shape, out.dtype().layout)
                out = ambra.Cast(out, out.dtype(), real, backend)
            outs.append(floats(out))
        results.append(outs)
    return results


def cosine(pairs):
    ab = sum(a * b for x, y in pairs for a, b in zip(x, y))
    aa = sum(a * a for x, _ in pairs for a in x)
    bb = sum(b * b for _, y in pairs for b in y)
    return ab / (aa * bb) ** 0.5


def element(value):
    return z.QuantizedType(value.tensorType().element_dtype)


class QuantizePassTest(Scratch):
    def setUp(self):
        super().setUp()
        os.mkdir(self.path("data"))
        with open(self.path("data/x.bin"), "wb") as f:
            f.write(f32_bytes(X))

    def options(self, target=qt.pavo, saturation=qt.null, per=qt.tensor,
                dtype=z.IntegerType.SInt8(), **kw):
        return qt.QuantizerOptions(qt.ftmp, self.path("data"), kw.pop("forward_list", ""), target,
                                   kw.pop("log_path", self.path("log")), self.path("jr"), saturation, per, dtype, **kw)

    def run_pass(self, n, o, word="pavo"):
        """The pass under a context holding our own logger, so its sheets can be read."""
        logger = qt.QuantizerLogger(n, o)
        ctx = z.PassContext(100, [], [], {"orvane.quantize.options": o,
                                           "orvane.quantize.logger": logger})
        self.assertTrue(z.Pass.Create("orvane.%s.QuantizePass" % word)(n, ctx).same_as(n))
        return logger

    def test_exp_targets_per_channel(self):
        for target, word in [(qt.pavo, "pavo"), (qt.ferro, "ferro")]:
            n, x, w, y = add_network(family=word)
            o = self.options(target, per=qt.channel, axis=-2, ftmp_csv=self.path("f.csv"),
                             raw_csv=self.path("r.csv"))
            logger = self.run_pass(n, o, word)
            ex, ey, ew = element(x), element(y), element(w)
            for e in [ex, ey, ew]:
                self.assertTrue(e.getStorageType().isSInt8())
                self.assertTrue(e.expressed_dtype.isFP32())
            # x: max|x| 4, scale 4/127, exp floor(log2(31.75)) = 4; y = x + w: max 3.875, exp 5
            self.assertEqual(z.ExpQuantizedScaleArray(ex.scale).exp, [4])
            self.assertEqual(z.ExpQuantizedScaleArray(ey.scale).exp, [5])
            self.assertEqual(list(ex.zero_points), [0])
            # w per row: max 1 (exp 6, step 1/64), max 0.25 (exp 8, step 1/256)
            ew_scale = z.ExpQuantizedScaleArray(ew.scale)
            self.assertEqual((ew_scale.exp, ew_scale.m), ([6, 8], [1, 1]))
            sheet = logger.getFtmpSheet()
            fx = sheet[x.v_id]
            self.assertEqual((fx.dims, fx.true_min, fx.true_max, fx.max, fx.sat, fx.exp),
                             ([1, 2, 2], [-4.0], [2.0], [4.0], [4.0], 4))
            self.assertEqual((fx.normratio, fx.zero_point), ([1.0], [0]))
            self.assertAlmostEqual(fx.scale, 4 / 127, places=6)
            raw = logger.getRawSheet()[w.v_id]
            self.assertEqual((raw.dims, raw.max, raw.exp), ([1, 2, 2], [1.0, 0.25], [6, 8]))
            with open(self.path("f.csv")) as f:
                self.assertEqual(len(f.read().splitlines()), 3)
            with open(self.path("r.csv")) as f:
                self.assertIn('"6,8"', f.read())

    def test_parameter_codes(self):
        n, x, w, y = add_network()
        self.run_pass(n, self.options(per=qt.channel, axis=1))
        # rows scaled by 64 and 256, one signed byte each
        self.assertEqual(list(array.array("b", bytes(memoryview(w)))), [64, -32, 64, 32])
        n, x, w, y = add_network()
        self.run_pass(n, self.options(dtype=z.IntegerType.SInt16()))
        # per tensor: max 1, scale 1/32767, exp 14: codes x * 2^14
        self.assertEqual(list(array.array("h", bytes(memoryview(w)))), [16384, -8192, 4096, 2048])

    def test_asymmetric_parameter_codes_decode_to_their_weights(self):
        """Per tensor, asymmetric: every code less its zero point, times the step, lies
        within half a step of its weight, in every family and storage, with weights on
        both sides of zero and on one side only (the zero point then at an end of the
        codes, so that codes beyond the storage's range before the offset are kept)."""
        weights = [[1, -0.5, 0.25, 0.125], [0.3, 1.0, 0.55, 0.05], [-0.3, -1.0, -0.55, -0.05]]
        storages = [(z.IntegerType.SInt8(), "b"), (z.IntegerType.UInt8(), "B"),
                    (z.IntegerType.SInt16(), "h"), (z.IntegerType.UInt16(), "H")]
        for family, target in [("pavo", qt.pavo), ("ferro", qt.ferro), ("pallas", qt.Target(2))]:
            for dtype, fmt in storages:
                for ws in weights:
                    case = (family, fmt, ws)
                    n, x, w, y = add_network(family=family, weights=ws)
                    qt.run(n, self.options(target, dtype=dtype, asymmetric=True))
                    e = element(w)
                    if family == "pallas":
                        step = e.scale.origin_scale[0]
                    else:
                        scale = z.ExpQuantizedScaleArray(e.scale)
                        step = scale.m[0] * 2.0 ** -scale.exp[0]
                    [zp] = list(e.zero_points)
                    codes = list(array.array(fmt, bytes(memoryview(w))))
                    for code, v in zip(codes, ws):
                        self.assertLessEqual(abs((code - zp) * step - v), step / 2 * (1 + 1e-6), case)

    def test_pallas_plain_scales(self):
        n, x, w, y = add_network(family="pallas")
        self.assertTrue(qt.run(n, self.options(qt.Target(2), dtype=z.IntegerType.SInt16())).same_as(n))
        e = element(x)
        self.assertEqual(e.scale.typeKey(), "orvane::zemi::QuantizedScaleArrayNode")
        self.assertTrue(e.getStorageType().isSInt16())
        self.assertAlmostEqual(e.scale.origin_scale[0], 4 / 32767, places=9)
        # codes are x / scale, rounded half to even: 1 / (1/32767) and so on
        codes = list(array.array("h", bytes(memoryview(w))))
        self.assertEqual(codes[0], 32767)
        self.assertLessEqual(abs(codes[1] + 16384), 1)

    def test_asymmetric_and_excluded_inputs(self):
        n, x, w, y = add_network()
        o = self.options(asymmetric=True, dtype=z.IntegerType.SInt8(), no_transinput="0")
        self.assertTrue(qt.run(n, o).same_as(n))
        self.assertTrue(x.tensorType().element_dtype.isFP32())
        ey = element(y)
        # y in [-3.875, 2.25]: scale 6.125/255, zero point -128 - round(-3.875/scale) = 33
        self.assertAlmostEqual(ey.scale.origin_scale[0], 6.125 / 255, places=6)
        self.assertEqual(list(ey.zero_points), [33])
        n, x, w, y = add_network()
        qt.run(n, self.options(no_transinput="true"))
        self.assertTrue(x.tensorType().element_dtype.isFP32())
        self.assertTrue(element(y).getStorageType().isSInt8())

    def test_samples_from_a_list(self):
        with open(self.path("data/y.bin"), "wb") as f:
            f.write(f32_bytes([8, 0, 0, 0]))
        with open(self.path("list.txt"), "w") as f:
            f.write("x.bin\n\n%s\n" % self.path("data/y.bin"))
        n, x, w, y = add_network()
        logger = self.run_pass(n, self.options(forward_list=self.path("list.txt"), n=2))
        self.assertEqual(logger.getFtmpSheet()[x.v_id].max, [8.0])
        n, x, w, y = add_network()
        logger = self.run_pass(n, self.options(forward_list=self.path("list.txt"), n=1))
        self.assertEqual(logger.getFtmpSheet()[x.v_id].max, [4.0])

    def test_image_samples(self):
        # a 2x2 grey PNG with pixels 0, 64, 128, 255
        rows = b"".join(b"\0" + bytes(r) for r in [[0, 64], [128, 255]])
        def chunk(kind, data):
            return (struct.pack(">I", len(data)) + kind + data +
                    struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 0, 0, 0, 0)) +
               chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
        os.mkdir(self.path("img"))
        with open(self.path("img/a.png"), "wb") as f:
            f.write(png)
        for no_imgmake, expected in [("", 255.0), ("true", None)]:
            n = z.Network("img", z.ONNX, "1.0")
            i = z.Input(f32(1, 1, 2, 2))
            n.addOp(i)
            a = z.Add(i.outputs[0], i.outputs[0])
            n.addOp(a)
            n.addOp(z.Output([a.outputs[0]]))
            o = qt.QuantizerOptions(qt.image, self.path("img"), "", qt.pavo, self.path("log"),
                                    self.path("jr"), qt.null, qt.tensor, z.IntegerType.SInt8(),
                                    no_imgmake=no_imgmake)
            if expected is None:  # read as an ftmp file: the PNG has another size
                self.assertIn("a.png", error_of(lambda: qt.run(n, o)))
                continue
            logger = self.run_pass(n, o, "pavo")
            self.assertEqual(logger.getFtmpSheet()[i.outputs[0].v_id].true_max, [expected])

    def test_logs(self):
        n, x, w, y = add_network()
        qt.run(n, self.options(mix_precision="auto"))
        with open(self.path("log/net/net_quantize.log")) as f:
            text = f.read()
        self.assertIn("mix_precision=auto\n", text)
        self.assertIn("variance_strategy=true\n", text)
        with open(self.path("log/net/net_quantize_autotuning.log")) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "round,measure_type,avg_value")
        self.assertTrue(lines[1].startswith("0,cosine,"))
        self.assertGreater(float(lines[1].split(",")[2]), 0.99)

    def test_target_family_must_agree(self):
        table = [  # family of the network's target, options target, the words of the error
            ("pavo", qt.ferro, "PavoTarget is of the pavo family, but the options quantize for ferro"),
            ("pallas", qt.pavo, "PallasTarget(PA540) is of the pallas family, but the options quantize for pavo"),
            ("ferro", qt.Target(2), "FerroTarget(FR760) is of the ferro family, but the options quantize for pallas"),
        ]
        for family, target, words in table:
            n, x, w, y = add_network(family=family)
            self.assertIn(words, error_of(lambda: qt.run(n, self.options(target))), family)
            self.assertTrue(x.tensorType().element_dtype.isFP32(), family)
            self.assertTrue(w.tensorType().element_dtype.isFP32(), family)
            self.assertEqual(list(array.array("f", bytes(memoryview(w)))), W, family)

    def test_unsigned_storage_needs_non_negative_values(self):
        table = [  # sample, weights, asymmetric, the words of the error (None: quantized)
            ([-1, 0.5, 2, -4], W, False, "value %d holds negative numbers (minimum -4)"),
            ([1, 0.5, 2, 4], W, False, "value %d holds negative numbers (minimum -0.5)"),
            ([1, 0.5, 2, 4], [1, 0.5, 0.25, 0.125], False, None),
            ([-1, 0.5, 2, -4], W, True, None),
        ]
        for dtype in [z.IntegerType.UInt8(), z.IntegerType.UInt16()]:
            for sample, weights, asymmetric, words in table:
                with open(self.path("data/x.bin"), "wb") as f:
                    f.write(f32_bytes(sample))
                n, x, w, y = add_network(weights=weights)
                o = self.options(dtype=dtype, asymmetric=asymmetric)
                case = (sample, weights, asymmetric)
                if words is None:
                    qt.run(n, o)
                    self.assertFalse(element(y).getStorageType().isFP32(), case)
                    continue
                text = error_of(lambda: qt.run(n, o))
                self.assertIn(words % (x.v_id if sample[0] < 0 else w.v_id), text, case)
                self.assertIn("use asymmetric, or a signed qdtype", text, case)
                self.assertTrue(x.tensorType().element_dtype.isFP32(), case)
                self.assertEqual(list(array.array("f", bytes(memoryview(w)))), weights, case)

    def test_quality_figure_is_the_quantized_network(self):
        """The logged cosines equal those of the quantized network run here: on samples
        where the kld clip and the 8-bit steps lose a visible part of the outputs, and on
        samples whose steps carry tan's input across pi/2, so that the quantized outputs
        have the float ones' opposite sign."""
        lossy = [[-1 - k, 0.5, 2, -4 + 0.3 * k] for k in range(4)]
        lossy[2][1] = 30.0  # an outlier kld clips
        # max|x| 12.7: step 1/8, so inputs between 1.5625 and pi/2 read as 1.625, past the pole
        across_the_pole = [[-12.7, 1.563 + 0.001 * k, 1.566 + 0.001 * k, 1.5705] for k in range(4)]

        def add():  # weights that lose precision as codes: a figure taken before encoding differs
            return add_network(weights=[0.3, -0.7, 0.011, 0.05])[0]

        def tan():
            n = z.Network("net", z.ONNX, "1.0")
            i = z.Input(f32(1, 2, 2))
            n.addOp(i)
            t = z.Tan(i.outputs[0])
            n.addOp(t)
            n.addOp(z.Output([t.outputs[0]]))
            return n

        table = [  # network, samples, saturation, the figure is negative
            (add, lossy, qt.null, False),
            (add, lossy, qt.kld, False),
            (tan, across_the_pole, qt.null, True),
        ]
        for k, (make, samples, saturation, negative) in enumerate(table):
            case = (make.__name__, int(saturation))
            for name in os.listdir(self.path("data")):
                os.remove(os.path.join(self.path("data"), name))
            for j, sample in enumerate(samples):
                with open(self.path("data/x%d.bin" % j), "wb") as f:
                    f.write(f32_bytes(sample))
            n = make()
            used = samples[:3]
            expected = run_on_ambra(n, [[s] for s in used])
            o = self.options(saturation=saturation, n=3, bin_num=256, log_path=self.path("q%d" % k))
            qt.run(n, o)
            got = run_on_ambra(n, [[s] for s in used])
            measured = cosine([(e[0], g[0]) for e, g in zip(expected, got)])
            if negative:
                self.assertLess(measured, -0.5, case)
            else:
                self.assertLess(measured, 0.99999, case)  # the figure has something to show
            with open(self.path("q%d/net/net_quantize_autotuning.log" % k)) as f:
                lines = f.read().splitlines()
            self.assertEqual(lines[0], "round,measure_type,avg_value")
            figures = {line.split(",")[1]: float(line.split(",")[2]) for line in lines[1:]}
            self.assertAlmostEqual(figures["cosine"], measured, places=9, msg=case)
            self.assertAlmostEqual(figures["cosine_output_0"], measured, places=9, msg=case)
            self.assertEqual(figures["samples"], 3, case)
            with open(self.path("q%d/net/net_quantize.log" % k)) as f:
                self.assertIn("samples: 4 found, 3 used (n=3), 1 per forward\n", f.read(), case)

    def test_csv_files_are_one_set(self):
        with open(self.path("f.csv"), "w") as f:
            f.write("old")
        n, x, w, y = add_network()
        o = self.options(ftmp_csv=self.path("f.csv"), raw_csv=self.path("missing/r.csv"))
        self.assertIn("r.csv", error_of(lambda: qt.run(n, o)))
        with open(self.path("f.csv")) as f:
            self.assertEqual(f.read(), "old")
        self.assertEqual(sorted(os.listdir(self.dir)), ["data", "f.csv", "jr", "log"])
        self.assertTrue(x.tensorType().element_dtype.isFP32())
        qt.run(n, self.options(ftmp_csv=self.path("f.csv"), raw_csv=self.path("r.csv")))
        with open(self.path("f.csv")) as f:
            self.assertTrue(f.read().startswith("id,dims,true_min"))
        with open(self.path("r.csv")) as f:
            self.assertTrue(f.read().startswith("id,dims,max"))

    def by_own_context(self, n, o, word="pavo"):
        """The pass under a context of the caller's own, as docs/quantizer.md shows it."""
        self.run_pass(n, o, word)

    def by_run(self, n, o, word="pavo"):
        self.assertTrue(qt.run(n, o).same_as(n))

    def test_both_roads_normalise_and_check(self):
        # The options are normalised and the declared types checked wherever the pass is
        # reached from: "true" keeps the input float, "auto" sets variance_strategy.
        for road in [self.by_run, self.by_own_context]:
            n, x, w, y = add_network()
            o = self.options(no_transinput="true", mix_precision="auto")
            road(n, o)
            self.assertTrue(x.tensorType().element_dtype.isFP32(), road)
            self.assertTrue(element(y).getStorageType().isSInt8(), road)
            self.assertEqual((o.variance_strategy, o.cosimilarity_strategy, o.lstm_strategy),
                             (True, False, False), road)
            with open(self.path("log/net/net_quantize.log")) as f:
                self.assertIn("variance_strategy=true\n", f.read(), road)
            n, x, w, y = add_network()
            o = self.options(no_transinput="0,0")
            road(n, o)
            self.assertTrue(x.tensorType().element_dtype.isFP32(), road)
            # The index error before anything changes.
            n, x, w, y = add_network()
            self.assertIn(INDEX_ERROR, error_of(lambda: road(n, self.options(no_imgmake="-1"))), road)
            self.assertTrue(x.tensorType().element_dtype.isFP32(), road)
            # Declared types that are not the inferred ones (y = x + w is [1, 2, 2]).
            n, x, w, y = add_network()
            y.setDType(f32(1, 2, 3))
            self.assertIn("does not agree with type inference", error_of(lambda: road(n, self.options())), road)
            self.assertTrue(x.tensorType().element_dtype.isFP32(), road)

    def test_a_network_without_outputs_is_refused_first(self):
        # Without an output there is nothing to measure (a figure of 1 over no outputs
        # would read as perfect): refused before the options are normalised, before run's
        # logger makes a folder or file, and before the samples are looked for (the folder
        # named here does not exist) or anything is calibrated, on both roads.
        for road in [self.by_run, self.by_own_context]:
            work = self.path(road.__name__)
            os.mkdir(work)
            n = z.Network("open", z.ONNX, "1.0")
            i = z.Input(f32(1, 2, 2))
            n.addOp(i)
            r = z.ReLU(i.outputs[0])
            n.addOp(r)
            o = qt.QuantizerOptions(qt.ftmp, os.path.join(work, "missing"), "", qt.pavo,
                                    os.path.join(work, "log"), os.path.join(work, "jr"), qt.null,
                                    qt.tensor, z.IntegerType.SInt8(), mix_precision="auto",
                                    ftmp_csv=os.path.join(work, "f.csv"), debug=True,
                                    raw_csv=os.path.join(work, "r.csv"))
            message = error_of(lambda: road(n, o))
            self.assertIn("the network open has no outputs", message, road)
            self.assertNotIn("missing", message, road)
            self.assertFalse(o.variance_strategy, road)
            self.assertTrue(r.outputs[0].tensorType().element_dtype.isFP32(), road)
            files = {os.path.relpath(os.path.join(d, f), work): os.path.getsize(os.path.join(d, f))
                     for d, _, names in os.walk(work) for f in names}
            # The caller's own logger made its folder and files; run makes nothing.
            made = {} if road == self.by_run else {"log/open/open_quantize.log": 0,
                                                    "log/open/open_quantize_autotuning.log": 0}
            self.assertEqual(files, made, road)
            self.assertEqual(os.path.isdir(os.path.join(work, "jr")), road != self.by_run, road)

    def test_errors_leave_the_network_unchanged(self):
        os.mkdir(self.path("empty"))
        with open(self.path("data/short.bin"), "wb"):
            pass
        cases = [
            ({"dtype": z.FloatType.FP32()}, "qdtype"),
            ({"n": 0}, "n must"),
            ({"no_transinput": "3"}, "no_transinput"),
            ({"no_imgmake": "1"}, "no_imgmake"),
            ({"bin_num": 0}, "bin_num"),
            # kld and ems need a bin per quantization level at least
            ({"bin_num": 127, "saturation": qt.kld}, "bin_num 127 is below the 128"),
            ({"bin_num": 255, "saturation": qt.ems, "dtype": z.IntegerType.UInt8()},
             "bin_num 255 is below the 256"),
        ]
        for kw, words in cases:
            n, x, w, y = add_network()
            self.assertIn(words, error_of(lambda: qt.run(n, self.options(**kw))), kw)
            self.assertTrue(x.tensorType().element_dtype.isFP32(), kw)
            self.assertTrue(w.tensorType().element_dtype.isFP32(), kw)
        n, x, w, y = add_network()
        self.assertIn("short.bin", error_of(lambda: qt.run(n, self.options())))
        os.remove(self.path("data/short.bin"))
        # Declared types that are not the inferred ones (y + w is [1, 2, 2]).
        n, x, w, y = add_network()
        y.setDType(f32(1, 2, 3))
        self.assertIn("AddNode(id=%d) does not agree with type inference: output 0 is tensor<fp32, [1, 2, 3], ***>"
                      % n.ops[1].op_id, error_of(lambda: qt.run(n, self.options())))
        self.assertTrue(x.tensorType().element_dtype.isFP32())
        self.assertEqual(list(y.tensorType().shape), [1, 2, 3])
        # The files are written before the network changes.
        for kw, words in [({"ftmp_csv": self.path("missing/f.csv")}, "f.csv"),
                          ({"raw_csv": self.path("missing/r.csv")}, "r.csv")]:
            n, x, w, y = add_network()
            self.assertIn(words, error_of(lambda: qt.run(n, self.options(**kw))), kw)
            self.assertTrue(x.tensorType().element_dtype.isFP32(), kw)
            self.assertTrue(w.tensorType().element_dtype.isFP32(), kw)
        o = qt.QuantizerOptions(qt.ftmp, self.path("empty"), "", qt.pavo, self.path("log"),
                                self.path("jr"), qt.null, qt.tensor, z.IntegerType.SInt8())
        self.assertIn("no sample", error_of(lambda: qt.run(n, o)))
        self.assertTrue(y.tensorType().element_dtype.isFP32())
        ctx = z.PassContext(100, [], [], {})
        self.assertIn("orvane.quantize.options",
                      error_of(lambda: z.Pass.Create("orvane.pavo.QuantizePass")(n, ctx)))


if __name__ == "__main__":
    unittest.main()

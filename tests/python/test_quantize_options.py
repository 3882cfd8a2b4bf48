"""Options of the quantize pass, each in a case where it changes the result: stacked
samples (batch), image preprocessing (normalize, input_norm), a decoder library
(decode_dll), bin_num, before_relu, the debug report, precheck and mix_precision."""
import array
import os
import random
import struct
import unittest
import zlib

import orvane.qorm as q
import orvane.quantizer as qt
import orvane.zemi as z
from test_quantize_calibration import f32_round, laplace_with_outliers
from test_quantize_pass import run_on_ambra, cosine
from zemi_testing import Scratch, error_of, f32


def write_f32(path, values):
    with open(path, "wb") as f:
        f.write(array.array("f", values).tobytes())


def grey_png(pixels):
    """A 2x2 grey PNG with the four pixels given row by row."""
    rows = b"".join(b"\0" + bytes(pixels[r * 2:r * 2 + 2]) for r in range(2))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def relu_network(shape, name="net"):
    """x -> ReLU -> output; returns the network, x and the ReLU's result."""
    n = z.Network(name, z.ONNX, "1.0")
    i = z.Input(f32(*shape))
    n.addOp(i)
    r = z.ReLU(i.outputs[0])
    n.addOp(r)
    n.addOp(z.Output([r.outputs[0]]))
    return n, i.outputs[0], r.outputs[0]


def add_relu_network(weights):
    """y = relu(x + w), x and w [1, 4]; returns the network, x, x + w and y."""
    n = z.Network("net", z.ONNX, "1.0")
    i = z.Input(f32(1, 4))
    n.addOp(i)
    w = z.Params(memoryview(array.array("f", weights)).cast("B").cast("f", [1, 4]))
    a = z.Add(i.outputs[0], w)
    n.addOp(a)
    r = z.ReLU(a.outputs[0])
    n.addOp(r)
    n.addOp(z.Output([r.outputs[0]]))
    return n, i.outputs[0], a.outputs[0], r.outputs[0]


def element(value):
    return z.QuantizedType(value.tensorType().element_dtype)


def decoder_library():
    return os.path.abspath(os.path.join(os.environ.get("ORVANE_BUILD_DIR", "build"), "tests", "plugins",
                                        "liborvane_test_decoder_plugin.so"))


class OptionsTest(Scratch):
    def setUp(self):
        super().setUp()
        os.mkdir(self.path("data"))
        self.runs = 0

    def run_quantizer(self, net, mode=qt.ftmp, saturation=qt.null, dtype=z.IntegerType.SInt8(), **kw):
        """Runs the pass with its own logger; returns the logger and the log folder."""
        self.runs += 1
        log = self.path("log%d" % self.runs)
        o = qt.QuantizerOptions(mode, self.path("data"), "", qt.pavo, log, self.path("jr"), saturation,
                                qt.tensor, dtype, **kw)
        logger = qt.QuantizerLogger(net, o)
        ctx = z.PassContext(100, [], [], {"orvane.quantize.options": o, "orvane.quantize.logger": logger})
        z.Pass.Create("orvane.pavo.QuantizePass")(net, ctx)
        return logger, os.path.join(log, net.name)

    def test_batch_stacks_samples_with_the_statistics_of_one_by_one(self):
        # Three samples of 64 numbers; the third, repeated to fill the last pair, holds an
        # outlier that kld clips when counted once and keeps when counted twice.
        rng = random.Random(7)
        samples = [[f32_round(rng.gauss(0, 1)) for _ in range(64)] for _ in range(2)]
        samples.append([6.0] + [f32_round(rng.gauss(0, 1)) for _ in range(63)])
        for k, sample in enumerate(samples):
            write_f32(self.path("data/s%d.bin" % k), sample)
        sheets = {}
        for extent, batch in [(1, 1), (1, 5), (2, 1), (2, 2)]:
            n, x, y = relu_network([extent, 64])
            logger, _ = self.run_quantizer(n, saturation=qt.kld, bin_num=256, n=3, batch=batch)
            f = logger.getFtmpSheet()
            sheets[(extent, batch)] = [(f[v.v_id].true_min, f[v.v_id].true_max, f[v.v_id].sat,
                                        f[v.v_id].scale) for v in (x, y)]
        for key in [(1, 5), (2, 1), (2, 2)]:
            self.assertEqual(sheets[key], sheets[(1, 1)], key)
        n, x, y = relu_network([2, 64])
        text = error_of(lambda: self.run_quantizer(n, batch=3))
        self.assertIn("input 0 stacks 2 samples along its first extent, but batch is 3", text)
        self.assertTrue(x.tensorType().element_dtype.isFP32())

    def test_image_preprocessing(self):
        with open(self.path("data/a.png"), "wb") as f:
            f.write(grey_png([0, 64, 128, 255]))
        table = [  # normalize, input_norm, (min, max) of the input
            (False, "", (0.0, 255.0)),
            (True, "", (0.0, 1.0)),
            (False, "15;5", (-3.0, 48.0)),
            (True, "0.5;0.25", (-2.0, 2.0)),
        ]
        for normalize, norm, (lo, hi) in table:
            n, x, y = relu_network([1, 1, 2, 2])
            logger, _ = self.run_quantizer(n, mode=qt.image, normalize=normalize, input_norm=norm)
            f = logger.getFtmpSheet()[x.v_id]
            self.assertEqual((f.true_min, f.true_max), ([lo], [hi]), (normalize, norm))
        for norm, words in [("1,2;3,4", "2 means and 2 deviations for the 1 channels"),
                            ("a;1", "\"a\" is not a number"), ("1;0", "a standard deviation of 0"),
                            ("1;2|3;4", "2 groups for the 1 inputs read as images"),
                            ("1", "is not \"means;deviations\"")]:
            n, x, y = relu_network([1, 1, 2, 2])
            text = error_of(lambda: self.run_quantizer(n, mode=qt.image, input_norm=norm))
            self.assertIn("input_norm \"%s\"" % norm, text)
            self.assertIn(words, text, norm)
            self.assertTrue(x.tensorType().element_dtype.isFP32(), norm)

    def test_decoder_library_reads_the_samples(self):
        # The test decoder copies the first bytes of the file: 6 floats for a [1, 4] input,
        # which ftmp reading refuses.
        write_f32(self.path("data/x.bin"), [1, -2, 3, 0.5, 100, 100])
        n, x, y = relu_network([1, 4])
        self.assertIn("holds 24 bytes", error_of(lambda: self.run_quantizer(n)))
        logger, _ = self.run_quantizer(n, decode_dll=decoder_library())
        self.assertEqual(logger.getFtmpSheet()[x.v_id].true_max, [3.0])
        for path, words in [("liborvane_test_decoder_plugin.so", "must name a decoder library file"),
                            (self.path("none.so"), "must name a decoder library file"),
                            (self.path("data/x.bin"), "x.bin")]:
            n, x, y = relu_network([1, 4])
            text = error_of(lambda: self.run_quantizer(n, decode_dll=path))
            self.assertIn(path, text)
            self.assertIn(words, text)
            self.assertTrue(x.tensorType().element_dtype.isFP32(), path)

    def test_bin_num_counts_only_with_a_histogram(self):
        values = laplace_with_outliers(4000, 5)
        write_f32(self.path("data/x.bin"), values)
        sats = {}
        for saturation in [qt.null, qt.kld]:
            for bins in [128, 2048]:
                n, x, y = relu_network([1, len(values)])
                logger, _ = self.run_quantizer(n, saturation=saturation, bin_num=bins)
                sats[(saturation, bins)] = logger.getFtmpSheet()[x.v_id].sat[0]
        self.assertEqual(sats[(qt.null, 128)], sats[(qt.null, 2048)])
        self.assertEqual(sats[(qt.null, 128)], 40.0)
        # 128 bins leave kld the one candidate that clips nothing; 2048 clip the outliers
        self.assertEqual(sats[(qt.kld, 128)], 40.0)
        self.assertLess(sats[(qt.kld, 2048)], 10.0)

    def test_before_relu_takes_the_activation_range(self):
        write_f32(self.path("data/x.bin"), [-1, 0.5, 2, -4])
        for before_relu, scale in [(False, 3.875 / 127), (True, 2.25 / 127)]:
            # x + w = [0, 0, 2.25, -3.875]; relu gives [0, 0, 2.25, 0]
            n, x, a, y = add_relu_network([1, -0.5, 0.25, 0.125])
            logger, log = self.run_quantizer(n, before_relu=before_relu)
            self.assertAlmostEqual(element(a).scale.origin_scale[0], scale, places=7)
            self.assertAlmostEqual(element(y).scale.origin_scale[0], 2.25 / 127, places=7)
            with open(os.path.join(log, "net_quantize.log")) as f:
                self.assertEqual("before_relu)" in f.read(), before_relu)
        # a value with a second use keeps its own range
        n, x, a, y = add_relu_network([1, -0.5, 0.25, 0.125])
        o = z.Output([a])
        n.addOp(o)
        self.run_quantizer(n, before_relu=True)
        self.assertAlmostEqual(element(a).scale.origin_scale[0], 3.875 / 127, places=7)

    def test_debug_report(self):
        samples = [[-1, 0.5, 2, -4], [3, -0.3, 0.01, 1.7]]
        for k, sample in enumerate(samples):
            write_f32(self.path("data/x%d.bin" % k), sample)
        weights = [0.3, -0.7, 0.011, 0.05]
        n, x, a, y = add_relu_network(weights)
        expected = run_on_ambra(n, [[s] for s in samples])
        _, log = self.run_quantizer(n, n=2)
        self.assertFalse(os.path.exists(os.path.join(log, "net_quantize_debug.csv")))
        n, x, a, y = add_relu_network(weights)
        _, log = self.run_quantizer(n, n=2, debug=True)
        got = run_on_ambra(n, [[s] for s in samples])
        with open(os.path.join(log, "net_quantize_debug.csv")) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "value_id,name,operation,cosine,max_abs_error")
        rows = {int(line.split(",")[0]): line.split(",") for line in lines[1:]}
        self.assertEqual(sorted(rows), sorted([x.v_id, a.v_id, y.v_id]))
        cosines = [float(line.split(",")[3]) for line in lines[1:]]
        self.assertEqual(cosines, sorted(cosines))
        self.assertEqual(rows[y.v_id][2], '"orvane::zemi::ReLUNode"')
        # the output's row is the output measured here
        self.assertAlmostEqual(float(rows[y.v_id][3]), cosine([(e[0], g[0]) for e, g in zip(expected, got)]),
                               places=6)
        worst = max(abs(p - r) for e, g in zip(expected, got) for p, r in zip(e[0], g[0]))
        self.assertAlmostEqual(float(rows[y.v_id][4]), worst, places=6)

    def test_precheck_lists_every_operation_without_a_host_kernel(self):
        write_f32(self.path("data/x.bin"), [1, 2, 3, 4])
        n = z.Network("net", z.ONNX, "1.0")
        i = z.Input(f32(1, 4))
        n.addOp(i)
        hard = []
        v = i.outputs[0]
        for tag in range(2):
            h = z.HardOp([v], [z.Params(bytearray(32))], [z.Params(bytearray(64))], [tag], {})
            h.inferResults([f32(1, 4)])
            n.addOp(h)
            hard.append(h)
            v = h.outputs[0]
        n.addOp(z.Output([v]))
        text = error_of(lambda: self.run_quantizer(n, precheck=True))
        self.assertIn("precheck failed", text)
        for h in hard:
            self.assertIn("operation %d (orvane::zemi::HardOpNode)" % h.op_id, text)
        self.assertTrue(i.outputs[0].tensorType().element_dtype.isFP32())
        n, x, y = relu_network([1, 4])
        self.run_quantizer(n, precheck=True)
        self.assertFalse(element(y).getStorageType().isFP32())


class SmoothingTest(Scratch):
    """smooth_alpha: per input channel j, s_j = max|X_j|^a / max|W_j|^(1-a); weights times
    s, the activation divided by s (in the convolution that produces it, or by a Multiply put
    in before the convolution when the network's input is the activation)."""

    X = [0.5, -1, 40, 0.25, -0.75, 30, 1, -0.5]  # two outlier channels
    W = [((i * 7) % 11 - 5) / 8 for i in range(8 * 4)]

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("data"))
        write_f32(self.path("data/x.bin"), self.X)
        self.runs = 0

    def run_quantizer(self, net, alpha, **kw):
        self.runs += 1
        log = self.path("log%d" % self.runs)
        o = qt.QuantizerOptions(qt.ftmp, self.path("data"), "", qt.Target(2), log, self.path("jr"), qt.null,
                                qt.tensor, z.IntegerType.SInt8(), smooth_alpha=alpha, **kw)
        logger = qt.QuantizerLogger(net, o)
        ctx = z.PassContext(100, [], [], {"orvane.quantize.options": o, "orvane.quantize.logger": logger})
        z.Pass.Create("orvane.pallas.QuantizePass")(net, ctx)
        with open(os.path.join(log, net.name, net.name + "_quantize_autotuning.log")) as f:
            cos = float(f.read().splitlines()[1].split(",")[2])
        return logger, cos

    def conv_network(self, producer):
        """x [1, 8, 1, 1] -> (a depthwise 1x1 convolution first, with `producer`: grouped, so
        no smoothing target itself) -> 1x1 convolution to 4 channels whose weights at (o, j)
        are W[j * 4 + o]."""
        n = z.Network("net", z.ONNX, "1.0")
        n.setAITarget(z.PallasTarget(z.PA540))
        i = z.Input(z.TensorType(z.FloatType.FP32(), [1, 8, 1, 1], z.Layout("NCHW")))
        n.addOp(i)
        x = i.outputs[0]
        vector = lambda values: z.Params(memoryview(array.array("f", values)).cast("B").cast("f", [len(values)]))
        if producer:
            d = z.Params(memoryview(array.array("f", [1.0 + 0.1 * j for j in range(8)])).cast("B")
                         .cast("f", [8, 1, 1, 1]))
            depthwise = z.Conv2d(x, d, vector([0.01 * j for j in range(8)]), 1, 0, 1, 8)
            n.addOp(depthwise)
            x = depthwise.outputs[0]
        w = z.Params(memoryview(array.array("f", [self.W[j * 4 + o] for o in range(4) for j in range(8)]))
                     .cast("B").cast("f", [4, 8, 1, 1]))
        c = z.Conv2d(x, w, None, 1, 0, 1)
        n.addOp(c)
        n.addOp(z.Output([c.outputs[0]]))
        return n, x, w, c.outputs[0]

    def test_smoothing(self):
        for producer in [False, True]:
            n, x, w, plain_y = self.conv_network(producer)
            plain, plain_cos = self.run_quantizer(n, 0)
            for alpha in [0.5, 0.8]:
                n, x, w, y = self.conv_network(producer)
                ops = len(n.ops)
                logger, cos = self.run_quantizer(n, alpha)
                # s_j from the sample and the weights' rows, written out here
                xs = [v * (1.0 + 0.1 * j) + 0.01 * j if producer else v for j, v in enumerate(self.X)]
                s = [abs(xs[j]) ** alpha / max(abs(v) for v in self.W[j * 4:j * 4 + 4]) ** (1 - alpha)
                     for j in range(8)]
                raw = logger.getRawSheet()
                self.assertAlmostEqual(raw[w.v_id].max[0], max(abs(self.W[i]) * s[i // 4] for i in range(32)),
                                       places=4, msg=(producer, alpha))
                # the float network computes the same: the output's range is unchanged
                f, g = logger.getFtmpSheet()[y.v_id], plain.getFtmpSheet()[plain_y.v_id]
                self.assertAlmostEqual(f.true_min[0], g.true_min[0], places=4)
                self.assertAlmostEqual(f.true_max[0], g.true_max[0], places=4)
                # into the producer's weights, or by a Multiply put in before the matmul
                self.assertEqual(len(n.ops), ops + (0 if producer else 1), (producer, alpha))
                if not producer:
                    mul = [op for op in n.ops if op.typeKey() == "orvane::zemi::MultiplyNode"][0]
                    factors = raw[mul.inputs[1].v_id]
                    self.assertAlmostEqual(factors.max[0], max(1 / v for v in s), places=4)
                if producer and alpha == 0.5:  # the stored activation lost its outlier channels
                    self.assertGreater(cos, plain_cos)
        # a failure after smoothing (a CSV file that cannot be written) puts everything back
        for producer in [False, True]:
            n, x, w, y = self.conv_network(producer)
            ops = [op.typeKey() for op in n.ops]
            data = {v.v_id: bytes(memoryview(z.Params(v))) for op in n.ops for v in op.inputs if v.isParams()}
            text = error_of(lambda: self.run_quantizer(n, 0.5, raw_csv=self.path("missing/r.csv")))
            self.assertIn("r.csv", text)
            self.assertEqual([op.typeKey() for op in n.ops], ops, producer)
            self.assertEqual({v.v_id: bytes(memoryview(z.Params(v))) for op in n.ops for v in op.inputs if v.isParams()}, data)
            self.assertTrue(y.tensorType().element_dtype.isFP32())
        for alpha in [-0.5, 1.5]:
            n, x, w, y = self.conv_network(False)
            self.assertIn("smooth_alpha must be 0 (off) or in (0, 1]", error_of(lambda: self.run_quantizer(n, alpha)))


class MixPrecisionTest(Scratch):
    def setUp(self):
        super().setUp()
        os.mkdir(self.path("data"))

    def run_quantizer(self, n, mix_precision="", **kw):
        o = qt.QuantizerOptions(qt.ftmp, self.path("data"), "", qt.pavo, self.path("log"), self.path("jr"),
                                qt.null, qt.tensor, z.IntegerType.SInt8(), mix_precision=mix_precision, **kw)
        qt.run(n, o)
        with open(self.path("log/net/net_quantize.log")) as f:
            return f.read()

    def storage(self, value):
        t = element(value).getStorageType()
        return "sint16" if t.isSInt16() else "sint8" if t.isSInt8() else "other"

    def test_strategies(self):
        # x: one large number among many small ones that 8 bits round to 0 (cosine 0.987);
        # y = relu(x) keeps the large one and the small positive ones.
        values = [100.0] + [0.3] * 3000 + [-0.2] * 100
        write_f32(self.path("data/x.bin"), values)
        table = [  # options, storage of x, of y, the log's reason
            ({}, "sint8", "sint8", None),
            ({"lstm_strategy": True}, "sint8", "sint8", None),
            ({"cosimilarity_strategy": True}, "sint16", "sint16", "below 0.99 (cosimilarity_strategy)"),
            ({"mix_precision": "cosimilarity"}, "sint16", "sint16", "below 0.99 (cosimilarity_strategy)"),
            # the tail weights: x (with the negatives) 100^2/var(x) < y's: y is the heaviest tenth
            ({"variance_strategy": True}, "sint8", "sint16", "heaviest tenth (variance_strategy)"),
        ]
        for kw, sx, sy, why in table:
            n, x, y = relu_network([1, len(values)])
            text = self.run_quantizer(n, **kw)
            self.assertEqual((self.storage(x), self.storage(y)), (sx, sy), kw)
            if why:
                self.assertIn("stored as sint16: ", text, kw)
                self.assertIn(why, text, kw)
            else:
                self.assertNotIn("stored as", text, kw)

    def test_file(self):
        write_f32(self.path("data/x.bin"), [1, -2, 3, 4])
        n, x, y = relu_network([1, 4])
        y.setName("relu_out")
        with open(self.path("mix.csv"), "w") as f:
            f.write("relu_out,sint16\n%d,UINT8\n" % x.v_id)
        self.assertRaises(z.Error, self.run_quantizer, n, self.path("mix.csv"))  # x is negative
        self.assertTrue(x.tensorType().element_dtype.isFP32())
        with open(self.path("mix.csv"), "w") as f:
            f.write("relu_out,sint16\n")
        text = self.run_quantizer(n, self.path("mix.csv"))
        self.assertEqual((self.storage(x), self.storage(y)), ("sint8", "sint16"))
        self.assertIn("stored as sint16: listed in", text)
        for content, words in [("nothing,sint16\n", "line 1 \"nothing,sint16\": the network has no value nothing"),
                               ("relu_out,sint12\n", "line 1 \"relu_out,sint12\": no storage type sint12"),
                               ("\nrelu_out\n", "line 2 \"relu_out\": not \"value,storage type\"")]:
            with open(self.path("bad.csv"), "w") as f:
                f.write(content)
            n, x, y = relu_network([1, 4])
            y.setName("relu_out")
            self.assertIn(words, error_of(lambda: self.run_quantizer(n, self.path("bad.csv"))))
            self.assertTrue(y.tensorType().element_dtype.isFP32())


if __name__ == "__main__":
    unittest.main()

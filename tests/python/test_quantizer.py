"""The quantizer module: options, the normalisation run applies, the logger with its
folders and files, and the statistics records."""
import os
import tempfile
import unittest

import orvane.quantizer as qt
import orvane.zemi as z
from zemi_testing import Scratch, error_of

INDEX_ERROR = "no_transinput/no_imagemake only support true,false,or ifm indexs"


def options(folder, target=qt.ferro, **kw):
    return qt.QuantizerOptions(qt.ftmp, os.path.join(folder, "data"), "", target,
                               os.path.join(folder, "log"), os.path.join(folder, "jr"),
                               qt.null, qt.tensor, z.IntegerType.SInt8(), **kw)


def network(name="net"):
    """Input -> Output: what run checks of a network before it normalises the options."""
    n = z.Network(name, z.ONNX, "1.0")
    i = z.Input(z.TensorType(z.FloatType.FP32(), [1, 2], z.Layout.Default(2)))
    n.addOp(i)
    n.addOp(z.Output([i.outputs[0]]))
    return n


class OptionsTest(Scratch):
    def test_defaults_and_values(self):
        o = options(self.dir)
        defaults = {"forward_mode": qt.ftmp, "forward_list": "", "target": qt.ferro,
                    "saturation": qt.null, "per": qt.tensor, "mix_precision": "",
                    "ftmp_csv": "", "raw_csv": "", "decode_dll": "", "input_norm": "",
                    "n": 1, "axis": 0, "batch": 1, "bin_num": 4096, "smooth_alpha": 0.0,
                    "before_relu": False, "no_transinput": "", "normalize": False,
                    "no_imgmake": "", "debug": False, "precheck": False,
                    "variance_strategy": False, "cosimilarity_strategy": False,
                    "lstm_strategy": False, "asymmetric": False}
        for name, value in defaults.items():
            self.assertEqual(getattr(o, name), value, name)
            self.assertIs(type(getattr(o, name)), type(value), name)
        self.assertEqual(o.typeKey(), "orvane::qt::QuantizerOptionsNode")
        self.assertEqual(o.log_path, os.path.join(self.dir, "log"))

    def test_conversions(self):
        t = z.IntegerType.SInt16()
        o = qt.QuantizerOptions(qt.image, b"d\xc3\xa9", "l", qt.Target(2), "x", "y", qt.kld,
                                qt.channel, t, "auto", n=3, axis=-1, smooth_alpha=0.1,
                                debug=1, precheck=None, no_imgmake="true")
        self.assertEqual(o.forward_dir, "dé")
        self.assertEqual(int(o.target), 2)
        self.assertEqual((o.saturation, o.per, o.n, o.axis), (qt.kld, qt.channel, 3, -1))
        self.assertNotEqual(o.smooth_alpha, 0.1)
        self.assertAlmostEqual(o.smooth_alpha, 0.1, places=6)
        self.assertEqual((o.debug, o.precheck), (True, False))
        self.assertIs(type(o.qdtype), z.ScalarType)
        self.assertTrue(o.qdtype.same_as(t))
        self.assertEqual(o.no_imgmake, "true")
        self.assertEqual((qt.ftmp, qt.channel, qt.ems), (qt.ForwardMode.ftmp, qt.Per.channel,
                                                          qt.Saturation.ems))

    def test_refusals(self):
        base = [qt.ftmp, "", "", qt.pavo, "", "", qt.null, qt.tensor, z.IntegerType.SInt8()]
        bad = {0: 0, 3: 1, 8: None, 1: 5}
        for index, value in bad.items():
            args = list(base)
            args[index] = value
            with self.assertRaises(TypeError, msg=str(index)):
                qt.QuantizerOptions(*args)
        with self.assertRaises(TypeError):
            qt.QuantizerOptions(*base, n=2 ** 31)
        with self.assertRaises(AttributeError):
            qt.QuantizerOptions(*base).n = 3

    def test_empty_handles(self):
        empty, full = qt.QuantizerOptions(), options(self.dir)
        self.assertFalse(empty.defined())
        calls = [lambda: empty.n, lambda: empty.qdtype, lambda: qt.run(network(), empty),
                 lambda: qt.QuantizerLogger(network(), empty), lambda: qt.run(z.Network(), full),
                 lambda: qt.QuantizerLogger(z.Network(), full)]
        for call in calls:
            self.assertRaises(z.Error, call)
        self.assertEqual(os.listdir(self.dir), [])


class NormaliseTest(Scratch):
    """run normalises before it asks for the pass; Target(3) names no registered pass, so
    every call ends there with the normalised fields in place."""

    def run_options(self, **kw):
        o = options(self.dir, target=qt.Target(3), **kw)
        self.assertIn("orvane..QuantizePass", error_of(lambda: qt.run(network(), o)))
        return o

    def test_index_lists(self):
        # Accepted texts reach the pass lookup; the others stop before any logger exists.
        for text in ["true", "false", "", "0,2", "0,2,", "1a", "0a", "3,3"]:
            self.run_options(no_transinput=text, no_imgmake=text)
        for text in [",,", " 1", "-1", "TRUE", "1,,2", "a"]:
            for key in ["no_transinput", "no_imgmake"]:
                o = options(self.path("bad"), target=qt.Target(3), **{key: text})
                self.assertEqual(error_of(lambda: qt.run(network(), o)), INDEX_ERROR, text)
                self.assertFalse(os.path.exists(self.path("bad")), text)
        o = options(self.dir, target=qt.Target(3), no_imgmake="9999999999")
        with self.assertRaisesRegex(IndexError, "stoi"):
            qt.run(network(), o)

    def test_mix_precision(self):
        table = [  # text, target, (variance, cosimilarity, lstm)
            ("AUTO", qt.pavo, (True, False, False)),
            ("auto", qt.ferro, (False, True, True)),
            ("auto", qt.Target(2), (False, True, True)),
            ("Variance_LSTM", qt.ferro, (True, False, True)),
            ("autocosimilarity", qt.pavo, (False, True, False)),
            ("lstm.csv", qt.ferro, (False, False, False)),
            ("lstm.CSV", qt.ferro, (False, False, True)),
            ("", qt.pavo, (False, False, False)),
        ]
        for text, target, flags in table:
            o = options(self.dir, target=target, mix_precision=text)
            try:
                qt.run(network(), o)
            except z.Error:
                pass
            got = (o.variance_strategy, o.cosimilarity_strategy, o.lstm_strategy)
            self.assertEqual(got, flags, text)
            self.assertEqual(o.mix_precision, text)
        o = options(self.dir, target=qt.Target(3), mix_precision="lstm", variance_strategy=True)
        self.run_options()
        self.assertRaises(z.Error, qt.run, network(), o)
        self.assertEqual((o.variance_strategy, o.lstm_strategy), (True, True))

    def test_pass_names_and_arguments(self):
        o = options(self.dir, target=qt.Target(3))
        self.assertIn("orvane..QuantizePass", error_of(lambda: qt.run(network(), o)))
        o = options(self.dir)
        for call in [lambda: qt.run(network=network(), options=o), lambda: qt.run(None, o),
                     lambda: qt.run(network(), None)]:
            self.assertRaises(TypeError, call)


class LoggerTest(Scratch):
    def test_folders_and_files(self):
        o = options(self.dir)
        logger = qt.QuantizerLogger(network(), o)
        folder = os.path.join(self.dir, "log", "net")
        self.assertEqual(sorted(os.listdir(folder)), ["net_quantize.log", "net_quantize_autotuning.log"])
        self.assertTrue(os.path.isdir(os.path.join(self.dir, "jr")))
        self.assertEqual((logger.getFtmpSheet(), logger.getRawSheet()), ({}, {}))
        qt.QuantizerLogger(network(), o)  # everything present: nothing new, no error
        self.assertEqual(len(os.listdir(folder)), 2)
        qt.QuantizerLogger(network(""), o)
        self.assertIn("_quantize.log", os.listdir(os.path.join(self.dir, "log")))

    def test_refused_names_create_nothing(self):
        o = options(self.dir)
        before = sorted(os.listdir(tempfile.gettempdir()))
        for name in ["..", ".", "../x", "a/b", "a\\b", "/abs", "a\0b"]:
            self.assertIn("cannot name a file", error_of(lambda: qt.QuantizerLogger(network(name), o)))
        self.assertEqual(os.listdir(self.dir), [])
        self.assertNotIn("temp.log", set(os.listdir(tempfile.gettempdir())) - set(before))
        self.assertFalse(os.path.exists(os.path.join(tempfile.gettempdir(), "temp.log")))

    def test_file_system_failures(self):
        """Each refused path is named in a zemi.Error, and nothing is created: neither
        folder, nor anything in the working folder."""
        with open(self.path("file"), "w"):
            pass
        cwd = os.getcwd()
        os.mkdir(self.path("work"))
        os.chdir(self.path("work"))
        self.addCleanup(os.chdir, cwd)
        table = [  # log_path, jr_path, the path the error names
            (self.path("file"), self.path("jr"), self.path("file")),
            (self.path("file/sub"), self.path("jr"), self.path("file")),
            (self.path("log"), self.path("file"), self.path("file")),
            (self.path("log"), self.path("file/jr"), self.path("file")),
            ("", self.path("jr"), "log_path"),
            (self.path("log"), "", "jr_path"),
        ]
        for log_path, jr_path, named in table:
            o = qt.QuantizerOptions(qt.ftmp, "", "", qt.pavo, log_path, jr_path, qt.null,
                                    qt.tensor, z.IntegerType.SInt8())
            with self.assertRaises(z.Error, msg=(log_path, jr_path)) as caught:
                qt.QuantizerLogger(network(), o)
            self.assertIn(named, str(caught.exception))
            self.assertEqual(sorted(os.listdir(self.dir)), ["file", "work"], (log_path, jr_path))
            self.assertEqual(os.listdir(self.path("work")), [], (log_path, jr_path))
        o = options(self.dir)
        self.assertRaises(TypeError, qt.QuantizerLogger, None, o)
        self.assertRaises(TypeError, qt.QuantizerLogger, network(), o, 1)


class RecordTest(unittest.TestCase):
    def test_records(self):
        f, r = qt.FtmpInfo(), qt.RawInfo()
        for name in ["dims", "true_min", "true_max", "max", "sat", "normratio", "zero_point"]:
            self.assertEqual(getattr(f, name), [])
        self.assertEqual((f.scale, f.exp), (0.0, 0))
        for name in ["dims", "max", "sat", "scale", "exp"]:
            self.assertEqual(getattr(r, name), [])
        f.dims = (1, 2, 3, 4)
        self.assertEqual(f.dims, [1, 2, 3, 4])
        f.dims.append(5)
        self.assertEqual(f.dims, [1, 2, 3, 4])
        f.scale = 0.1
        self.assertNotEqual(f.scale, 0.1)
        f.max = [1, 2.5]
        self.assertEqual(f.max, [1.0, 2.5])
        for obj, name, value in [(r, "exp", [2 ** 31]), (f, "dims", "ab"), (f, "exp", 1.5),
                                 (f, "zero_point", [1.5])]:
            with self.assertRaises(TypeError, msg=name):
                setattr(obj, name, value)
        with self.assertRaises(AttributeError):
            f.other = 1


if __name__ == "__main__":
    unittest.main()

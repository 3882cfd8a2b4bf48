"""Files from outside: only regular files are read, small files cannot claim large memory,
operations cannot claim huge output counts, and a decoder library is named by a path."""
import json
import os
import struct
import unittest
import zlib

import orvane.adapt as ad
import orvane.ambra as ambra
import orvane.qorm as q
import orvane.quantizer as qt
import orvane.zemi as z
from zemi_testing import Scratch, error_of, tensor

FP32, U8 = z.FloatType.FP32(), z.IntegerType.UInt8()
MAX_OUTPUTS = 65536


def chunk(kind, data, length=None):
    length = len(data) if length is None else length
    return struct.pack(">I", length) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def decoder_plugin():
    return os.path.join(os.environ.get("ORVANE_BUILD_DIR", "build"), "tests", "plugins",
                        "liborvane_test_decoder_plugin.so")


def adapter_config(field):
    def read(path):
        options = ad.AdapterOptions()
        setattr(options, field, path)
        n = z.Network("n", z.ONNX, "1.0")
        i = z.Input([tensor(FP32, [1])])
        n.addOp(i)
        n.addOp(z.Output([i.outputs[0]]))
        ad.excutePass(n, [], options, 0, 0)
    return read


def quantizer_file(field, scratch):
    """qt.run on a one-input network calibrated on one 4-byte sample, with `field` set to the
    path; mix_precision names a file by ".csv" in its text, so the path gets a "/." suffix."""
    def read(path):
        data = os.path.join(scratch, "samples")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "x.bin"), "wb") as f:
            f.write(bytes(4))
        n = z.Network("n", z.ONNX, "1.0")
        i = z.Input([tensor(FP32, [1])])
        n.addOp(i)
        n.addOp(z.Output([i.outputs[0]]))
        listed = path if field == "forward_list" else ""
        extra = {"mix_precision": path} if field == "mix_precision" else {}
        options = qt.QuantizerOptions(qt.ftmp, data, listed, qt.pavo, os.path.join(scratch, "log"),
                                      os.path.join(scratch, "jr"), qt.null, qt.tensor,
                                      z.IntegerType.SInt8(), **extra)
        qt.run(n, options)
    return read


class WithDataFile(Scratch):
    """A scratch folder holding `self.data`, a regular file of 8 zero bytes."""

    def setUp(self):
        super().setUp()
        self.data = self.path("data.bin")
        with open(self.data, "wb") as f:
            f.write(bytes(8))


class OnlyRegularFilesTest(WithDataFile):

    def test_folders_and_devices_are_refused_naming_the_path(self):
        value = z.Value("", tensor(FP32, [1, 3, 2, 2]))
        readers = [
            ("Image2Tensor", lambda p: ambra.Image2Tensor(p, 2, 2)),
            ("Image2Tensor of a value", lambda p: ambra.Image2Tensor(p, value, False)),
            ("Ftmp2Tensor", lambda p: ambra.Ftmp2Tensor(p, z.Value("", tensor(U8, [0])))),
            ("decoder data file", lambda p: ambra.DecodeWithDecoder(decoder_plugin(), p, [])),
            ("decoder library", lambda p: ambra.DecodeWithDecoder(p, self.data, [])),
            ("snapshot", lambda p: q.Session.CreateWithSnapshot(p, [ambra.Ambra], [q.HostDevice.Default()])),
            ("adapter default_config", adapter_config("default_config")),
            ("adapter custom_config", adapter_config("custom_config")),
            ("network JSON file", z.Network.CreateFromJsonFile),
            ("flat network file", z.Network.CreateFromFlatFile),
            ("quantizer forward_list", quantizer_file("forward_list", self.dir)),
        ]
        csv_folder = self.path("folder.csv")
        os.mkdir(csv_folder)
        readers.append(("quantizer mix_precision file", quantizer_file("mix_precision", self.dir)))
        for name, read in readers:
            for path in ((csv_folder,) if "mix_precision" in name else (self.dir, "/dev/null")):
                with self.subTest(reader=name, path=path):
                    with self.assertRaises(z.Error) as caught:
                        read(path)
                    self.assertIn(path + " is not a regular file", str(caught.exception))

    def test_a_folder_is_not_read_as_an_empty_config(self):
        # An empty config file is fine; the folder used to read as one.
        empty = self.path("empty.txt")
        open(empty, "w").close()
        adapter_config("custom_config")(empty)
        with self.assertRaises(z.Error):
            adapter_config("custom_config")(self.dir)


class BoundedImageMemoryTest(Scratch):
    def test_png_chunk_longer_than_the_file_could_hold_is_refused_before_it_is_read(self):
        ihdr = chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 0, 0, 0, 0))
        cases = [
            ("text chunk", b"tEXt", b"k\0v"),
            ("unknown ancillary chunk", b"teSt", b"abc"),
        ]
        for name, kind, data in cases:
            with self.subTest(name):
                path = self.path("big.png")
                with open(path, "wb") as f:
                    f.write(b"\x89PNG\r\n\x1a\n" + ihdr + chunk(kind, data, length=0x7F000000))
                message = error_of(lambda: ambra.Image2Tensor(path, 2, 2))
                self.assertIn(path, message)
                self.assertIn("too large", message)


class BoundedNetworkMemoryTest(Scratch):
    def test_json_that_would_build_more_than_sixteen_times_its_size_is_refused(self):
        """What a load builds is counted against 16 times the file's size: an empty list builds
        72 bytes (an object and its handle in the list that holds it), an input that names a
        value 40 (its handle and its place among the value's uses). Written tightly they pass the
        bound and the file is refused, naming it; written one a line they load."""
        n = z.Network("n", z.ONNX, "1.0")
        i = z.Input([tensor(FP32, [1])])
        n.addOp(i)
        n.addOp(z.Output([i.outputs[0]]))
        n.dumpJsonToFile(self.path("n.json"))

        def empty_lists(doc):
            doc["tags"] = {"k": [[] for _ in range(30000)]}

        def one_input_read_often(doc):
            output = doc["ops"][-1]
            output["inputs"] = output["inputs"] * 100000

        tags, output_inputs = (lambda doc: doc["tags"]), (lambda doc: doc["ops"][-1]["inputs"])
        cases = [
            # (what, the edit, the part it changes, separators with which it passes the bound)
            ("30,000 empty lists, three bytes apiece", empty_lists, tags, (",", ":")),
            ("30,000 empty lists, four bytes apiece: 18 bytes per byte", empty_lists, tags,
             (", ", ": ")),
            ("an operation reading one value 100,000 times, two bytes apiece: 20 bytes per byte",
             one_input_read_often, output_inputs, (",", ":")),
        ]
        for what, edit, part, separators in cases:
            with self.subTest(what):
                with open(self.path("n.json"), encoding="utf-8") as f:
                    doc = json.load(f)
                edit(doc)
                tight, loose = self.path("tight.json"), self.path("loose.json")
                with open(tight, "w", encoding="utf-8") as f:
                    json.dump(doc, f, separators=separators)
                with open(loose, "w", encoding="utf-8") as f:
                    json.dump(doc, f, indent=1)
                message = error_of(lambda: z.Network.CreateFromJsonFile(tight))
                self.assertIn("the network JSON file %s is refused" % tight, message)
                self.assertIn("more than 16 times its %d bytes" % os.path.getsize(tight), message)
                z.Network.CreateFromJsonFile(loose).dumpJsonToFile(self.path("again.json"))
                with open(self.path("again.json"), encoding="utf-8") as f:
                    self.assertEqual(part(json.load(f)), part(doc))


class DecoderLibraryPathTest(WithDataFile):
    def test_the_library_must_be_named_by_a_path(self):
        cases = [
            ("", "path is empty"),
            ("liborvane_test_decoder_plugin.so", "must be named by a path"),
            ("libc.so.6", "must be named by a path"),
        ]
        for dll, expected in cases:
            with self.subTest(dll=dll):
                self.assertIn(expected, error_of(lambda: ambra.DecodeWithDecoder(dll, self.data, [])))

    def test_sizes_are_checked_before_the_library_is_loaded(self):
        # The data file is no library: loading it would fail, but the tensor of 2^58 bytes
        # is refused first.
        message = error_of(lambda: ambra.DecodeWithDecoder(self.data, self.data, [tensor(U8, [2 ** 58])]))
        self.assertIn("cannot allocate", message)
        self.assertNotIn("cannot load", message)


def maximum_network(declared, layout=None):
    """Input [1, 4] (of `layout`, default the unnamed one) -> Maximum(x, parameter [4]) -> Output,
    the Maximum's output declared of type `declared`; and the Maximum."""
    n = z.Network("m", z.ONNX, "1.0")
    i = z.Input([z.TensorType(FP32, [1, 4], layout or z.Layout.Default(2))])
    n.addOp(i)
    w = z.Params(memoryview(bytearray(struct.pack("4f", 0.5, 0.5, 0.5, 0.5))).cast("f", [4]))
    m = z.Maximum(i.outputs[0], w)
    n.addOp(m)
    n.addOp(z.Output([m.outputs[0]]))
    m.outputs[0].setDType(declared)
    return n, m


class DeclaredTypesTest(Scratch):
    def test_files_whose_types_disagree_with_inference_load_and_no_session_runs_them(self):
        cases = [  # the input's layout, the type declared, the one inferred (as texts show them)
            (None, tensor(FP32, [1]), "tensor<fp32, [1, 4], **>"),
            (None, tensor(FP32, [1, 2]), "tensor<fp32, [1, 4], **>"),
            (None, tensor(FP32, [1, 4, 5]), "tensor<fp32, [1, 4], **>"),
            (z.Layout("NC"), z.TensorType(FP32, [1, 4], z.Layout("CN")), "tensor<fp32, [1, 4], NC>"),
            (z.Layout("NC"), z.TensorType(FP32, [1, 4], z.Layout("NCH")), "tensor<fp32, [1, 4], NC>"),
            (z.Layout("NC"), z.TensorType(FP32, [1, 4], z.Layout.Default(2)), "tensor<fp32, [1, 4], NC>"),
        ]
        for layout, declared, inferred in cases:
            for form in ("json", "flat"):
                with self.subTest(declared=str(declared), form=form):
                    n, m = maximum_network(declared, layout)
                    path = self.path("n." + form)
                    if form == "json":
                        n.dumpJsonToFile(path, True, False)
                        loaded = z.Network.CreateFromJsonFile(path)
                    else:
                        n.dumpFlatToFile(path, True, False)
                        loaded = z.Network.CreateFromFlatFile(path)
                    n.dumpParamsToFile(self.path("n.raw"))
                    loaded.loadParamsFromFile(self.path("n.raw"))
                    self.assertEqual(str(loaded.ops[1].outputs[0].tensorType()), str(declared))
                    text = error_of(lambda: q.Session.Create([ambra.Ambra], loaded, [q.HostDevice.Default()]))
                    self.assertIn("orvane::zemi::MaximumNode(id=%d) does not agree with type inference" % m.op_id,
                                  text)
                    self.assertIn("output 0 is %s, but %s is inferred" % (declared, inferred), text)


class OutputCountBoundTest(unittest.TestCase):
    def test_unstack_and_split_beyond_the_bound_are_refused(self):
        x = z.Value("x", tensor(FP32, [MAX_OUTPUTS + 1, 2]))
        huge = z.Value("h", tensor(FP32, [435677128819, 2]))
        for name, make in [
            ("Unstack", lambda: z.Unstack(x, 0).inferResults(True)),
            ("Unstack of a huge extent", lambda: z.Unstack(huge, 0).inferResults(True)),
            ("Split", lambda: z.Split(x, [1] * (MAX_OUTPUTS + 1), 0).inferResults(True)),
        ]:
            with self.subTest(name):
                message = error_of(make)
                self.assertIn("more than %d outputs" % MAX_OUTPUTS, message)

    def test_at_the_bound_the_outputs_are_made(self):
        x = z.Value("x", tensor(FP32, [MAX_OUTPUTS, 1]))
        outputs = z.Unstack(x, 0).inferResults(True)
        self.assertEqual(len(outputs), MAX_OUTPUTS)
        self.assertEqual(list(outputs[MAX_OUTPUTS - 1].tensorType().shape), [1])


if __name__ == "__main__":
    unittest.main()

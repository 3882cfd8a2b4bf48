"""Paths the file system refuses (one too long, a loop of symbolic links) give the package's
Error naming the path, wherever the libraries stat, open or walk them. A path holding a NUL byte
is refused by every reader and writer before it touches a file; a path of bytes that are no UTF-8
is used byte for byte, and an Error about it shows those bytes escaped."""
import os
import re
import shutil
import tempfile
import unittest

import orvane.ambra as ambra
import orvane.quantizer as qt
import orvane.zemi as z
from test_ambra_utilities import png
from test_params_saving import data_of, make_network, snapshot
from test_quantize_pass import X, add_network, f32_bytes
from zemi_testing import Scratch, error_of, f32

LONG = "/tmp/" + "x" * (1 << 20)  # longer than any path the system takes


def path_members():
    """The members of Network that take paths, with the names of those parameters."""
    members = {}
    for name in dir(z.Network):
        doc = (getattr(z.Network, name).__doc__ or "").split("\n")[0]
        params = re.findall(r"(\w*(?:path|Path)\w*): str", doc)
        if params and not name.startswith("_"):
            members[name] = (params, "self:" in doc)
    return members


def network():
    n = z.Network("n", z.ONNX, "1.0")
    i = z.Input(f32(2))
    n.addOp(i)
    n.addOp(z.Output([i.outputs[0]]))
    return n


class PathErrorsTest(Scratch):
    def test_a_path_too_long_is_an_error_naming_it(self):
        """Every member of Network that takes paths, and the host utilities that read files."""
        members = path_members()
        self.assertEqual(len(members), 11, sorted(members))
        calls = {}
        for name, (params, bound) in members.items():
            calls[name] = lambda name=name, params=params, bound=bound: getattr(
                network() if bound else z.Network, name)(*[LONG] * len(params))
        value = z.Value(f32(1, 2, 2, 1))
        calls["Image2Tensor"] = lambda: ambra.Image2Tensor(LONG, 2, 2)
        calls["Ftmp2Tensor"] = lambda: ambra.Ftmp2Tensor(LONG, value)
        calls["DecodeWithDecoder"] = lambda: ambra.DecodeWithDecoder(LONG, LONG, [f32(2)])
        for name, call in sorted(calls.items()):
            with self.subTest(name):
                try:
                    message = error_of(call)
                except Exception as e:  # not the package's Error: shown without the path
                    self.fail("%s: %s" % (type(e).__name__, str(e)[:200]))
                self.assertIn(LONG[:100], message[:1000])

    def test_a_loop_of_symbolic_links_is_an_error_naming_it(self):
        loop = self.path("loop")
        os.symlink(loop, loop)
        calls = {"CreateFromJsonFile": lambda: z.Network.CreateFromJsonFile(loop),
                 "CreateFromFlatFile": lambda: z.Network.CreateFromFlatFile(loop)}
        for name in ("autoLoadParams", "loadParamsFromFile", "lazyLoadParamsFromFile",
                     "lazyLoadParamsFromDir"):
            calls[name] = lambda name=name: getattr(network(), name)(loop)
        for name, call in calls.items():
            with self.subTest(name):
                try:
                    self.assertIn(loop, error_of(call))
                except RuntimeError as e:
                    self.fail("RuntimeError: %s" % e)

    def test_a_sample_folder_holding_a_loop_of_symbolic_links(self):
        os.mkdir(self.path("data"))
        with open(self.path("data/x.bin"), "wb") as f:
            f.write(f32_bytes(X))
        os.symlink(self.path("data/nowhere"), self.path("data/dangling"))  # leads nowhere: passed by

        def run():
            n = add_network()[0]
            qt.run(n, qt.QuantizerOptions(qt.ftmp, self.path("data"), "", qt.pavo, self.path("log"),
                                          self.path("jr"), qt.null, qt.tensor, z.IntegerType.SInt8()))

        run()
        loop = self.path("data/loop")
        os.symlink(loop, loop)
        self.assertIn("the forward folder: cannot read %s" % loop, error_of(run))


class PathBytesTest(Scratch):
    def setUp(self):
        super().setUp()
        self.net, self.swap = make_network(False), make_network(True)

    def readers(self):
        """Every reader of a path: name -> (what makes a valid file or folder at a path, the call)."""
        net, swap = self.net, self.swap
        image = png([[(0,), (64,)], [(128,), (255,)]], 0)

        def write(data):
            def make(path):
                with open(path, "wb") as f:
                    f.write(data)
            return make

        def samples(path):
            os.mkdir(path)
            write(f32_bytes(X))(os.path.join(path, b"x.bin" if isinstance(path, bytes) else "x.bin"))

        logs = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, logs)

        def quantize(path):
            qt.run(add_network()[0], qt.QuantizerOptions(qt.ftmp, path, "", qt.pavo, logs + "/log", logs + "/jr",
                                                         qt.null, qt.tensor, z.IntegerType.SInt8()))

        return {
            "quantizer forward_dir": (samples, quantize),
            "CreateFromJsonFile": (net.dumpJsonToFile, z.Network.CreateFromJsonFile),
            "CreateFromFlatFile": (net.dumpFlatToFile, z.Network.CreateFromFlatFile),
            "loadParamsFromFile": (net.dumpParamsToFile, net.loadParamsFromFile),
            "lazyLoadParamsFromFile": (net.dumpParamsToFile, net.lazyLoadParamsFromFile),
            "autoLoadParams of a file": (net.dumpParamsToFile, net.autoLoadParams),
            "lazyLoadParamsFromDir": (swap.dumpSwapParamsToDir, swap.lazyLoadParamsFromDir),
            "autoLoadParams of a folder": (swap.dumpSwapParamsToDir, swap.autoLoadParams),
            "Image2Tensor": (write(image), lambda path: ambra.Image2Tensor(path, 2, 2)),
            "Ftmp2Tensor": (write(bytes(8)), lambda path: ambra.Ftmp2Tensor(path, z.Value(f32(2)))),
        }

    def writers(self):
        """Every writer of a path: name -> the call."""
        net, swap = self.net, self.swap
        other = self.path("other")
        return {
            "dumpJsonToFile": net.dumpJsonToFile,
            "dumpFlatToFile": net.dumpFlatToFile,
            "dumpParamsToFile": net.dumpParamsToFile,
            "dumpSwapParamsToDir": swap.dumpSwapParamsToDir,
            "dumpJsonAndParams, json_path": lambda path: net.dumpJsonAndParams(path, other + ".raw"),
            "dumpJsonAndParams, raw_path": lambda path: net.dumpJsonAndParams(other + ".json", path),
            "dumpJsonAndParams of a folder, raw_path": lambda path: swap.dumpJsonAndParams(other + ".json", path),
        }

    def test_a_nul_byte_in_a_path_is_refused_and_nothing_is_touched(self):
        """What a path holding a NUL would name to the system ("q") is there, valid: a reader that
        cut the path there would read it, a writer would replace it."""
        calls = dict(self.readers())
        calls.update((name, (None, call)) for name, call in self.writers().items())
        library = os.path.abspath(__file__)  # a regular file named by a path: what is checked first
        calls["DecodeWithDecoder, dll_path"] = (None, lambda path: ambra.DecodeWithDecoder(path, library, [f32(2)]))
        calls["DecodeWithDecoder, file_path"] = (None, lambda path: ambra.DecodeWithDecoder(library, path, [f32(2)]))
        for name, (make, call) in sorted(calls.items()):
            for kind in (str, bytes):
                with self.subTest(name, kind=kind.__name__):
                    cut = self.path("q")
                    (make or self.net.dumpJsonToFile)(cut)
                    before = snapshot(self.dir)
                    path = cut + "\0zzz"
                    message = error_of(lambda: call(path if kind is str else os.fsencode(path)))
                    self.assertIn('the path "%s" holds a NUL byte' % path.replace("\0", "\\0"), message)
                    self.assertEqual(snapshot(self.dir), before)
                    if os.path.isdir(cut):
                        shutil.rmtree(cut)
                    else:
                        os.remove(cut)

    def test_a_path_that_is_no_utf8_is_used_byte_for_byte(self):
        folder = os.fsencode(self.dir) + b"/\xff\xfe"
        os.mkdir(folder)
        for name, call in sorted(self.writers().items()):
            if "raw_path" in name:
                continue
            with self.subTest(name):
                path = folder + b"/w\xe9"  # Latin-1, no UTF-8
                call(path)
                self.assertIn(b"w\xe9", os.listdir(folder))
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        for name, (make, call) in sorted(self.readers().items()):
            with self.subTest(name):
                path = folder + b"/r\xe9"
                make(path)
                call(path)  # reads what is there
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
                missing = folder + b"/missing\xe9"
                message = error_of(lambda: call(missing))
                self.assertIn(missing.decode("utf-8", "backslashreplace"), message)


if __name__ == "__main__":
    unittest.main()

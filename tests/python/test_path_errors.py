"""Paths the file system refuses (one too long, a loop of symbolic links) give the package's
Error naming the path, wherever the libraries stat, open or walk them. A path holding a NUL byte
is refused by every reader and writer before it touches a file, and so is one an options record
or a session names, with an Error naming the option; a path of bytes that are no UTF-8 is used
byte for byte, and an Error about it shows those bytes escaped."""
import os
import re
import shutil
import tempfile
import unittest

from array import array

import orvane.adapt as ad
import orvane.ambra as ambra
import orvane.emitra as em
import orvane.pavo_emitra as pe
import orvane.qorm as q
import orvane.quantizer as qt
import orvane.zemi as z
from emitra_reader import params
from test_ambra_utilities import png
from test_emitra import chain_network
from test_params_saving import data_of, make_network, snapshot
from test_quantize_options import decoder_library
from test_quantize_pass import X, add_network, f32_bytes
from test_session import IMAGE, T, host_session, small_net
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


def joined(folder, name):
    return os.path.join(folder, os.fsencode(name) if isinstance(folder, bytes) else name)


def writer(data):
    """What writes the bytes `data` to a path."""
    def make(path):
        with open(path, "wb") as f:
            f.write(data)
    return make


def samples_at(path):
    """A folder of one sample file."""
    os.mkdir(path)
    writer(f32_bytes(X))(joined(path, "x.bin"))


class PathBytesTest(Scratch):
    def setUp(self):
        super().setUp()
        self.net, self.swap = make_network(False), make_network(True)

    def readers(self):
        """Every reader of a path: name -> (what makes a valid file or folder at a path, the call)."""
        net, swap = self.net, self.swap
        image = png([[(0,), (64,)], [(128,), (255,)]], 0)

        logs = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, logs)

        def quantize(path):
            qt.run(add_network()[0], qt.QuantizerOptions(qt.ftmp, path, "", qt.pavo, logs + "/log", logs + "/jr",
                                                         qt.null, qt.tensor, z.IntegerType.SInt8()))

        return {
            "quantizer forward_dir": (samples_at, quantize),
            "CreateFromJsonFile": (net.dumpJsonToFile, z.Network.CreateFromJsonFile),
            "CreateFromFlatFile": (net.dumpFlatToFile, z.Network.CreateFromFlatFile),
            "loadParamsFromFile": (net.dumpParamsToFile, net.loadParamsFromFile),
            "lazyLoadParamsFromFile": (net.dumpParamsToFile, net.lazyLoadParamsFromFile),
            "autoLoadParams of a file": (net.dumpParamsToFile, net.autoLoadParams),
            "lazyLoadParamsFromDir": (swap.dumpSwapParamsToDir, swap.lazyLoadParamsFromDir),
            "autoLoadParams of a folder": (swap.dumpSwapParamsToDir, swap.autoLoadParams),
            "Image2Tensor": (writer(image), lambda path: ambra.Image2Tensor(path, 2, 2)),
            "Ftmp2Tensor": (writer(bytes(8)), lambda path: ambra.Ftmp2Tensor(path, z.Value(f32(2)))),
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
        calls["Pass.Create, dll_path"] = (None, lambda path: z.Pass.Create("t.none", path))
        calls["Operation.Create, dll_file"] = (None, lambda path: z.Operation.Create("t.none", path))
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


def tree(folder):
    """Everything under `folder`: each folder (None) and each file with its bytes."""
    found = {}
    for root, folders, names in os.walk(folder):
        for name in folders:
            found[os.path.relpath(os.path.join(root, name), folder)] = None
        for name in names:
            with open(os.path.join(root, name), "rb") as f:
                found[os.path.relpath(os.path.join(root, name), folder)] = f.read()
    return found


class OptionPathsTest(Scratch):
    """The paths the options of the quantizer, the adapter and the code generators and the
    settings of a session name: to each folder or file the call reads or writes, or would
    create."""

    def option_paths(self, d):
        """name -> (what the refusal names, what makes a valid file or folder at a path (None for
        what the call writes), the call with the path); every other path of a call is in `d`."""
        samples = os.path.join(d, "data")
        os.mkdir(samples)
        writer(f32_bytes(X))(os.path.join(samples, "x.bin"))

        def options(**fields):
            paths = {"forward_dir": samples, "forward_list": "", "log_path": os.path.join(d, "log"),
                     "jr_path": os.path.join(d, "jr")}
            paths.update(fields)
            return qt.QuantizerOptions(qt.ftmp, target=qt.pavo, saturation=qt.null, per=qt.tensor,
                                       qdtype=z.IntegerType.SInt8(), **paths)

        def quantize(field):
            return lambda path: qt.run(add_network()[0], options(**{field: path}))

        def logger(field):
            return lambda path: qt.QuantizerLogger(add_network()[0], options(**{field: path}))

        def own_context(path):
            """The pass under a context of one's own, whose logger was made before."""
            o = options(ftmp_csv=path)
            ctx = z.PassContext(100, [], [], {"orvane.quantize.options": o,
                                              "orvane.quantize.logger": self.logger})
            z.Pass.Create("orvane.pavo.QuantizePass")(add_network()[0], ctx)

        def copy_decoder(path):
            shutil.copyfile(decoder_library(), path)

        def adapt(field):
            def call(path):
                o = ad.AdapterOptions()
                o.jr_path, o.log_path, o.debug_mode = os.path.join(d, "jr"), os.path.join(d, "log"), True
                setattr(o, field, path)
                ad.excutePass(network(), [], o, 0, 0)
            return call

        net = chain_network("g")
        json_path, raw_path = os.path.join(d, "g.json"), os.path.join(d, "g.raw")
        net.dumpJsonAndParams(json_path, raw_path)

        def generate(**fields):
            paths = {"jr": os.path.join(d, "jr"), "log": os.path.join(d, "log"), "json_path": json_path,
                     "raw": raw_path}
            paths.update(fields)
            return lambda path: em.emitra(params(**{k: path if v is None else v for k, v in paths.items()}))

        def saved_network_in(path):
            os.mkdir(path)
            net.dumpJsonAndParams(joined(path, "g.json"), joined(path, "g.raw"))

        def make_network_emitra(field):
            def call(path):
                paths = {"jr": os.path.join(d, "jr"), "log": os.path.join(d, "log"), field: path}
                pe.MakeNetworkEmitra(chain_network("p"), params(**paths))
            return call

        session = host_session(small_net()[0])

        def dump_outputs(path):
            session.setDumpOutputs(True, path, "SFT")
            session.forward([q.Tensor(array("f", IMAGE), T)])

        def from_snapshot(path):
            q.Session.CreateWithSnapshot(path, [ambra.Ambra], [q.HostDevice.Default()])

        table = {
            "QuantizerLogger %s" % field: (field, None, logger(field)) for field in ("log_path", "jr_path")}
        table.update(("quantizer %s" % field, (field, None, quantize(field)))
                     for field in ("ftmp_csv", "raw_csv", "log_path", "jr_path"))
        table.update({
            "quantizer forward_dir": ("forward_dir", samples_at, quantize("forward_dir")),
            "quantizer forward_list": ("forward_list", writer(b"x.bin\n"), quantize("forward_list")),
            "quantizer mix_precision": ("mix_precision", writer(b""), quantize("mix_precision")),
            "quantizer decode_dll": ("decode_dll", copy_decoder, quantize("decode_dll")),
            "quantize pass under a context of one's own, ftmp_csv": ("ftmp_csv", None, own_context),
            "adapter jr_path": ("jr_path", None, adapt("jr_path")),
            "adapter log_path": ("log_path", None, adapt("log_path")),
            "adapter custom_config": ("custom_config", writer(b"key = value\n"), adapt("custom_config")),
            "adapter default_config": ("default_config", writer(b""), adapt("default_config")),
            "emitra json": ("json", net.dumpJsonToFile, generate(json_path=None)),
            "emitra raw": ("raw", net.dumpParamsToFile, generate(raw=None)),
            "emitra path": ("path", saved_network_in, generate(json_path="", raw="", path=None, network="g")),
            "emitra jr_path": ("jr_path", None, generate(jr=None)),
            "emitra log_path": ("log_path", None, generate(log=None)),
            "MakeNetworkEmitra jr_path": ("jr_path", None, make_network_emitra("jr")),
            "MakeNetworkEmitra log_path": ("log_path", None, make_network_emitra("log")),
            "Session setDumpOutputs path": ("cannot create the dump folder", None, dump_outputs),
            "Session dumpSnapshot filePath": ("cannot write the snapshot", None, session.dumpSnapshot),
            "Session CreateWithSnapshot filePath": ("snapshot", session.dumpSnapshot, from_snapshot),
        })
        return table

    def setUp(self):
        super().setUp()
        logs = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, logs)
        self.logger = qt.QuantizerLogger(add_network()[0], qt.QuantizerOptions(
            qt.ftmp, "", "", qt.pavo, logs, logs, qt.null, qt.tensor, z.IntegerType.SInt8()))

    def each(self):
        """(name, a folder of its own, the entry) for every entry."""
        for name in sorted(self.option_paths(tempfile.mkdtemp(dir=self.dir))):
            d = tempfile.mkdtemp(dir=self.dir)
            yield name, d, self.option_paths(d)[name]

    def test_a_nul_byte_is_refused_naming_the_option_and_nothing_is_created(self):
        """Where the call reads, what the path names to the system (up to its NUL: "q.csv") is
        there and valid, so a reader that cut the path would read it; a writer that cut it
        would create it."""
        for name, d, (what, make, call) in self.each():
            for kind in (str, bytes):
                with self.subTest(name, kind=kind.__name__):
                    cut = os.path.join(d, "q.csv")
                    if make is not None:
                        make(cut)
                    before = tree(self.dir)
                    path = cut + "\0zzz"
                    message = error_of(lambda: call(path if kind is str else os.fsencode(path)))
                    self.assertIn('%s: the path "%s" holds a NUL byte' % (what, path.replace("\0", "\\0")),
                                  message)
                    self.assertEqual(tree(self.dir), before)
                    if make is not None:
                        shutil.rmtree(cut) if os.path.isdir(cut) else os.remove(cut)

    def test_a_path_that_is_no_utf8_is_used_byte_for_byte_and_named_escaped(self):
        for name, d, (what, make, call) in self.each():
            with self.subTest(name):
                folder = os.fsencode(d) + b"/\xff\xfe"
                os.mkdir(folder)
                path = folder + b"/w\xe9.csv"  # Latin-1, no UTF-8
                if make is not None:
                    make(path)
                call(path)
                self.assertEqual(os.listdir(folder), [b"w\xe9.csv"])
                writer(b"")(folder + b"/f\xe9")  # a file where a folder on the path should be
                blocked = folder + b"/f\xe9/x\xe9.csv"
                self.assertIn(blocked.decode("utf-8", "backslashreplace"), error_of(lambda: call(blocked)))


if __name__ == "__main__":
    unittest.main()

"""Paths the file system refuses (one too long, a loop of symbolic links) give the package's
Error naming the path, wherever the libraries stat, open or walk them."""
import os
import re
import unittest

import orvane.ambra as ambra
import orvane.quantizer as qt
import orvane.zemi as z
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


if __name__ == "__main__":
    unittest.main()

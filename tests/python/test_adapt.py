"""The adapter: AdapterOptions and excutePass running registered passes in order."""
import os
import tempfile
import unittest

import orvane.adapt as ad
import orvane.zemi as z

from zemi_testing import f32

TEXT_FIELDS = ["json", "raw", "jr_path", "log_path", "function", "custom_config",
               "default_config", "pass_on", "pass_off"]

RAN = []        # names of the test passes, in the order they ran
CONFIGS = []    # the pass context's configuration each run saw


def register(name, body=None):
    """Registers a network pass `name` that records its run and returns `body(net)`
    (a new network by default, so the caller's handle must be replaced)."""
    def run(net, ctx):
        RAN.append(name)
        CONFIGS.append({k: str(v) for k, v in ctx.config.items()})
        if body is not None:
            return body(net)
        out = z.Network(net.name, z.ONNX, "1.0")
        out.setTag("after", z.String(name))
        return out

    class P(z.NetworkPass):
        def __init__(self):
            super().__init__(run, z.String(name))

    z.ORVANE_REGISTER_PASS(P)


for _name in ("t.a", "t.b", "t.c", "t.d"):
    register(_name)
register("t.keep", lambda net: net)


def network(name="net"):
    n = z.Network(name, z.ONNX, "1.0")
    i = z.Input([f32(1, 2)])
    n.addOp(i)
    n.addOp(z.Output([i.outputs[0]]))
    return n


class OptionsTest(unittest.TestCase):
    def test_defaults_and_fields(self):
        o = ad.AdapterOptions()
        self.assertEqual(o.function, "optimizer")
        self.assertEqual([getattr(o, f) for f in TEXT_FIELDS if f != "function"], [""] * 8)
        self.assertEqual((o.debug_mode, o.no_integral), (False, False))
        for field in TEXT_FIELDS:
            setattr(o, field, "值" + field)
            self.assertEqual(getattr(o, field), "值" + field)
        o.raw = b"bytes"
        self.assertEqual(o.raw, "bytes")
        o.json = b"\xff"
        with self.assertRaises(UnicodeDecodeError):
            o.json
        o.debug_mode = None
        self.assertIs(o.debug_mode, False)
        o.no_integral = 1
        self.assertIs(o.no_integral, True)
        with self.assertRaises(TypeError):
            o.pass_on = 3
        with self.assertRaises(AttributeError):
            o.other = ""


class ExcutePassTest(unittest.TestCase):
    def setUp(self):
        RAN.clear()
        CONFIGS.clear()
        self.dir = tempfile.mkdtemp()

    def file(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_sequence(self):
        default = self.file("default.txt", "# built-in passes\nt.b\n\n  t.c  # trailing\n")
        cases = [
            (dict(), ["t.a"]),
            (dict(default_config=default), ["t.a", "t.b", "t.c"]),
            (dict(default_config=default, no_integral=True), ["t.a"]),
            (dict(default_config=default, pass_on=" t.d, ,t.a,"), ["t.a", "t.b", "t.c", "t.d"]),
            (dict(default_config=default, pass_on="t.d", pass_off="t.b , t.a"), ["t.c", "t.d"]),
        ]
        for fields, expected in cases:
            with self.subTest(fields):
                RAN.clear()
                o = ad.AdapterOptions()
                for k, v in fields.items():
                    setattr(o, k, v)
                self.assertIsNone(ad.excutePass(network(), ["t.a"], o, 0, 0))
                self.assertEqual(RAN, expected)

    def test_caller_network_replaced(self):
        n = network()
        ad.excutePass(n, ("t.a", "t.b"), ad.AdapterOptions(), 0, 2**64 - 1)
        self.assertEqual(str(n.getTag("after")), "t.b")
        k = network()
        before = k
        ad.excutePass(k, ["t.keep"], ad.AdapterOptions(), 0, 0)
        self.assertTrue(k.same_as(before))

    def test_unknown_name_runs_nothing(self):
        o = ad.AdapterOptions()
        o.pass_on = "t.a,no.such.pass"
        with self.assertRaises(z.Error) as caught:
            ad.excutePass(network(), ["t.b"], o, 0, 0)
        self.assertIn("no.such.pass", str(caught.exception))
        self.assertEqual(RAN, [])

    def test_level_and_configuration(self):
        config = self.file("custom.cfg", "# user\nalpha = 1\nbeta=two words\n")
        o = ad.AdapterOptions()
        o.custom_config = config
        ad.excutePass(network(), ["t.a"], o, 3, 0)
        self.assertEqual(CONFIGS, [{"alpha": "1", "beta": "two words"}])
        with self.assertRaises(z.Error):
            ad.excutePass(network(), ["t.a"], ad.AdapterOptions(), -1, 0)
        o.custom_config = self.file("bad.cfg", "no equals sign\n")
        with self.assertRaises(z.Error):
            ad.excutePass(network(), ["t.a"], o, 0, 0)
        self.assertEqual(RAN, ["t.a"])

    def test_function_values(self):
        for value, ok in [("", True), ("optimizer", True), ("adapter", True), ("other", False)]:
            with self.subTest(value=value):
                o = ad.AdapterOptions()
                o.function = value
                if ok:
                    ad.excutePass(network(), [], o, 0, 0)
                else:
                    with self.assertRaises(z.Error):
                        ad.excutePass(network(), [], o, 0, 0)

    def test_files(self):
        o = ad.AdapterOptions()
        o.log_path = os.path.join(self.dir, "log")
        o.jr_path = os.path.join(self.dir, "jr")
        o.debug_mode = True
        ad.excutePass(network(), ["t.keep", "t.a"], o, 0, 7)
        self.assertEqual(sorted(os.listdir(o.log_path)),
                         ["net_1_t.keep.json", "net_2_t.a.json", "net_adapt.log"])
        with open(os.path.join(o.log_path, "net_adapt.log")) as f:
            log = f.read()
        self.assertIn("run 7", log)
        self.assertIn("t.keep", log)
        self.assertEqual(sorted(os.listdir(o.jr_path)), ["net.json", "net.raw"])
        z.Network.CreateFromJsonFile(os.path.join(o.jr_path, "net.json"))

    def test_escaping_names_refused(self):
        o = ad.AdapterOptions()
        o.log_path = os.path.join(self.dir, "log")
        for name in ("../x", "/x", "a\\b", ".."):
            with self.subTest(name=name):
                with self.assertRaises(z.Error):
                    ad.excutePass(network(name), ["t.a"], o, 0, 0)
        self.assertEqual(RAN, [])
        self.assertFalse(os.path.exists(o.log_path))

    def test_argument_conversions(self):
        o = ad.AdapterOptions()
        n = network()
        ad.excutePass(n, [], o, 2**31 - 1, 2**64 - 1)
        ad.excutePass(n, [b"t.keep", bytearray(b"t.keep")], o, 0, 0)
        bad = [
            (None, [], o, 0, 0), (n, "t.a", o, 0, 0), (n, [1], o, 0, 0), (n, [], None, 0, 0),
            (n, [], o, 2**31, 0), (n, [], o, 1.0, 0), (n, [], o, 0, -1), (n, [], o, 0, 2**64),
        ]
        for args in bad:
            with self.subTest(args=args):
                with self.assertRaises(TypeError):
                    ad.excutePass(*args)
        with self.assertRaises(TypeError):
            ad.excutePass(network=n, passes=[], options=o, level=0, run=0)


if __name__ == "__main__":
    unittest.main()

"""The adapter: AdapterOptions and excutePass running registered passes in order."""
import json
import os
import tempfile
import unittest

from array import array

import orvane.adapt as ad
import orvane.ambra as ambra
import orvane.qorm as q
import orvane.zemi as z

from test_quantize_cut_scale import consumer_errors
from zemi_testing import Scratch, error_of, f32, run_python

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

    def test_a_configuration_key_given_twice_is_refused(self):
        """A key on two lines, however they space or comment it, is an error naming the second
        line and the key, before any pass runs; keys that differ are taken."""
        for text, line in [("alpha=1\nalpha=2\n", 2), ("# x\nalpha = 1\nbeta=2\n  alpha=1  # same value\n", 4),
                           ("alpha=\n\nalpha=\n", 3)]:
            with self.subTest(text=text):
                o = ad.AdapterOptions()
                o.custom_config = self.file("twice.cfg", text)
                message = error_of(lambda: ad.excutePass(network(), ["t.a"], o, 0, 0))
                self.assertIn("line %d: the key \"alpha\" is given twice" % line, message)
                self.assertEqual(RAN, [])
        o = ad.AdapterOptions()
        o.custom_config = self.file("distinct.cfg", "alpha=1\nAlpha=2\nalpha2=3\n")
        ad.excutePass(network(), ["t.a"], o, 0, 0)
        self.assertEqual(CONFIGS, [{"alpha": "1", "Alpha": "2", "alpha2": "3"}])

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
        o.no_integral = True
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


OPTIMIZER = ["orvane.opt.fold_constants", "orvane.opt.remove_identities",
             "orvane.opt.merge_reshapes", "orvane.opt.merge_transposes",
             "orvane.opt.fold_batchnorm", "orvane.opt.fold_scale_shift", "orvane.opt.remove_dead"]
CHECK = "orvane.adapt.check_served"


def params(values, shape):
    return z.Params(memoryview(array("f", values)).cast("B").cast("f", shape))


def conv_bn_relu(name="cbr", target=None):
    image = z.TensorType(z.FloatType.FP32(), [1, 2, 4, 4], z.Layout("NCHW"))
    n = z.Network(name, z.ONNX, "1.0") if target is None else z.Network(name, z.ONNX, "1.0", target)
    x = z.Input([image])
    n.addOp(x)
    conv = z.Conv2d(x.outputs[0], params([0.1 * (i % 7 - 3) for i in range(36)], [2, 2, 3, 3]),
                    params([0.5, -0.5], [2]), 1, 1, 1, 1, 1, 1, 1, 1)
    n.addOp(conv)
    bn = z.BatchNorm2d(conv.outputs[0], params([2.0, -0.5], [2]), params([0.25, 1.0], [2]))
    n.addOp(bn)
    relu = z.ReLU(bn.outputs[0])
    n.addOp(relu)
    n.addOp(z.Output([relu.outputs[0]]))
    return n


def run(n):
    session = q.Session.Create([ambra.Ambra], n.view(0), [q.HostDevice.Default()])
    t = n.ops[0].outputs[0].tensorType()
    data = array("f", [(i * 5) % 9 - 4.0 for i in range(32)])
    return memoryview(session.forward([q.Tensor(data, t)])[0]).cast("B").cast("f").tolist()


class BuiltInListTest(Scratch):
    def setUp(self):
        RAN.clear()
        super().setUp()

    def ran(self, fields, names=("t.keep",)):
        """The passes excutePass ran, read from its log."""
        o = ad.AdapterOptions()
        o.log_path = os.path.join(self.dir, "log")
        for k, v in fields.items():
            setattr(o, k, v)
        log = os.path.join(o.log_path, "cbr_adapt.log")
        if os.path.exists(log):
            os.remove(log)
        ad.excutePass(conv_bn_relu(), list(names), o, 0, 0)
        with open(log) as f:
            return [line.split()[2].rstrip(":") for line in f if line.startswith("pass ")]

    def test_lists(self):
        config = os.path.join(self.dir, "default.txt")
        with open(config, "w") as f:
            f.write("orvane.opt.remove_dead\nt.a  # mine\n")
        cases = [
            (dict(), ["t.keep"] + OPTIMIZER),
            (dict(function=""), ["t.keep"] + OPTIMIZER),
            (dict(function="adapter"), ["t.keep"] + OPTIMIZER + [CHECK]),
            (dict(default_config=config), ["t.keep", "orvane.opt.remove_dead", "t.a"]),
            (dict(function="adapter", default_config=config), ["t.keep", "orvane.opt.remove_dead", "t.a"]),
            (dict(no_integral=True), ["t.keep"]),
            (dict(no_integral=True, pass_on="orvane.opt.fold_batchnorm"),
             ["t.keep", "orvane.opt.fold_batchnorm"]),
            (dict(pass_off="orvane.opt.fold_constants, orvane.opt.remove_dead"),
             ["t.keep"] + OPTIMIZER[1:-1]),
            (dict(pass_on="orvane.opt.remove_dead,t.b"), ["t.keep"] + OPTIMIZER + ["t.b"]),
        ]
        for fields, expected in cases:
            with self.subTest(fields):
                self.assertEqual(self.ran(fields), expected)

    def test_batchnorm_folded_by_default(self):
        n = conv_bn_relu()
        before = run(n)
        o = ad.AdapterOptions()
        ad.excutePass(n, [], o, 0, 0)
        keys = [op.typeKey() for op in n.ops]
        self.assertNotIn("orvane::zemi::BatchNorm2dNode", keys)
        self.assertEqual(keys, ["orvane::zemi::InputNode", "orvane::zemi::Conv2dNode",
                                "orvane::zemi::ReLUNode", "orvane::zemi::OutputNode"])
        after = run(n)
        for a, b in zip(after, before):
            self.assertAlmostEqual(a, b, delta=1e-5 * max(1.0, abs(b)))

    def test_adapter_check(self):
        o = ad.AdapterOptions()
        o.function = "adapter"
        n = conv_bn_relu()
        ad.excutePass(n, [], o, 0, 0)  # served: passes
        host = conv_bn_relu("host", z.HostTarget.Init())
        with self.assertRaises(z.Error) as caught:
            ad.excutePass(host, [], o, 0, 0)
        self.assertIn("pavo, ferro and pallas", str(caught.exception))
        hard = conv_bn_relu("hard")
        last = hard.ops[-2]
        op = z.HardOp([last.outputs[0]], [], [], [last.op_id], {})
        op.inferResults([last.outputs[0].tensorType()])
        hard.insertOp(-1, op)
        hard.ops[-1].setInput(0, op.outputs[0])
        with self.assertRaises(z.Error) as caught:
            ad.excutePass(hard, [], o, 0, 0)
        text = str(caught.exception)
        self.assertIn("op %d (orvane::zemi::HardOpNode): no host kernel" % op.op_id, text)
        self.assertEqual(text.count("no host kernel"), 1)
        # A quantized convolution without requantization scales has no record.
        quant = conv_bn_relu("quant")
        conv = quant.ops[1]
        y = conv.outputs[0].tensorType()
        element = z.QuantizedType(z.ExpQuantizedScaleArray([1], [4], [0.0625]), [0], z.IntegerType.SInt8())
        conv.outputs[0].setDType(z.TensorType(element, y.shape, y.layout))
        with self.assertRaises(z.Error) as caught:
            ad.excutePass(quant, [], o, 0, 0)
        self.assertIn("op %d (orvane::zemi::Conv2dNode): no code generator record: its result %d is quantized, "
                      "but it has no requantization scales" % (conv.op_id, conv.outputs[0].v_id),
                      str(caught.exception))
        conv.setAttr("cut_scale", z.ExpQuantizedScaleArray([1], [3], [0.125]))
        # With them, its float input and weights are what neither computes on codes.
        with self.assertRaises(z.Error) as caught:
            ad.excutePass(quant, [], o, 0, 0)
        self.assertIn("op %d (orvane::zemi::Conv2dNode): operation %d (orvane::zemi::Conv2dNode) cannot be "
                      "computed: its input is not quantized" % (conv.op_id, conv.op_id), str(caught.exception))
        for v in conv.inputs[:2]:
            t = v.tensorType()
            v.setDType(z.TensorType(element, t.shape, t.layout))
        z.Params(conv.inputs[1]).setData(bytes(range(36)))
        ad.excutePass(quant, [], o, 0, 0)  # quantized too: served

    def test_adapter_check_refuses_declared_types_inference_does_not_give(self):
        """A convolution's output declared otherwise than inferred (its layout alone, its
        shape or its element): the served check refuses it, as the host backend and the
        code generator do, each naming the operation and both types."""
        image = z.TensorType(z.FloatType.FP32(), [1, 2, 4, 4], z.Layout("NCHW"))
        inferred = z.TensorType(z.FloatType.FP32(), [1, 2, 4, 4], z.Layout("NCHW"))
        declared = [z.TensorType(z.FloatType.FP32(), [1, 2, 4, 4], layout)
                    for layout in (z.Layout("NHWC"), z.Layout("NC"), z.Layout("NCHW16c"), z.Layout.Default(4),
                                   z.Layout())]
        declared += [z.TensorType(z.FloatType.FP32(), [1, 2, 4, 5], z.Layout("NCHW")),
                     z.TensorType(z.FloatType.FP64(), [1, 2, 4, 4], z.Layout("NCHW"))]
        for k, output in enumerate([None] + declared):
            with self.subTest(declared=str(output)):
                n = z.Network("t", z.ONNX, "1.0")
                x = z.Input([image])
                n.addOp(x)
                conv = z.Conv2d(x.outputs[0], params([0.1 * (i % 7 - 3) for i in range(36)], [2, 2, 3, 3]),
                                params([0.5, -0.5], [2]), 1, 1, 1, 1, 1, 1, 1, 1)
                n.addOp(conv)
                relu = z.ReLU(conv.outputs[0])
                n.addOp(relu)
                n.addOp(z.Output([relu.outputs[0]]))
                if output is not None:
                    conv.outputs[0].setDType(output)
                texts = consumer_errors(n, self.path("gen%d" % k))
                if output is None:
                    self.assertEqual(texts, {"host": None, "generator": None, "served": None})
                    continue
                reason = ("%s(id=%d) does not agree with type inference: output 0 is %s, but %s is inferred"
                          % (conv.typeKey(), conv.op_id, output, inferred))
                self.assertIn("op %d (%s): operation %s" % (conv.op_id, conv.typeKey(), reason), texts["served"])
                for consumer in ("host", "generator"):
                    self.assertIn(reason, texts[consumer], consumer)

    def test_taken_name_leaves_the_other_passes_registered(self):
        """A user library that took the first built-in name before the adapter library
        loaded keeps it; every other built-in pass registers, and the refusal is noted."""
        plugin = os.environ.get("ORVANE_TEST_TAKEN_PASS_PLUGIN") or os.path.join(
            os.environ.get("ORVANE_BUILD_DIR", "build"), "tests", "plugins",
            "liborvane_test_taken_pass_plugin.so")
        run = run_python("""
            import json, sys
            import orvane.zemi as z
            z.Pass.Create(%r, %r)  # loads the user library first
            assert "orvane.adapt" not in sys.modules
            import orvane.adapt
            levels = {}
            for name in %r:
                made = z.Pass.Create(name)
                levels[name] = [str(made.pass_info.name), made.pass_info.opt_level]
            try:
                z.Pass.Create("no.such.pass")
                note = ""
            except z.Error as e:
                note = str(e)
            print(json.dumps([levels, note]))
        """ % (OPTIMIZER[0], plugin, OPTIMIZER + [CHECK]))
        self.assertEqual(run.returncode, 0, run.stdout)
        levels, note = json.loads(run.stdout.splitlines()[-1])
        expected = {name: [name, 0] for name in OPTIMIZER + [CHECK]}
        expected[OPTIMIZER[0]] = [OPTIMIZER[0], 4]  # the user library's pass stayed
        self.assertEqual(levels, expected)
        self.assertIn("turned away while libraries loaded: %s: a pass is already registered "
                      "under this name" % OPTIMIZER[0], note)

    def test_result_files_replaced_together(self):
        """A result that cannot be put in place leaves the old pair as it was."""
        for blocked in ("cbr.raw", "cbr.json"):
            with self.subTest(blocked):
                jr = tempfile.mkdtemp()
                other = "cbr.json" if blocked == "cbr.raw" else "cbr.raw"
                os.mkdir(os.path.join(jr, blocked))
                with open(os.path.join(jr, other), "w") as f:
                    f.write("old")
                o = ad.AdapterOptions()
                o.jr_path = jr
                with self.assertRaises(z.Error) as caught:
                    ad.excutePass(conv_bn_relu(), [], o, 0, 0)
                self.assertIn(blocked, str(caught.exception))
                with open(os.path.join(jr, other)) as f:
                    self.assertEqual(f.read(), "old")
                self.assertEqual(sorted(os.listdir(jr)), sorted([blocked, other]))
        jr = tempfile.mkdtemp()
        o = ad.AdapterOptions()
        o.jr_path = jr
        n = conv_bn_relu()
        ad.excutePass(n, [], o, 0, 0)
        again = z.Network.CreateFromJsonFile(os.path.join(jr, "cbr.json"))
        again.loadParamsFromFile(os.path.join(jr, "cbr.raw"))
        self.assertEqual(run(again), run(n))


if __name__ == "__main__":
    unittest.main()

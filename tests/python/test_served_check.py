"""The adapter's served check (`orvane.adapt.check_served`) against what it stands for:
a network passes it exactly when a session on the host backend runs it and the code
generator generates it, and every operation either of them refuses is listed with a
reason. Every operator class of zemi is a row (float, and quantized where its
constructor takes quantized values); then rows of refusals only a kernel or the writing
of a record finds."""
import array
import math
import os
import random
import shutil
import tempfile
import unittest

import orvane.adapt  # noqa: F401  (registers the served check)
import orvane.ambra as ambra
import orvane.fr760backend as fb
import orvane.qorm as q
import orvane.zemi as z
from test_quantize_cut_scale import S8, consumer_errors, cut_scale_classes, s8_type, scale_rows
from zemi_testing import f32, tensor

STEP = 0.0625  # every quantized value's step


def float_weights(shape):
    count = 1
    for d in shape:
        count *= d
    values = [((i * 5) % 7 - 3) / 4.0 for i in range(count)]
    return z.Params(memoryview(array.array("f", values)).cast("B").cast("f", shape))


def s8_weights(shape):
    count = 1
    for d in shape:
        count *= d
    p = z.Params(s8_type([STEP], shape))
    p.setData(array.array("b", [(i * 5) % 7 - 3 for i in range(count)]).tobytes())
    return p


def positive(shape):
    """Float parameters of ones (variances, gammas, PReLU's slopes)."""
    count = 1
    for d in shape:
        count *= d
    return z.Params(memoryview(array.array("f", [1.0] * count)).cast("B").cast("f", shape))


def div(a, b):
    op = z.Div.Init()  # its rounding mode has no Python constructor argument
    op.setInputs([a, b])
    op.inferResults()
    return op


IMAGE = [1, 2, 4, 4]

# Every operator class: the shapes of its inputs (a shape, or (shape, element) for a
# value that stays of that element), and the operation made of the inputs `x` and a
# maker of weights `w` (float, or quantized in the quantized row); or a list of
# operations, the class's last.
OPS = {
    "Add": ([IMAGE, IMAGE], lambda x, w: z.Add(x[0], x[1])),
    "AlignAxis": ([IMAGE], lambda x, w: z.AlignAxis(x[0], [z.AlignedUnit([1], [4])])),
    "Argmax": ([IMAGE], lambda x, w: z.Argmax(x[0], z.IntImm(1))),
    "Argmin": ([IMAGE], lambda x, w: z.Argmin(x[0], z.IntImm(1))),
    "AvgPool1d": ([[1, 2, 6]], lambda x, w: z.AvgPool1d(x[0], 2, 2, 0, 0)),
    "AvgPool2d": ([IMAGE], lambda x, w: z.AvgPool2d(x[0], 2, 2, 0)),
    "AvgPool3d": ([[1, 2, 4, 4, 4]], lambda x, w: z.AvgPool3d(x[0], 2, 2, 0)),
    "BatchNorm1d": ([[1, 2, 4]], lambda x, w: z.BatchNorm1d(x[0], positive([2]), positive([2]))),
    "BatchNorm2d": ([IMAGE], lambda x, w: z.BatchNorm2d(x[0], positive([2]), positive([2]))),
    "BatchNorm3d": ([[1, 2, 2, 2, 2]], lambda x, w: z.BatchNorm3d(x[0], positive([2]), positive([2]))),
    "Cast": ([IMAGE], lambda x, w: z.Cast(x[0], tensor(z.FloatType.FP64(), IMAGE))),
    "ChannelShuffle": ([[1, 4, 2, 2]], lambda x, w: z.ChannelShuffle(x[0], 2)),
    "ClampScalar": ([IMAGE], lambda x, w: z.ClampScalar(x[0], -1.0, 1.0)),
    "Concat": ([IMAGE, IMAGE], lambda x, w: z.Concat([x[0], x[1]], 1)),
    "Conv1d": ([[1, 2, 6]], lambda x, w: z.Conv1d(x[0], w([2, 2, 3]), float_weights([2]), 1, 1, 1, 1)),
    "Conv2d": ([IMAGE], lambda x, w: z.Conv2d(x[0], w([2, 2, 3, 3]), float_weights([2]), 1, 1, 1)),
    "Conv3d": ([[1, 2, 4, 4, 4]], lambda x, w: z.Conv3d(x[0], w([2, 2, 3, 3, 3]), float_weights([2]), 1, 1, 1)),
    "ConvTranspose1d": ([[1, 2, 6]],
                        lambda x, w: z.ConvTranspose1d(x[0], w([2, 2, 3]), float_weights([2]), 1, 1, 1, 1, 0)),
    "ConvTranspose2d": ([IMAGE], lambda x, w: z.ConvTranspose2d(x[0], w([2, 2, 3, 3]), float_weights([2]),
                                                                1, 1, 1, 0)),
    "ConvTranspose3d": ([[1, 2, 4, 4, 4]], lambda x, w: z.ConvTranspose3d(x[0], w([2, 2, 3, 3, 3]),
                                                                          float_weights([2]), 1, 1, 1, 0)),
    "Copy": ([IMAGE], lambda x, w: z.Copy(x[0])),
    "Div": ([IMAGE, IMAGE], lambda x, w: div(x[0], x[1])),
    "DivideScalar": ([IMAGE], lambda x, w: z.DivideScalar(x[0], 2.0)),
    "ELU": ([IMAGE], lambda x, w: z.ELU(x[0], 0.5)),
    "Einsum": ([[2, 3], [3, 4]], lambda x, w: z.Einsum([x[0], x[1]], "ij,jk->ik")),
    "Equal": ([IMAGE, IMAGE], lambda x, w: z.Equal(x[0], x[1])),
    "Expand": ([[1, 2, 1, 4]], lambda x, w: z.Expand(x[0], [1, 2, 3, 4])),
    "Greater": ([IMAGE, IMAGE], lambda x, w: z.Greater(x[0], x[1])),
    "GreaterEqual": ([IMAGE, IMAGE], lambda x, w: z.GreaterEqual(x[0], x[1])),
    "HardOp": ([IMAGE], lambda x, w: hard_op(x[0])),
    "Hardsigmoid": ([IMAGE], lambda x, w: z.Hardsigmoid(x[0])),
    "Hardtanh": ([IMAGE], lambda x, w: z.Hardtanh(x[0], -0.5, 0.5)),
    "InstanceNorm1d": ([[1, 2, 4]], lambda x, w: z.InstanceNorm1d(x[0])),
    "InstanceNorm2d": ([IMAGE], lambda x, w: z.InstanceNorm2d(x[0], 1e-5, positive([2]), positive([2]))),
    "InstanceNorm3d": ([[1, 2, 2, 2, 2]], lambda x, w: z.InstanceNorm3d(x[0])),
    "LayerNorm": ([[2, 4]], lambda x, w: z.LayerNorm(x[0], [1], 1e-5, positive([4]), positive([4]))),
    "Less": ([IMAGE, IMAGE], lambda x, w: z.Less(x[0], x[1])),
    "LessEqual": ([IMAGE, IMAGE], lambda x, w: z.LessEqual(x[0], x[1])),
    "LogSoftmax": ([[2, 4]], lambda x, w: z.LogSoftmax(x[0], -1)),
    "Matmul": ([[2, 3]], lambda x, w: z.Matmul(x[0], w([3, 4]), float_weights([4]))),
    "Max": ([IMAGE], lambda x, w: z.Max(x[0], z.IntImm(1), True)),
    "MaxPool1d": ([[1, 2, 6]], lambda x, w: z.MaxPool1d(x[0], 2, 2, 0, 0, 1)),
    "MaxPool2d": ([IMAGE], lambda x, w: z.MaxPool2d(x[0], 2, 2, 0, 1)),
    "MaxPool3d": ([[1, 2, 4, 4, 4]], lambda x, w: z.MaxPool3d(x[0], 2, 2, 0, 1)),
    "Maximum": ([IMAGE, IMAGE], lambda x, w: z.Maximum(x[0], x[1])),
    "Mean": ([IMAGE], lambda x, w: z.Mean(x[0], 1, True)),
    "Min": ([IMAGE], lambda x, w: z.Min(x[0], z.IntImm(1), True)),
    "Minimum": ([IMAGE, IMAGE], lambda x, w: z.Minimum(x[0], x[1])),
    "Multiply": ([IMAGE, IMAGE], lambda x, w: z.Multiply(x[0], x[1])),
    "Normalize": ([[2, 4]], lambda x, w: z.Normalize(x[0], [1])),
    "NotEqual": ([IMAGE, IMAGE], lambda x, w: z.NotEqual(x[0], x[1])),
    "PReLU": ([IMAGE], lambda x, w: z.PReLU(x[0], positive([2]))),
    "Pad": ([IMAGE], lambda x, w: z.Pad(x[0], [0, 0, 0, 0, 1, 1, 1, 1])),
    "PixelShuffle": ([[1, 4, 2, 2]], lambda x, w: z.PixelShuffle(x[0], 2)),
    "PruneAxis": ([IMAGE], lambda x, w: aligned_and_pruned(x[0])),
    "ReLU": ([IMAGE], lambda x, w: z.ReLU(x[0])),
    "Reshape": ([IMAGE], lambda x, w: z.Reshape(x[0], [1, 32], z.Layout.Default(2))),
    "Resize": ([IMAGE], lambda x, w: z.Resize(x[0], [8, 8])),
    "Roll": ([IMAGE], lambda x, w: z.Roll(x[0], 1, 2)),
    "Slice": ([IMAGE], lambda x, w: z.Slice(x[0], [0, 0, 1, 0], [1, 2, 3, 4], [1, 1, 1, 2])),
    "Softmax": ([[2, 4]], lambda x, w: z.Softmax(x[0], -1)),
    "Softplus": ([IMAGE], lambda x, w: z.Softplus(x[0])),
    "Split": ([IMAGE], lambda x, w: z.Split(x[0], [1, 1], 1)),
    "Squeeze": ([[1, 2, 1, 4]], lambda x, w: z.Squeeze(x[0], [2])),
    "Stack": ([[2, 4], [2, 4]], lambda x, w: z.Stack([x[0], x[1]], 0)),
    "Sum": ([IMAGE], lambda x, w: z.Sum(x[0], 1, True)),
    "SwapOrder": ([[1, 3, 4]], lambda x, w: z.SwapOrder(x[0], [2, 1, 0], 1)),
    "Transpose": ([IMAGE], lambda x, w: z.Transpose(x[0], [0, 2, 3, 1])),
    "Unstack": ([[2, 4]], lambda x, w: z.Unstack(x[0], 0)),
    "Upsample": ([IMAGE], lambda x, w: z.Upsample(x[0], 8, 8)),
    "Where": ([IMAGE, IMAGE, (IMAGE, z.BoolType.Init())], lambda x, w: z.Where(x[0], x[1], x[2])),
}
# Element-wise classes of one input and no arguments.
for _name in ["ACos", "ACosh", "ASin", "ASinh", "ATan", "ATanh", "Abs", "Cos", "Cosh", "GELU", "Hardswish",
              "Log", "LogSigmoid", "Mish", "Neg", "SiLU", "Sigmoid", "Sin", "Sinh", "Softsign", "Sqrt", "Tan",
              "Tanh", "Tanhshrink", "Hardshrink", "Softshrink"]:
    OPS[_name] = ([IMAGE], lambda x, w, cls=getattr(z, _name): cls(x[0]))
# The ends of a network: every row has them.
ENDS = {"Input", "Output"}


def hard_op(x):
    op = z.HardOp([x], [], [], [], {})
    op.inferResults([x.tensorType()])
    return op


def aligned_and_pruned(x):
    align = z.AlignAxis(x, [z.AlignedUnit([1], [4])])
    return [align, z.PruneAxis(align.outputs[0], [0])]


def operator_classes():
    """The operator classes of zemi, each once (aliases left out)."""
    for name in sorted(dir(z)):
        cls = getattr(z, name)
        if isinstance(cls, type) and issubclass(cls, z.Operation) and cls is not z.Operation and \
                cls.__name__ == name:
            yield name


def quantized(element_shape):
    shape, element = element_shape if isinstance(element_shape, tuple) else (element_shape, None)
    return tensor(element, shape) if element is not None else s8_type([STEP], shape)


def plain(element_shape):
    shape, element = element_shape if isinstance(element_shape, tuple) else (element_shape, None)
    return tensor(element, shape) if element is not None else f32(*shape)


def network(name, quantize, out_step=2 * STEP):
    """The network Input -> the class's operation -> Output; quantized: its values of
    sint8 with one step (its quantized outputs `out_step`), its weights too, and
    requantization scales where it carries them (the exact ratios of the steps)."""
    shapes, make = OPS[name]
    n = z.Network("served", z.ONNX, "1.0")
    x = z.Input([(quantized if quantize else plain)(s) for s in shapes])
    n.addOp(x)
    ops = make(list(x.outputs), s8_weights if quantize else float_weights)
    ops = ops if isinstance(ops, list) else [ops]  # the row's operation last
    for op in ops:
        n.addOp(op)
    if quantize:
        for v in op.outputs:
            t = v.tensorType()
            if t.defined() and z.QuantizedType(t.element_dtype).defined():
                v.setDType(s8_type([out_step], t.shape))
        if op.hasAttr("cut_scale"):
            ratios = {"Add": [0.5, 0.5], "Multiply": [STEP / 2]}.get(name, [STEP / 2])
            op.setAttr("cut_scale", z.QuantizedScaleArray(ratios))
    n.addOp(z.Output(list(op.outputs)))
    return n, op


def reason(consumer, op, text):
    """The reason in a consumer's refusal of `op`, as the served check words it."""
    line = text.splitlines()[-1]
    if consumer == "generator":
        return line.split("cannot be generated: ", 1)[-1]
    if line.endswith("is supported by none of the session's backends"):
        return "no host kernel"
    return line.split("operation %d (%s) cannot be computed: " % (op.op_id, op.typeKey()), 1)[-1]


class ServedCheck(unittest.TestCase):
    def setUp(self):
        # The generator syncs each file it writes: in memory where the machine has a
        # RAM disk, which a table of hundreds of generations needs.
        self.gen = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        self.addCleanup(shutil.rmtree, self.gen)

    def agree(self, n, op, what):
        """check_served passes exactly when a session runs the network on the host
        backend and the code generator generates it; otherwise its line of `op` gives
        the reason of the one that refused (of one of them, when both did)."""
        texts = consumer_errors(n, self.gen)
        refused = {k: reason(k, op, v) for k, v in texts.items() if k != "served" and v is not None}
        if not refused:
            self.assertIsNone(texts["served"], what)
            return "served"
        served = texts["served"]
        self.assertIsNotNone(served, "%s: refused by %s, passed by the served check" % (what, refused))
        line = [l for l in served.splitlines() if l.startswith("  op %d (%s): " % (op.op_id, op.typeKey()))]
        self.assertEqual(len(line), 1, "%s: %s" % (what, served))
        self.assertTrue(any(r in line[0] for r in refused.values()), "%s: %s, not %s" % (what, line[0], refused))
        return "refused by " + " and ".join(sorted(refused))


class ServedCheckTable(ServedCheck):

    def test_every_operator_class(self):
        missing = [name for name in operator_classes() if name not in OPS and name not in ENDS and
                   not any(getattr(z, name) is getattr(z, other) for other in OPS)]
        self.assertEqual(missing, [], "operator classes without a row")
        # float; quantized; quantized with outputs whose step is not a number, which the
        # host backend and the code generator refuse wherever an output is quantized
        variants = [("float", False, None), ("quantized", True, 2 * STEP), ("step nan", True, math.nan)]
        for name in sorted(OPS):
            for variant, quantize, step in variants:
                with self.subTest(op=name, variant=variant):
                    try:
                        n, op = network(name, quantize, step)
                    except z.Error:
                        self.assertTrue(quantize, "the float row of %s cannot be built" % name)
                        continue  # the class takes no quantized values
                    outcome = self.agree(n, op, "%s %s" % (name, variant))
                    if variant == "step nan" and any(z.QuantizedType(v.tensorType().element_dtype).defined()
                                                for v in op.outputs):
                        self.assertEqual(outcome, "refused by generator and host")


def relu_net(out_type, in_type=None, relu=lambda x: z.ReLU(x)):
    """Input -> ReLU -> Output, quantized: the input sint8 with step 0.5 unless
    `in_type` is given, the ReLU's output declared `out_type`."""
    n = z.Network("served", z.ONNX, "1.0")
    x = z.Input([in_type or s8_type([0.5], [1, 2, 2])])
    n.addOp(x)
    op = relu(x.outputs[0])
    n.addOp(op)
    op.outputs[0].setDType(out_type)
    n.addOp(z.Output([op.outputs[0]]))
    return n, op


def conv_net(shape, weights, bias, make, cut=None):
    """Input of `shape` -> the convolution make(x, weights, bias) -> Output; with `cut`
    its requantization scales, and its input and output quantized (sint8, step 0.5)."""
    n = z.Network("served", z.ONNX, "1.0")
    x = z.Input([s8_type([0.5], shape) if cut else f32(*shape)])
    n.addOp(x)
    op = make(x.outputs[0], weights, bias)
    n.addOp(op)
    if cut:
        op.setAttr("cut_scale", cut)
        t = op.outputs[0].tensorType()
        op.outputs[0].setDType(s8_type([0.5], t.shape))
    n.addOp(z.Output([op.outputs[0]]))
    return n, op


def s8_conv_weights():
    w = z.Params(s8_type([0.25], [2, 2, 1, 1]))
    w.setData(array.array("b", [3, -1, 2, 5]).tobytes())
    return w


def quantized_conv_with_bias(bias):
    return conv_net([1, 2, 2, 2], s8_conv_weights(), float_weights([2]) if bias is None else
                    z.Params(memoryview(array.array("f", bias)).cast("B").cast("f", [2])),
                    lambda x, w, b: z.Conv2d(x, w, b, 1, 0, 1), z.QuantizedScaleArray([0.125]))


NOT_A_STEP = "output 0 of operation %d (orvane::zemi::ReLUNode) has a step that is not a finite positive number"
# the generator names the value it would write
NOT_A_STEP_WRITTEN = "has a step that is not a finite positive number"


class ServedCheckRows(ServedCheck):
    """Refusals that only preparing an operation's kernels, or writing its record, finds."""

    # (case, the network and its operation, {consumer: its reason, %d the operation's id
    # (a parameter's for the generator); None: it refuses too, but the served check need
    # not list why})
    BAD_STEP = {"host": NOT_A_STEP, "generator": NOT_A_STEP_WRITTEN}
    ROWS = [
        # a quantized ReLU without requantization scales whose output step is no finite
        # positive number: on codes, on real values (alpha and threshold both set), per channel
        ("relu step nan", lambda: relu_net(s8_type([math.nan], [1, 2, 2])), BAD_STEP),
        ("relu step 0", lambda: relu_net(s8_type([0.0], [1, 2, 2])), BAD_STEP),
        ("relu step -1", lambda: relu_net(s8_type([-1.0], [1, 2, 2])), BAD_STEP),
        ("relu step inf", lambda: relu_net(s8_type([math.inf], [1, 2, 2])), BAD_STEP),
        ("relu step m 0", lambda: relu_net(tensor(z.QuantizedType(z.ExpQuantizedScaleArray([0], [3], [0.125]), [0],
                                                                  S8), [1, 2, 2])), BAD_STEP),
        ("relu on real values, step 0",
         lambda: relu_net(s8_type([0.0], [1, 2, 2]), relu=lambda x: z.ReLU(x, 0.1, math.inf, 0.5)),
         BAD_STEP),
        ("relu per channel, one step 0", lambda: relu_net(s8_type([0.5, 0.0], [1, 2, 2], 1)), BAD_STEP),
        ("relu input step nan", lambda: relu_net(s8_type([0.5], [1, 2, 2]), s8_type([math.nan], [1, 2, 2])),
         {"host": "input 0 of operation %d (orvane::zemi::ReLUNode) has a step that is not a finite positive "
                  "number", "generator": NOT_A_STEP_WRITTEN}),
        # attribute combinations a kernel has no kernel for
        ("conv reflect border wider than the input",
         lambda: conv_net([1, 2, 2, 2], float_weights([2, 2, 3, 3]), None,
                          lambda x, w, b: z.Conv2d(x, w, b, 1, 2, 1, 1, z.PaddingMode.REFLECT)),
         {"host": "a reflected border of 2 needs an input wider than that along H, got 2"}),
        ("conv circular border wider than the input",
         lambda: conv_net([1, 2, 2], float_weights([2, 2, 3]), None,
                          lambda x, w, b: z.Conv1d(x, w, b, 1, 3, 3, 1, 1, z.PaddingMode.CIRCULAR)),
         {"host": "a circular border of 3 needs an input at least that wide along W, got 2"}),
        # the bias of a convolution on codes, joined at the accumulator's step
        ("conv bias nan", lambda: quantized_conv_with_bias([math.nan, 1.0]),
         {"host": "the bias of operation %d (orvane::zemi::Conv2dNode) holds nan"}),
        ("conv bias beyond 2^120 steps", lambda: quantized_conv_with_bias([3e38, 1.0]),
         {"host": "the bias element 0 of operation %d (orvane::zemi::Conv2dNode) at the accumulator's step "
                  "exceeds 2^120"}),
        # weights without data: the generator's refusal (a session's is at the forward)
        ("conv weights without data",
         lambda: conv_net([1, 2, 2, 2], z.Params(f32(2, 2, 1, 1)), None, lambda x, w, b: z.Conv2d(x, w, b, 1, 0, 1)),
         {"generator": "parameter %d has no data to generate", "host": None}),
    ]

    def test_parameters_read_lazily(self):
        """A parameter read lazily from the network's file has its data: the generator
        reads it before it writes (and a session when it is made)."""
        d = self.gen
        n, _ = conv_net([1, 2, 4, 4], float_weights([2, 2, 3, 3]), float_weights([2]),
                        lambda x, w, b: z.Conv2d(x, w, b, 1, 1, 1))
        n.dumpJsonToFile(os.path.join(d, "n.json"), True, False)
        n.dumpParamsToFile(os.path.join(d, "n.raw"))

        def loaded():
            m = z.Network.CreateFromJsonFile(os.path.join(d, "n.json"))
            m.lazyLoadParamsFromFile(os.path.join(d, "n.raw"))
            self.assertFalse(z.Params(m.ops[1].inputs[1]).hasData())
            return m

        z.Pass.Create("orvane.adapt.check_served")(loaded())
        self.assertEqual(consumer_errors(loaded(), os.path.join(d, "gen")),
                         {"host": None, "generator": None, "served": None})

    def test_rows(self):
        for case, make, reasons in self.ROWS:
            with self.subTest(case):
                n, op = make()
                texts = consumer_errors(n, self.gen)
                for consumer in ("host", "generator"):
                    if consumer not in reasons:
                        self.assertIsNone(texts[consumer], consumer)
                        continue
                    expected = reasons[consumer]
                    self.assertIsNotNone(texts[consumer], consumer)
                    if expected is None:
                        continue
                    if "%d" in expected:
                        expected %= op.inputs[1].v_id if "parameter" in expected else op.op_id
                    self.assertIn(expected, texts[consumer], consumer)
                    self.assertIn("  op %d (%s): " % (op.op_id, op.typeKey()), texts["served"])
                    self.assertIn(expected, texts["served"])
                self.agree(*make(), case)


STORAGES = [z.IntegerType.SInt8(), z.IntegerType.UInt8(), z.IntegerType.SInt16(), z.IntegerType.UInt16(),
            z.IntegerType.SInt32(), z.IntegerType.UInt32()]
BROKEN_STEPS = [math.nan, 0.0, -1.0, math.inf]


def random_quantized(rng, t, storages=STORAGES):
    """A quantized type of t's shape and layout: a random storage of `storages`; one step, or a
    list along a random axis (mostly as long as the axis, sometimes not); each step sound or, now
    and then, no finite positive number (also in the exponent form, m 0); zero points 0 or not."""
    shape = list(t.shape)
    axis, count = -1, 1
    if shape and rng.random() < 0.4:
        axis = rng.randrange(-len(shape), len(shape))
        count = shape[axis] + (1 if rng.random() < 0.3 else 0)
    if rng.random() < 0.2:
        scale = z.ExpQuantizedScaleArray([rng.choice([0, 1, 3])] * count, [4] * count, [0.0625] * count, axis)
    else:
        scale = z.QuantizedScaleArray([rng.choice(BROKEN_STEPS) if rng.random() < 0.25 else 0.25
                                       for _ in range(count)], axis)
    zero_points = [rng.choice([0, 0, 3, -2]) for _ in range(count)]
    return z.TensorType(z.QuantizedType(scale, zero_points, rng.choice(storages)), shape, t.layout)


def error_text(run):
    try:
        run()
    except z.Error as e:
        return str(e)
    return None


# What a session refuses that no check of the operation finds: the host backend computes no
# value of the type, or has no kernel for the operation.
HOST_ONLY = ["has a value of a type the host backend does not compute in", "supported by none of the session's "
             "backends", "has no type the host kernels compute in"]


class FR760InitOpTable(unittest.TestCase):
    """An FR760 backend's initOp, applied or not, refuses an operation exactly when a session
    refuses it by the one check of an operation (declared types, requantization scales, the
    steps of every quantized value), with the same words; what a session refuses besides is
    the host backend's own (a type or operation it does not compute). Every operator class,
    float and quantized, with random quantized types put on its values and, for the classes
    that carry requantization scales, the broken scale rows."""

    def outcomes(self, n, op):
        """The error texts (None: accepted) of a session on the host and FR760 backends, and
        of initOp of `op` on an FR760 backend not applied and applied."""
        def session():
            q.Session.Create([ambra.Ambra, fb.FR760Backend], n.view(0),
                             [q.HostDevice.Default(), q.Device.Open("sim-fr760://6")])

        def fr760(applied):
            def run():
                backend = q.Backend.Create(fb.FR760Backend, n.view(0), q.Device.Open("sim-fr760://6"))
                if applied:
                    backend.apply()
                try:
                    backend.initOp(op)
                finally:
                    backend.deinit()
            return run
        return error_text(session), error_text(fr760(False)), error_text(fr760(True))

    def rows(self):
        """(what, network, operation) for every row of the table."""
        rng = random.Random(760)
        for name in sorted(OPS):
            for quantize in (False, True):
                for k in range(3):
                    try:
                        n, op = network(name, quantize)
                    except z.Error:
                        break  # the class takes no quantized values
                    values = [v for v in list(op.inputs) + list(op.outputs) if v.tensorType().defined()]
                    if k > 0 and values:
                        v = rng.choice(values)
                        t = v.tensorType()
                        # parameters keep the width of the data they hold
                        width = t.element_dtype.bytes()
                        storages = STORAGES if not z.Params(v).defined() else \
                            [s for s in STORAGES if s.bytes() == width]
                        v.setDType(random_quantized(rng, t, storages))
                    yield "%s %s %d" % (name, "quantized" if quantize else "float", k), n, op
        for kind in cut_scale_classes():
            for cut, reason in scale_rows(kind):
                n, op = network(kind, True)
                op.setAttr("cut_scale", cut)
                yield "%s %s" % (kind, reason), n, op
        # a quantized convolution without requantization scales whose weights' step is not a
        # number, and a ReLU whose input's step is not
        n, op = network("Conv2d", True)
        op.setAttr("cut_scale", z.QuantizedScaleArray([]))
        op.inputs[1].setDType(s8_type([math.nan], op.inputs[1].tensorType().shape))
        yield "Conv2d weights step nan", n, op
        n, op = relu_net(s8_type([0.5], [1, 2, 2]), s8_type([math.nan], [1, 2, 2]))
        yield "ReLU input step nan", n, op

    def test_fr760_init_refuses_what_a_session_refuses(self):
        refused = 0
        for what, n, op in self.rows():
            with self.subTest(what):
                session, fresh, applied = self.outcomes(n, op)
                self.assertEqual(fresh, applied)
                if what.endswith("step nan"):
                    self.assertIsNotNone(fresh, "the FR760 backend takes it")
                if fresh is not None:
                    refused += 1
                    self.assertIsNotNone(session, "the session takes what the FR760 backend refuses: " + fresh)
                    self.assertIn(fresh.splitlines()[-1], session)
                elif session is not None:
                    self.assertTrue(any(text in session for text in HOST_ONLY),
                                    "the FR760 backend takes what the session refuses: " + session)
        self.assertGreater(refused, 50)  # the table holds refusals, not only sound rows


if __name__ == "__main__":
    unittest.main()

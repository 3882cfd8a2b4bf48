"""The adapter's built-in optimisation passes, each run alone on a small network: the operations
left, the outputs on the host backend before and after, the names of the operations that stay."""
import itertools
import unittest
from array import array

import orvane.adapt  # noqa: F401  (loads the library that registers the passes)
import orvane.ambra as ambra
import orvane.qorm as q
import orvane.zemi as z

FP32 = z.FloatType.FP32()
IMAGE = [1, 3, 4, 5]  # N, C, H, W


def params(values, shape):
    return z.Params(memoryview(array("f", values)).cast("B").cast("f", shape))


def ramp(count, step=0.37, period=7):
    """Deterministic values of both signs."""
    return [((i * 5) % period - period // 2) * step for i in range(count)]


def numel(shape):
    total = 1
    for extent in shape:
        total *= extent
    return total


def short(op):
    return op.typeKey().split("::")[-1].replace("Node", "")


class Builder:
    """A network under construction: each operation added gets a name from its position."""

    def __init__(self, shape=IMAGE, element=FP32):
        self.net = z.Network("net", z.ONNX, "1.0")
        self.type = z.TensorType(element, shape, z.Layout("NCHW") if len(shape) == 4 else
                                 z.Layout.Default(len(shape)))
        self.x = self.add(z.Input([self.type])).outputs[0]

    def add(self, op):
        op.setName("op%d" % len(self.net.ops))
        self.net.addOp(op)
        return op

    def out(self, op):
        return self.add(op).outputs[0]

    def conv(self, value, c_in=3, c_out=3, groups=1, bias=True):
        w = params(ramp(c_out * (c_in // groups) * 9, 0.11), [c_out, c_in // groups, 3, 3])
        b = params(ramp(c_out, 0.3, 5), [c_out]) if bias else None
        return self.out(z.Conv2d(value, w, b, 1, 1, 1, 1, 1, 1, 1, 1, groups))

    def done(self, *values):
        self.add(z.Output(list(values)))
        return self.net


def run(net, element=FP32):
    """The outputs of `net` on the host backend for a fixed input, as flat lists."""
    session = q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])
    t = net.ops[0].outputs[0].tensorType()
    count = numel(t.shape)
    if element is FP32:
        data = array("f", ramp(count, 0.13, 11))
    else:
        data = array("b", [(i * 7) % 23 - 11 for i in range(count)])
    outs = session.forward([q.Tensor(data, t)])

    def flat(x):
        return list(itertools.chain.from_iterable(flat(i) if isinstance(i, list) else [i] for i in x))
    return [flat(memoryview(o).tolist()) for o in outs]


def make_pass(name):
    p = z.Pass.Create(name)
    return p


class PassTable(unittest.TestCase):
    """Each case: a network, the pass, the operations it must leave (types in order)."""

    def check(self, name, net, expected, element=FP32):
        before = run(net, element)
        names = {op.op_id: op.name for op in net.ops}
        result = make_pass(name)(net)
        self.assertEqual([short(op) for op in result.ops], expected)
        for op in result.ops:  # a surviving operation keeps its id and name
            self.assertEqual(op.name, names[op.op_id])
        after = run(result, element)
        self.assertEqual(len(after), len(before))
        for a, b in zip(after, before):
            self.assertEqual(len(a), len(b))
            scale = max([1.0] + [abs(v) for v in b])
            worst = max(abs(u - v) for u, v in zip(a, b))
            self.assertLessEqual(worst, 1e-5 * scale, (name, worst))
        return result

    def test_fold_batchnorm(self):
        def bn(c):
            return params([0.5, -2.0, 1.5, 0.25][:c], [c]), params([0.1, -0.2, 0.3, 0.7][:c], [c])

        def conv_bn(bias, groups=1):
            b = Builder()
            y = b.conv(b.x, groups=groups, bias=bias)
            y = b.out(z.BatchNorm2d(y, *bn(3)))
            return b.done(b.out(z.ReLU(y)))

        def matmul_bn():
            b = Builder([2, 6])
            y = b.out(z.Matmul(b.x, params(ramp(24, 0.2), [6, 4]), params([0.5, 0, -1, 2], [4])))
            return b.done(b.out(z.BatchNorm1d(y, *bn(4))))

        def matmul_row_bias():  # the bias varies along the rows, not the channels: the norm stays
            b = Builder([2, 6])
            y = b.out(z.Matmul(b.x, params(ramp(12, 0.2), [6, 2]), params([0.5, -1], [2, 1])))
            return b.done(b.out(z.BatchNorm1d(y, *bn(2))))

        def fork():  # the convolution's result is read twice: the norm stays
            b = Builder()
            y = b.conv(b.x)
            return b.done(b.out(z.BatchNorm2d(y, *bn(3))), y)

        cases = [
            ("conv with bias", conv_bn(True), ["Input", "Conv2d", "ReLU", "Output"]),
            ("conv without bias", conv_bn(False), ["Input", "Conv2d", "ReLU", "Output"]),
            ("depthwise", conv_bn(True, groups=3), ["Input", "Conv2d", "ReLU", "Output"]),
            ("matmul", matmul_bn(), ["Input", "Matmul", "Output"]),
            ("matmul, row bias", matmul_row_bias(), ["Input", "Matmul", "BatchNorm1d", "Output"]),
            ("fork", fork(), ["Input", "Conv2d", "BatchNorm2d", "Output"]),
        ]
        for label, net, expected in cases:
            with self.subTest(label):
                self.check("orvane.opt.fold_batchnorm", net, expected)

    def test_folded_weights(self):
        """The new weights and bias, against the folding written out here."""
        b = Builder()
        y = b.conv(b.x)
        scale, shift = [0.5, -2.0, 1.5], [0.1, -0.2, 0.3]
        b.done(b.out(z.BatchNorm2d(y, params(scale, [3]), params(shift, [3]))))
        conv = b.net.ops[1]
        def floats(value):
            return memoryview(z.Params(value)).cast("B").cast("f").tolist()

        w, bias = floats(conv.inputs[1]), floats(conv.inputs[2])
        bn = b.net.ops[2]
        make_pass("orvane.opt.fold_batchnorm")(b.net)
        self.assertFalse(bn.network().defined())  # the removed norm belongs to no network
        self.assertFalse(bn.outputs[0].isBoundToNetwork())
        w2, bias2 = floats(conv.inputs[1]), floats(conv.inputs[2])
        for i, v in enumerate(w):
            self.assertAlmostEqual(w2[i], v * scale[i // 27], places=6)
        for c in range(3):
            self.assertAlmostEqual(bias2[c], bias[c] * scale[c] + shift[c], places=6)

    def test_fold_scale_shift(self):
        def after_conv(make, bias=True):
            b = Builder()
            y = b.conv(b.x, bias=bias)
            return b.done(b.out(z.ReLU(b.out(make(y)))))

        def per_channel():
            return params([2.0, -0.5, 3.0], [3, 1, 1])

        coef = [z.ScalarImm(1.5)], [z.ScalarImm(-2.0)]

        def matmul_add():
            b = Builder([2, 6])
            y = b.out(z.Matmul(b.x, params(ramp(24, 0.2), [6, 4]), None))
            return b.done(b.out(z.Add(y, params([1, 2, 3, 4], [4]))))

        folded = ["Input", "Conv2d", "ReLU", "Output"]
        cases = [
            ("multiply per channel", after_conv(lambda y: z.Multiply(y, per_channel())), folded),
            ("multiply, constant first", after_conv(lambda y: z.Multiply(params([4.0], [1]), y)), folded),
            ("add with coefficients", after_conv(lambda y: z.Add(y, per_channel(), *coef)), folded),
            ("add, constant first", after_conv(lambda y: z.Add(per_channel(), y, *coef), False), folded),
            ("divide", after_conv(lambda y: z.DivideScalar(y, 4.0)), folded),
            ("matmul add", matmul_add(), ["Input", "Matmul", "Output"]),
            ("varies along H: stays", after_conv(lambda y: z.Multiply(y, params([1.0, 2.0, 3.0, 4.0], [1, 1, 4, 1]))),
             ["Input", "Conv2d", "Multiply", "ReLU", "Output"]),
            ("floor division: stays",
             after_conv(lambda y: z.DivideScalar(y, 4.0, z.RoundingMode.FLOOR)),
             ["Input", "Conv2d", "DivideScalar", "ReLU", "Output"]),
        ]
        for label, net, expected in cases:
            with self.subTest(label):
                self.check("orvane.opt.fold_scale_shift", net, expected)

    def test_remove_identities(self):
        def around(make):
            b = Builder()
            y = b.out(z.ReLU(b.x))
            return b.done(b.out(z.Sigmoid(b.out(make(y)))))

        kept = ["Input", "ReLU", "Sigmoid", "Output"]
        ones, zeros = params([1.0] * 3, [3, 1, 1]), params([0.0], [1])
        cases = [
            ("copy", lambda y: z.Copy(y), kept),
            ("reshape to the same shape", lambda y: z.Reshape(y, [1, 3, 4, 5], z.Layout("NCHW")), kept),
            ("squeeze of nothing", lambda y: z.Squeeze(y, []), None),  # removes N: stays
            ("transpose in order", lambda y: z.Transpose(y, [0, 1, 2, 3]), kept),
            ("zero pad", lambda y: z.Pad(y, [0] * 8), kept),
            ("times ones", lambda y: z.Multiply(y, ones), kept),
            ("plus zeros", lambda y: z.Add(y, zeros), kept),
            ("zero coefficient", lambda y: z.Add(y, params([5.0], [1]), z.ScalarImm(1.0), z.ScalarImm(0.0)),
             kept),
            ("divide by one", lambda y: z.DivideScalar(y, 1.0), kept),
            # rounding by 1 changes the non-integers the ReLU passes on
            ("floor division by one: stays", lambda y: z.DivideScalar(y, 1.0, z.RoundingMode.FLOOR),
             ["Input", "ReLU", "DivideScalar", "Sigmoid", "Output"]),
            ("truncating division by one: stays", lambda y: z.DivideScalar(y, 1.0, z.RoundingMode.TRUNC),
             ["Input", "ReLU", "DivideScalar", "Sigmoid", "Output"]),
            ("times two: stays", lambda y: z.Multiply(y, params([2.0], [1])), ["Input", "ReLU", "Multiply", "Sigmoid", "Output"]),
            ("a real reshape: stays", lambda y: z.Reshape(y, [1, 3, 20], z.Layout()),
             ["Input", "ReLU", "Reshape", "Sigmoid", "Output"]),
        ]
        for label, make, expected in cases:
            with self.subTest(label):
                net = around(make)
                if expected is None:
                    expected = [short(op) for op in net.ops]
                self.check("orvane.opt.remove_identities", net, expected)

    def test_identity_feeding_the_output(self):
        b = Builder()
        net = b.done(b.out(z.Copy(b.x)))
        result = self.check("orvane.opt.remove_identities", net, ["Input", "Output"])
        self.assertTrue(result.ops[1].inputs[0].same_as(result.ops[0].outputs[0]))

    def test_merge_chains(self):
        def chain(*makers):
            b = Builder()
            y = b.out(z.ReLU(b.x))
            for make in makers:
                y = b.out(make(y))
            return b.done(b.out(z.Sigmoid(y)))

        def reshape(shape, layout=""):
            return lambda y: z.Reshape(y, shape, z.Layout(layout) if layout else z.Layout())

        def transpose(dims):
            return lambda y: z.Transpose(y, dims)

        cases = [
            ("orvane.opt.merge_reshapes", chain(reshape([1, 60]), reshape([0, 3, -1]), reshape([6, 10])),
             ["Input", "ReLU", "Reshape", "Sigmoid", "Output"]),
            ("orvane.opt.merge_reshapes", chain(reshape([60]), reshape([1, 3, 4, 5], "NCHW")),
             ["Input", "ReLU", "Sigmoid", "Output"]),
            ("orvane.opt.merge_transposes", chain(transpose([0, 2, 3, 1]), transpose([1, 0, 3, 2])),
             ["Input", "ReLU", "Transpose", "Sigmoid", "Output"]),
            ("orvane.opt.merge_transposes", chain(transpose([0, 2, 3, 1]), transpose([0, 3, 1, 2])),
             ["Input", "ReLU", "Sigmoid", "Output"]),
        ]
        for name, net, expected in cases:
            with self.subTest(name=name, ops=[short(op) for op in net.ops]):
                self.check(name, net, expected)

    def test_merged_transpose_dims(self):
        b = Builder()
        y = b.out(z.Transpose(b.x, [0, 2, 3, 1]))
        b.done(b.out(z.Transpose(y, [3, 1, 0, 2])))
        make_pass("orvane.opt.merge_transposes")(b.net)
        self.assertEqual([short(op) for op in b.net.ops], ["Input", "Transpose", "Output"])
        p, second = [0, 2, 3, 1], [3, 1, 0, 2]
        self.assertEqual(list(z.Transpose(b.net.ops[1]).dims), [p[i] for i in second])

    def test_fold_constants(self):
        b = Builder()
        c = b.out(z.Add(params([1.0, 2.0, 3.0], [3, 1, 1]), params([0.5], [1])))
        c = b.out(z.Multiply(c, params([2.0], [1])))
        net = b.done(b.out(z.Multiply(b.x, c)))
        result = self.check("orvane.opt.fold_constants", net, ["Input", "Multiply", "Output"])
        folded = result.ops[1].inputs[1]
        self.assertTrue(folded.isParams())
        self.assertEqual(memoryview(z.Params(folded)).cast("B").cast("f").tolist(), [3.0, 5.0, 7.0])
        # a constant the Output reads stays an operation: sessions return computed values only
        b = Builder()
        c = b.out(z.Add(params([1.0, 2.0, 3.0], [3]), params([0.5], [1])))
        net = b.done(b.out(z.ReLU(b.x)), c)
        self.check("orvane.opt.fold_constants", net, ["Input", "Add", "ReLU", "Output"])

    def test_remove_dead(self):
        def dead_chain():
            b = Builder()
            live = b.out(z.ReLU(b.x))
            dead = b.out(z.Sigmoid(live))
            b.out(z.Tanh(dead))
            return b.done(live)

        def split_second_output():  # only the Split's second output is read: it stays
            b = Builder()
            first, second = b.add(z.Split(b.x, [1, 2], 1)).outputs
            b.out(z.Tanh(first))
            return b.done(b.out(z.Sigmoid(second)))

        cases = [
            ("dead chain", dead_chain(), ["Input", "ReLU", "Output"]),
            ("second output used", split_second_output(), ["Input", "Split", "Sigmoid", "Output"]),
        ]
        for label, net, expected in cases:
            with self.subTest(label):
                self.check("orvane.opt.remove_dead", net, expected)
        unfinished = Builder()
        unfinished.out(z.ReLU(unfinished.x))  # no Output yet: nothing goes
        make_pass("orvane.opt.remove_dead")(unfinished.net)
        self.assertEqual(len(unfinished.net.ops), 2)

    def test_quantized_network(self):
        """Folds leave quantized values alone; identities go in any element type."""
        qt = z.QuantizedType(z.QuantizedScaleArray([0.25]), [0], z.IntegerType.SInt8())
        b = Builder(IMAGE, qt)
        y = b.out(z.Copy(b.x))
        y = b.out(z.BatchNorm2d(y, params([0.5, 2.0, 1.0], [3]), params([0.25, 0, -0.5], [3])))
        net = b.done(b.out(z.Multiply(y, params([2.0, 1.0, 0.5], [3, 1, 1]))))
        for name in ("orvane.opt.fold_batchnorm", "orvane.opt.fold_scale_shift"):
            with self.subTest(name):
                self.check(name, net, ["Input", "Copy", "BatchNorm2d", "Multiply", "Output"], qt)
        self.check("orvane.opt.remove_identities", net, ["Input", "BatchNorm2d", "Multiply", "Output"], qt)

    def test_registered_at_level_zero(self):
        for name in ["orvane.opt.fold_constants", "orvane.opt.remove_identities",
                     "orvane.opt.merge_reshapes", "orvane.opt.merge_transposes",
                     "orvane.opt.fold_batchnorm", "orvane.opt.fold_scale_shift",
                     "orvane.opt.remove_dead"]:
            with self.subTest(name):
                info = z.Pass.Create(name).pass_info
                self.assertEqual((str(info.name), info.opt_level), (name, 0))
                b = Builder()
                y = b.out(z.BatchNorm2d(b.conv(b.x), params([2.0] * 3, [3]), params([1.0] * 3, [3])))
                net = b.done(y)
                # level 0 runs under a context whose top level is 0
                z.Pass.Create(name)(net, z.PassContext(0))
                z.Pass.Create(name)(z.Network("empty", z.ONNX, "1.0"), z.PassContext(0))


if __name__ == "__main__":
    unittest.main()

"""A convolution or matrix product and the activation or residual add after it
run as one on the host backend when nothing observes the value between them:
the results equal those of the operations run one by one, and callbacks,
dumps and profiles still see every operation."""
import math
import os
import tempfile
import unittest
from array import array

import orvane.ambra as ambra
import orvane.qorm as q
import orvane.zemi as z


def buf(values, shape):
    return memoryview(array("f", values)).cast("B").cast("f", shape)


def values(tensor):
    return memoryview(tensor).cast("B").cast("f").tolist()


def ttype(shape):
    return z.TensorType(z.FloatType.FP32(), shape, z.Layout.Default(len(shape)))


def pattern(n, mul, mod, scale):
    return [((i * mul) % mod - mod // 2) * scale for i in range(n)]


C, H, W = 8, 6, 6
X = pattern(C * H * W, 7, 13, 0.25)
W3 = pattern(C * C * 9, 5, 11, 0.05)
W1 = pattern(C * C, 3, 7, 0.1)
BIAS = pattern(C, 3, 5, 0.3)


def conv_ref(x, w, bias, k, d=1):
    """NCHW convolution of stride 1, `k` x `k` window of dilation `d`, pad d * (k // 2), over
    [1, C, H, W]."""
    p = d * (k // 2)
    out = []
    for o in range(C):
        for i in range(H):
            for j in range(W):
                acc = bias[o]
                for c in range(C):
                    for di in range(k):
                        for dj in range(k):
                            r, s = i + d * di - p, j + d * dj - p
                            if 0 <= r < H and 0 <= s < W:
                                acc += x[(c * H + r) * W + s] * w[((o * C + c) * k + di) * k + dj]
                out.append(acc)
    return out


def relu(v):
    return [max(a, 0.0) for a in v]


def sigmoid(v):
    return [1.0 / (1.0 + math.exp(-a)) for a in v]


def image_net(k, weights, after):
    """Input [1, C, H, W] -> Conv2d k x k (pad k // 2, bias) -> after(conv, input) -> Output.
    `after` adds operations and returns the list of values the network outputs."""
    net = z.Network("f", z.ONNX, "1.0")
    x = z.Input([ttype([1, C, H, W])])
    net.addOp(x)
    conv = z.Conv2d(x.outputs[0], z.Params(buf(weights, [C, C, k, k])), z.Params(buf(BIAS, [C])), 1, k // 2, 1)
    net.addOp(conv)
    outs = after(net, conv.outputs[0], x.outputs[0])
    net.addOp(z.Output(outs))
    return net


WDW = pattern(C * 9, 5, 11, 0.1)


def depthwise_ref(x, w, bias):
    """NCHW depthwise 3 x 3 convolution of stride 1, pad 1, over [1, C, H, W]."""
    out = []
    for o in range(C):
        for i in range(H):
            for j in range(W):
                acc = bias[o]
                for di in range(3):
                    for dj in range(3):
                        r, s = i + di - 1, j + dj - 1
                        if 0 <= r < H and 0 <= s < W:
                            acc += x[(o * H + r) * W + s] * w[(o * 3 + di) * 3 + dj]
                out.append(acc)
    return out


def depthwise_net(after):
    """Input [1, C, H, W] -> depthwise Conv2d 3 x 3 (pad 1, bias) -> after(conv, input) -> Output."""
    net = z.Network("d", z.ONNX, "1.0")
    x = z.Input([ttype([1, C, H, W])])
    net.addOp(x)
    conv = z.Conv2d(x.outputs[0], z.Params(buf(WDW, [C, 1, 3, 3])), z.Params(buf(BIAS, [C])), 1, 1, 1, C)
    net.addOp(conv)
    net.addOp(z.Output(after(net, conv.outputs[0], x.outputs[0])))
    return net


def then(net, op):
    net.addOp(op)
    return op.outputs[0]


def conv_relu(k, weights):
    return image_net(k, weights, lambda net, c, x: [then(net, z.ReLU(c))])


def conv_add_relu(net, c, x):
    return [then(net, z.ReLU(then(net, z.Add(c, x))))]


def add_conv_relu(net, c, x):
    """The residual first: Add(x, conv)."""
    return [then(net, z.ReLU(then(net, z.Add(x, c))))]


def conv_hardtanh(net, c, x):
    return [then(net, z.Hardtanh(c, -0.5, 0.75))]


def conv_hardswish(net, c, x):
    return [then(net, z.Hardswish(c))]


def hardswish(v):
    return [a * min(max(a + 3.0, 0.0), 6.0) / 6.0 for a in v]


def relu_ref(alpha, top, threshold):
    """The rectifier with a slope below `threshold` and a ceiling, as a loop."""
    return lambda v: [alpha * (a - threshold) if a < threshold else min(a, top) for a in v]


def conv_relu_with(alpha, top, threshold):
    return lambda net, c, x: [then(net, z.ReLU(c, alpha, top, threshold))]


def conv_relu_and_conv(net, c, x):
    """The convolution's value has a second use: a network output."""
    return [then(net, z.ReLU(c)), c]


def conv_relu_plus_conv(net, c, x):
    """The convolution's value has a second use: an add after the activation."""
    return [then(net, z.Add(then(net, z.ReLU(c)), c))]


MX = pattern(3 * 5, 7, 9, 0.3)
MK = pattern(5 * 4, 5, 11, 0.2)
MB = [0.1, -0.2, 0.3, -0.4]


def matmul_sigmoid():
    net = z.Network("m", z.ONNX, "1.0")
    x = z.Input([ttype([3, 5])])
    net.addOp(x)
    m = z.Matmul(x.outputs[0], z.Params(buf(MK, [5, 4])), z.Params(buf(MB, [4])))
    net.addOp(m)
    net.addOp(z.Output([then(net, z.Sigmoid(m.outputs[0]))]))
    return net


MK5 = pattern(5 * 5, 3, 7, 0.2)


def matmul_add_relu():
    """x [3, 5] times [5, 5], plus x, rectified."""
    net = z.Network("m", z.ONNX, "1.0")
    x = z.Input([ttype([3, 5])])
    net.addOp(x)
    m = z.Matmul(x.outputs[0], z.Params(buf(MK5, [5, 5])), None)
    net.addOp(m)
    net.addOp(z.Output([then(net, z.ReLU(then(net, z.Add(m.outputs[0], x.outputs[0]))))]))
    return net


def matmul_add_ref():
    return [MX[m * 5 + n] + sum(MX[m * 5 + k] * MK5[k * 5 + n] for k in range(5)) for m in range(3) for n in range(5)]


def matmul_ref():
    return [MB[n] + sum(MX[m * 5 + k] * MK[k * 4 + n] for k in range(5)) for m in range(3) for n in range(4)]


CONV3 = conv_ref(X, W3, BIAS, 3)
DW3 = depthwise_ref(X, WDW, BIAS)
CONV1 = conv_ref(X, W1, BIAS, 1)

# name, network, input, its shape, the expected outputs (independent loops)
CASES = [
    ("3x3 conv -> relu", lambda: conv_relu(3, W3), X, [1, C, H, W], [relu(CONV3)]),
    ("1x1 conv -> relu", lambda: conv_relu(1, W1), X, [1, C, H, W], [relu(CONV1)]),
    ("3x3 conv -> add(residual) -> relu", lambda: image_net(3, W3, conv_add_relu), X, [1, C, H, W],
     [relu([a + b for a, b in zip(CONV3, X)])]),
    ("1x1 conv -> add(residual first) -> relu", lambda: image_net(1, W1, add_conv_relu), X, [1, C, H, W],
     [relu([a + b for a, b in zip(CONV1, X)])]),
    ("3x3 conv -> hardtanh", lambda: image_net(3, W3, conv_hardtanh), X, [1, C, H, W],
     [[min(max(a, -0.5), 0.75) for a in CONV3]]),
    ("3x3 conv -> hardswish", lambda: image_net(3, W3, conv_hardswish), X, [1, C, H, W], [hardswish(CONV3)]),
    ("3x3 conv -> leaky relu", lambda: image_net(3, W3, conv_relu_with(0.1, math.inf, 0.0)), X, [1, C, H, W],
     [relu_ref(0.1, math.inf, 0.0)(CONV3)]),
    ("3x3 conv -> relu with a ceiling", lambda: image_net(3, W3, conv_relu_with(0.0, 0.5, 0.0)), X, [1, C, H, W],
     [relu_ref(0.0, 0.5, 0.0)(CONV3)]),
    ("3x3 conv -> relu with slope, ceiling, threshold", lambda: image_net(3, W3, conv_relu_with(0.2, 1.0, 0.3)),
     X, [1, C, H, W], [relu_ref(0.2, 1.0, 0.3)(CONV3)]),
    ("conv -> relu, conv also an output", lambda: image_net(3, W3, conv_relu_and_conv), X, [1, C, H, W],
     [relu(CONV3), CONV3]),
    ("conv -> relu, conv also added after", lambda: image_net(3, W3, conv_relu_plus_conv), X, [1, C, H, W],
     [[a + b for a, b in zip(relu(CONV3), CONV3)]]),
    ("depthwise 3x3 -> hardtanh(0, 6)", lambda: depthwise_net(lambda net, c, x: [then(net, z.Hardtanh(c, 0.0, 6.0))]),
     X, [1, C, H, W], [[min(max(a, 0.0), 6.0) for a in DW3]]),
    ("depthwise 3x3 -> add(residual) -> hardswish",
     lambda: depthwise_net(lambda net, c, x: [then(net, z.Hardswish(then(net, z.Add(c, x))))]), X, [1, C, H, W],
     [hardswish([a + b for a, b in zip(DW3, X)])]),
    ("matmul(bias) -> sigmoid", matmul_sigmoid, MX, [3, 5], [sigmoid(matmul_ref())]),
    ("matmul -> add(residual) -> relu", matmul_add_relu, MX, [3, 5], [relu(matmul_add_ref())]),
]


def session(net):
    return q.Session.Create([ambra.Ambra], net, [q.HostDevice.Default()])


def forward(s, x, shape):
    return [values(t) for t in s.forward([q.Tensor(buf(x, shape), ttype(shape))])]


class FusionTest(unittest.TestCase):
    def assertClose(self, got, expected, msg):
        self.assertEqual(len(got), len(expected), msg)
        for i, (g, e) in enumerate(zip(got, expected)):
            self.assertAlmostEqual(g, e, delta=1e-5 * max(1.0, abs(e)), msg="%s, element %d" % (msg, i))

    def test_results_equal_the_operations_run_one_by_one(self):
        for name, make, x, shape, expected in CASES:
            with self.subTest(name):
                fused = forward(session(make()), x, shape)
                one_by_one = session(make())
                one_by_one.setPreCallBack(lambda *args: None)  # observed: every operation on its own
                separate = forward(one_by_one, x, shape)
                self.assertEqual(len(fused), len(expected))
                for k in range(len(expected)):
                    self.assertClose(fused[k], expected[k], "%s, output %d fused" % (name, k))
                    self.assertClose(separate[k], expected[k], "%s, output %d one by one" % (name, k))

    def test_observers_set_after_creation_see_every_operation(self):
        net = image_net(3, W3, conv_add_relu)
        ids = [op.op_id for op in list(net.ops)[1:-1]]  # between Input and Output
        self.assertEqual(len(ids), 3)
        s = session(net)
        expected = relu([a + b for a, b in zip(CONV3, X)])
        self.assertClose(forward(s, X, [1, C, H, W])[0], expected, "unobserved")
        seen = []
        s.setPreCallBack(lambda ses, op, be, ts: seen.append(("pre", op.op_id)))
        s.setPostCallBack(lambda ses, op, be, ts: seen.append(("post", op.op_id, values(ts[0])[:2])))
        self.assertClose(forward(s, X, [1, C, H, W])[0], expected, "with callbacks")
        self.assertEqual([e[:2] for e in seen], [(w, i) for i in ids for w in ("pre", "post")])
        posts = [e[2] for e in seen if e[0] == "post"]
        self.assertClose(posts[0], CONV3[:2], "the convolution's own result")
        self.assertClose(posts[1], [a + b for a, b in zip(CONV3[:2], X[:2])], "the add's own result")
        s.setPreCallBack(None)
        s.setPostCallBack(None)

        s.enableTimeProfile(True)
        forward(s, X, [1, C, H, W])
        self.assertEqual(sorted(s.timeProfileResults().keys()), sorted(ids))
        s.enableTimeProfile(False)

        folder = tempfile.mkdtemp()
        s.setDumpOutputs(True, folder, "SFT")
        forward(s, X, [1, C, H, W])
        self.assertEqual(sorted(os.listdir(folder)), sorted("%d_0.txt" % i for i in ids))
        with open(os.path.join(folder, "%d_0.txt" % ids[0])) as f:
            self.assertClose([float(v) for v in f.read().split()], CONV3, "dumped convolution")
        s.setDumpOutputs(False, "", "")
        self.assertClose(forward(s, X, [1, C, H, W])[0], expected, "unobserved again")

    def test_an_edited_member_is_computed_as_edited(self):
        def edit_relu(**values):
            return lambda conv, relu: [setattr(relu, k, v) for k, v in values.items()]

        def dilate(conv, relu):
            conv.dilation_height = conv.dilation_width = 2
            conv.pad_top = conv.pad_bottom = conv.pad_left = conv.pad_right = 2

        cases = [  # name, the edit, the result expected after it (loops)
            ("the activation's slope (still joined)", edit_relu(alpha=0.1), relu_ref(0.1, math.inf, 0.0)(CONV3)),
            ("the activation's ceiling", edit_relu(max_value=0.5), relu_ref(0.0, 0.5, 0.0)(CONV3)),
            ("the activation's threshold (no longer joined)", edit_relu(threshold=0.3),
             relu_ref(0.0, math.inf, 0.3)(CONV3)),
            ("the convolution's dilation and pads, the shape kept", dilate, relu(conv_ref(X, W3, BIAS, 3, 2))),
        ]
        for name, edit, expected in cases:
            with self.subTest(name):
                net = conv_relu(3, W3)
                conv, act = list(net.ops)[1:3]
                s = session(net)
                self.assertClose(forward(s, X, [1, C, H, W])[0], relu(CONV3), "before the edit")
                edit(z.Conv2d(conv), z.ReLU(act))
                got = forward(s, X, [1, C, H, W])[0]
                self.assertClose(got, expected, "after the edit")
                self.assertEqual(got, forward(session(s.network_view), X, [1, C, H, W])[0])

    def test_step_to_an_operation_inside_a_chain_gives_its_own_result(self):
        net = image_net(3, W3, conv_add_relu)
        conv_id = list(net.ops)[1].op_id
        s = session(net)
        got = s.stepTo(conv_id, [q.Tensor(buf(X, [1, C, H, W]), ttype([1, C, H, W]))])
        self.assertClose(values(got[0]), CONV3, "step to the convolution")


if __name__ == "__main__":
    unittest.main()

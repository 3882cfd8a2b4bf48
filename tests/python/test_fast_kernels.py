"""The host backend's library kernels through sessions: results across thread
counts, and sessions of equal shapes with their own weights."""
import unittest
from array import array

import orvane.ambra as ambra
import orvane.qorm as q
import orvane.zemi as z


def buf(values, shape):
    return memoryview(array("f", values)).cast("B").cast("f", shape)


def conv_session(weights, bias):
    """A 3x3 convolution of 3 -> 2 channels, pad 1, over [1, 3, 5, 5]."""
    t = z.TensorType(z.FloatType.FP32(), [1, 3, 5, 5], z.Layout.Default(4))
    net = z.Network("c", z.ONNX, "1.0")
    x = z.Input(t)
    net.addOp(x)
    c = z.Conv2d(x.outputs[0], z.Params(buf(weights, [2, 3, 3, 3])), z.Params(buf(bias, [2])), 1, 1, 1)
    net.addOp(c)
    net.addOp(z.Output([c.outputs[0]]))
    return q.Session.Create([ambra.Ambra], net, [q.HostDevice.Default()]), t


def direct_conv(x, weights, bias):
    """The same convolution summed directly."""
    out = []
    for o in range(2):
        for i in range(5):
            for j in range(5):
                acc = bias[o]
                for c in range(3):
                    for di in range(3):
                        for dj in range(3):
                            r, s = i + di - 1, j + dj - 1
                            if 0 <= r < 5 and 0 <= s < 5:
                                acc += x[(c * 5 + r) * 5 + s] * weights[((o * 3 + c) * 3 + di) * 3 + dj]
                out.append(acc)
    return out


def run(session, t, x):
    return memoryview(session.forward([q.Tensor(buf(x, [1, 3, 5, 5]), t)])[0]).cast("B").cast("f").tolist()


class FastKernelSessions(unittest.TestCase):
    def tearDown(self):
        ambra.Ambra.setThreadsNum(4)

    def test_thread_counts_agree_and_take_effect_at_the_next_forward(self):
        w = [((i * 7) % 13 - 6) / 8 for i in range(54)]
        b = [0.5, -0.25]
        x = [(i % 17 - 8) / 4 for i in range(75)]
        expected = direct_conv(x, w, b)
        session, t = conv_session(w, b)
        for threads in (1, 2, 4, 1):
            ambra.Ambra.setThreadsNum(threads)  # the same session, a new count
            got = run(session, t, x)
            for g, e in zip(got, expected):
                self.assertAlmostEqual(g, e, delta=1e-4 * max(1.0, abs(e)), msg="%d threads" % threads)

    def test_sessions_of_equal_shapes_keep_their_own_weights(self):
        w1 = [((i * 7) % 13 - 6) / 8 for i in range(54)]
        w2 = [((i * 5) % 11 - 5) / 8 for i in range(54)]
        b1, b2 = [0.0, 1.0], [2.0, -1.0]
        first, t = conv_session(w1, b1)
        second, _ = conv_session(w2, b2)
        for step in range(4):  # alternately, a new input every time
            x = [((i + step) % 9 - 4) / 2 for i in range(75)]
            session, w, b = (first, w1, b1) if step % 2 == 0 else (second, w2, b2)
            for g, e in zip(run(session, t, x), direct_conv(x, w, b)):
                self.assertAlmostEqual(g, e, delta=1e-4 * max(1.0, abs(e)), msg="step %d" % step)


if __name__ == "__main__":
    unittest.main()

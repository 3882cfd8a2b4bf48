"""Sessions on one backend share what the backend made from the same sources (the operation
and its types and attributes as they were, the data of its parameters, the chain it runs as
one with, the thread count), and only that: a write into a parameter, a thread count changed or
an edit gives the next session new kernels for what it changed, with the numbers of the sources
as they are. The backends count what they make and run (the test module _session_testing)."""
import gc
import itertools
import os
import shutil
import tempfile
import unittest
from array import array

import orvane.ambra as ambra
import orvane.qorm as q
import orvane.zemi as z

import _session_testing
import test_served_check as served
from _network_testing import float_attrs, set_float_attr
from test_quantize_cut_scale import byte_size
from test_quantized_kernels import conv2d
from zemi_testing import error_of


class CountingHost:
    """The host backend that counts, made by its type key as any backend is."""
    type_key = _session_testing.TYPE_KEY


def buf(values, shape):
    return memoryview(array("f", values)).cast("B").cast("f", shape)


def values(tensor):
    return memoryview(tensor).cast("B").cast("f").tolist()


def pattern(n, mul, mod, scale):
    return [((i * mul) % mod - mod // 2) * scale for i in range(n)]


C, H, W = 4, 5, 5
SHAPE = [1, C, H, W]
X = pattern(C * H * W, 7, 13, 0.25)
WEIGHTS = pattern(C * C * 9, 5, 11, 0.05)
WEIGHTS2 = pattern(C * C * 9, 3, 7, 0.1)
BIAS = [0.5, -0.25, 0.125, 0.0]
SCALE = [1.0, 2.0, -1.0, 0.5]
SCALE2 = [3.0, -2.0, 0.25, 1.0]
SHIFT = [0.0, 1.0, -1.0, 2.0]


def ttype(shape):
    return z.TensorType(z.FloatType.FP32(), shape, z.Layout.Default(len(shape)))


def conv_relu(weights=WEIGHTS):
    """Conv2d 3 x 3 (pad 1, bias) and ReLU as loops over X."""
    return [max(v, 0.0) for v in conv2d(X, C, H, W, weights, BIAS, C)]


def reference(weights=WEIGHTS, scale=SCALE):
    """The network below as loops: conv_relu, then BatchNorm2d (x * scale + shift)."""
    return [v * scale[k // (H * W)] + SHIFT[k // (H * W)] for k, v in enumerate(conv_relu(weights))]


def network():
    """Input [1, C, H, W] -> Conv2d 3 x 3 -> ReLU (run as one with it) -> BatchNorm2d -> Output;
    the network, the weights and the batch norm's scale (a parameter attribute), and the ops."""
    net = z.Network("shared", z.ONNX, "1.0")
    x = z.Input([ttype(SHAPE)])
    net.addOp(x)
    w = z.Params(buf(WEIGHTS, [C, C, 3, 3]))
    conv = z.Conv2d(x.outputs[0], w, z.Params(buf(BIAS, [C])), 1, 1, 1)
    net.addOp(conv)
    relu = z.ReLU(conv.outputs[0])
    net.addOp(relu)
    scale = z.Params(buf(SCALE, [C]))
    bn = z.BatchNorm2d(relu.outputs[0], scale, z.Params(buf(SHIFT, [C])))
    net.addOp(bn)
    net.addOp(z.Output([bn.outputs[0]]))
    return net, {"weights": w, "scale": scale}, (conv, relu, bn)


def counting_session(net):
    return q.Session.Create([CountingHost], net, [q.HostDevice.Default()])


def counts(s):
    return _session_testing.counts(s.backends[0])


def made_since(before, s):
    now = counts(s)
    return {k: now[k] - before[k] for k in ("kernels made", "fusions made")}


def forward(s):
    return values(s.forward([q.Tensor(buf(X, SHAPE), ttype(SHAPE))])[0])


# Other sessions over the same sources on the backends of session `s`, and a script's own
# initialisation of them.
ROADS = [
    ("s.sub(0)", lambda s, net: s.sub(0)),
    ("s.sub(1, 4)", lambda s, net: s.sub(1, 4)),
    ("Session.CreateWithBackends", lambda s, net: q.Session.CreateWithBackends(net, s.backends)),
    ("Session.CreateByOrder", lambda s, net: q.Session.CreateByOrder(net, s.backends, [q.HostDevice.Default()])),
    ("Backend.init, then Session.CreateWithBackends", lambda s, net: (
        s.backends[0].init(net, q.HostDevice.Default()), q.Session.CreateWithBackends(net, s.backends))[1]),
]


def write_through_a_view(p, data):
    view = memoryview(p).cast("B").cast("f")
    for i, v in enumerate(data):
        view[i] = v
    view.release()


# Ways to write new data into a Params a session read, without an edit.
WRITES = [
    ("Params.setData", lambda p, data: p.setData(array("f", data).tobytes())),
    ("Params.copyData", lambda p, data: p.copyData(array("f", data))),
    ("Params.fill", lambda p, data: p.fill(lambda i: data[i])),
    ("through a view of the Params", write_through_a_view),
]


def chain(makers, params):
    """Input [1, C, H, W] -> one operation per maker, each made of the value before and `params`
    -> Output."""
    net = z.Network("lent", z.ONNX, "1.0")
    x = z.Input([ttype(SHAPE)])
    net.addOp(x)
    v = x.outputs[0]
    for make in makers:
        op = make(v, params)
        net.addOp(op)
        v = op.outputs[0]
    net.addOp(z.Output([v]))
    return net


def per_channel(f, xs, ps):
    return [f(x, ps[k // (H * W)]) for k, x in enumerate(xs)]


ALPHA = [0.25, -0.5, 2.0, 0.0]
ALPHA2 = [1.5, 0.125, -1.0, 3.0]
CONV = lambda v, p: z.Conv2d(v, p, z.Params(buf(BIAS, [C])), 1, 1, 1)

# Networks that read one Params (the data, the data written into it, and the network's result as
# loops over X given the data).
READING_ONE_PARAMS = [
    ("convolution", [CONV], WEIGHTS, WEIGHTS2, lambda w: conv2d(X, C, H, W, w, BIAS, C)),
    ("convolution and ReLU run as one", [CONV, lambda v, p: z.ReLU(v)], WEIGHTS, WEIGHTS2, conv_relu),
    ("batch norm", [lambda v, p: z.BatchNorm2d(v, p, z.Params(buf(SHIFT, [C])))], SCALE, SCALE2,
     lambda s: [y + SHIFT[k // (H * W)] for k, y in enumerate(per_channel(lambda x, a: x * a, X, s))]),
    ("PReLU", [lambda v, p: z.PReLU(v, p)], ALPHA, ALPHA2,
     lambda a: per_channel(lambda x, b: x if x >= 0 else x * b, X, a)),
    ("two convolutions reading one Params", [CONV, CONV], WEIGHTS, WEIGHTS2,
     lambda w: conv2d(conv2d(X, C, H, W, w, BIAS, C), C, H, W, w, BIAS, C)),
]


class SharingTest(unittest.TestCase):
    def assertClose(self, got, expected, msg):
        self.assertEqual(len(got), len(expected), msg)
        for i, (g, e) in enumerate(zip(got, expected)):
            self.assertAlmostEqual(g, e, delta=1e-5 * max(1.0, abs(e)), msg="%s, element %d" % (msg, i))

    def test_sessions_over_the_same_sources_share_what_was_made(self):
        for name, road in ROADS:
            with self.subTest(name):
                net = network()[0]
                s = counting_session(net)
                self.assertEqual(made_since({"kernels made": 0, "fusions made": 0}, s),
                                 {"kernels made": 3, "fusions made": 1})
                self.assertClose(forward(s), reference(), "the first session")
                before = counts(s)
                other = road(s, net)
                self.assertEqual(made_since(before, s), {"kernels made": 0, "fusions made": 0})
                runs = counts(s)["fused runs"]
                self.assertClose(forward(other), reference(), "the other session")
                self.assertEqual(counts(s)["fused runs"], runs + 1, "the chain shared runs as one")
                self.assertClose(forward(s), reference(), "the first session again")

    def test_a_write_into_a_params_gives_the_next_session_new_kernels(self):
        # The convolution's weights (an input, read by the chain run as one too) and the batch
        # norm's scale (an attribute): the next session makes what reads them again, with the data
        # written; the first one keeps its copy.
        for write_name, write in WRITES:
            for which, data, expected, made in [
                    ("weights", WEIGHTS2, reference(weights=WEIGHTS2), {"kernels made": 1, "fusions made": 1}),
                    ("scale", SCALE2, reference(scale=SCALE2), {"kernels made": 1, "fusions made": 0})]:
                with self.subTest(write=write_name, params=which):
                    net, params = network()[:2]
                    s = counting_session(net)
                    self.assertClose(forward(s), reference(), "before the write")
                    write(params[which], data)
                    before = counts(s)
                    other = q.Session.CreateWithBackends(net, s.backends)
                    self.assertEqual(made_since(before, s), made)
                    self.assertClose(forward(other), expected, "the session made after the write")
                    self.assertClose(forward(s), reference(), "the session made before it")
                    before = counts(s)
                    third = s.sub(0)
                    self.assertEqual(made_since(before, s), {"kernels made": 0, "fusions made": 0})
                    self.assertClose(forward(third), expected, "a third session shares the second's")

    def test_data_a_view_may_write_is_shared_by_no_session(self):
        # While a view of the weights is out, Python may write through it at any time: each session
        # made meanwhile makes what reads them, from the data as it is then; so does the first one
        # made after the view went.
        net, params = network()[:2]
        s = counting_session(net)
        view = memoryview(params["weights"]).cast("B").cast("f")
        expected = reference()
        sessions = []
        for data in (WEIGHTS, WEIGHTS2, None):
            if data is None:
                view.release()
            else:
                for i, v in enumerate(data):
                    view[i] = v
                expected = reference(weights=data)
            before = counts(s)
            sessions.append((q.Session.CreateWithBackends(net, s.backends), expected))
            self.assertEqual(made_since(before, s), {"kernels made": 1, "fusions made": 1})
        for k, (other, expected) in enumerate(sessions):
            self.assertClose(forward(other), expected, "session %d" % k)

    def test_data_written_through_a_chunk_over_a_params_is_shared_by_no_session(self):
        # A chunk made at a pointer into a Params' data outlives the pointer (and the buffer view
        # the pointer held); a tensor on it writes the data after a session was made: a session
        # made afterwards on the same backend computes what one on a fresh backend does.
        for name, makers, data, written, result in READING_ONE_PARAMS:
            with self.subTest(name):
                params = z.Params(buf(data, [C, C, 3, 3] if len(data) == C * C * 9 else [C]))
                net = chain(makers, params)
                chunk = q.HostDevice.MemRegion().malloc(q.MemPtr(params), 4 * len(data), None)
                gc.collect()
                s = counting_session(net)
                self.assertClose(forward(s), result(data), "before the write")
                q.Tensor(params.tensorType(), chunk).copyData(array("f", written))
                other = forward(q.Session.CreateWithBackends(net, s.backends))
                fresh = forward(q.Session.Create([ambra.Ambra], net, [q.HostDevice.Default()]))
                self.assertClose(fresh, result(written), "a session on a fresh backend")
                self.assertEqual(other, fresh, "a session on the same backend")
                self.assertClose(forward(s), result(data), "the session made before the write")

    def test_parameters_read_from_their_file_are_read_by_each_session(self):
        # Lazily loaded parameters are read from the file at each read, and only from the file as it
        # was checked: the file written in place between two sessions is refused to the second, and
        # once loaded again it gives the next session the new weights.
        folder = tempfile.mkdtemp()
        try:
            net = network()[0]
            raw = os.path.join(folder, "p.bin")
            net.dumpJsonAndParams(os.path.join(folder, "n.json"), raw)
            net.lazyLoadParamsFromFile(raw, False)
            s = counting_session(net)
            self.assertClose(forward(s), reference(), "before the file is written")
            with open(raw, "r+b") as f:
                data = f.read()
                at = data.index(array("f", WEIGHTS).tobytes())
                f.seek(at)
                f.write(array("f", WEIGHTS2).tobytes())
            with self.assertRaisesRegex(z.Error, "is no longer the file that was checked when it was loaded"):
                q.Session.CreateWithBackends(net, s.backends)
            net.lazyLoadParamsFromFile(raw, False)
            before = counts(s)
            other = q.Session.CreateWithBackends(net, s.backends)
            self.assertEqual(made_since(before, s), {"kernels made": 2, "fusions made": 1})
            self.assertClose(forward(other), reference(weights=WEIGHTS2), "the session made after")
            self.assertClose(forward(s), reference(), "the session made before")
        finally:
            shutil.rmtree(folder)

    def test_a_thread_count_changed_gives_the_next_session_new_kernels(self):
        old = ambra.Ambra.getThreadsNum()
        try:
            ambra.Ambra.setThreadsNum(2)
            net = network()[0]
            s = counting_session(net)
            self.assertClose(forward(s), reference(), "at 2 threads")
            for threads, made in [(1, {"kernels made": 3, "fusions made": 1}),
                                  (2, {"kernels made": 0, "fusions made": 0}),
                                  (3, {"kernels made": 3, "fusions made": 1})]:
                ambra.Ambra.setThreadsNum(threads)
                before = counts(s)
                other = s.sub(0)
                self.assertEqual(made_since(before, s), made, "at %d threads" % threads)
                self.assertClose(forward(other), reference(), "made at %d threads" % threads)
                self.assertClose(forward(s), reference(), "the first, run at %d threads" % threads)
        finally:
            ambra.Ambra.setThreadsNum(old)

    def test_a_thread_count_changed_makes_no_kernel_again_from_data_written_since(self):
        # The library's kernels are made again for a new thread count; a session keeps computing
        # with the data it copied, so a kernel whose weights were written since keeps its own.
        old = ambra.Ambra.getThreadsNum()
        try:
            ambra.Ambra.setThreadsNum(2)
            net, params = network()[:2]
            s = counting_session(net)
            self.assertClose(forward(s), reference(), "at 2 threads")
            params["weights"].setData(array("f", WEIGHTS2).tobytes())
            for threads in (3, 1, 2):
                ambra.Ambra.setThreadsNum(threads)
                self.assertClose(forward(s), reference(), "the data it copied, at %d threads" % threads)
                self.assertClose(forward(s.sub(0)), reference(weights=WEIGHTS2),
                                 "a session made at %d threads" % threads)
        finally:
            ambra.Ambra.setThreadsNum(old)

    def test_an_edit_makes_new_kernels_only_for_what_it_changed(self):
        # The batch norm given another scale (a parameter put in its place, an edit): the session
        # that runs first after it makes the batch norm again, the other one shares that.
        net, params, (conv, relu, bn) = network()
        s = counting_session(net)
        other = s.sub(0)
        forward(s)
        forward(other)
        z.BatchNorm2d(bn).variance = z.Params(buf(SCALE2, [C]))
        before = counts(s)
        self.assertClose(forward(s), reference(scale=SCALE2), "the session after the edit")
        self.assertEqual(made_since(before, s), {"kernels made": 1, "fusions made": 0})
        self.assertClose(forward(other), reference(scale=SCALE2), "the other session after the edit")
        self.assertEqual(made_since(before, s), {"kernels made": 1, "fusions made": 0})

    def test_what_no_session_holds_any_more_is_gone(self):
        # The backend outlives its sessions; what they made goes with the last of them, so a
        # session made afterwards makes everything again.
        net = network()[0]
        s = counting_session(net)
        backend = s.backends[0]
        others = [s.sub(0), q.Session.CreateWithBackends(net, [backend])]
        del s, others
        gc.collect()
        before = _session_testing.counts(backend)
        again = q.Session.CreateWithBackends(net, [backend])
        self.assertEqual(made_since(before, again), {"kernels made": 3, "fusions made": 1})
        self.assertClose(forward(again), reference(), "the session made again")


# --------------------------------------------------------------------------
# A refresh that fails puts back everything it replaced: the chains run as one too.

def chain_with_a_reflected_border():
    """Input [1, C, H, W] -> Conv2d 3 x 3 -> ReLU (run as one with it) -> Conv2d 1 x 1 with a
    reflected border of 1 -> Output."""
    net = z.Network("r", z.ONNX, "1.0")
    x = z.Input([ttype(SHAPE)])
    net.addOp(x)
    conv = z.Conv2d(x.outputs[0], z.Params(buf(WEIGHTS, [C, C, 3, 3])), z.Params(buf(BIAS, [C])), 1, 1, 1)
    net.addOp(conv)
    relu = z.ReLU(conv.outputs[0])
    net.addOp(relu)
    border = z.Conv2d(relu.outputs[0], z.Params(buf([1.0] + [0.0] * (C * C - 1), [C, C, 1, 1])), None, 1, 1, 1, 1,
                      z.REFLECT)
    net.addOp(border)
    net.addOp(z.Output([border.outputs[0]]))
    return net, relu, border


def reflected():
    """The network above as loops: channel 0 of the rectified convolution, reflected by 1 at each
    border; the other channels 0."""
    y = conv_relu()
    mirror = lambda i, n: -i if i < 0 else (2 * (n - 1) - i if i >= n else i)
    plane = [y[mirror(i - 1, H) * W + mirror(j - 1, W)] for i in range(H + 2) for j in range(W + 2)]
    return plane + [0.0] * ((C - 1) * (H + 2) * (W + 2))


class FailedRefreshTest(unittest.TestCase):
    def test_the_chains_run_as_one_are_put_back(self):
        # The ReLU capped and the second convolution's border widened past its input: the refresh
        # fuses the convolution and the ReLU anew, then fails on the border. With both edits undone
        # the steps are those from before, and their chain runs as one again.
        net, relu, border = chain_with_a_reflected_border()
        s = counting_session(net)

        def run():
            runs = counts(s)["fused runs"]
            got = forward(s)
            for i, (a, e) in enumerate(zip(got, reflected())):
                self.assertAlmostEqual(a, e, delta=1e-5 * max(1.0, abs(e)), msg="element %d" % i)
            return counts(s)["fused runs"] - runs

        def pads(n):
            for side in ("pad_top", "pad_bottom", "pad_left", "pad_right"):
                setattr(border, side, n)
            border.inferResults(True)
        self.assertEqual(run(), 1)
        relu.max_value = 1.0
        pads(W + 1)
        self.assertIn("reflected border", error_of(lambda: forward(s)))
        relu.max_value = float("inf")
        pads(1)
        self.assertEqual(run(), 1, "the chain runs as one again")


# Floats that compare equal as numbers, or not at all, while they are other values.
FLOATS = [("NaN", 0x7fc00000), ("-NaN", 0xffc00000), ("NaN of payload 1", 0x7fc00001), ("0.0", 0),
          ("-0.0", 0x80000000)]


def bits_of(op, name):
    return [bits for attr, _, bits in float_attrs(op) if attr == name][0]


def float_inputs(n):
    """Tensors for the inputs of network `n`: floats of either sign and zeros where they are
    FP32, zero bytes otherwise."""
    tensors = []
    for v in n.view(0).inputs():
        t = v.tensorType()
        data = bytearray(byte_size(t))
        if z.FloatType(t.element_dtype).defined() and t.element_dtype.bytes() == 4:
            count = len(data) // 4
            data = bytearray(array("f", [((i * 7) % 13 - 6) * 0.5 for i in range(count)]).tobytes())
        tensors.append(q.Tensor(data, t))
    return tensors


def outcome(run):
    """The bytes of every output `run()` returns, or that it raised Error."""
    try:
        return [bytes(memoryview(t).cast("B")) for t in run()]
    except z.Error:
        return "Error"


class FloatAttributeTest(unittest.TestCase):
    """Every float attribute of every operator class (found through the reflection: a float, a
    ScalarImm or a list of them) edited between NaN, -NaN, a NaN of another payload, 0.0 and
    -0.0, values that compare equal as numbers or not at all: the session made before the edit
    (refreshed at its next forward) and a new session on its backend give what a session on a
    fresh backend gives, bit for bit."""

    def test_every_float_attribute_edited_between_nans_and_zeros_of_either_sign(self):
        rows = [(cls, name, kind) for cls in served.operator_classes()
                for name, kind, _ in float_attrs(getattr(z, cls).Init())]
        self.assertIn(("Pad", "value", "scalar"), rows)
        devices = [q.HostDevice.Default()]
        for cls, name, kind in rows:
            self.assertIn(cls, served.OPS, "an operator class without a network to run it in")
            for (was, before), (now, after) in itertools.permutations(FLOATS, 2):
                with self.subTest(op=cls, attr=name, edit="%s to %s" % (was, now)):
                    n, op = served.network(cls, False)
                    set_float_attr(op, name, kind, before)
                    self.assertEqual(bits_of(op, name), before)
                    inputs = float_inputs(n)
                    backend = q.Backend.Create(ambra.Ambra, n.view(0), devices[0])
                    try:
                        old = q.Session.CreateByOrder(n, [backend], devices)
                    except z.Error:
                        old = None  # the host refuses the value it had: no session to refresh
                    set_float_attr(op, name, kind, after)
                    self.assertEqual(bits_of(op, name), after)
                    fresh = outcome(lambda: q.Session.Create([ambra.Ambra], n, devices).forward(inputs))
                    shared = outcome(lambda: q.Session.CreateByOrder(n, [backend], devices).forward(inputs))
                    self.assertEqual(shared, fresh, "a new session on the shared backend")
                    if old is not None:
                        self.assertEqual(outcome(lambda: old.forward(inputs)), fresh, "the refreshed session")


if __name__ == "__main__":
    unittest.main()

"""Quantized against float on the host backend, in one run: how much a quantized
operation or network costs over the same one in FP32.

Per operation kind, a one-operation network on SInt8 codes (a power-of-two step,
zero point 3) against the same network on FP32, timed in turn: the data movement
(Transpose, Concat, Slice, Pad, Reshape, Upsample nearest) and MaxPool with one
quantization in and out, which move codes; Add (on real values, and with
truncation scales on the codes), ReLU and AvgPool, which requantize to another step.
Goal: at most 1.5x for data movement.

Then three networks quantized by quantizer.run (pavo, int8, per-channel weights,
as bench_quantizer.py quantizes them): the ResNet-style and the depthwise-separable
ones of bench_quantizer.py, and one with Concat, Upsample and ConvTranspose; each
forward of the quantized network (its input cast to codes beforehand) against a
forward of the float network. Goal: at most 2x, at the default thread count; the
figures on one thread follow, for the arithmetic without the threads' start-up.

All run at the kernels' default thread count (printed), median of the forwards,
quantized and float in turn.

    build/orvane-python bench/bench_quantized.py [repeats]
"""
import os
import shutil
import sys
import tempfile
from array import array

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer  # noqa: E402  (sets OMP_WAIT_POLICY before the OpenMP runtime loads)
import bench_quantizer as bq  # noqa: E402

import orvane.ambra as ambra  # noqa: E402
import orvane.qorm as q  # noqa: E402
import orvane.quantizer as qt  # noqa: E402
import orvane.zemi as z  # noqa: E402

FP32 = z.FloatType.FP32()
S8 = z.IntegerType.SInt8()


def element(step_exp, zero_point=3):
    """SInt8 codes at the step 2^-step_exp."""
    return z.QuantizedType(z.ExpQuantizedScaleArray([1], [step_exp], [2.0 ** -step_exp]), [zero_point], S8, FP32)


def typed(elem, shape):
    return z.TensorType(elem, list(shape), z.Layout.Default(len(shape)))


# name, kind ("move": one quantization in and out; else the output at another step),
# input shapes, the operation on the input values
OPERATIONS = [
    ("Transpose 32x128x128", "move", [[32, 128, 128]], lambda v: z.Transpose(v[0], [0, 2, 1])),
    ("Concat 2 x 32x128x128", "move", [[32, 128, 128]] * 2, lambda v: z.Concat(v, 1)),
    ("Slice 32x128x128 every 2nd row", "move", [[32, 128, 128]],
     lambda v: z.Slice(v[0], [0, 0, 0], [32, 128, 128], [1, 2, 1])),
    ("Pad 1x32x128x128 by 1", "move", [[1, 32, 128, 128]], lambda v: z.Pad(v[0], [0, 0, 0, 0, 1, 1, 1, 1])),
    ("Reshape 32x128x128", "move", [[32, 128, 128]],
     lambda v: z.Reshape(v[0], [32, 128 * 128], z.Layout.Default(2))),
    ("Upsample nearest 1x32x64x64 to 128", "move", [[1, 32, 64, 64]],
     lambda v: z.Upsample(v[0], 128, 128, z.NEAREST)),
    ("MaxPool 2x2 1x32x128x128", "move", [[1, 32, 128, 128]], lambda v: z.MaxPool2d(v[0], 2, 2, 0, 0, 1)),
    ("Add 32x128x128", "requantize", [[32, 128, 128]] * 2, lambda v: z.Add(v[0], v[1])),
    ("Add 32x128x128 on codes", "cut", [[32, 128, 128]] * 2, lambda v: z.Add(v[0], v[1])),
    ("ReLU 32x128x128", "requantize", [[32, 128, 128]], lambda v: z.ReLU(v[0])),
    ("AvgPool 2x2 1x32x128x128", "requantize", [[1, 32, 128, 128]], lambda v: z.AvgPool2d(v[0], 2, 2, 0, 0)),
]


def operation_network(make, shapes, kind):
    """The one-operation network in FP32 and on codes, with its feeds."""
    nets = []
    for quantized in (False, True):
        net = z.Network("op", z.ONNX, "1.0")
        types = [typed(element(6) if quantized else FP32, shape) for shape in shapes]
        x = z.Input(types)
        net.addOp(x)
        values, feeds = list(x.outputs), []
        for k, (shape, t) in enumerate(zip(shapes, types)):
            count = peer.numel(shape)
            if quantized:
                data = memoryview(array("b", [(i * 7 + k) % 200 - 100 for i in range(count)])).cast("B").cast(
                    "b", shape)
            else:
                data = memoryview(peer.pattern_values(count, 7 + k)).cast("B").cast("f", shape)
            feeds.append(q.Tensor(data, t))
        op = make(values)
        net.addOp(op)
        if quantized:
            out = op.outputs[0].tensorType()
            op.outputs[0].setDType(typed(element(6 if kind == "move" else 5, 1 if kind != "move" else 3), out.shape))
            if kind == "cut":  # a / s_y and b / s_y: 2^-6 / 2^-5
                op.setAttr("cut_scale", z.ExpQuantizedScaleArray([1, 1], [1, 1], [0.5, 0.5]))
        net.addOp(z.Output([op.outputs[0]]))
        session = q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])
        nets.append((session, feeds))
    return nets


def timed_pair(float_run, quantized_run, repeats):
    """Median ms of each, run in turn."""
    clock = peer.time.perf_counter

    def theirs():
        start = clock()
        float_run()
        return (clock() - start) * 1e3

    for _ in range(peer.WARMUP):
        theirs()
    return peer.interleaved(quantized_run, theirs, repeats)


# ---------------------------------------------------------------------------
# Networks: those of bench_quantizer.py and one with Concat, Upsample and ConvTranspose.

def upsampling():
    """An encoder-decoder: a stem, two downsampling convolutions, a transposed
    convolution and a nearest upsampling back, each joined with its skip by Concat."""
    b = bq.Builder(3)
    s1 = b.relu(b.conv(0, 16, 3))
    s2 = b.relu(b.conv(s1, 32, 3, 2))
    s3 = b.relu(b.conv(s2, 64, 3, 2))
    u2 = b.relu(b.add({"op": "deconv", "in": [s3], "cin": 64, "cout": 32, "k": 2, "stride": 2,
                       "w": [b.rng.gauss(0, 0.1) for _ in range(64 * 32 * 4)], "b": [0.0] * 32}))
    x = b.relu(b.conv(b.add({"op": "concat", "in": [u2, s2]}), 32, 3))
    u1 = b.add({"op": "upsample", "in": [x], "factor": 2})
    x = b.relu(b.conv(b.add({"op": "concat", "in": [u1, s1]}), 16, 3))
    b.head(x)
    return b.nodes


NETWORKS = [("ResNet-style", bq.resnet), ("depthwise-separable", bq.separable),
            ("Concat, Upsample, ConvTranspose", upsampling)]


def quantized_network(nodes, folder, samples):
    data = os.path.join(folder, "data")
    os.makedirs(data)
    for k, x in enumerate(samples):
        with open(os.path.join(data, "x%03d.bin" % k), "wb") as f:
            f.write(array("f", x).tobytes())
    net = bq.build(nodes)
    options = qt.QuantizerOptions(qt.ftmp, data, "", qt.pavo, os.path.join(folder, "log"), os.path.join(folder, "jr"),
                                  qt.null, qt.channel, S8, n=len(samples), axis=0)
    qt.run(net, options)
    return net


def network_forward(net, sample):
    session = q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])
    shape = [1, 3, bq.SIZE, bq.SIZE]
    t = q.Tensor(memoryview(array("f", sample)).cast("B").cast("f", shape))
    value = net.inputs()[0].tensorType()
    if not value.element_dtype.isFP32():
        t = ambra.Cast(t, t.dtype(), value, ambra.Ambra(session.backends[0]))
    return lambda: session.forward([t])


def main():
    repeats = max(5, int(sys.argv[1]) if len(sys.argv) > 1 else 15)
    print("threads: %d (the default), median of %d forwards each, quantized and float in turn"
          % (ambra.Ambra.getThreadsNum(), repeats))
    print("%-36s %10s %10s %7s" % ("operation", "quant ms", "float ms", "ratio"))
    worst_move = 0.0
    for name, kind, shapes, make in OPERATIONS:
        (fs, ff), (qs, qf) = operation_network(make, shapes, kind)
        mine, base = timed_pair(lambda: fs.forward(ff), lambda: qs.forward(qf), repeats)
        if kind == "move":
            worst_move = max(worst_move, mine / base)
        print("%-36s %10.3f %10.3f %7.2f" % (name, mine, base, mine / base))
    print("worst data movement: %.2f (goal: at most 1.5)" % worst_move)
    folder = tempfile.mkdtemp(prefix="bench_quantized_")
    worst_net = 0.0
    try:
        samples = bq.images(4, 10)
        threads = ambra.Ambra.getThreadsNum()
        print("%-36s %10s %10s %7s   %s" % ("network", "quant ms", "float ms", "ratio", "on 1 thread: quant, float, ratio"))
        for k, (name, describe) in enumerate(NETWORKS):
            nodes = describe()
            quantized = quantized_network(nodes, os.path.join(folder, str(k)), samples)
            runs = network_forward(bq.build(nodes), samples[0]), network_forward(quantized, samples[0])
            mine, base = timed_pair(*runs, repeats)
            ambra.Ambra.setThreadsNum(1)
            mine1, base1 = timed_pair(*runs, repeats)
            ambra.Ambra.setThreadsNum(threads)
            worst_net = max(worst_net, mine / base)
            print("%-36s %10.3f %10.3f %7.2f   %.3f %.3f %.2f" % (name, mine, base, mine / base, mine1, base1,
                                                                 mine1 / base1))
    finally:
        shutil.rmtree(folder)
    print("worst network at the default thread count: %.2f (goal: at most 2.0)" % worst_net)


if __name__ == "__main__":
    main()

"""The adapter's built-in "optimizer" list on a ResNet-style network built from zemi operations.

The network: a stem (convolution, batch norm, ReLU), residual blocks (two convolutions with batch
norms and a skip addition), a depthwise-separable block (depthwise and pointwise convolutions with
batch norms), identities of the kinds a converter leaves (Copy, a reshape to the same shape, a
transpose in order, a zero pad, a multiplication by ones), and a head (average pooling, a
reshape, a matrix product; its scores are compared before any softmax could hide a change).

Prints the batch norms that follow a convolution and the identities before and after, the largest
change of an output relative to the largest output, the time the passes take, and the forward
time on Ambra of the optimised network against the original one, measured in the same run (the
two run in turns; the best of 20 each).

    build/orvane-python bench/bench_optimizer.py [blocks]
"""
import math
import sys
import time
from array import array

import orvane.adapt as adapt
import orvane.ambra as ambra
import orvane.qorm as qorm
import orvane.zemi as z

C, SIZE = 32, 32


def params(values, shape):
    return z.Params(memoryview(array("f", values)).cast("B").cast("f", shape))


def wave(count, seed, scale):
    return [scale * math.sin(seed * 12.9898 + i * 78.233) for i in range(count)]


class Net:
    def __init__(self):
        self.net = z.Network("resnet", z.ONNX, "1.0")
        self.type = z.TensorType(z.FloatType.FP32(), [1, 3, SIZE, SIZE], z.Layout("NCHW"))
        x = z.Input([self.type])
        self.net.addOp(x)
        self.x = x.outputs[0]
        self.seed = 0
        self.count = 1

    def add(self, op, name="op"):
        self.count += 1
        op.setName("%s%d" % (name, self.count))
        self.net.addOp(op)
        return op.outputs[0]

    def conv_bn(self, v, c_in, c_out, groups=1, relu=True):
        self.seed += 1
        fan = (c_in // groups) * 9
        w = params(wave(c_out * fan, self.seed, 1.0 / math.sqrt(fan)), [c_out, c_in // groups, 3, 3])
        y = self.add(z.Conv2d(v, w, None, 1, 1, 1, 1, 1, 1, 1, 1, groups))
        scale = params([1.0 + 0.2 * math.cos(self.seed + c) for c in range(c_out)], [c_out])
        shift = params([0.1 * math.sin(3 * self.seed + c) for c in range(c_out)], [c_out])
        y = self.add(z.BatchNorm2d(y, scale, shift))
        return self.add(z.ReLU(y)) if relu else y

    def identities(self, v, shape):
        v = self.add(z.Copy(v), "identity")
        v = self.add(z.Reshape(v, shape, z.Layout("NCHW")), "identity")
        v = self.add(z.Transpose(v, [0, 1, 2, 3]), "identity")
        v = self.add(z.Pad(v, [0] * 8), "identity")
        return self.add(z.Multiply(v, params([1.0], [1])), "identity")


def build(blocks):
    b = Net()
    y = b.conv_bn(b.x, 3, C)
    for k in range(blocks):
        skip = y
        y = b.conv_bn(y, C, C)
        y = b.conv_bn(y, C, C, relu=False)
        y = b.add(z.ReLU(b.add(z.Add(y, skip))))
        if k % 2 == 0:
            y = b.identities(y, [1, C, SIZE, SIZE])
    y = b.conv_bn(y, C, C, groups=C)  # depthwise
    y = b.conv_bn(y, C, C)            # the separable block's second half
    y = b.add(z.AvgPool2d(y, SIZE, SIZE, 0, 0, 1))
    y = b.add(z.Reshape(y, [1, C], z.Layout()))
    y = b.add(z.Matmul(y, params(wave(C * 10, 99, 0.2), [C, 10]), params([0.0] * 10, [10])))
    b.net.addOp(z.Output([y]))
    return b.net, b.type


def kinds(net):
    return [op.typeKey().split("::")[-1] for op in net.ops]


def identities(net):
    return sum(op.name.startswith("identity") for op in net.ops)


def bn_after_conv(net):
    count = 0
    for op in net.ops:
        if op.typeKey().endswith("BatchNorm2dNode"):
            producer = op.inputs[0].op()
            count += producer.defined() and producer.typeKey().endswith("Conv2dNode")
    return count


def session_of(net):
    return qorm.Session.Create([ambra.Ambra], net.view(0), [qorm.HostDevice.Default()])


def interleaved(sessions, tensor, repeat=20):
    """The best forward time of each session, the sessions run in turns."""
    best = [float("inf")] * len(sessions)
    for _ in range(repeat):
        for k, session in enumerate(sessions):
            start = time.perf_counter()
            session.forward([tensor])
            best[k] = min(best[k], time.perf_counter() - start)
    return best


def scores(session, tensor):
    return memoryview(session.forward([tensor])[0]).cast("B").cast("f").tolist()


def main():
    blocks = int(sys.argv[1]) if len(sys.argv) > 1 else 6
    net, image = build(blocks)
    layers = sum(k.endswith(("Conv2dNode", "MatmulNode")) for k in kinds(net))
    x = qorm.Tensor(array("f", wave(3 * SIZE * SIZE, 7, 1.0)), image)
    before = (bn_after_conv(net), identities(net), len(net.ops))
    original = session_of(net.clone())
    reference = scores(original, x)

    start = time.perf_counter()
    adapt.excutePass(net, [], adapt.AdapterOptions(), 0, 0)
    t_passes = time.perf_counter() - start

    after = (bn_after_conv(net), identities(net), len(net.ops))
    optimised = session_of(net)
    result = scores(optimised, x)
    t_before, t_after = interleaved([original, optimised], x)
    finite = all(math.isfinite(v) for v in reference)
    scale = max(abs(v) for v in reference) if finite else 1.0
    worst = max(abs(a - b) for a, b in zip(result, reference)) / scale if finite else float("nan")
    print("network: %d weighted layers (%d residual blocks, one depthwise-separable), %d operations"
          % (layers, blocks, before[2]))
    print("%-34s %8s %8s" % ("", "before", "after"))
    print("%-34s %8d %8d" % ("batch norms after a convolution", before[0], after[0]))
    print("%-34s %8d %8d" % ("identities", before[1], after[1]))
    print("%-34s %8d %8d" % ("operations", before[2], after[2]))
    if finite:
        print("largest output change, relative: %.2e (goal <= 1e-5)" % worst)
    else:  # hundreds of residual blocks overflow float32
        print("largest output change: not measured, the outputs are not finite at this depth")
    print("built-in passes: %.1f ms" % (t_passes * 1e3))
    print("forward on Ambra: %.2f ms -> %.2f ms, ratio optimised / original %.2f"
          % (t_before * 1e3, t_after * 1e3, t_after / t_before))


if __name__ == "__main__":
    main()

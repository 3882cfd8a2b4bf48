"""Whole networks on the host backend against PyTorch's inference configuration.

Two networks, each described once below and built from that description on
both sides with the same weights: a ResNet-18-shaped one (convolutions, batch
norms, ReLU, residual adds, pooling, a fully connected head) and a
MobileNet-style one (depthwise separable blocks with squeeze-excite,
Hardswish, ReLU6, Hardsigmoid). Each runs at batch 1 and 8 and at 1 and 4
threads (counts beyond the machine's cores are skipped with a note); ours is
one session forward on Ambra, PyTorch's a forward of the traced, frozen and
optimize_for_inference module (which folds the batch norms into the
convolutions). Ours runs after the adapter's built-in "optimizer" list
(batch-norm folding, identities, constants; the benchmark prints how many
operations it removed).

Printed per row: the median of the forwards, ours and PyTorch's in turn, the
ratio ours / PyTorch (goal: at most 1.0 on every row), and the largest
difference of the outputs relative to their largest magnitude (a check that
both sides compute the same network). Then the speed-up of 4 threads over 1
on the ResNet-18-shaped network at batch 8 (goal: at least 2.5).

    scripts/dev.sh bench-setup    # once: PyTorch and OpenBLAS
    build/orvane-python bench/bench_networks.py [repeats]
"""
import os
import sys
from array import array

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer  # noqa: E402  (sets OMP_WAIT_POLICY before the OpenMP runtime loads)

import orvane.adapt as ad  # noqa: E402
import orvane.zemi as z  # noqa: E402

BATCHES = (1, 8)
THREADS = (1, 4)


# ---------------------------------------------------------------------------
# Descriptions: a list of nodes, each reading named values and writing one.

class Describer:
    def __init__(self):
        self.nodes, self.count, self.seed = [], 0, 0

    def add(self, op, **fields):
        self.count += 1
        out = "v%d" % self.count
        self.nodes.append(dict(op=op, out=out, **fields))
        return out

    def conv(self, x, cin, cout, k, stride=1, groups=1, bias=False):
        self.seed = self.seed % 11 + 1
        return self.add("conv", **{"in": x}, cin=cin, cout=cout, k=k, stride=stride, pad=k // 2, groups=groups,
                        bias=bias, seed=self.seed + 1)

    def unary(self, op, x, **fields):
        return self.add(op, **{"in": x}, **fields)

    def conv_bn(self, x, cin, cout, k, stride=1, groups=1, act=None):
        y = self.unary("bn", self.conv(x, cin, cout, k, stride, groups), c=cout)
        return self.unary(act, y) if act else y


def resnet18():
    d = Describer()
    x = d.conv_bn("x", 3, 64, 7, 2, act="relu")
    x = d.unary("maxpool", x, k=3, stride=2, pad=1)
    cin = 64
    for stage, cout in enumerate((64, 128, 256, 512)):
        for block in range(2):
            stride = 2 if stage > 0 and block == 0 else 1
            y = d.conv_bn(x, cin, cout, 3, stride, act="relu")
            y = d.conv_bn(y, cout, cout, 3)
            short = d.conv_bn(x, cin, cout, 1, stride) if stride != 1 or cin != cout else x
            x = d.unary("relu", d.add("add", a=y, b=short))
            cin = cout
    x = d.unary("flatten", d.unary("gap", x))
    d.seed += 1
    d.add("fc", **{"in": x}, cin=512, cout=1000, seed=d.seed % 11 + 2)
    return d.nodes


def mobilenet():
    d = Describer()
    x = d.conv_bn("x", 3, 16, 3, 2, act="hardswish")
    # expansion, output channels, kernel, stride, squeeze-excite, activation
    blocks = [(16, 16, 3, 2, True, "relu6"), (72, 24, 3, 2, False, "relu6"), (88, 24, 3, 1, False, "relu6"),
              (96, 40, 5, 2, True, "hardswish"), (240, 40, 5, 1, True, "hardswish"),
              (120, 48, 5, 1, True, "hardswish"), (288, 96, 5, 2, True, "hardswish"),
              (576, 96, 5, 1, True, "hardswish")]
    cin = 16
    for expand, cout, k, stride, se, act in blocks:
        y = d.conv_bn(x, cin, expand, 1, act=act) if expand != cin else x
        y = d.conv_bn(y, expand, expand, k, stride, groups=expand, act=act)
        if se:
            squeeze = max(8, expand // 4)
            s = d.unary("gap", y)
            s = d.unary("relu", d.conv(s, expand, squeeze, 1, bias=True))
            s = d.unary("hardsigmoid", d.conv(s, squeeze, expand, 1, bias=True))
            y = d.add("mul", a=y, b=s)
        y = d.conv_bn(y, expand, cout, 1)
        x = d.add("add", a=y, b=x) if stride == 1 and cin == cout else y
        cin = cout
    x = d.conv_bn(x, cin, 576, 1, act="hardswish")
    x = d.unary("flatten", d.unary("gap", x))
    d.add("fc", **{"in": x}, cin=576, cout=1000, seed=5)
    return d.nodes


NETWORKS = [("ResNet-18-shaped", resnet18(), 224), ("MobileNet-style", mobilenet(), 224)]


# ---------------------------------------------------------------------------
# Ours

def params(data, shape):
    return z.Params(memoryview(data).cast("B").cast("f", shape))


def build(nodes, shape):
    t = z.TensorType(z.FloatType.FP32(), shape, z.Layout.Default(len(shape)))
    net = z.Network("bench", z.ONNX, "1.0")
    inp = z.Input(t)
    net.addOp(inp)
    env, shapes = {"x": inp.outputs[0]}, {"x": list(shape)}
    for n in nodes:
        op, kind = None, n["op"]
        if kind in ("add", "mul"):
            a, b = env[n["a"]], env[n["b"]]
            op = z.Add(a, b) if kind == "add" else z.Multiply(a, b)
            out_shape = shapes[n["a"]]
        else:
            v, s = env[n["in"]], shapes[n["in"]]
            if kind == "conv":
                fan_in = n["cin"] // n["groups"] * n["k"] * n["k"]
                w = params(peer.pattern_values(n["cout"] * fan_in, n["seed"], 1.0 / (6 * fan_in ** 0.5)),
                           [n["cout"], n["cin"] // n["groups"], n["k"], n["k"]])
                b = params(peer.pattern_values(n["cout"], 3), [n["cout"]]) if n["bias"] else None
                op = z.Conv2d(v, w, b, n["stride"], n["pad"], 1, n["groups"])
                size = lambda e: (e + 2 * n["pad"] - n["k"]) // n["stride"] + 1
                out_shape = [s[0], n["cout"], size(s[2]), size(s[3])]
            elif kind == "bn":
                c = n["c"]
                scale = array("f", [v + 1.0 for v in peer.pattern_values(c, 5)])
                op = z.BatchNorm2d(v, params(scale, [c]), params(peer.pattern_values(c, 3), [c]))
                out_shape = s
            elif kind == "maxpool":
                op = z.MaxPool2d(v, n["k"], n["stride"], n["pad"], n["pad"], 1)
                size = lambda e: (e + 2 * n["pad"] - n["k"]) // n["stride"] + 1
                out_shape = [s[0], s[1], size(s[2]), size(s[3])]
            elif kind == "gap":
                op = z.AvgPool2d(v, s[3], s[2], s[3], s[2], 0, 0, 0, 0)
                out_shape = [s[0], s[1], 1, 1]
            elif kind == "flatten":
                out_shape = [s[0], s[1] * s[2] * s[3]]
                op = z.Reshape(v, out_shape, z.Layout.Default(2))
            elif kind == "fc":
                w = params(peer.pattern_values(n["cin"] * n["cout"], n["seed"], 1.0 / (6 * n["cin"] ** 0.5)),
                           [n["cin"], n["cout"]])
                op = z.Matmul(v, w, params(peer.pattern_values(n["cout"], 3), [n["cout"]]))
                out_shape = [s[0], n["cout"]]
            else:
                op = {"relu": lambda: z.ReLU(v), "relu6": lambda: z.Hardtanh(v, 0.0, 6.0),
                      "hardswish": lambda: z.Hardswish(v), "hardsigmoid": lambda: z.Hardsigmoid(v)}[kind]()
                out_shape = s
        net.addOp(op)
        env[n["out"]], shapes[n["out"]] = op.outputs[0], out_shape
    net.addOp(z.Output([env[nodes[-1]["out"]]]))
    return net, t


def optimise(net):
    """The network after the adapter's built-in "optimizer" list, as frozen PyTorch folds its
    batch norms, and the operations it removed."""
    before = len(net.ops)
    ad.excutePass(net, [], ad.AdapterOptions(), 0, 0)
    return net, before - len(net.ops)


def main():
    repeats = max(5, int(sys.argv[1]) if len(sys.argv) > 1 else 7)
    threads, skipped = peer.max_threads(THREADS)
    import orvane.qorm as q
    import orvane.ambra as ambra
    torch = peer.Torch()
    print(torch.describe())
    print(peer.policies())
    if skipped:
        print("skipped: %s threads (the machine has %d cores)" % (skipped, os.cpu_count()))
    print("median of %d forwards each, ours and PyTorch's in turn, after %d warm-up runs" % (repeats, peer.WARMUP))
    print("%-18s %5s %7s %10s %10s %7s %10s" % ("network", "batch", "threads", "ours ms", "torch ms", "ratio",
                                               "rel diff"))
    times, ratios, passes = {}, [], None
    for name, nodes, size in NETWORKS:
        for batch in BATCHES:
            shape = [batch, 3, size, size]
            data = peer.pattern_values(peer.numel(shape), 11, 1.0 / 6)
            net, t = build(nodes, shape)
            net, removed = optimise(net)
            passes = (passes or 0) + removed
            for n in threads:
                ambra.Ambra.setThreadsNum(n)
                session = q.Session.Create([ambra.Ambra], net, [q.HostDevice.Default()])
                inputs = [q.Tensor(memoryview(data).cast("B").cast("f", shape), t)]
                step = lambda: session.forward(inputs)
                theirs, diff = None, None
                if not torch.missing:
                    torch.ask({"op": "build", "what": "network", "desc": nodes, "shape": shape, "threads": n,
                               "warmup": max(peer.WARMUP, 5), "input": data.tolist()})
                    theirs = lambda: torch.ask({"op": "run"})["ms"]
                mine, base = peer.interleaved(step, theirs or (lambda: None), repeats)
                if not torch.missing:
                    ref = torch.ask({"op": "output"})["out"]
                    got = memoryview(session.forward(inputs)[0]).cast("B").cast("f").tolist()
                    scale = max(1e-30, max(abs(v) for v in ref))
                    diff = max(abs(a - b) for a, b in zip(got, ref)) / scale
                times[(name, batch, n)] = mine
                ratio = mine / base if base else None
                if ratio is not None:
                    ratios.append(ratio)
                cell = lambda v, f: (f % v) if v is not None else "-"
                print("%-18s %5d %7d %10s %10s %7s %10s" % (name, batch, n, cell(mine, "%.2f"), cell(base, "%.2f"),
                                                          cell(ratio, "%.2f"), cell(diff, "%.1e")))
    print("ours after the adapter's built-in optimizer list: %d operations removed in all" % (passes or 0))
    if ratios:
        print(peer.goal_line(torch, "worst ratio: %.2f (goal: at most 1.0 on every row)" % max(ratios)))
    key1, key4 = ("ResNet-18-shaped", 8, 1), ("ResNet-18-shaped", 8, 4)
    if key1 in times and key4 in times:
        print("ResNet-18-shaped, batch 8: 4 threads %.2fx faster than 1 (goal: at least 2.5)"
              % (times[key1] / times[key4]))
    torch.close()


if __name__ == "__main__":
    main()

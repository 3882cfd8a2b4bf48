"""Host kernels against PyTorch: ResNet-50-like layers run through a session on
Ambra and, as the baseline in the same run, in PyTorch's inference
configuration (see peer.py: traced, frozen and optimised for inference, with
the BLAS it loaded printed).

For every layer, at batch 1 and 8 and at 1 and 4 threads (counts beyond the
machine's cores skipped with a note): the median time of the forwards, ours
and PyTorch's run in turn, in ms, and the ratio ours / PyTorch (goal: at most
1.0 on every row). Then ReLU and Hardtanh over 6.4 M floats against a Copy of
the same bytes through the same session path (goal: at most 1.5x), and the
time of Python's Session.forward of a one-operation network (ReLU on a 1 x 1
input, median of 20,000 calls; goal: at most 3 us).

    scripts/dev.sh bench-setup    # once: PyTorch and OpenBLAS
    build/orvane-python bench/bench_kernels.py [repeats] [--only TEXT]

--only runs the rows whose name contains TEXT (e.g. "conv dw"). Each
depthwise row also prints its bandwidth and GFLOP/s beside a Copy of the same
bytes (goal: at most twice the copy's time, i.e. half the bandwidth).
"""
import os
import statistics
import sys
import time
from array import array

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer  # noqa: E402  (sets OMP_WAIT_POLICY before the OpenMP runtime loads)

import orvane.zemi as z  # noqa: E402


# Each layer: its kind, its input shape at batch 1 (the first extent is
# multiplied by the batch) and its attributes. Both sides build the layer
# from this description.
LAYERS = [
    {"name": "conv 7x7/2 3->64 @224", "kind": "conv", "input": [1, 3, 224, 224],
     "out": 64, "kernel": 7, "stride": 2, "pad": 3},
    {"name": "conv 3x3 64->64 @56", "kind": "conv", "input": [1, 64, 56, 56],
     "out": 64, "kernel": 3, "stride": 1, "pad": 1},
    {"name": "conv 1x1 256->64 @56", "kind": "conv", "input": [1, 256, 56, 56],
     "out": 64, "kernel": 1, "stride": 1, "pad": 0},
    {"name": "conv 1x1 64->256 @56", "kind": "conv", "input": [1, 64, 56, 56],
     "out": 256, "kernel": 1, "stride": 1, "pad": 0},
    {"name": "conv 3x3/2 128->128 @56", "kind": "conv", "input": [1, 128, 56, 56],
     "out": 128, "kernel": 3, "stride": 2, "pad": 1},
    {"name": "conv dw 3x3 144 @56", "kind": "conv", "input": [1, 144, 56, 56],
     "out": 144, "kernel": 3, "stride": 1, "pad": 1, "groups": 144},
    {"name": "conv dw 3x3/2 96 @112", "kind": "conv", "input": [1, 96, 112, 112],
     "out": 96, "kernel": 3, "stride": 2, "pad": 1, "groups": 96},
    {"name": "conv dw 5x5 240 @14", "kind": "conv", "input": [1, 240, 14, 14],
     "out": 240, "kernel": 5, "stride": 1, "pad": 2, "groups": 240},
    {"name": "max pool 3x3/2 @112", "kind": "maxpool", "input": [1, 64, 112, 112],
     "kernel": 3, "stride": 2, "pad": 1},
    {"name": "batch norm 64 @112", "kind": "batchnorm", "input": [1, 64, 112, 112]},
    {"name": "softmax 1000", "kind": "softmax", "input": [1, 1000]},
    {"name": "conv transposed 4x4/2 64->32 @28", "kind": "deconv", "input": [1, 64, 28, 28],
     "out": 32, "kernel": 4, "stride": 2, "pad": 1},
    {"name": "layer norm [8, 128, 768]", "kind": "layernorm", "input": [8, 128, 768]},
    {"name": "matmul 1x2048 x 2048x1000 + bias", "kind": "matmul", "input": [1, 2048], "out": 1000},
]
BATCHES = (1, 8)
THREADS = (1, 4)


numel = peer.numel


def values(count, step=7):
    """Deterministic small values, as an array of floats."""
    return peer.pattern_values(count, step)


def shaped(data, shape):
    return memoryview(data).cast("B").cast("f", shape)


def batched(layer, batch):
    shape = list(layer["input"])
    shape[0] *= batch
    return shape


# ---------------------------------------------------------------------------
# Ours: a one-operation network through a session on Ambra.

def build_network(layer, shape):
    """The network of one layer on an input of `shape`."""
    t = z.TensorType(z.FloatType.FP32(), shape, z.Layout.Default(len(shape)))
    net = z.Network(layer["name"], z.ONNX, "1.0")
    x = z.Input(t)
    net.addOp(x)
    v = x.outputs[0]
    kind = layer["kind"]
    if kind in ("conv", "deconv"):
        cin, cout, k, groups = shape[1], layer["out"], layer["kernel"], layer.get("groups", 1)
        wshape = [cout, cin // groups, k, k] if kind == "conv" else [cin, cout, k, k]
        w = z.Params(shaped(values(numel(wshape)), wshape))
        b = z.Params(shaped(values(cout, 3), [cout]))
        if kind == "conv":
            op = z.Conv2d(v, w, b, layer["stride"], layer["pad"], 1, groups)
        else:
            op = z.ConvTranspose2d(v, w, b, layer["stride"], layer["pad"], 1, 0)
    elif kind == "maxpool":
        op = z.MaxPool2d(v, layer["kernel"], layer["stride"], layer["pad"], layer["pad"], 1)
    elif kind == "batchnorm":
        c = shape[1]
        op = z.BatchNorm2d(v, z.Params(shaped(values(c, 5), [c])), z.Params(shaped(values(c, 3), [c])))
    elif kind == "softmax":
        op = z.Softmax(v, -1)
    elif kind == "layernorm":
        c = shape[-1]
        op = z.LayerNorm(v, [-1], 1e-5, z.Params(shaped(values(c, 5), [c])), z.Params(shaped(values(c, 3), [c])))
    elif kind == "matmul":
        k, n = shape[-1], layer["out"]
        op = z.Matmul(v, z.Params(shaped(values(k * n), [k, n])), z.Params(shaped(values(n, 3), [n])))
    elif kind == "relu":
        op = z.ReLU(v)
    elif kind == "hardtanh":
        op = z.Hardtanh(v, -1.0, 1.0)
    elif kind == "copy":
        op = z.Copy(v)
    else:
        raise ValueError(kind)
    net.addOp(op)
    net.addOp(z.Output([op.outputs[0]]))
    return net, t


class Ours:
    """Times forwards through sessions; None when the host backend is missing."""

    def __init__(self):
        try:
            import orvane.qorm as q
            import orvane.ambra as ambra
            q.Session, q.Tensor, q.HostDevice, ambra.Ambra.setThreadsNum  # noqa: B018
        except (ImportError, AttributeError) as e:
            self.missing = "the host backend cannot run networks from Python yet (%s)" % e
            return
        self.missing = None
        self.q, self.ambra = q, ambra

    def session(self, layer, shape, threads):
        q = self.q
        self.ambra.Ambra.setThreadsNum(threads)
        net, t = build_network(layer, shape)
        session = q.Session.Create([self.ambra.Ambra], net, [q.HostDevice.Default()])
        inputs = [q.Tensor(shaped(values(numel(shape), 11), shape), t)]
        return lambda: session.forward(inputs)

    def forward_us(self, calls):
        """Median of `calls` Python Session.forward calls of ReLU on a 1 x 1 input, in us."""
        q = self.q
        self.ambra.Ambra.setThreadsNum(1)
        t = z.TensorType(z.FloatType.FP32(), [1, 1], z.Layout.Default(2))
        net = z.Network("tiny", z.ONNX, "1.0")
        x = z.Input(t)
        net.addOp(x)
        r = z.ReLU(x.outputs[0])
        net.addOp(r)
        net.addOp(z.Output([r.outputs[0]]))
        session = q.Session.Create([self.ambra.Ambra], net, [q.HostDevice.Default()])
        inputs = [q.Tensor(shaped(array("f", [0.5]), [1, 1]), t)]
        forward = session.forward
        for _ in range(1000):
            forward(inputs)
        times = []
        clock = time.perf_counter
        for _ in range(calls):
            start = clock()
            forward(inputs)
            times.append(clock() - start)
        return statistics.median(times) * 1e6


ELEMENTWISE = [{"name": "%s 6.4M floats" % kind, "kind": kind, "input": [100, 64000]}
               for kind in ("copy", "relu", "hardtanh")]


def out_extent(layer, e):
    return (e + 2 * layer["pad"] - layer["kernel"]) // layer["stride"] + 1


def depthwise_figures(layer, shape):
    """Bytes a depthwise row reads and writes (input and output once) and its flops."""
    out = [shape[0], layer["out"], out_extent(layer, shape[2]), out_extent(layer, shape[3])]
    return 4 * (numel(shape) + numel(out)), 2 * layer["kernel"] ** 2 * numel(out)


def arguments(argv):
    """repeats (default 15, at least 5) and the --only filter on row names (none: every row)."""
    repeats, only, rest = 15, None, list(argv)
    if "--only" in rest:
        i = rest.index("--only")
        only = rest[i + 1]
        del rest[i:i + 2]
    if rest:
        repeats = int(rest[0])
    return max(5, repeats), only


def main():
    repeats, only = arguments(sys.argv[1:])
    threads, skipped = peer.max_threads(THREADS)
    ours = Ours()
    torch = peer.Torch()
    print(torch.describe())
    print(peer.policies())
    if skipped:
        print("skipped: %s threads (the machine has %d cores)" % (skipped, os.cpu_count()))
    if ours.missing:
        print("ours: %s" % ours.missing)
        return
    print("median of %d forwards each, ours and PyTorch's in turn, after %d warm-up runs"
          % (repeats, peer.WARMUP))
    print("%-34s %5s %7s %10s %10s %7s" % ("layer", "batch", "threads", "ours ms", "torch ms", "ratio"))
    worst, times = None, {}
    rows = [(layer, batch, n) for n in threads for batch in BATCHES for layer in LAYERS]
    rows += [(layer, 1, n) for n in threads for layer in ELEMENTWISE]
    if only:
        rows = [r for r in rows if only in r[0]["name"]]
    for layer, batch, n in rows:
        shape = batched(layer, batch)
        mine_step = ours.session(layer, shape, n)
        theirs = None
        if not torch.missing:
            torch.ask({"op": "build", "what": "layer", "desc": layer, "shape": shape, "threads": n,
                       "warmup": peer.WARMUP})
            theirs = lambda: torch.ask({"op": "run"})["ms"]
        mine, base = peer.interleaved(mine_step, theirs or (lambda: None), repeats)
        times[(layer["name"], batch, n)] = mine
        ratio = mine / base if base else None
        if ratio is not None and layer in LAYERS:
            worst = ratio if worst is None else max(worst, ratio)
        cell = lambda v, f: (f % v) if v is not None else "-"
        print("%-34s %5d %7d %10s %10s %7s" % (layer["name"], batch, n, cell(mine, "%.3f"), cell(base, "%.3f"),
                                               cell(ratio, "%.2f")))
    if worst is not None:
        print(peer.goal_line(torch, "worst layer ratio: %.2f (goal: at most 1.0)" % worst))
    # Depthwise convolutions against the machine's bandwidth: a Copy of the
    # same bytes (half the bytes read, half written) through the same path.
    for layer, batch, n in rows:
        if layer.get("groups", 1) == 1 or layer["groups"] != layer["out"]:
            continue
        moved, flops = depthwise_figures(layer, batched(layer, batch))
        copy = {"name": "copy", "kind": "copy", "input": [1, moved // 8]}
        copy_ms, _ = peer.interleaved(ours.session(copy, copy["input"], n), lambda: None, repeats)
        mine = times[(layer["name"], batch, n)]
        print("%s, batch %d, %d threads: %.1f GB/s, %.1f GFLOP/s; a copy of the same bytes %.1f GB/s; "
              "time / copy time %.2f (goal: at most 2.0)"
              % (layer["name"], batch, n, moved / mine / 1e6, flops / mine / 1e6, moved / copy_ms / 1e6,
                 mine / copy_ms))
    for n in threads:
        copy = times.get(("copy 6.4M floats", 1, n))
        for kind in ("relu", "hardtanh"):
            t = times.get(("%s 6.4M floats" % kind, 1, n))
            if copy and t:
                print("%s / copy of the same bytes, %d threads: %.2f (goal: at most 1.5)" % (kind, n, t / copy))
    if not only:
        print("Python Session.forward of ReLU on a 1 x 1 input: %.2f us, median of 20,000 calls (goal: at most 3 us)"
              % ours.forward_us(20000))
    torch.close()


if __name__ == "__main__":
    main()

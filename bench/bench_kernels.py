"""Host kernels against PyTorch: ResNet-50-like layers run through a session on
Ambra and, as the baseline in the same run, with PyTorch on the CPU.

For every layer, at batch 1 and 8 and at 1 and 4 threads: the median time of
several forwards after a warm-up, ours and PyTorch's in ms, and the ratio
ours / PyTorch (goal: at most 1.0 on every row); then the worst ratio and the
time of a forward of a one-operation network on a 1 x 1 input (goal: under
20 us), the overhead a session adds around the kernels.

PyTorch comes from Debian's python3-torch and runs in a child process of the
machine's own python3 (`apt-get install python3-torch`; it is not part of the
build or of CI). Without it the benchmark says so and prints our times alone.

Both sides thread through OpenMP, whose idle threads spin by default: on a
machine whose cores are busy with other work that makes every multi-threaded
row slow for both. The benchmark therefore sets OMP_WAIT_POLICY=PASSIVE for
itself and the child unless the variable is already set (it is read when the
OpenMP runtime loads, so this happens before anything loads it).

    build/orvane-python bench/bench_kernels.py [repeats]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from array import array

os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")  # before the OpenMP runtime loads

import orvane.zemi as z  # noqa: E402

WARMUP = 3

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


def numel(shape):
    n = 1
    for e in shape:
        n *= e
    return n


def values(count, step=7):
    """Deterministic small values, as an array of floats."""
    return array("f", [((i * step) % 13 - 6) / 64.0 for i in range(count)])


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
        cin, cout, k = shape[1], layer["out"], layer["kernel"]
        wshape = [cout, cin, k, k] if kind == "conv" else [cin, cout, k, k]
        w = z.Params(shaped(values(numel(wshape)), wshape))
        b = z.Params(shaped(values(cout, 3), [cout]))
        if kind == "conv":
            op = z.Conv2d(v, w, b, layer["stride"], layer["pad"], 1)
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

    def time(self, layer, batch, threads, repeats):
        q = self.q
        self.ambra.Ambra.setThreadsNum(threads)
        shape = batched(layer, batch)
        net, t = build_network(layer, shape)
        session = q.Session.Create([self.ambra.Ambra], net, [q.HostDevice.Default()])
        inputs = [q.Tensor(shaped(values(numel(shape), 11), shape), t)]
        return median_ms(lambda: session.forward(inputs), repeats)

    def overhead_us(self, repeats):
        q = self.q
        self.ambra.Ambra.setThreadsNum(4)
        t = z.TensorType(z.FloatType.FP32(), [1, 1], z.Layout.Default(2))
        net = z.Network("tiny", z.ONNX, "1.0")
        x = z.Input(t)
        net.addOp(x)
        r = z.Maximum(x.outputs[0], x.outputs[0])
        net.addOp(r)
        net.addOp(z.Output([r.outputs[0]]))
        session = q.Session.Create([self.ambra.Ambra], net, [q.HostDevice.Default()])
        inputs = [q.Tensor(shaped(array("f", [0.5]), [1, 1]), t)]
        return median_ms(lambda: session.forward(inputs), repeats * 100) * 1e3


def median_ms(step, repeats):
    for _ in range(WARMUP):
        step()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        step()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3


# ---------------------------------------------------------------------------
# PyTorch, in a child process of the machine's own python3.

TORCH_CHILD = r"""
import json, statistics, sys, time
import torch
jobs = json.load(sys.stdin)
torch.set_grad_enabled(False)

def values(count, step=7):
    return torch.tensor([((i * step) % 13 - 6) / 64.0 for i in range(count)], dtype=torch.float32)

def module(layer, shape):
    kind = layer["kind"]
    if kind in ("conv", "deconv"):
        cin, cout, k = shape[1], layer["out"], layer["kernel"]
        cls = torch.nn.Conv2d if kind == "conv" else torch.nn.ConvTranspose2d
        m = cls(cin, cout, k, layer["stride"], layer["pad"])
        m.weight.copy_(values(m.weight.numel()).reshape(m.weight.shape))
        m.bias.copy_(values(cout, 3))
        return m
    if kind == "maxpool":
        return torch.nn.MaxPool2d(layer["kernel"], layer["stride"], layer["pad"])
    if kind == "batchnorm":
        c = shape[1]
        scale, shift = values(c, 5).reshape(1, c, 1, 1), values(c, 3).reshape(1, c, 1, 1)
        return lambda x: torch.addcmul(shift, x, scale)
    if kind == "softmax":
        return torch.nn.Softmax(-1)
    if kind == "layernorm":
        m = torch.nn.LayerNorm(shape[-1], 1e-5)
        m.weight.copy_(values(shape[-1], 5))
        m.bias.copy_(values(shape[-1], 3))
        return m
    if kind == "matmul":
        k, n = shape[-1], layer["out"]
        w, b = values(k * n).reshape(k, n), values(n, 3)
        return lambda x: torch.addmm(b, x, w)
    raise ValueError(kind)

out = []
for job in jobs:
    torch.set_num_threads(job["threads"])
    m = module(job["layer"], job["shape"])
    x = values(1, 11).new_empty(job["shape"]).uniform_(-1, 1)
    for _ in range(job["warmup"]):
        m(x)
    times = []
    for _ in range(job["repeats"]):
        start = time.perf_counter()
        m(x)
        times.append(time.perf_counter() - start)
    out.append(statistics.median(times) * 1e3)
json.dump({"version": torch.__version__, "ms": out}, sys.stdout)
"""


def find_torch_python():
    """The machine's own python3 when it imports torch, else None."""
    candidates = ["/usr/bin/python3", shutil.which("python3")]
    for path in candidates:
        if not path or not os.path.exists(path):
            continue
        probe = subprocess.run([path, "-c", "import torch"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            return path
    return None


def torch_times(jobs):
    python = find_torch_python()
    if python is None:
        return None, "PyTorch is not installed for the machine's python3 (apt-get install python3-torch)"
    done = subprocess.run([python, "-c", TORCH_CHILD], input=json.dumps(jobs), stdout=subprocess.PIPE,
                          universal_newlines=True)
    if done.returncode != 0:
        return None, "the PyTorch child process failed (exit code %d)" % done.returncode
    result = json.loads(done.stdout)
    return result["ms"], "PyTorch %s via %s" % (result["version"], python)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    rows = [(layer, batch, threads) for threads in THREADS for batch in BATCHES for layer in LAYERS]
    ours = Ours()
    jobs = [{"layer": layer, "shape": batched(layer, batch), "threads": threads, "warmup": WARMUP,
             "repeats": repeats} for layer, batch, threads in rows]
    theirs, baseline = torch_times(jobs)
    print("baseline: %s" % baseline)
    print("OMP_WAIT_POLICY=%s" % os.environ.get("OMP_WAIT_POLICY"))
    if ours.missing:
        print("ours: %s" % ours.missing)
    print("median of %d forwards after %d warm-up runs" % (repeats, WARMUP))
    print("%-34s %5s %7s %10s %10s %7s" % ("layer", "batch", "threads", "ours ms", "torch ms", "ratio"))
    worst = None
    for i, (layer, batch, threads) in enumerate(rows):
        mine = None if ours.missing else ours.time(layer, batch, threads, repeats)
        base = theirs[i] if theirs else None
        ratio = mine / base if mine is not None and base else None
        if ratio is not None:
            worst = ratio if worst is None else max(worst, ratio)
        cell = lambda v, f: (f % v) if v is not None else "-"
        print("%-34s %5d %7d %10s %10s %7s" % (layer["name"], batch, threads, cell(mine, "%.3f"),
                                               cell(base, "%.3f"), cell(ratio, "%.2f")))
    if worst is not None:
        print("worst ratio: %.2f (goal: at most 1.0)" % worst)
    if not ours.missing:
        print("forward of a one-operation network on a 1 x 1 input: %.1f us (goal: under 20 us)"
              % ours.overhead_us(repeats))


if __name__ == "__main__":
    main()

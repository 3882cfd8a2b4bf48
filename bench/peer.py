"""The PyTorch baseline of the host-backend benchmarks, and what they share.

PyTorch (Debian's python3-torch) runs in a child process of the machine's own
python3 that stays up for the whole benchmark: the parent sends it one model
description at a time, it builds the model in PyTorch's inference
configuration (traced, frozen and optimised for inference, so weights are laid
out once and batch norms folded), and then runs one forward per request. The
parent alternates one forward of ours with one of PyTorch's, so both see the
same machine state, and takes the median of each side.

The child reports which BLAS library the process mapped. Debian's reference
BLAS (`libblas3`) is 10-30x slower than an optimised one on the rows that go
through it; `scripts/dev.sh bench-setup` installs OpenBLAS as the machine's
libblas.so.3. With the reference BLAS the benchmarks print
"generic BLAS: ratios not comparable" instead of their goal lines.

Both sides thread through OpenMP. OMP_WAIT_POLICY is set to PASSIVE for the
parent and the child alike unless it is already set (it is read when the
OpenMP runtime loads, so this module must be imported before anything loads
it); the thread count is the same on both sides for every row. PyTorch's
matrix products also run on OpenBLAS's own threads, which by default spin
for about 2^28 cycles after each call: run in turn with ours, they hold the
cores through the next forward (ours, or PyTorch's own, which that slows as
well). OPENBLAS_THREAD_TIMEOUT=4 (its least) lets them sleep as PASSIVE lets
OpenMP's, unless the variable is already set.
"""
import json
import os
import shutil
import statistics
import subprocess
import time
from array import array

os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
os.environ.setdefault("OPENBLAS_THREAD_TIMEOUT", "4")

WARMUP = 3


def numel(shape):
    n = 1
    for e in shape:
        n *= e
    return n


def pattern_values(count, step=7, scale=1.0 / 64):
    """Deterministic values ((i * step) % 13 - 6) * scale as float32, the same
    on both sides (the pattern repeats every 13 elements)."""
    period = array("f", [((i * step) % 13 - 6) * scale for i in range(13)])
    reps = count // 13 + 1
    return (period * reps)[:count]


def max_threads(wanted):
    """The thread counts of `wanted` this machine has cores for, and the rest."""
    cores = os.cpu_count() or 1
    return [t for t in wanted if t <= cores], [t for t in wanted if t > cores]


TORCH_CHILD = r"""
import json, sys, time, warnings
warnings.filterwarnings("ignore")
import torch
torch.set_grad_enabled(False)

def values(count, step=7, scale=1.0 / 64):
    i = torch.arange(count, dtype=torch.int64)
    return (((i * step) % 13 - 6).to(torch.float64) * scale).to(torch.float32)

def blas_path():
    with open("/proc/self/maps") as f:
        paths = {line.split()[-1] for line in f if "blas" in line.lower() and "/" in line}
    return sorted(paths)

class Layer(torch.nn.Module):
    def __init__(self, d, shape):
        super().__init__()
        kind = d["kind"]
        self.kind = kind
        if kind in ("conv", "deconv"):
            cin, cout, k = shape[1], d["out"], d["kernel"]
            cls = torch.nn.Conv2d if kind == "conv" else torch.nn.ConvTranspose2d
            m = cls(cin, cout, k, d["stride"], d["pad"], groups=d.get("groups", 1))
            m.weight.copy_(values(m.weight.numel()).reshape(m.weight.shape))
            m.bias.copy_(values(cout, 3))
            self.m = m
        elif kind == "maxpool":
            self.m = torch.nn.MaxPool2d(d["kernel"], d["stride"], d["pad"])
        elif kind == "batchnorm":
            c = shape[1]
            self.m = bn(c, values(c, 5), values(c, 3))
        elif kind == "softmax":
            self.m = torch.nn.Softmax(-1)
        elif kind == "layernorm":
            m = torch.nn.LayerNorm(shape[-1], 1e-5)
            m.weight.copy_(values(shape[-1], 5))
            m.bias.copy_(values(shape[-1], 3))
            self.m = m
        elif kind == "matmul":
            k, n = shape[-1], d["out"]
            m = torch.nn.Linear(k, n)
            m.weight.copy_(values(k * n).reshape(k, n).t())
            m.bias.copy_(values(n, 3))
            self.m = m
        elif kind == "relu":
            self.m = torch.nn.ReLU()
        elif kind == "hardtanh":
            self.m = torch.nn.Hardtanh(-1.0, 1.0)
        elif kind == "copy":
            self.m = None
        else:
            raise ValueError(kind)

    def forward(self, x):
        return x.clone() if self.m is None else self.m(x)

def bn(c, scale, shift):
    # x * scale + shift as an inference batch norm (mean 0, variance 1 - eps).
    m = torch.nn.BatchNorm2d(c, eps=1e-5)
    m.running_mean.zero_()
    m.running_var.fill_(1.0 - 1e-5)
    m.weight.copy_(scale)
    m.bias.copy_(shift)
    return m.eval()

class Network(torch.nn.Module):
    # The nodes of a network description, in order; see bench_networks.py.
    def __init__(self, nodes):
        super().__init__()
        self.nodes = nodes
        self.mods = torch.nn.ModuleList()
        for n in nodes:
            op = n["op"]
            if op == "conv":
                m = torch.nn.Conv2d(n["cin"], n["cout"], n["k"], n["stride"], n["pad"], groups=n["groups"],
                                    bias=n["bias"])
                fan_in = n["cin"] // n["groups"] * n["k"] * n["k"]
                m.weight.copy_(values(m.weight.numel(), n["seed"], 1.0 / (6 * fan_in ** 0.5)).reshape(m.weight.shape))
                if n["bias"]:
                    m.bias.copy_(values(n["cout"], 3, 1.0 / 64))
            elif op == "bn":
                m = bn(n["c"], values(n["c"], 5, 1.0 / 64) + 1.0, values(n["c"], 3, 1.0 / 64))
            elif op == "relu":
                m = torch.nn.ReLU()
            elif op == "relu6":
                m = torch.nn.ReLU6()
            elif op == "hardswish":
                m = torch.nn.Hardswish()
            elif op == "hardsigmoid":
                m = torch.nn.Hardsigmoid()
            elif op == "maxpool":
                m = torch.nn.MaxPool2d(n["k"], n["stride"], n["pad"])
            elif op == "gap":
                m = torch.nn.AdaptiveAvgPool2d(1)
            elif op == "flatten":
                m = torch.nn.Flatten()
            elif op == "fc":
                m = torch.nn.Linear(n["cin"], n["cout"])
                m.weight.copy_(values(n["cin"] * n["cout"], n["seed"], 1.0 / (6 * n["cin"] ** 0.5))
                               .reshape(n["cin"], n["cout"]).t())
                m.bias.copy_(values(n["cout"], 3, 1.0 / 64))
            else:
                m = torch.nn.Identity()  # add, mul: done in forward
            self.mods.append(m)

    def forward(self, x):
        env = {"x": x}
        for n, m in zip(self.nodes, self.mods):
            if n["op"] == "add":
                env[n["out"]] = env[n["a"]] + env[n["b"]]
            elif n["op"] == "mul":
                env[n["out"]] = env[n["a"]] * env[n["b"]]
            else:
                env[n["out"]] = m(env[n["in"]])
        return env[self.nodes[-1]["out"]]

model, x = None, None
for line in sys.stdin:
    req = json.loads(line)
    op = req["op"]
    if op == "info":
        torch.mm(torch.ones(64, 64), torch.ones(64, 64))
        reply = {"version": torch.__version__, "blas": blas_path(),
                 "config_blas": [l.strip() for l in torch.__config__.show().splitlines() if "BLAS_INFO" in l]}
    elif op == "build":
        torch.set_num_threads(req["threads"])
        shape = req["shape"]
        m = Network(req["desc"]) if req["what"] == "network" else Layer(req["desc"], shape)
        m.eval()
        x = values(1, 11).new_empty(shape).uniform_(-1, 1) if "input" not in req else \
            torch.tensor(req["input"], dtype=torch.float32).reshape(shape)
        frozen = torch.jit.freeze(torch.jit.trace(m, x))
        model = torch.jit.optimize_for_inference(frozen)
        for _ in range(req["warmup"]):
            model(x)
        reply = {"ok": True}
    elif op == "run":
        start = time.perf_counter()
        model(x)
        reply = {"ms": (time.perf_counter() - start) * 1e3}
    elif op == "output":
        reply = {"out": model(x).reshape(-1).tolist()}
    else:
        reply = {"error": op}
    sys.stdout.write(json.dumps(reply) + "\n")
    sys.stdout.flush()
"""


def find_torch_python():
    """The machine's own python3 when it imports torch, else None."""
    for path in ["/usr/bin/python3", shutil.which("python3")]:
        if not path or not os.path.exists(path):
            continue
        probe = subprocess.run([path, "-c", "import torch"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            return path
    return None


class Torch:
    """The PyTorch child; `missing` says why there is none."""

    def __init__(self):
        self.proc, self.missing = None, None
        python = find_torch_python()
        if python is None:
            self.missing = "PyTorch is not installed for the machine's python3 (scripts/dev.sh bench-setup)"
            return
        self.python = python
        self.proc = subprocess.Popen([python, "-c", TORCH_CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     universal_newlines=True, bufsize=1)
        info = self.ask({"op": "info"})
        self.version, self.blas = info["version"], info["blas"]
        self.generic = not any("openblas" in p or "mkl" in p or "blis" in p for p in self.blas)

    def ask(self, request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the PyTorch child process ended")
        return json.loads(line)

    def describe(self):
        if self.missing:
            return "baseline: none (%s)" % self.missing
        return ("baseline: PyTorch %s via %s, traced, frozen and optimize_for_inference; BLAS loaded: %s"
                % (self.version, self.python, ", ".join(self.blas) or "none mapped"))

    def close(self):
        if self.proc:
            self.proc.stdin.close()
            self.proc.wait()


def interleaved(ours, theirs, repeats):
    """Median ms of `ours()` (timed here) and of `theirs()` (which returns its
    own ms or None), one call of each in turn, after WARMUP calls of ours."""
    for _ in range(WARMUP):
        ours()
    mine, base = [], []
    for _ in range(repeats):
        start = time.perf_counter()
        ours()
        mine.append((time.perf_counter() - start) * 1e3)
        t = theirs()
        if t is not None:
            base.append(t)
    return statistics.median(mine), (statistics.median(base) if base else None)


def policies():
    """The wait policies both sides run with, as printed."""
    return "OMP_WAIT_POLICY=%s OPENBLAS_THREAD_TIMEOUT=%s" % (os.environ.get("OMP_WAIT_POLICY"),
                                                            os.environ.get("OPENBLAS_THREAD_TIMEOUT"))


def goal_line(torch, text):
    """A goal line, or the note that the ratios mean nothing on the reference BLAS."""
    if torch.missing:
        return None
    if torch.generic:
        return "generic BLAS: ratios not comparable"
    return text

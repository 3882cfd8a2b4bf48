"""The quantizer against PyTorch's post-training static quantization, on the same two
convolutional networks with the same weights and the same calibration inputs:

- a ResNet-style network (a stem and six basic blocks with batch norms, two downsampling
  shortcuts, global average pooling and a fully connected layer: 16 weight layers), and
- a depthwise-separable one (a stem and four depthwise + pointwise blocks with batch norms,
  pooling and a fully connected layer).

The inputs are Gaussian images with a few large pixels, so the activations have outliers.
Per network it prints the output SQNR against float, 10 log10(sum f^2 / sum (f - q)^2),
over held-out inputs: ours at int8 with per-channel weights for each saturation method
(null, kld, ems; with the power-of-two steps of pavo, the plain scales of pallas, and
pallas with asymmetric zero points; batch norms folded into the convolutions first and
convolutions quantized with the range of the ReLU after them, before_relu, as PyTorch fuses
the two), and
PyTorch's (HistogramObserver activations, per-channel weights,
engine onednn or qnnpack, conv + batch norm + ReLU fused as its flow does). Goals:

- ours, best saturation method >= PyTorch - 0.5 dB;
- kld >= null (the activations have outliers);
- quantizer.run time <= 4 x the time of n float forwards of the network (n samples).

PyTorch comes from Debian's python3-torch and runs in a child process of the machine's
own python3, as in bench_kernels.py. Without it the benchmark prints our figures alone.

    build/orvane-python bench/bench_quantizer.py [calibration samples]
"""
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from array import array

os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")  # before the OpenMP runtime loads

import orvane.ambra as ambra  # noqa: E402
import orvane.qorm as q  # noqa: E402
import orvane.quantizer as qt  # noqa: E402
import orvane.zemi as z  # noqa: E402

SIZE = 32
HELD_OUT = 8
CLASSES = 10
# name, saturation, plain scales (pallas; else the power-of-two steps of pavo), asymmetric
CONFIGURATIONS = [(name + suffix, mode, pallas, asymmetric)
                  for suffix, pallas, asymmetric in [(" pavo", False, False), (" pallas", True, False),
                                                     (" pallas asym", True, True)]
                  for name, mode in [("null", qt.null), ("kld", qt.kld), ("ems", qt.ems)]]


# ---------------------------------------------------------------------------
# The networks, as descriptions both sides build from: a list of nodes, node 0
# the input; each node names its inputs by index.

class Builder:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.nodes = [{"op": "input", "channels": 3}]

    def add(self, node):
        self.nodes.append(node)
        return len(self.nodes) - 1

    def conv(self, x, cout, k, stride=1, groups=1):
        cin = self.channels(x)
        fan_in = cin // groups * k * k
        w = [self.rng.gauss(0, math.sqrt(2.0 / fan_in)) for _ in range(cout * fan_in)]
        c = self.add({"op": "conv", "in": [x], "cin": cin, "cout": cout, "k": k, "stride": stride,
                      "groups": groups, "w": w, "b": [0.0] * cout})
        return self.add({"op": "bn", "in": [c], "c": cout,
                         "scale": [self.rng.uniform(0.5, 1.5) for _ in range(cout)],
                         "shift": [self.rng.gauss(0, 0.1) for _ in range(cout)]})

    def relu(self, x):
        return self.add({"op": "relu", "in": [x]})

    def head(self, x):
        c = self.channels(x)
        g = self.add({"op": "gap", "in": [x]})
        return self.add({"op": "fc", "in": [g], "cin": c, "cout": CLASSES,
                         "w": [self.rng.gauss(0, math.sqrt(1.0 / c)) for _ in range(c * CLASSES)],
                         "b": [self.rng.gauss(0, 0.1) for _ in range(CLASSES)]})

    def channels(self, x):
        node = self.nodes[x]
        if node["op"] == "input":
            return node["channels"]
        if node["op"] in ("conv", "deconv", "fc"):
            return node["cout"]
        if node["op"] == "concat":
            return sum(self.channels(i) for i in node["in"])
        if node["op"] == "bn":
            return node["c"]
        return self.channels(node["in"][0])


def resnet():
    b = Builder(1)
    x = b.relu(b.conv(0, 16, 3))
    for stage, channels in enumerate([16, 32, 64]):
        for block in range(2):
            stride = 2 if stage > 0 and block == 0 else 1
            y = b.relu(b.conv(x, channels, 3, stride))
            y = b.conv(y, channels, 3)
            shortcut = b.conv(x, channels, 1, stride) if stride == 2 else x
            x = b.relu(b.add({"op": "add", "in": [y, shortcut]}))
    b.head(x)
    return b.nodes


def separable():
    b = Builder(2)
    x = b.relu(b.conv(0, 16, 3, 2))
    for channels, stride in [(32, 1), (64, 2), (64, 1), (128, 2)]:
        x = b.relu(b.conv(x, b.channels(x), 3, stride, groups=b.channels(x)))
        x = b.relu(b.conv(x, channels, 1))
    b.head(x)
    return b.nodes


def images(count, seed):
    rng = random.Random(seed)
    result = []
    for _ in range(count):
        x = [rng.gauss(0, 1) for _ in range(3 * SIZE * SIZE)]
        for _ in range(6):  # a few large pixels
            x[rng.randrange(len(x))] = rng.choice([-1, 1]) * rng.uniform(8, 16)
        result.append(x)
    return result


# ---------------------------------------------------------------------------
# Ours.

def params(values, shape):
    return z.Params(memoryview(array("f", values)).cast("B").cast("f", shape))


def fold_batch_norms(nodes):
    """Every batch norm folded into the convolution before it (weights scaled per output
    channel, the shift added to the bias), as accelerator flows do and PyTorch's fusion
    does; the batch norm becomes an identity. The float network computes the same."""
    nodes = [dict(node) for node in nodes]
    for node in nodes:
        if node["op"] != "bn":
            continue
        conv = nodes[node["in"][0]]
        per = len(conv["w"]) // conv["cout"]
        conv["w"] = [w * node["scale"][i // per] for i, w in enumerate(conv["w"])]
        conv["b"] = [b * s + t for b, s, t in zip(conv["b"], node["scale"], node["shift"])]
        node["op"] = "identity"
    return nodes


def build(nodes):
    """Our network from the description, batch norms folded into their convolutions."""
    nodes = fold_batch_norms(nodes)
    net = z.Network("bench", z.ONNX, "1.0")
    x = z.Input([z.TensorType(z.FloatType.FP32(), [1, 3, SIZE, SIZE], z.Layout("NCHW"))])
    net.addOp(x)
    values = [x.outputs[0]]
    spatial = [SIZE]
    for node in nodes[1:]:
        ins = [values[i] for i in node["in"]]
        size = spatial[node["in"][0]]
        kind = node["op"]
        if kind == "identity":
            values.append(ins[0])
            spatial.append(size)
            continue
        if kind == "conv":
            k = node["k"]
            op = z.Conv2d(ins[0], params(node["w"], [node["cout"], node["cin"] // node["groups"], k, k]),
                          params(node["b"], [node["cout"]]), node["stride"], k // 2, 1, node["groups"])
            size = (size + 2 * (k // 2) - k) // node["stride"] + 1
        elif kind == "deconv":
            k = node["k"]
            op = z.ConvTranspose2d(ins[0], params(node["w"], [node["cin"], node["cout"], k, k]),
                                   params(node["b"], [node["cout"]]), node["stride"], 0, 1, 0)
            size = (size - 1) * node["stride"] + k
        elif kind == "concat":
            op = z.Concat(ins, 1)
        elif kind == "upsample":
            size *= node["factor"]
            op = z.Upsample(ins[0], size, size, z.NEAREST)
        elif kind == "bn":
            op = z.BatchNorm2d(ins[0], params(node["scale"], [node["c"]]), params(node["shift"], [node["c"]]))
        elif kind == "relu":
            op = z.ReLU(ins[0])
        elif kind == "add":
            op = z.Add(ins[0], ins[1])
        elif kind == "gap":
            pool = z.AvgPool2d(ins[0], size, size, size, size, 0, 0, 0, 0)
            net.addOp(pool)
            channels = pool.outputs[0].tensorType().shape[1]
            op = z.Reshape(pool.outputs[0], [1, channels], z.Layout.Default(2))
            size = 1
        elif kind == "fc":
            op = z.Matmul(ins[0], params(node["w"], [node["cin"], node["cout"]]), params(node["b"], [node["cout"]]))
        net.addOp(op)
        values.append(op.outputs[0])
        spatial.append(size)
    net.addOp(z.Output([values[-1]]))
    return net


def forward_all(net, inputs):
    """Outputs as real numbers; float inputs cast to a quantized input type."""
    session = q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])
    backend = ambra.Ambra(session.backends[0])
    value = net.inputs()[0]
    outs = []
    for x in inputs:
        t = q.Tensor(memoryview(array("f", x)).cast("B").cast("f", [1, 3, SIZE, SIZE]))
        if not value.tensorType().element_dtype.isFP32():
            t = ambra.Cast(t, t.dtype(), value.tensorType(), backend)
        out = session.forward([t])[0]
        if not out.dtype().element_dtype.isFP32():
            real = z.TensorType(z.FloatType.FP32(), out.dtype().shape, out.dtype().layout)
            out = ambra.Cast(out, out.dtype(), real, backend)
        outs.append(list(memoryview(out).cast("B").cast("f")))
    return outs


def sqnr(reference, result):
    signal = sum(f * f for out in reference for f in out)
    noise = sum((f - g) ** 2 for a, b in zip(reference, result) for f, g in zip(a, b))
    return float("inf") if noise == 0 else 10 * math.log10(signal / noise)


def ours(nodes, calibration, held_out, folder):
    data = os.path.join(folder, "data")
    if not os.path.isdir(data):
        os.makedirs(data)
        for k, x in enumerate(calibration):
            with open(os.path.join(data, "x%03d.bin" % k), "wb") as f:
                f.write(array("f", x).tobytes())
    net = build(nodes)
    reference = forward_all(net, held_out)
    figures = {}
    for name, mode, pallas, asymmetric in CONFIGURATIONS:
        # The baseline right before each run: n float forwards of the network.
        start = time.perf_counter()
        forward_all(net, calibration)
        float_time = time.perf_counter() - start
        net = build(nodes)
        if pallas:
            net.setAITarget(z.PallasTarget(z.PA540))
        o = qt.QuantizerOptions(qt.ftmp, data, "", qt.Target(2) if pallas else qt.pavo, os.path.join(folder, "log"),
                                os.path.join(folder, "jr"), mode, qt.channel, z.IntegerType.SInt8(),
                                n=len(calibration), axis=0, bin_num=2048, asymmetric=asymmetric,
                                before_relu=True)
        start = time.perf_counter()
        qt.run(net, o)
        run_time = time.perf_counter() - start
        figures[name] = (sqnr(reference, forward_all(net, held_out)), run_time, float_time)
        net = build(nodes)
    return figures


# ---------------------------------------------------------------------------
# PyTorch, in a child process of the machine's own python3.

TORCH_CHILD = r"""
import json, math, sys
import torch
from torch.ao.quantization import QConfig, QConfigMapping, HistogramObserver, default_per_channel_weight_observer
from torch.ao.quantization.quantize_fx import prepare_fx, convert_fx
job = json.load(sys.stdin)
torch.set_grad_enabled(False)
SIZE = job["size"]

class Net(torch.nn.Module):
    def __init__(self, nodes):
        super().__init__()
        self.nodes = nodes
        self.mods = torch.nn.ModuleList()
        for node in nodes:
            kind = node["op"]
            m = torch.nn.Identity()
            if kind == "conv":
                k = node["k"]
                m = torch.nn.Conv2d(node["cin"], node["cout"], k, node["stride"], k // 2, groups=node["groups"])
                m.weight.copy_(torch.tensor(node["w"]).reshape(m.weight.shape))
                m.bias.copy_(torch.tensor(node["b"]))
            elif kind == "bn":
                m = torch.nn.BatchNorm2d(node["c"], eps=0.0)
                m.weight.copy_(torch.tensor(node["scale"]))
                m.bias.copy_(torch.tensor(node["shift"]))
                m.running_mean.zero_()
                m.running_var.fill_(1.0)
            elif kind == "relu":
                m = torch.nn.ReLU()
            elif kind == "gap":
                m = torch.nn.AdaptiveAvgPool2d(1)
            elif kind == "fc":
                m = torch.nn.Linear(node["cin"], node["cout"])
                m.weight.copy_(torch.tensor(node["w"]).reshape(node["cin"], node["cout"]).t())
                m.bias.copy_(torch.tensor(node["b"]))
            self.mods.append(m)

    def forward(self, x):
        values = [x]
        for i, node in enumerate(self.nodes[1:], 1):
            ins = [values[j] for j in node["in"]]
            if node["op"] == "add":
                values.append(ins[0] + ins[1])
            elif node["op"] == "fc":
                values.append(self.mods[i](torch.flatten(ins[0], 1)))
            else:
                values.append(self.mods[i](ins[0]))
        return values[-1]

def tensors(xs):
    return [torch.tensor(x).reshape(1, 3, SIZE, SIZE) for x in xs]

engines = torch.backends.quantized.supported_engines
engine = "onednn" if "onednn" in engines else "qnnpack"
torch.backends.quantized.engine = engine
out = {"version": torch.__version__, "engine": engine, "sqnr": []}
for nodes in job["networks"]:
    model = Net(nodes).eval()
    calibration, held_out = tensors(job["calibration"]), tensors(job["held_out"])
    reference = [model(x) for x in held_out]
    qconfig = QConfig(activation=HistogramObserver.with_args(reduce_range=False),
                      weight=default_per_channel_weight_observer)
    prepared = prepare_fx(model, QConfigMapping().set_global(qconfig), (calibration[0],))
    for x in calibration:
        prepared(x)
    quantized = convert_fx(prepared)
    result = [quantized(x) for x in held_out]
    signal = sum(float((f * f).sum()) for f in reference)
    noise = sum(float(((f - g) ** 2).sum()) for f, g in zip(reference, result))
    out["sqnr"].append(10 * math.log10(signal / noise) if noise else float("inf"))
json.dump(out, sys.stdout)
"""


def find_torch_python():
    for path in ["/usr/bin/python3", shutil.which("python3")]:
        if path and os.path.exists(path):
            probe = subprocess.run([path, "-c", "import torch"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if probe.returncode == 0:
                return path
    return None


def torch_sqnr(networks, calibration, held_out):
    python = find_torch_python()
    if python is None:
        return None, "PyTorch is not installed for the machine's python3 (apt-get install python3-torch)"
    job = {"size": SIZE, "networks": networks, "calibration": calibration, "held_out": held_out}
    done = subprocess.run([python, "-c", TORCH_CHILD], input=json.dumps(job), stdout=subprocess.PIPE,
                          universal_newlines=True)
    if done.returncode != 0:
        return None, "the PyTorch child process failed (exit code %d)" % done.returncode
    result = json.loads(done.stdout)
    return result["sqnr"], "PyTorch %s, engine %s, via %s" % (result["version"], result["engine"], python)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 16
    calibration, held_out = images(n, 10), images(HELD_OUT, 20)
    networks = [("ResNet-style, 16 weight layers", resnet()), ("depthwise-separable", separable())]
    theirs, baseline = torch_sqnr([nodes for _, nodes in networks], calibration, held_out)
    print("baseline: %s" % baseline)
    print("%d calibration inputs, %d held-out inputs, int8, per-channel weights" % (n, HELD_OUT))
    folder = tempfile.mkdtemp(prefix="bench_quantizer_")
    try:
        for k, (name, nodes) in enumerate(networks):
            figures = ours(nodes, calibration, held_out, os.path.join(folder, str(k)))
            print("\n%s" % name)
            for method, (db, seconds, float_time) in figures.items():
                print("  ours %-16s SQNR %6.2f dB   quantizer.run %6.2f s = %5.2f x %d float forwards (%.2f s)"
                      % (method, db, seconds, seconds / float_time, n, float_time))
            best = max(figures, key=lambda m: figures[m][0])
            if theirs:
                print("  PyTorch               SQNR %6.2f dB" % theirs[k])
                print("  best (%s) - PyTorch: %+.2f dB (goal: >= -0.5)" % (best, figures[best][0] - theirs[k]))
            for suffix in [" pavo", " pallas", " pallas asym"]:
                print("  kld - null%s: %+.2f dB (goal: >= 0)"
                      % (suffix, figures["kld" + suffix][0] - figures["null" + suffix][0]))
            worst = max(seconds / float_time for _, seconds, float_time in figures.values())
            print("  slowest quantizer.run / n float forwards: %.2f (goal: <= 4)" % worst)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()

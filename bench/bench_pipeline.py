"""From a network to what an accelerator loads: the adapter's built-in passes
and the code generator's memory plan and speed.

On a ResNet-style network (convolutions with batch norms, residual adds, 16
convolutions) and on a depthwise-separable one, both built from zemi
operations, it prints:

- BatchNorm removal by the adapter's built-in "optimizer" list (the
  "orvane.opt.*" passes): batch norms before and after, and the largest
  relative difference of the outputs on Ambra (goal: none left, <= 1e-5);
  when no such pass is registered it says so;
- the generator's planned DDR bytes (etmopt -1, nothing on chip) against the
  liveness lower bound (the largest sum of sizes of values alive at once,
  read from the records; goal <= 1.1) and against the unplanned layout
  (etmopt 0; goal <= 0.5);
- the time to generate a chain of 1,000 operations (the generator's call
  alone) against the time to save it as a flat network file, best of five
  each, interleaved (goal <= 4);
- the adapter's served check ("orvane.adapt.check_served", which makes every
  operation's host kernels and drops them, and asks the generator about every
  operation) on both networks after the optimizer list, against making a
  session on Ambra of the same network (which makes the same kernels), best
  of five each, interleaved.

    build/orvane-python bench/bench_pipeline.py
"""
import array
import json
import os
import shutil
import struct
import sys
import tempfile
import time

import orvane.adapt as ad
import orvane.ambra as ambra
import orvane.emitra as em
import orvane.pavo_emitra as pe
import orvane.qorm as q
import orvane.zemi as z

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from emitra_reader import Reader, live_ranges  # noqa: E402  (the reader written from docs/codegen-format.md)

BN_KEY = "orvane::zemi::BatchNorm2dNode"


def ftype(*shape):
    return z.TensorType(z.FloatType.FP32(), list(shape), z.Layout.Default(len(shape)))


def params(values, shape):
    return z.Params(memoryview(array.array("f", values)).cast("B").cast("f", shape))


def filled(shape, seed):
    n = 1
    for d in shape:
        n *= d
    return params([((i * 7919 + seed * 104729) % 997) / 997.0 - 0.5 for i in range(n)], shape)


class Builder:
    def __init__(self, name, shape):
        self.n = z.Network(name, z.ONNX, "1.0")
        i = z.Input([ftype(*shape)])
        self.n.addOp(i)
        self.x = i.outputs[0]
        self.seed = 0

    def add(self, op):
        self.n.addOp(op)
        self.x = op.outputs[0]
        return self.x

    def conv_bn(self, x, cin, cout, k=3, groups=1, relu=True):
        self.seed += 1
        c = self.add(z.Conv2d(x, filled([cout, cin // groups, k, k], self.seed), filled([cout], self.seed + 1),
                              1, k // 2, 1, groups))
        y = self.add(z.BatchNorm2d(c, filled([cout], self.seed + 2), filled([cout], self.seed + 3)))
        return self.add(z.Relu(y)) if relu else y

    def finish(self):
        self.n.addOp(z.Output([self.x]))
        return self.n


def resnet_like():
    """A stem and 5 residual blocks of two 3x3 convolutions each at 16 channels
    (then a 1x1 projection to 32), each convolution followed by a batch norm."""
    b = Builder("resnet", [1, 8, 16, 16])
    x = b.conv_bn(b.x, 8, 16)
    for _ in range(5):
        y = b.conv_bn(x, 16, 16)
        y = b.conv_bn(y, 16, 16, relu=False)
        x = b.add(z.Relu(b.add(z.Add(x, y))))
    for cout in (32, 32, 32, 32, 32):
        x = b.conv_bn(x, x.tensorType().shape[1], cout, k=1)
    return b.finish()


def depthwise_separable():
    """Eight blocks of a depthwise 3x3 and a pointwise 1x1 convolution, each with a batch norm."""
    b = Builder("dws", [1, 16, 16, 16])
    x = b.x
    for k in range(8):
        cout = 16 if k < 4 else 32
        cin = x.tensorType().shape[1]
        x = b.conv_bn(x, cin, cin, groups=cin)
        x = b.conv_bn(x, cin, cout, k=1)
    return b.finish()


def run_on_ambra(n):
    s = q.Session.Create([ambra.Ambra], n.view(0), [q.HostDevice.Default()])
    shape = n.ops[0].outputs[0].tensorType().shape
    count = 1
    for d in shape:
        count *= d
    data = array.array("f", [((i * 31) % 17) / 17.0 - 0.5 for i in range(count)])
    out = s.forward([q.Tensor(memoryview(data).cast("B").cast("f", shape))])[0]
    return memoryview(out).cast("B").cast("f").tolist()


def batchnorm_removal(make):
    n = make()
    before = [op.typeKey() for op in n.ops].count(BN_KEY)
    reference = run_on_ambra(n)
    ad.excutePass(n, [], ad.AdapterOptions(), 0, 0)
    after = [op.typeKey() for op in n.ops].count(BN_KEY)
    if after == before:
        return before, after, None
    got = run_on_ambra(n)
    worst = max(abs(a - b) / max(abs(b), 1e-30) for a, b in zip(got, reference))
    return before, after, worst


def records_of(folder, name):
    with open(os.path.join(folder, name + ".instr"), "rb") as f:
        return Reader(f.read()).records()[3]


def lower_bound(records, output_ids):
    """The largest sum of bytes of values alive at one position."""
    size = {}
    for r in records:
        for t in r["inputs"] + r["outputs"]:
            n = struct.calcsize("f")  # these networks are float
            for d in t["shape"]:
                n *= d
            size[t["id"]] = n
    live = live_ranges(records, output_ids)
    end = len(records) + 1
    return max(sum(size[v] for v, (a, b) in live.items() if a <= p <= b) for p in range(end + 1))


def emit(n, folder, etm, ocm=0):
    p = em.NetParams("", "", folder, "", 4096, "", "", 4, 4, 1, 3, 3, 1, ocm, "", False, etm)
    pe.MakeNetworkEmitra(n, p)


def generate(n, folder, etm, ocm=0):
    """Generates and returns the summary."""
    emit(n, folder, etm, ocm)
    with open(os.path.join(folder, n.name + ".summary.json")) as f:
        return json.load(f)


def ddr_figures(make, folder):
    n = make()
    outputs = [v.v_id for v in n.ops[-1].inputs]
    planned = generate(n, folder, -1)["ddr_bytes"]
    bound = lower_bound(records_of(folder, n.name), outputs)
    unplanned = generate(make(), folder, 0)["ddr_bytes"]
    with_ocm = generate(make(), folder, -1, -1)["ddr_bytes"]
    return planned, bound, unplanned, with_ocm


def chain(count):
    n = z.Network("chain", z.ONNX, "1.0")
    i = z.Input([ftype(1, 64)])
    n.addOp(i)
    x = i.outputs[0]
    for k in range(count - 2):
        op = z.Maximum(x, params([float(k % 5)] * 64, [1, 64]))
        n.addOp(op)
        x = op.outputs[0]
    n.addOp(z.Output([x]))
    return n


def generation_speed(folder, repeat=5):
    """Best times of generating the chain, saving it as a flat file, and saving the
    generated network (part of the generator's output) as a JSON file on its own."""
    n = chain(1000)
    flat = os.path.join(folder, "chain.flat")
    gen, save, gen_json = [], [], []
    for _ in range(repeat):
        start = time.perf_counter()
        n.dumpFlatToFile(flat)
        save.append(time.perf_counter() - start)
        start = time.perf_counter()
        emit(n, folder, -1, -1)
        gen.append(time.perf_counter() - start)
        generated = z.Network.CreateFromJsonFile(os.path.join(folder, "chain_gen.json"))
        generated.loadParamsFromFile(os.path.join(folder, "chain_gen.raw"))
        start = time.perf_counter()
        generated.dumpJsonToFile(os.path.join(folder, "again.json"))
        gen_json.append(time.perf_counter() - start)
    return min(gen), min(save), min(gen_json)


def served_check_time(make, repeat=5):
    """Best times of the served check and of making a session, on the optimised network."""
    n = make()
    ad.excutePass(n, [], ad.AdapterOptions(), 0, 0)
    check = z.Pass.Create("orvane.adapt.check_served")
    checks, sessions = [], []
    for _ in range(repeat):
        start = time.perf_counter()
        check(n)
        checks.append(time.perf_counter() - start)
        start = time.perf_counter()
        q.Session.Create([ambra.Ambra], n.view(0), [q.HostDevice.Default()])
        sessions.append(time.perf_counter() - start)
    return len(n.ops), min(checks), min(sessions)


def main():
    folder = tempfile.mkdtemp()
    try:
        print("network            batch norms before -> after   max rel. diff on Ambra (goal: 0 left, <= 1e-5)")
        for make in (resnet_like, depthwise_separable):
            before, after, worst = batchnorm_removal(make)
            if worst is None:
                print("%-18s %d -> %d   no built-in orvane.opt.* pass removed any: "
                      "the adapter's passes are missing" % (make.__name__, before, after))
            else:
                print("%-18s %d -> %d   %.2e" % (make.__name__, before, after, worst))
        print()
        print("network            DDR planned  lower bound  unplanned  planned/bound (<= 1.1)  "
              "planned/unplanned (<= 0.5)  with on-chip")
        for make in (resnet_like, depthwise_separable):
            planned, bound, unplanned, with_ocm = ddr_figures(make, folder)
            print("%-18s %11d  %11d  %9d  %22.3f  %26.3f  %12d" % (
                make.__name__, planned, bound, unplanned, planned / bound, planned / unplanned,
                with_ocm))
        print()
        gen, save, gen_json = generation_speed(folder)
        print("1,000 operations: generate %.1f ms, save as flat file %.1f ms, ratio %.2f (goal <= 4)"
              % (gen * 1e3, save * 1e3, gen / save))
        print("  of the generation: the generated network's JSON file alone %.1f ms (%.2f x the flat save)"
              % (gen_json * 1e3, gen_json / save))
        print()
        print("network            operations  served check  session on Ambra  ratio")
        for make in (resnet_like, depthwise_separable):
            ops, check, session = served_check_time(make)
            print("%-18s %10d  %9.2f ms  %13.2f ms  %5.2f" % (make.__name__, ops, check * 1e3, session * 1e3,
                                                              check / session))
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()

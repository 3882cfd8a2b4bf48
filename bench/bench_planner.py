"""FR760 memory planner: init + apply of generated networks of 1,000 and 10,000
operations on a simulated board. Prints the time per operation at both sizes,
the ratio of the two totals (near-linear planning gives about 10; above 12 is
a regression) and the ETM intermediate segment against the sum of its values."""
import random
import time

import orvane.fr760backend as fb
import orvane.qorm as q
import orvane.zemi as z


def ttype(width):
    return z.TensorType(z.FloatType.FP32(), [1, width], z.Layout.Default(2))


def generated(ops, seed=7):
    """Mostly a chain of hardware operators; one in five also reads a value up
    to 20 operations back (branches and fan-out), one in ten has two outputs."""
    rng = random.Random(seed)
    n = z.Network("bench", z.ONNX, "1.0")
    i = z.Input(ttype(256))
    n.addOp(i)
    pool = [i.outputs[0]]
    for k in range(ops - 2):
        inputs = [pool[-1]]
        if rng.random() < 0.2 and len(pool) > 2:
            inputs.append(pool[-rng.randint(2, min(20, len(pool)))])
        widths = [rng.choice([64, 256, 1024, 4096]) for _ in range(2 if rng.random() < 0.1 else 1)]
        h = z.HardOp(inputs, [z.Params(bytearray(32))], [z.Params(bytearray(128))], [k], {})
        h.inferResults([ttype(w) for w in widths])
        n.addOp(h)
        pool.extend(h.outputs)
    n.addOp(z.Output([pool[-1]]))
    return n


def timed(net, device):
    """Seconds of init + apply with the default switches."""
    start = time.perf_counter()
    bo = q.Backend.Create(fb.FR760Backend, net.view(0), device)
    bo.apply()
    seconds = time.perf_counter() - start
    bo.deinit()
    return seconds


def ftmp_figures(net, device):
    """The intermediate segment of a plan without OCM, and the sum of its values."""
    b = fb.FR760Backend(q.Backend.Create(fb.FR760Backend, net.view(0), device))
    b.ocmOptimize(fb.NONE)
    ftmp = b.logic_segment_map[fb.FTMP]
    return ftmp.byte_size, sum(v.byte_size for v in ftmp.info_map.values() if v.real)


def main():
    device = q.Device.Open("sim-fr760://0")
    nets = {size: generated(size) for size in (1000, 10000)}
    best = {size: float("inf") for size in nets}
    for _ in range(3):  # the sizes alternate, so a change of machine load hits both
        for size, net in nets.items():
            best[size] = min(best[size], timed(net, device))
    for size, net in nets.items():
        ftmp, values = ftmp_figures(net, device)
        print("%6d operations: %8.2f us per operation; FTMP segment %d bytes for %d bytes of values "
              "(%.1f%%)" % (size, best[size] / size * 1e6, ftmp, values, 100.0 * ftmp / max(values, 1)))
    ratio = best[10000] / best[1000]
    print("ratio of totals 10,000 / 1,000: %.2f (about 10 is linear; above 12 is a regression)" % ratio)


if __name__ == "__main__":
    main()

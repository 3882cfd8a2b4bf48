"""Pattern search on long chains: a pattern of three operations
(Tanhshrink on a Pavo target -> Maximum -> Tanhshrink) searched in chains of
1,000, 10,000 and 100,000 operations. Every Tanhshrink of the chain is a candidate and
is followed three operations deep; one in a hundred carries the Pavo target,
so the few matches cost little to hand to Python and the time is the
matcher's. Prints the time per operation and the ratios of the search times
from one size to the next, each about 10 when the search grows linearly with
the chain (goal: 100,000 / 10,000 at most 11).

Run: build/orvane-python bench/bench_pattern_search.py
"""
import sys
import time

import orvane.zemi as z

SIZES = (1000, 10000, 100000)
REPEATS = 7
TARGET_EVERY = 100


def chain(length):
    """Input, then `length` operations alternating Tanhshrink and Maximum, then
    Output; every TARGET_EVERY-th operation (a Tanhshrink) runs on a Pavo target."""
    t = z.TensorType(z.FloatType.FP32(), [1, 16], z.Layout.Default(2))
    n = z.Network("chain", z.ONNX, "1.0")
    i = z.Input(t)
    n.addOp(i)
    first = x = i.outputs[0]
    for k in range(length):
        op = z.Tanhshrink(x) if k % 2 == 0 else z.Maximum(x, first)
        if k % TARGET_EVERY == 0:
            op.setCompileTarget(z.PavoTarget.Init())
        n.addOp(op)
        x = op.outputs[0]
    n.addOp(z.Output([x]))
    return n


def pattern():
    t1 = z.IsOp(z.Tanhshrink).onTarget(z.PavoTarget)
    m = z.IsOp(z.Maximum, t1[0], z.Wildcard())
    return z.IsOp(z.Tanhshrink, m[0])


def best_search_time(n, p):
    best = float("inf")
    for _ in range(REPEATS):
        groups = None  # freed outside the timed region
        start = time.perf_counter()
        groups = n.search(p)
        best = min(best, time.perf_counter() - start)
    return best, len(groups)


def main():
    if not hasattr(z.Network, "search"):
        print("Network.search is not bound in this build", file=sys.stderr)
        return 1
    p = pattern()
    times = {}
    for size in SIZES:
        n = chain(size)
        seconds, matches = best_search_time(n, p)
        times[size] = seconds
        print("%6d operations: %8.3f ms, %6.3f us per operation, %d matches"
              % (size, seconds * 1e3, seconds / size * 1e6, matches))
    for small, large in zip(SIZES, SIZES[1:]):
        ratio = times[large] / times[small]
        goal = "  [<= 11]" if large == SIZES[-1] else ""
        print("ratio %d/%d: %.2f (linear growth: %.0f)%s" % (large, small, ratio, large / small, goal))
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Shape inference of convolutions: build 20,000 typed Conv2d operations and, as the
baseline in the same run, 20,000 Maximum operations over typed values.

Prints the time per operation of each and the ratio Conv2d / Maximum (both
construct a node, set its inputs and infer one output type).

    build/orvane-python bench/bench_conv_infer.py [operations]
"""
import sys
import time

import orvane.zemi as z

REPEAT = 3


def typed(shape, cls=z.Value):
    return cls(z.TensorType(z.FloatType.FP32(), shape, z.Layout.Default(len(shape))))


def best(step, count):
    """The fastest of REPEAT runs of `count` steps, in seconds per step."""
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        for _ in range(count):
            step()
        times.append(time.perf_counter() - start)
    return min(times) / count


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    x, w, b = typed([1, 64, 56, 56]), typed([128, 64, 3, 3], z.Params), typed([128], z.Params)
    conv = best(lambda: z.Conv2d(x, w, b, 2, 1, 1), count)
    maximum = best(lambda: z.Maximum(x, x), count)
    print("%d operations, best of %d" % (count, REPEAT))
    print("  %-10s %8.2f us per operation" % ("Conv2d", conv * 1e6))
    print("  %-10s %8.2f us per operation (baseline)" % ("Maximum", maximum * 1e6))
    print("ratio Conv2d / Maximum: %.2f" % (conv / maximum))


if __name__ == "__main__":
    main()

"""Export of tensor memory through the buffer protocol: the time to take a
memoryview of a 100 MB tensor against that of a 1 KB tensor, in the same run.
The export copies nothing, so the ratio is about 1 whatever the size.

Run: build/orvane-python bench/bench_tensor_export.py
"""
import time

import orvane.qorm as q
import orvane.zemi as z

REPEATS = 20000
SIZES = {"1 KB": 1 << 10, "100 MB": 100 << 20}


def tensor(byte_size):
    shape = [byte_size // 4]
    t = q.Tensor(z.TensorType(z.FloatType.FP32(), shape, z.Layout.Default(1)))
    return t.mallocOn(q.HostDevice.MemRegion())


def time_views(t):
    """Best of three runs of REPEATS exports, in seconds per export."""
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(REPEATS):
            with memoryview(t):
                pass
        best = min(best, (time.perf_counter() - start) / REPEATS)
    return best


def main():
    times = {name: time_views(tensor(size)) for name, size in SIZES.items()}
    for name, seconds in times.items():
        print("%-7s memoryview: %.2f us" % (name, seconds * 1e6))
    print("ratio 100 MB / 1 KB: %.2f" % (times["100 MB"] / times["1 KB"]))


if __name__ == "__main__":
    main()

"""Network files: save and load a chain of operations as JSON and as a flat file.

Prints the time of each step for a chain of 10,000 operations and the ratios
measured in the same run against two baselines: Python's own json.load of the
same JSON file (text parsing alone, without building a network), and the C++
floor, the same network built directly through the C++ API (a bench-only
module, build/bench/_bench_network). Every result is freed outside the timed
region.

In child processes it counts the C++ allocations per operation of a flat load
and of the floor (a bench-only counter preloaded into the child,
build/bench/liborvane_alloc_count.so), and measures the peak resident memory
a flat load adds against the file's size and against the heap the loaded
network holds.

With --large it also measures a chain of 100,000 operations: the growth of the
load times from 10,000 to 100,000 operations, and the memory figures for the
larger file.

    build/orvane-python bench/bench_network.py [--large]
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import orvane.zemi as z

BUILD = pathlib.Path(z.__file__).resolve().parents[2]
BENCH_DIR = BUILD / "bench"
sys.path.insert(0, str(BENCH_DIR))
import _bench_network as bn  # noqa: E402

REPEAT = 3
SMALL, LARGE = 10000, 100000
FLOOR_TODAY_MS_PER_10K = 32.7  # the floor before the IR changes, on this machine


def best(step, repeat=REPEAT):
    """The fastest of `repeat` runs, in seconds, and the last result. The
    previous result is freed before the clock starts."""
    times, result = [], None
    for _ in range(repeat):
        result = None
        start = time.perf_counter()
        result = step()
        times.append(time.perf_counter() - start)
    return min(times), result


def build(count):
    n = z.Network("chain", z.ONNX, "1.0")
    i = z.Input(z.TensorType(z.FloatType.FP32(), [1, 64], z.Layout.Default(2)))
    n.addOp(i)
    v = i.outputs[0]
    for _ in range(count - 2):
        op = z.Maximum(v, v)
        n.addOp(op)
        v = op.outputs[0]
    n.addOp(z.Output([v]))
    return n


def measure(count, folder, repeat):
    json_path = os.path.join(folder, f"chain{count}.json")
    flat_path = os.path.join(folder, f"chain{count}.flat")
    net = build(count)
    t = {}
    t["dump JSON"] = best(lambda: net.dumpJsonToFile(json_path), repeat)[0]
    t["dump flat"] = best(lambda: net.dumpFlatToFile(flat_path), repeat)[0]
    del net
    t["C++ floor (built through the C++ API)"], loaded = best(lambda: bn.build_chain(count), repeat)
    assert len(loaded.ops) == count
    del loaded
    t["load JSON"], loaded = best(lambda: z.Network.CreateFromJsonFile(json_path), repeat)
    assert len(loaded.ops) == count
    del loaded
    t["load flat"], loaded = best(lambda: z.Network.CreateFromFlatFile(flat_path), repeat)
    assert len(loaded.ops) == count
    del loaded

    def python_json():
        with open(json_path, encoding="utf-8") as f:
            return json.load(f)

    t["Python json.load of the JSON file"] = best(python_json, repeat)[0]
    sizes = (os.path.getsize(json_path), os.path.getsize(flat_path))
    return t, sizes, flat_path


# Run in a child: the heap in use and the resident peak around one flat load,
# and, with the counter preloaded, the allocations of the load and the floor.
CHILD = r"""
import ctypes, sys
import orvane.zemi as z
sys.path.insert(0, sys.argv[3])
import _bench_network as bn

class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]

libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2

def heap():
    m = libc.mallinfo2()
    return m.uordblks + m.hblkhd

def status():
    with open("/proc/self/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return {k: int(fields[k].split()[0]) * 1024 for k in ("VmRSS", "VmHWM")}

counted = hasattr(libc, "orvane_bench_allocations")
if counted:
    libc.orvane_bench_allocations.restype = ctypes.c_ulonglong
allocations = libc.orvane_bench_allocations if counted else (lambda: 0)
heap_before = heap()
rss_before = status()["VmRSS"]
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak starts again from here
a = allocations()
net = z.Network.CreateFromFlatFile(sys.argv[1])
b = allocations()
peak = status()["VmHWM"] - rss_before
held = heap() - heap_before
c = allocations()
floor = bn.build_chain(int(sys.argv[2]))
d = allocations()
print(peak, held, b - a, d - c, len(net.ops))
"""


def child(flat_path, count, preload):
    env = dict(os.environ)
    if preload:
        env["LD_PRELOAD"] = str(BENCH_DIR / "liborvane_alloc_count.so")
    out = subprocess.run([sys.executable, "-c", CHILD, flat_path, str(count), str(BENCH_DIR)],
                         check=True, capture_output=True, text=True, env=env).stdout.split()
    return [int(x) for x in out]


def load_memory(flat_path, count):
    """Peak resident bytes a flat load adds, and the heap bytes the network holds
    (the smallest of REPEAT runs each)."""
    runs = [child(flat_path, count, False) for _ in range(REPEAT)]
    return min(r[0] for r in runs), min(r[1] for r in runs)


def allocations(flat_path, count):
    """C++ allocations of a flat load and of the floor."""
    run = child(flat_path, count, True)
    return run[2], run[3]


def main():
    large = "--large" in sys.argv[1:]
    folder = tempfile.mkdtemp()
    small, small_sizes, small_flat = measure(SMALL, folder, REPEAT)
    print(f"{SMALL} operations; JSON {small_sizes[0] / 1e6:.1f} MB, flat {small_sizes[1] / 1e6:.1f} MB; "
          f"best of {REPEAT}")
    for name, seconds in small.items():
        print(f"  {name:<40} {seconds * 1e3:9.1f} ms  {seconds / SMALL * 1e6:7.2f} us/op")
    baseline = small["Python json.load of the JSON file"]
    floor = small["C++ floor (built through the C++ API)"]
    print("ratios (goal in brackets)")
    print(f"  load flat / C++ floor:          {small['load flat'] / floor:6.2f}   [<= 1.3]")
    print(f"  C++ floor:                      {floor * 1e3 * 10000 / SMALL:6.1f} ms per 10k operations"
          f"   [<= {0.7 * FLOOR_TODAY_MS_PER_10K:.1f}, 0.7 x {FLOOR_TODAY_MS_PER_10K}]")
    print(f"  load flat vs Python json.load:  {baseline / small['load flat']:6.2f}x faster  [>= 2.5]")
    print(f"  load JSON vs Python json.load:  {baseline / small['load JSON']:6.2f}x faster  [>= 1.5]")
    print(f"  dump flat vs dump JSON:         {small['dump JSON'] / small['dump flat']:6.2f}x faster  [>= 2]")
    print(f"  load flat vs load JSON:         {small['load JSON'] / small['load flat']:6.2f}x faster")
    load_allocs, floor_allocs = allocations(small_flat, SMALL)
    print(f"C++ allocations per operation (counter preloaded into a child process)")
    print(f"  flat load: {load_allocs / SMALL:6.1f}   C++ floor: {floor_allocs / SMALL:6.1f}   "
          f"[floor <= 40; today 60]")
    runs = [(SMALL, small_flat)]
    if large:
        big, big_sizes, big_flat = measure(LARGE, folder, 1)
        runs.append((LARGE, big_flat))
        print(f"{LARGE} operations; JSON {big_sizes[0] / 1e6:.1f} MB, flat {big_sizes[1] / 1e6:.1f} MB; one run")
        for name, seconds in big.items():
            print(f"  {name:<40} {seconds * 1e3:9.1f} ms  {seconds / LARGE * 1e6:7.2f} us/op")
        for name in ("load JSON", "load flat", "C++ floor (built through the C++ API)"):
            goal = "  [<= 11]" if name.startswith("load") else ""
            print(f"  growth {LARGE} / {SMALL}, {name}: {big[name] / small[name]:6.1f}{goal}")
    for count, flat_path in runs:
        peak, held = load_memory(flat_path, count)
        size = os.path.getsize(flat_path)
        print(f"memory, loading the flat file of {count} operations (child processes)")
        print(f"  peak added {peak / 1e6:.1f} MB; the network holds {held / 1e6:.1f} MB of heap; "
              f"the file is {size / 1e6:.1f} MB")
        print(f"  peak / held {peak / held:5.2f}  [<= 1.2];  peak / file size {peak / size:5.2f}")
    if not large:
        print("  (run with --large for 100,000 operations and the growth of the load times)")


if __name__ == "__main__":
    main()

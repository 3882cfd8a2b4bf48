"""Network files: save and load a chain of operations as JSON and as a flat file.

Prints the time of each step for a chain of 10,000 operations and the ratios
against Python's own json.load of the same JSON file, measured in the same
run (the baseline: text parsing alone, without building a network).

With --large it also measures a chain of 100,000 operations: the growth of
the load times from 10,000 to 100,000 operations, and, in child processes,
the peak resident memory that loading the flat file adds against the memory
the loaded network holds.

    build/orvane-python bench/bench_network.py [--large]
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import orvane.zemi as z

REPEAT = 3
SMALL, LARGE = 10000, 100000


def best(step, repeat=REPEAT):
    """The fastest of `repeat` runs, in seconds, and the last result."""
    times, result = [], None
    for _ in range(repeat):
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


CHILD = r"""
import sys
import orvane.zemi as z

def status():
    with open("/proc/self/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return {k: int(fields[k].split()[0]) * 1024 for k in ("VmRSS", "VmHWM")}

before = status()["VmRSS"]
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak starts again from here
net = z.Network.CreateFromFlatFile(sys.argv[1])
after = status()
print(after["VmHWM"] - before, after["VmRSS"] - before, len(net.ops))
"""


def load_memory(flat_path):
    """Peak resident bytes added while loading, and those the loaded network holds."""
    runs = []
    for _ in range(REPEAT):
        out = subprocess.run([sys.executable, "-c", CHILD, flat_path], check=True,
                             capture_output=True, text=True).stdout.split()
        runs.append((int(out[0]), int(out[1])))
    return min(runs)


def main():
    large = "--large" in sys.argv[1:]
    folder = tempfile.mkdtemp()
    small, small_sizes, small_flat = measure(SMALL, folder, REPEAT)
    print(f"{SMALL} operations; JSON {small_sizes[0] / 1e6:.1f} MB, flat {small_sizes[1] / 1e6:.1f} MB; "
          f"best of {REPEAT}")
    for name, seconds in small.items():
        print(f"  {name:<36} {seconds * 1e3:9.1f} ms  {seconds / SMALL * 1e6:7.2f} us/op")
    baseline = small["Python json.load of the JSON file"]
    print("ratios (goal in brackets)")
    print(f"  load flat vs Python json.load: {baseline / small['load flat']:6.1f}x faster  [>= 10]")
    print(f"  load flat vs load JSON:        {small['load JSON'] / small['load flat']:6.1f}x faster  [>= 5]")
    print(f"  load JSON vs Python json.load: {baseline / small['load JSON']:6.1f}x faster  [>= 2]")
    print(f"  dump flat vs dump JSON:        {small['dump JSON'] / small['dump flat']:6.1f}x faster  [>= 5]")
    flat_path = small_flat
    count = SMALL
    if large:
        big, big_sizes, flat_path = measure(LARGE, folder, 1)
        count = LARGE
        print(f"{LARGE} operations; JSON {big_sizes[0] / 1e6:.1f} MB, flat {big_sizes[1] / 1e6:.1f} MB; one run")
        for name in ("load JSON", "load flat"):
            print(f"  {name} {LARGE} / {SMALL} operations:  {big[name] / small[name]:5.1f}  [<= 11]")
    peak, held = load_memory(flat_path)
    print(f"memory, loading the flat file of {count} operations (child processes)")
    print(f"  peak added {peak / 1e6:.1f} MB, the network holds {held / 1e6:.1f} MB: "
          f"{peak / held:.2f}x  [<= 1.5]")
    if not large:
        print("  (run with --large for 100,000 operations and the growth of the load times)")


if __name__ == "__main__":
    main()

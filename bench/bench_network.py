"""Network files: save and load a chain of 10,000 operations as JSON and as a flat file.

Prints the time per operation of each step and compares loading the JSON file
with Python's own json module parsing the same file in the same run (the
baseline: text parsing alone, without building a network).

    build/orvane-python bench/bench_network.py [operations]
"""
import json
import os
import sys
import tempfile
import time

import orvane.zemi as z

REPEAT = 3


def best(step):
    """The fastest of REPEAT runs, in seconds, and the last result."""
    times, result = [], None
    for _ in range(REPEAT):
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


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    folder = tempfile.mkdtemp()
    json_path = os.path.join(folder, "chain.json")
    flat_path = os.path.join(folder, "chain.flat")

    built, net = best(lambda: build(count))
    rows = [("build (addOp from Python)", built)]
    rows.append(("dump JSON", best(lambda: net.dumpJsonToFile(json_path))[0]))
    json_load, loaded = best(lambda: z.Network.CreateFromJsonFile(json_path))
    assert len(loaded.ops) == count
    rows.append(("load JSON", json_load))
    rows.append(("dump flat", best(lambda: net.dumpFlatToFile(flat_path))[0]))
    flat_load, loaded = best(lambda: z.Network.CreateFromFlatFile(flat_path))
    assert len(loaded.ops) == count
    rows.append(("load flat", flat_load))

    def python_json():
        with open(json_path, encoding="utf-8") as f:
            return json.load(f)

    baseline = best(python_json)[0]
    rows.append(("baseline: Python json.load of the JSON file", baseline))

    print(f"{count} operations; JSON {os.path.getsize(json_path) / 1e6:.1f} MB, "
          f"flat {os.path.getsize(flat_path) / 1e6:.1f} MB; best of {REPEAT}")
    for name, seconds in rows:
        print(f"  {name:<46} {seconds * 1e3:9.1f} ms  {seconds / count * 1e6:7.2f} us/op")
    print(f"  load JSON / Python json.load:  {json_load / baseline:5.2f}x")
    print(f"  load flat / Python json.load:  {flat_load / baseline:5.2f}x")


if __name__ == "__main__":
    main()

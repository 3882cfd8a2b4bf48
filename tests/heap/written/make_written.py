"""Writes the network files of this folder: dense networks the Python API builds, as the
writers of an earlier version (7c9b66d) wrote them. Run with that version's modules:
    <build of 7c9b66d>/orvane-python make_written.py
The heap tests load them (test_load_heap.cc, FilesEarlierWritersWroteLoad)."""
import itertools
import os
import string

import orvane.zemi as z

HERE = os.path.dirname(os.path.abspath(__file__))


def f32(*shape):
    return z.TensorType(z.FloatType.FP32(), list(shape), z.Layout.Default(len(shape)))


def network():
    return z.Network("n", z.ONNX, "1.0")


def shortest_names(count):
    """The `count` shortest distinct names of letters and digits."""
    names = ("".join(t) for length in itertools.count(1)
             for t in itertools.product(string.ascii_letters + string.digits, repeat=length))
    return list(itertools.islice(names, count))


def main():
    # 1,000 short text tags on the network, and on one operation.
    n = network()
    for k in range(1000):
        n.setTag("t%d" % k, z.String("v"))
    n.dumpJsonToFile(os.path.join(HERE, "tags.json"))
    n = network()
    i = z.Input(f32(1, 4))
    for k in range(1000):
        i.setTag("t%d" % k, z.String("v"))
    n.addOp(i)
    n.addOp(z.Output([i.outputs[0]]))
    n.dumpJsonToFile(os.path.join(HERE, "op_tags.json"))
    # 3,000 empty texts under the shortest names.
    n = network()
    for name in shortest_names(3000):
        n.setTag(name, z.String(""))
    n.dumpJsonToFile(os.path.join(HERE, "short_tags.json"))
    # An operation reading one value 5,000 times.
    n = network()
    i = z.Input(f32(1, 4))
    n.addOp(i)
    n.addOp(z.Output([i.outputs[0]] * 5000))
    n.dumpJsonToFile(os.path.join(HERE, "reads_one.json"))
    # A chain of 2,000 operations without attributes, as a flat file.
    n = network()
    i = z.Input(f32(1, 4))
    n.addOp(i)
    v = i.outputs[0]
    for k in range(2000):
        op = (z.Sigmoid, z.Abs, z.Tanh, z.Sqrt)[k % 4](v)
        n.addOp(op)
        v = op.outputs[0]
    n.addOp(z.Output([v]))
    n.dumpFlatToFile(os.path.join(HERE, "chain.flat"))
    # 100 HardOps in tags, each with its empty lists and an empty map.
    n = network()
    for k in range(100):
        n.setTag("h%d" % k, z.HardOp([], [], [], [], {}))
    n.dumpJsonToFile(os.path.join(HERE, "hard_ops.json"))
    n.dumpFlatToFile(os.path.join(HERE, "hard_ops.flat"))


if __name__ == "__main__":
    main()

"""Edits with reads between: inserting, replacing or removing operations of a
network while reading positions after each edit.

Five roads, at the numbers of operations each names:
  - "front, net[1]": insertOp(1, op), then net[1], each time (5,000 and 10,000);
  - "before the last inserted": insertOpById naming the operation inserted just
    before (a pass inserting a chain after what it just inserted does this);
    its baseline names the Output at the end every time (5,000 and 10,000);
  - "random, getOpIndexById": insertOp at a random position, then
    getOpIndexById of the new operation, each time (5,000 and 20,000);
  - "replace, getOpIndexById": of a network of ReLUs that all read the Input,
    each ReLU in turn replaced by a new ReLU of the Input, then getOpIndexById
    of the new one (5,000 and 40,000);
  - "remove, getOpIndexById": of the same network, the first ReLU removed, then
    getOpIndexById of the one after it, each time (5,000 and 40,000).
The baseline, measured in the same run, is the same road without the reads
between (the same edits, then one read of the whole list): a read between
edits should cost about what an edit costs, so the ratio stays small and does
not grow with the network. The growth of each road from the smaller
size to the larger is printed beside the growth of the edits alone and what
n log n and quadratic work would give.

Then, at 100,000 ReLUs in a chain, each measured alone: removals from the
front, from the back and at random; one removal, then the first read of a
position (ten chains); one removal, then getOpIndexById of every operation.

With --against BUILD (a build folder of another checkout, e.g. one of an older
commit) the same roads run there too, and the ratios of ours to theirs are printed
per road, with the reads and without. Then every measurement runs in a fresh child
process, ours (this interpreter) and theirs (that build's) taking turns, so that
neither side runs after the other's roads or at a quieter moment.

    build/orvane-python bench/bench_network_edits.py [--against BUILD]
"""
import math
import random
import subprocess
import sys
import time

import orvane.zemi as z

REPEAT = 3
# The roads measured alone take a fraction of a second, and a run of one lands now and then a
# third slower than another, in either build alike: best of more.
REPEAT_ALONE = 7


def f32(*shape):
    return z.TensorType(z.FloatType.FP32(), list(shape), z.Layout.Default(len(shape)))


def start():
    n = z.Network("n", z.ONNX, "1")
    i = z.Input(f32(1))
    n.addOp(i)
    return n, i.outputs[0]


def front(count, reads):
    n, v = start()
    ops = [z.Output([v]) for _ in range(count)]
    begin = time.process_time()
    for op in ops:
        n.insertOp(1, op)
        if reads:
            n[1]
    len(n.ops)
    return time.process_time() - begin


def before_last(count, reads):
    n, v = start()
    end = z.Output([v])
    n.addOp(end)
    last = end
    ops = [z.Output([v]) for _ in range(count)]
    begin = time.process_time()
    for op in ops:
        # Naming the operation inserted just before reads where it went; the
        # baseline names the Output at the end, which is listed from the start.
        n.insertOpById(last.op_id, op)
        if reads:
            last = op
    len(n.ops)
    return time.process_time() - begin


def random_positions(count, reads):
    n, v = start()
    ops = [z.Output([v]) for _ in range(count)]
    rng = random.Random(5)
    positions = [rng.randint(1, k + 1) for k in range(count)]
    begin = time.process_time()
    for op, pos in zip(ops, positions):
        n.insertOp(pos, op)
        if reads:
            n.getOpIndexById(op.op_id)
    len(n.ops)
    return time.process_time() - begin


def relus(count):
    """A network of an Input and `count` ReLUs reading its value; the value, and the
    ids of the ReLUs in order."""
    n, v = start()
    ops = [z.ReLU(v) for _ in range(count)]
    for op in ops:
        n.addOp(op)
    return n, v, [op.op_id for op in ops]


def replace_each(count, reads):
    n, v, ids = relus(count)
    steps = [(old, z.ReLU(v)) for old in ids]
    begin = time.process_time()
    for old, op in steps:
        n.replaceOpById(old, op)
        if reads:
            n.getOpIndexById(op.op_id)
    len(n.ops)
    return time.process_time() - begin


def remove_first(count, reads):
    n, _, ids = relus(count)
    begin = time.process_time()
    for gone, after in zip(ids, ids[1:]):
        n.removeOpById(gone)
        if reads:
            n.getOpIndexById(after)
    len(n.ops)
    return time.process_time() - begin


ROADS = [
    ("front, net[1]", front, (5000, 10000)),
    ("before the last inserted", before_last, (5000, 10000)),
    ("random, getOpIndexById", random_positions, (5000, 20000)),
    ("replace, getOpIndexById", replace_each, (5000, 40000)),
    ("remove, getOpIndexById", remove_first, (5000, 40000)),
]


def chain_of_relus(count):
    """A network of an Input and a chain of `count` ReLUs; the ids of the ReLUs in order."""
    n, v = start()
    ids = []
    for _ in range(count):
        op = z.ReLU(v)
        n.addOp(op)
        v = op.outputs[0]
        ids.append(op.op_id)
    return n, ids


def removals(arrange):
    """Every ReLU of a chain removed, in the order arrange(ids) leaves the ids in."""
    def road(count, _):
        n, ids = chain_of_relus(count)
        arrange(ids)
        remove = n.removeOpById
        begin = time.process_time()
        for op_id in ids:
            remove(op_id)
        return time.process_time() - begin
    return road


def first_reads(count, _):
    """Ten chains: the one in the middle removed, then one position read; the time of those."""
    spent = 0.0
    for _ in range(10):
        n, ids = chain_of_relus(count)
        n.getOpIndexById(ids[0])
        begin = time.process_time()
        n.removeOpById(ids[count // 2])
        n.getOpIndexById(ids[-1])
        spent += time.process_time() - begin
    return spent


def reads_after_a_removal(count, _):
    """The ReLU in the middle of a chain removed, then getOpIndexById of every other one."""
    n, ids = chain_of_relus(count)
    n.removeOpById(ids.pop(count // 2))
    index = n.getOpIndexById
    begin = time.process_time()
    for op_id in ids:
        index(op_id)
    return time.process_time() - begin


# Roads of one edit, at one size, measured against the other build alone.
REMOVALS = [
    ("removals from the front", removals(lambda ids: None), 100000),
    ("removals from the back", removals(list.reverse), 100000),
    ("removals at random", removals(random.Random(3).shuffle), 100000),
    ("one removal, then a position read (ten chains)", first_reads, 100000),
    ("one removal, then getOpIndexById of every operation", reads_after_a_removal, 100000),
]


def best(road, count, reads):
    return min(road(count, reads) for _ in range(REPEAT))


def measure():
    """{road: {count: [with reads, without]}} in CPU seconds, best of REPEAT, and
    {road: seconds} of REMOVALS, best of REPEAT_ALONE."""
    result = {}
    for name, road, counts in ROADS:
        result[name] = {}
        for count in counts:
            result[name][count] = [best(road, count, True), best(road, count, False)]
    return result, {name: min(road(count, False) for _ in range(REPEAT_ALONE)) for name, road, count in REMOVALS}


def once_in_child(python, name, count, reads):
    run = subprocess.run([python, __file__, "--child", name, str(count), str(int(reads))],
                         stdout=subprocess.PIPE, universal_newlines=True, check=True)
    return float(run.stdout)


def measure_taking_turns(against):
    """measure() for ours and for the build `against`, each run of a road in a child
    process of its own, the two sides alternating; (ours, theirs)."""
    ours, theirs = {}, {}
    for name, _, counts in ROADS:
        ours[name], theirs[name] = {}, {}
        for count in counts:
            ours[name][count], theirs[name][count] = [], []
            for reads in (True, False):
                mine, other = [], []
                for _ in range(REPEAT):
                    mine.append(once_in_child(sys.executable, name, count, reads))
                    other.append(once_in_child(against + "/orvane-python", name, count, reads))
                ours[name][count].append(min(mine))
                theirs[name][count].append(min(other))
    ours_alone, theirs_alone = {}, {}
    for name, _, count in REMOVALS:
        mine, other = [], []
        for _ in range(REPEAT_ALONE):
            mine.append(once_in_child(sys.executable, name, count, False))
            other.append(once_in_child(against + "/orvane-python", name, count, False))
        ours_alone[name], theirs_alone[name] = min(mine), min(other)
    return (ours, ours_alone), (theirs, theirs_alone)


def main():
    if sys.argv[1:2] == ["--child"]:
        road = dict((name, road) for name, road, _ in ROADS + REMOVALS)[sys.argv[2]]
        print(road(int(sys.argv[3]), sys.argv[4] == "1"))
        return
    against = None
    if sys.argv[1:2] == ["--against"] and len(sys.argv) > 2:
        against = sys.argv[2]
    theirs = theirs_alone = None
    if against is None:
        ours, ours_alone = measure()
    else:
        (ours, ours_alone), (theirs, theirs_alone) = measure_taking_turns(against)
    print("CPU seconds, best of %d; 'reads' = a position read after every edit" % REPEAT)
    for name, _, (small, large) in ROADS:
        print("%s:" % name)
        for count in (small, large):
            with_reads, without = ours[name][count]
            line = "  %6d ops: %.3f s with reads, %.3f s without, ratio %.2f (goal: within 3)" % (
                count, with_reads, without, with_reads / without)
            if theirs is not None:
                other, other_without = theirs[name][count]
                line += "\n          against %s: %.3f s with reads (ours/theirs %.3f), %.3f s without (%.2f)" % (
                    against, other, with_reads / other, other_without, without / other_without)
            print(line)
        growth = ours[name][large][0] / ours[name][small][0]
        alone = ours[name][large][1] / ours[name][small][1]
        k = large / small
        print("  growth %d -> %d: %.1fx (the edits alone: %.1fx; n log n: %.1fx, quadratic: %.1fx)" % (
            small, large, growth, alone, k * math.log(large) / math.log(small), k * k))
    print("removals and the reads after them, a chain of %d ReLUs, best of %d:" % (REMOVALS[0][2], REPEAT_ALONE))
    for name, _, _ in REMOVALS:
        line = "  %-52s %.4f s" % (name + ":", ours_alone[name])
        if theirs_alone is not None:
            line += " against %.4f s (ours/theirs %.2f)" % (theirs_alone[name], ours_alone[name] / theirs_alone[name])
        print(line)


if __name__ == "__main__":
    main()

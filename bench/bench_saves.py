"""Saving and loading parameters: a chain of Adds, each with a parameter of its own (16 bytes),
saved and loaded as a parameter file and as a swap folder, eagerly and lazily, with and without the
MD5, moved, and saved again onto its own files, at 1,000 and 10,000 parameters (a load's time is
that of the parameters: its network is read from the JSON file before). Wall-clock seconds,
best of 3, in a folder in memory (/dev/shm) unless --disk names a folder on a disk.

With --base NAME=BUILD (repeatable; a build folder of another checkout, e.g. of an older commit) the
same roads run there too, and each road prints ours against theirs. Every turn of every build runs in
a fresh child process (ours under this interpreter, theirs under that build's), the builds taking
turns.

The growth of a lazy network saved onto its own folder from 1,000 to 8,000 parameters is printed
against the growth of a fresh save of the same network (goal: within 1.5 times).

--loads: eager loads (loadParamsFromFile, with and without the MD5) of parameter files of 64 B to
64 MiB parameters, 1 KB to 64 MB files, each load in a fresh child process (its network read from
the JSON file before, and a load of a 1 KB file), the builds taking turns, LOAD_ROUNDS times: the
best and the median time and the median count of page faults (minor faults, getrusage) of each,
ours against each base.

--warm: the same files loaded again and again in one process (after three loads of each, so that
what a process does once, and the allocator's settling on where such buffers go, are not counted),
under a limit of 1,024 open files, with glibc's malloc keeping the blocks it frees (below 32 MiB,
as it does itself once it has freed a few), WARM_LOADS times with the share of open files kept for
lazy sources free and as many with it used up by a lazily read swap folder of 200 files held, taking
turns: in a
child process per build and round, the builds taking turns, WARM_ROUNDS rounds; the best and the
median time of each, ours against each base, and each build's time with the share used up against
its time with it free (goal: within 1.1 on a local disk, 1.3 through a FUSE view).

--contention SECONDS: another process saves a set again and again (each save about 15 ms), and this
one loads it meanwhile; how many loads were refused and the longest one (goal: none refused, none
longer than 1 s).

    build/orvane-python bench/bench_saves.py [--disk FOLDER] [--base NAME=BUILD ...] [--loads] [--warm]
                                             [--contention 60]
"""
import argparse
import ctypes
import gc
import io
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import statistics
import time
from array import array

import orvane.zemi as z

ROUNDS = 3
SIZES = (1000, 10000)


def chain(count, swap):
    fp32 = z.TensorType(z.FloatType.FP32(), [1, 4], z.Layout.Default(2))
    n = z.Network("n", z.ONNX, "1.0", swap, False)
    i = z.Input(fp32)
    n.addOp(i)
    v = i.outputs[0]
    for k in range(count):
        a = z.Add(v, z.Params(memoryview(array("f", [k, k + 0.5, -k, 1.0])).cast("B").cast("f", [1, 4])))
        n.addOp(a)
        v = a.outputs[0]
    n.addOp(z.Output([v]))
    return n


def read_all(n):
    n.dumpParams(io.BytesIO())


def loaded(folder, json_name, raw, how, n=None):
    """The network of the JSON file (or `n`, made of it before) with its parameters loaded `how`."""
    if n is None:
        n = z.Network.CreateFromJsonFile(os.path.join(folder, json_name))
    raw = os.path.join(folder, raw)
    if how == "eager":
        n.loadParamsFromFile(raw, False)
    elif how == "eager, MD5":
        n.loadParamsFromFile(raw, True)
    elif how == "lazy":
        n.lazyLoadParamsFromFile(raw, False) if os.path.isfile(raw) else n.lazyLoadParamsFromDir(raw)
    else:  # lazy, MD5
        n.lazyLoadParamsFromFile(raw, True) if os.path.isfile(raw) else n.autoLoadParams(raw, True)
    return n


def roads(folder, count):
    """[(name, prepare)]: prepare() makes what the road needs and returns the timed step."""
    plain, swap = chain(count, False), chain(count, True)
    plain.dumpJsonAndParams(os.path.join(folder, "f.json"), os.path.join(folder, "f.raw"))
    swap.dumpJsonAndParams(os.path.join(folder, "s.json"), os.path.join(folder, "swap"))
    made = [0]

    def fresh(name):
        made[0] += 1
        return os.path.join(folder, "%s%d" % (name, made[0]))

    def lazily(json_name, raw):
        n = loaded(folder, json_name, raw, "lazy")
        return n

    def moved():
        other = fresh("other")
        lazily("s.json", "swap").dumpSwapParamsToDir(other)
        n = z.Network.CreateFromJsonFile(os.path.join(folder, "s.json"))
        n.lazyLoadParamsFromDir(other)
        target = fresh("moved")
        return lambda: n.dumpJsonAndParams(target + ".json", target, True)

    rows = [
        ("file: saved from memory", lambda: (lambda t=fresh("f"): plain.dumpJsonAndParams(t + ".json", t + ".raw"))),
        ("swap: saved from memory", lambda: (lambda t=fresh("s"): swap.dumpJsonAndParams(t + ".json", t))),
    ]
    for kind, json_name, raw in (("file", "f.json", "f.raw"), ("swap", "s.json", "swap")):
        for how in ("eager", "eager, MD5", "lazy", "lazy, MD5"):
            if kind == "swap" and how.startswith("eager"):
                continue
            rows.append(("%s: loaded %s, read" % (kind, how),
                         lambda j=json_name, r=raw, h=how: (
                             # The JSON is read before: the step is the parameters' load and read.
                             lambda n=z.Network.CreateFromJsonFile(os.path.join(folder, j)):
                             read_all(loaded(folder, j, r, h, n)))))
        rows.append(("%s: lazy, saved onto its own files" % kind,
                     lambda j=json_name, r=raw: (lambda n=lazily(j, r): n.dumpJsonAndParams(
                         os.path.join(folder, j), os.path.join(folder, r)))))
    rows.append(("swap: lazy, saved into another folder",
                 lambda: (lambda n=lazily("s.json", "swap"), t=fresh("into"): n.dumpSwapParamsToDir(t))))
    rows.append(("swap: lazy, moved with its JSON", moved))
    return rows


def timed(step):
    start = time.perf_counter()
    step()
    return time.perf_counter() - start


def measure(base):
    """{road: {count: seconds}}, one turn of each road."""
    result = {}
    for count in SIZES:
        folder = tempfile.mkdtemp(dir=base)
        try:
            for name, prepare in roads(folder, count):
                try:
                    seconds = timed(prepare())
                except z.Error as e:  # a road an older build cannot take
                    seconds = "failed: " + str(e).splitlines()[-1]
                result.setdefault(name, {})[count] = seconds
        finally:
            shutil.rmtree(folder)
    return result


def resave_growth(base, small=1000, large=8000):
    """Seconds of a lazy network saved onto its own folder and of a fresh save, best of ROUNDS."""
    best = {}
    folder = tempfile.mkdtemp(dir=base)
    try:
        for count in (small, large):
            net = chain(count, True)
            src = os.path.join(folder, "src%d" % count)
            net.dumpJsonAndParams(src + ".json", src)
            lazy = z.Network.CreateFromJsonFile(src + ".json")
            lazy.lazyLoadParamsFromDir(src)
            for turn in range(ROUNDS):
                for road, step in (("onto its folder", lambda: lazy.dumpSwapParamsToDir(src)),
                                   ("fresh", lambda t=os.path.join(folder, "f%d.%d" % (count, turn)):
                                    net.dumpSwapParamsToDir(t))):
                    key = "%s %d" % (road, count)
                    best[key] = min(best.get(key, float("inf")), timed(step))
    finally:
        shutil.rmtree(folder)
    return best


CONTENTION_SAVER = r"""
import os, sys, time
sys.path.insert(0, %r)
from bench_saves import chain
folder, seconds = %r, %r
net = chain(400, False)
until = time.time() + seconds
while time.time() < until:
    net.dumpJsonAndParams(os.path.join(folder, "n.json"), os.path.join(folder, "n.raw"))
"""


def contention(base, seconds):
    folder = tempfile.mkdtemp(dir=base)
    try:
        chain(400, False).dumpJsonAndParams(os.path.join(folder, "n.json"), os.path.join(folder, "n.raw"))
        start = time.perf_counter()
        chain(400, False).dumpJsonAndParams(os.path.join(folder, "m.json"), os.path.join(folder, "m.raw"))
        one_save = time.perf_counter() - start
        saver = subprocess.Popen([sys.executable, "-c", CONTENTION_SAVER % (
            os.path.dirname(os.path.abspath(__file__)), folder, seconds)])
        loads, refused, longest = 0, [], 0.0
        while saver.poll() is None:
            start = time.perf_counter()
            try:
                n = z.Network.CreateFromJsonFile(os.path.join(folder, "n.json"))
                n.loadParamsFromFile(os.path.join(folder, "n.raw"), False)
            except z.Error as e:
                refused.append(str(e).splitlines()[-1])
            longest = max(longest, time.perf_counter() - start)
            loads += 1
        print("contention: a save takes %.1f ms; %d loads over %d s of saves: %d refused, the longest %.3f s "
              "(goal: none refused, none longer than 1 s)" % (one_save * 1000, loads, seconds, len(refused), longest))
        for why in refused[:3]:
            print("  refused:", why)
    finally:
        shutil.rmtree(folder)


# Parameter files loaded eagerly by --loads: (name, the sizes of their parameters in bytes).
CNN = [3 * 3 * 3 * 32, 32, 3 * 3 * 32 * 64, 64, 3 * 3 * 64 * 64, 64, 3 * 3 * 64 * 64, 64, 3 * 3 * 64 * 128, 128,
       128 * 256, 256, 256 * 10, 10]  # floats: about 0.8 MB
LOAD_FILES = [
    ("16 x 64 B (1 KB)", [64] * 16),
    ("2,000 x 64 B", [64] * 2000),
    ("2,000 x 2 KB", [2048] * 2000),
    ("20 x 12-25 KB", [12000 + 652 * k for k in range(20)]),
    ("20 x 50 KB", [50000] * 20),
    ("5 x 200 KB", [200000] * 5),
    ("a CNN's 0.8 MB", [4 * n for n in CNN]),
    ("8 x 1 MiB", [1 << 20] * 8),
    ("1 x 8 MiB", [8 << 20]),
    ("1 x 64 MiB", [64 << 20]),
]
LOAD_ROUNDS = 9


def params_network(sizes):
    """Input -> a HardOp holding a parameter of each size (bytes, of floats) -> Output."""
    fp32 = z.TensorType(z.FloatType.FP32(), [1, 4], z.Layout.Default(2))
    n = z.Network("n", z.ONNX, "1.0", False, False)
    i = z.Input(fp32)
    params = []
    for size in sizes:
        data = array("f")
        data.frombytes(os.urandom(size))
        params.append(z.Params(data))
    hard = z.HardOp([i.outputs[0]], [], params, [1], {})
    hard.inferResults([fp32])
    for op in (i, hard, z.Output([hard.outputs[0]])):
        n.addOp(op)
    return n


def prepare_loads(folder):
    for k, (_, sizes) in enumerate(LOAD_FILES):
        params_network(sizes).dumpJsonAndParams(os.path.join(folder, "%d.json" % k), os.path.join(folder, "%d.raw" % k))
    chain(200, True).dumpJsonAndParams(os.path.join(folder, "swap.json"), os.path.join(folder, "swap"))


def python(build):
    """The interpreter of `build` (None: this one)."""
    return sys.executable if build is None else os.path.join(build, "orvane-python")


def prepared_loads(top, builds):
    """A folder in `top` for each build with the files of LOAD_FILES it wrote: {name: folder}."""
    folders = {}
    for name, build in builds:
        folders[name] = os.path.join(top, name)
        os.mkdir(folders[name])
        subprocess.run([python(build), os.path.abspath(__file__), "--prepare-loads", folders[name]], check=True)
    return folders


def load_child(folder, k, md5):
    """One eager load of file `k`: its seconds and minor page faults (after a load of the smallest
    file, so that what the process does once, such as starting the MD5's library, is not counted)."""
    first = z.Network.CreateFromJsonFile(os.path.join(folder, "0.json"))
    first.loadParamsFromFile(os.path.join(folder, "0.raw"), True)
    n = z.Network.CreateFromJsonFile(os.path.join(folder, "%d.json" % k))
    raw = os.path.join(folder, "%d.raw" % k)
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    start = time.perf_counter()
    n.loadParamsFromFile(raw, md5)
    seconds = time.perf_counter() - start
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
    print(json.dumps([seconds, faults]))


def loads(base, builds):
    """Every file of LOAD_FILES loaded by every build in turn, with and without the MD5."""
    top = tempfile.mkdtemp(dir=base)
    try:
        folders = prepared_loads(top, builds)
        got = {}
        for _ in range(LOAD_ROUNDS):
            for k in range(len(LOAD_FILES)):
                for md5 in (False, True):
                    for name, build in builds:
                        out = subprocess.run([python(build), os.path.abspath(__file__), "--load-child", folders[name],
                                              str(k), str(int(md5))], stdout=subprocess.PIPE,
                                             universal_newlines=True, check=True).stdout
                        got.setdefault((k, md5, name), []).append(json.loads(out))
    finally:
        shutil.rmtree(top)
    print("eager loads, %d in fresh processes each, in %s: best and median ms, median page faults" % (
        LOAD_ROUNDS, base or tempfile.gettempdir()))
    for k, (what, sizes) in enumerate(LOAD_FILES):
        for md5 in (False, True):
            figures = {}
            for name, _ in builds:
                runs = got[k, md5, name]
                figures[name] = (min(r[0] for r in runs), statistics.median(r[0] for r in runs),
                                 statistics.median(r[1] for r in runs))
            best, median, faults = figures["ours"]
            line = "  %-18s %-7s %7.3f %7.3f ms %6d faults" % (what, "MD5" if md5 else "", best * 1000,
                                                              median * 1000, faults)
            for name, _ in builds[1:]:
                b, m, f = figures[name]
                line += "   %s %7.3f %7.3f ms %6d faults (ours/theirs %.2f, %.2f)" % (
                    name, b * 1000, m * 1000, f, best / b, median / m)
            print(line)


WARM_LOADS = 15
WARM_ROUNDS = 3


def warm_child(folder):
    """Every file of LOAD_FILES loaded WARM_LOADS times in this process with the share of kept
    descriptors free and as many with it used up, the two taking turns, with and without the MD5:
    the seconds of each load."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    # As glibc's malloc stands after it has freed a few large blocks (its threshold for mapping a
    # block on its own raised to the most it sets itself, 32 MiB) and keeping what it frees: the
    # loads' buffers come back from the heap, whatever the order of the loads.
    libc = ctypes.CDLL(None)
    if hasattr(libc, "mallopt"):
        libc.mallopt(-3, 32 << 20)  # M_MMAP_THRESHOLD
        libc.mallopt(-1, 2 ** 31 - 1)  # M_TRIM_THRESHOLD
    nets = [z.Network.CreateFromJsonFile(os.path.join(folder, "%d.json" % k)) for k in range(len(LOAD_FILES))]
    times = {}
    held = []

    def share(used):
        if used and not held:
            held.append(z.Network.CreateFromJsonFile(os.path.join(folder, "swap.json")))
            held[-1].lazyLoadParamsFromDir(os.path.join(folder, "swap"))
        elif not used and held:
            held.pop()
            gc.collect()

    for k, n in enumerate(nets):
        raw = os.path.join(folder, "%d.raw" % k)
        for md5 in (False, True):
            for _ in range(3):  # the allocator settles on where the buffers of such a load go
                n.loadParamsFromFile(raw, md5)
            for turn in range(2 * WARM_LOADS):
                used = turn % 2 == (turn // 2) % 2  # free, used, used, free, ...
                share(used)
                start = time.perf_counter()
                n.loadParamsFromFile(raw, md5)
                times.setdefault("%d %d %s" % (k, md5, "used up" if used else "free"), []).append(
                    time.perf_counter() - start)
    print(json.dumps(times))


def warm(base, builds):
    """Every file of LOAD_FILES loaded again and again in one process by every build in turn."""
    top = tempfile.mkdtemp(dir=base)
    try:
        folders = prepared_loads(top, builds)
        got = {}
        for _ in range(WARM_ROUNDS):
            for name, build in builds:
                out = subprocess.run([python(build), os.path.abspath(__file__), "--warm-child", folders[name]],
                                     stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout
                for key, runs in json.loads(out).items():
                    got.setdefault((name, key), []).extend(runs)
    finally:
        shutil.rmtree(top)
    print("eager loads, %d in one process, %d rounds, under a limit of 1,024 open files, in %s: best and median ms"
          % (WARM_LOADS, WARM_ROUNDS, base or tempfile.gettempdir()))
    for k, (what, _) in enumerate(LOAD_FILES):
        for md5 in (False, True):
            for share in ("free", "used up"):
                figures = {}
                for name, _ in builds:
                    runs = got[name, "%d %d %s" % (k, md5, share)]
                    free = got[name, "%d %d free" % (k, md5)]
                    figures[name] = (min(runs), statistics.median(runs), statistics.median(runs) / statistics.median(free))
                best, median, used = figures["ours"]
                line = "  %-18s %-4s share %-8s %7.3f %7.3f ms" % (what, "MD5" if md5 else "", share, best * 1000,
                                                                 median * 1000)
                if share == "used up":
                    line += " (against free %.2f)" % used
                for name, _ in builds[1:]:
                    b, m, u = figures[name]
                    line += "   %s %7.3f %7.3f ms (ours/theirs %.2f, %.2f)" % (name, b * 1000, m * 1000, best / b,
                                                                             median / m)
                    if share == "used up":
                        line += " (against free %.2f)" % u
                print(line)


def child_main(base):
    print(json.dumps({"roads": measure(base), "growth": resave_growth(base)}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--disk", help="a folder on a disk to save in (default: /dev/shm)")
    parser.add_argument("--base", action="append", default=[], help="NAME=BUILD of another checkout")
    parser.add_argument("--contention", type=int, help="seconds of saves following each other")
    parser.add_argument("--loads", action="store_true", help="eager loads of files of several sizes")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--prepare-loads", help=argparse.SUPPRESS)
    parser.add_argument("--load-child", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--warm", action="store_true", help="eager loads again and again in one process")
    parser.add_argument("--warm-child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    base = args.disk or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    if args.child:
        return child_main(base)
    if args.prepare_loads:
        return prepare_loads(args.prepare_loads)
    if args.load_child:
        folder, k, md5 = args.load_child
        return load_child(folder, int(k), md5 == "1")
    if args.warm_child:
        return warm_child(args.warm_child)
    if args.contention:
        return contention(base, args.contention)
    builds = [("ours", None)] + [tuple(b.split("=", 1)) for b in args.base]
    if args.loads:
        return loads(base, builds)
    if args.warm:
        return warm(base, builds)
    best = {}
    for _ in range(ROUNDS):
        for name, build in builds:
            # Every turn, ours too, in a fresh process: none runs after what an earlier turn left.
            command = [python(build), os.path.abspath(__file__), "--child"]
            if args.disk:
                command += ["--disk", args.disk]
            got = json.loads(subprocess.run(command, stdout=subprocess.PIPE, universal_newlines=True,
                                            check=True).stdout)
            mine = best.setdefault(name, {"roads": {}, "growth": {}})
            for road, counts in got["roads"].items():
                for count, seconds in counts.items():
                    key = (road, int(count))
                    known = mine["roads"].get(key, float("inf"))
                    mine["roads"][key] = seconds if isinstance(seconds, str) or isinstance(known, str) \
                        else min(known, seconds)
            for key, seconds in got["growth"].items():
                mine["growth"][key] = min(mine["growth"].get(key, float("inf")), seconds)
    print("wall-clock seconds, best of %d, in %s" % (ROUNDS, base or tempfile.gettempdir()))
    ours = best["ours"]["roads"]
    def shown(seconds):
        return seconds if isinstance(seconds, str) else "%.3f s" % seconds

    for road, count in [(road, count) for road in dict.fromkeys(r for r, _ in ours) for count in SIZES]:
        mine = ours[road, count]
        line = "  %-42s %6d: %s" % (road, count, shown(mine))
        for name, _ in builds[1:]:
            theirs = best[name]["roads"].get((road, count), "-")
            both = not isinstance(theirs, str) and not isinstance(mine, str)
            line += "   %s %s" % (name, shown(theirs) + (" (ours/theirs %.2f)" % (mine / theirs) if both else ""))
        print(line)
    for name, _ in builds:
        g = best[name]["growth"]
        growth = (g["onto its folder 8000"] / g["onto its folder 1000"]) / (g["fresh 8000"] / g["fresh 1000"])
        print("%s: a lazy network saved onto its own folder grows %.2f times as much as a fresh save from 1,000 "
              "to 8,000 parameters (goal: within 1.5): %.3f -> %.3f s, fresh %.3f -> %.3f s" % (
                  name, growth, g["onto its folder 1000"], g["onto its folder 8000"], g["fresh 1000"], g["fresh 8000"]))


if __name__ == "__main__":
    main()

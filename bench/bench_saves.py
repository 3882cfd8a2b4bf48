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

--contention SECONDS: another process saves a set again and again (each save about 15 ms), and this
one loads it meanwhile; how many loads were refused and the longest one (goal: none refused, none
longer than 1 s).

    build/orvane-python bench/bench_saves.py [--disk FOLDER] [--base NAME=BUILD ...] [--contention 60]
"""
import argparse
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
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


def child_main(base):
    print(json.dumps({"roads": measure(base), "growth": resave_growth(base)}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--disk", help="a folder on a disk to save in (default: /dev/shm)")
    parser.add_argument("--base", action="append", default=[], help="NAME=BUILD of another checkout")
    parser.add_argument("--contention", type=int, help="seconds of saves following each other")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    base = args.disk or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    if args.child:
        return child_main(base)
    if args.contention:
        return contention(base, args.contention)
    builds = [("ours", None)] + [tuple(b.split("=", 1)) for b in args.base]
    best = {}
    for _ in range(ROUNDS):
        for name, build in builds:
            # Every turn, ours too, in a fresh process: none runs after what an earlier turn left.
            python = sys.executable if build is None else os.path.join(build, "orvane-python")
            command = [python, os.path.abspath(__file__), "--child"]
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

"""What a session costs once another session on the same backends exists.

A ResNet-18-shaped network (bench_networks.py's description, batch 1, 224 x 224)
on Ambra at 2 threads: the first session (`Session.Create`), then 4 sessions
made with `Session.CreateWithBackends` on the first one's backends and 4 made
with `sub(0)`. For each: its creation time, the resident memory it added
(measured before its first forward) and its first forward. Every figure is
the median over the extra sessions and over the turns; each turn is a fresh
child process, so what one measurement leaves in the allocator does not
reach another.

Goals: an extra session of either kind costs at most 0.4x the first
session's memory and no more creation time than at 7c9b66d (given with
`--base`, measured in the same run, in turn with this build); its first
forward takes about what a later forward takes.

    build/orvane-python bench/bench_sessions.py [--turns N] [--base LABEL=BUILD_DIR ...]

e.g. `--base 7c9b66d=/work/base-7c9/build --base d47e1e8=/work/base-d47/build`:
each base runs this same measurement under its own `orvane-python`.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
THREADS = 2
EXTRA = 4


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure():
    """One turn, in this process: the figures as a dict of lists (ms, bytes)."""
    sys.path.insert(0, HERE)
    import bench_networks as bn  # sets OMP_WAIT_POLICY before the OpenMP runtime loads
    import peer
    import orvane.ambra as ambra
    import orvane.qorm as q

    ambra.Ambra.setThreadsNum(THREADS)
    shape = [1, 3, 224, 224]
    net, t = bn.build(bn.resnet18(), shape)
    net, _ = bn.optimise(net)  # batch norms folded: the convolutions run as one with their activations
    x = [q.Tensor(memoryview(peer.pattern_values(peer.numel(shape), 11, 1.0 / 6)).cast("B").cast("f", shape), t)]
    out = {"create": [], "memory": [], "first forward": [], "later forward": []}

    def made(make):
        before = resident_bytes()
        start = time.perf_counter()
        s = make()
        created = time.perf_counter() - start
        grown = resident_bytes() - before
        start = time.perf_counter()
        s.forward(x)
        first = time.perf_counter() - start
        return s, created * 1e3, grown, first * 1e3

    kept = []
    first, created, grown, forward = made(lambda: q.Session.Create([ambra.Ambra], net, [q.HostDevice.Default()]))
    later = []
    for _ in range(5):
        start = time.perf_counter()
        first.forward(x)
        later.append((time.perf_counter() - start) * 1e3)
    figures = {"first": {"create": created, "memory": grown, "first forward": forward,
                         "later forward": statistics.median(later)}}
    for kind, make in (("CreateWithBackends", lambda: q.Session.CreateWithBackends(net, first.backends)),
                       ("sub(0)", lambda: first.sub(0))):
        rows = {"create": [], "memory": [], "first forward": []}
        for _ in range(EXTRA):
            s, created, grown, forward = made(make)
            kept.append(s)
            rows["create"].append(created)
            rows["memory"].append(grown)
            rows["first forward"].append(forward)
        figures[kind] = rows
    return figures


def turn(python):
    done = subprocess.run([python, os.path.abspath(__file__), "--child"], stdout=subprocess.PIPE, check=True,
                          universal_newlines=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--turns", type=int, default=3)
    parser.add_argument("--base", action="append", default=[], metavar="LABEL=BUILD_DIR",
                        help="another build measured in turn with this one")
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure()))
        return
    builds = [("this build", sys.executable)]
    for given in args.base:
        label, _, folder = given.partition("=")
        python = os.path.join(folder, "orvane-python")
        if not os.access(python, os.X_OK):
            print("%s: no %s, not measured" % (label, python))
            continue
        builds.append((label, python))
    turns = {label: [] for label, _ in builds}
    for _ in range(max(1, args.turns)):
        for label, python in builds:
            turns[label].append(turn(python))

    print("ResNet-18-shaped network, batch 1, %d threads; %d extra sessions of each kind; medians over %d turns"
          % (THREADS, EXTRA, max(1, args.turns)))
    mib = 1024.0 * 1024.0
    summary = {}
    for label, _ in builds:
        runs = turns[label]
        first = {k: statistics.median(r["first"][k] for r in runs) for k in runs[0]["first"]}
        print("\n%s" % label)
        print("  first session: created in %.0f ms, +%.0f MiB; first forward %.1f ms, later forwards %.1f ms"
              % (first["create"], first["memory"] / mib, first["first forward"], first["later forward"]))
        summary[label] = {}
        for kind in ("CreateWithBackends", "sub(0)"):
            med = {k: statistics.median(v for r in runs for v in r[kind][k]) for k in runs[0][kind]}
            summary[label][kind] = (med["create"] / first["create"], med["memory"] / first["memory"])
            print("  each %-18s created in %5.0f ms (%.2fx the first), +%4.0f MiB (%.2fx the first); "
                  "first forward %.1f ms" % (kind, med["create"], med["create"] / first["create"],
                                             med["memory"] / mib, med["memory"] / first["memory"],
                                             med["first forward"]))
    print()
    ours = summary["this build"]
    for kind in ("CreateWithBackends", "sub(0)"):
        line = "%-18s memory %.2fx the first (goal: at most 0.4x)" % (kind, ours[kind][1])
        for label, _ in builds[1:]:
            line += "; creation %.2fx the first against %.2fx at %s" % (ours[kind][0], summary[label][kind][0], label)
        print(line)


if __name__ == "__main__":
    main()

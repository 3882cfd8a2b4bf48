"""Sessions sharing one backend, forwarding on several threads at once.

A Python forward holds the interpreter lock, so the measurement is a C++ program,
bench/session_threads.cc, compiled by this script against each build it compares (the
build's headers and libraries; this tree's source of the program). It makes S sessions on
one host backend, one after the other (they share what the backend made, where the build
shares it), and each forwards F times on a thread of its own, the library kernels at T
threads: a small image network of convolutions run as one with their ReLUs, a max pool and
a softmax over the channels (`network()` there). Each figure is the wall time of all the
forwards (and the processor time the process took meanwhile), the best of `--turns` runs,
the builds run in turn; every output is compared with a lone forward's, byte for byte.

Goal: sessions sharing kernels on several threads at least as fast as at d47e1e8, whose
sessions made kernels of their own (given with `--base`).

    build/orvane-python bench/bench_session_threads.py [--turns N] [--cpus LIST]
                                                         [--base LABEL=BUILD_DIR ...]

e.g. `--base d47e1e8=/work/base-d47/build --base 2f59afc=/work/base-2f5/build`;
`--cpus 0,1` runs every program on those processors only (taskset).
"""
import argparse
import json
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "session_threads.cc")
# (sessions, forwards of each, library threads)
ROWS = [(1, 2400, 1), (2, 1200, 1), (4, 600, 1), (6, 400, 1), (6, 400, 2)]


def source_tree(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                return line.split("=", 1)[1].strip()
    raise SystemExit("%s: no CMAKE_HOME_DIRECTORY in its CMakeCache.txt" % build)


def compile_for(build, folder, label):
    """The program built against `build` (its tree's headers, its libraries)."""
    libs = os.path.join(build, "python", "orvane")
    program = os.path.join(folder, "session_threads_" + "".join(c if c.isalnum() else "_" for c in label))
    subprocess.run(["c++", "-O2", "-std=c++17", "-DFMT_SHARED", "-I" + os.path.join(source_tree(build), "include"),
                    SOURCE, "-o", program, "-L" + libs, "-Wl,-rpath," + libs, "-Wl,--no-as-needed",
                    "-lorvane_ambra", "-lorvane_qorm", "-lorvane_zemi", "-lorvane_utils", "-lfmt", "-pthread"],
                   check=True)
    return program


def run(program, row, cpus):
    sessions, forwards, threads = row
    command = [program, str(sessions), str(forwards), str(threads)]
    if cpus:
        command = ["taskset", "-c", cpus] + command
    env = dict(os.environ, OMP_WAIT_POLICY=os.environ.get("OMP_WAIT_POLICY", "PASSIVE"))
    done = subprocess.run(command, stdout=subprocess.PIPE, check=True, universal_newlines=True, env=env)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--turns", type=int, default=5)
    parser.add_argument("--cpus", default="", help="processors to run on (taskset -c)")
    parser.add_argument("--base", action="append", default=[], metavar="LABEL=BUILD_DIR",
                        help="another build measured in turn with this one")
    args = parser.parse_args()
    ours = os.path.join(os.path.dirname(HERE), "build")
    builds = [("this build", ours)]
    for given in args.base:
        label, _, folder = given.partition("=")
        if not os.path.isfile(os.path.join(folder, "CMakeCache.txt")):
            print("%s: no build in %s, not measured" % (label, folder))
            continue
        builds.append((label, folder))
    with tempfile.TemporaryDirectory() as folder:
        programs = [(label, compile_for(build, folder, label)) for label, build in builds]
        best = {(label, row, kind): None for label, _ in programs for row in ROWS for kind in ("seconds", "cpu")}
        differing = {label: 0 for label, _ in programs}
        for _ in range(max(1, args.turns)):
            for row in ROWS:
                for label, program in programs:
                    got = run(program, row, args.cpus)
                    differing[label] += got["differing"]
                    for kind in ("seconds", "cpu"):
                        if best[(label, row, kind)] is None or got[kind] < best[(label, row, kind)]:
                            best[(label, row, kind)] = got[kind]

    print("Sessions on one host backend, each forwarding on a thread of its own; best of %d turns%s"
          % (max(1, args.turns), ", on processors " + args.cpus if args.cpus else ""))
    for kind, title in (("seconds", "wall time"), ("cpu", "processor time")):
        header = "%-30s" % ("%s: sessions x forwards" % title) + "".join("%14s" % label for label, _ in programs)
        header += "".join("%16s" % ("ours / " + label) for label, _ in programs[1:])
        print("\n" + header)
        for row in ROWS:
            line = "%-30s" % ("%d x %d, %d thread%s" % (row[0], row[1], row[2], "" if row[2] == 1 else "s"))
            line += "".join("%12.3f s" % best[(label, row, kind)] for label, _ in programs)
            line += "".join("%15.2fx" % (best[("this build", row, kind)] / best[(label, row, kind)])
                            for label, _ in programs[1:])
            print(line)
    print()
    for label, _ in programs:
        if differing[label]:
            print("%s: %d forwards differ from a lone forward" % (label, differing[label]))
    if len(programs) > 1:
        worst = ["%.2fx %s's" % (max(best[("this build", row, "seconds")] / best[(label, row, "seconds")]
                                     for row in ROWS if row[0] > 1), label) for label, _ in programs[1:]]
        print("several sessions at once, at worst: %s wall time (goal: at most 1.0x d47e1e8's)" % ", ".join(worst))


if __name__ == "__main__":
    main()

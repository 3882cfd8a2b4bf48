"""Pieces shared by the Python tests: constants, small type makers and the run of
an empty-handle table in a child interpreter."""
import gc
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

import orvane.zemi as z

# The first line of the Error every member of an empty handle raises.
CHECK_LINE = "Check failed: (data_ != nullptr) is false"
EMPTY_CHECK = CHECK_LINE + "\n"


def tensor(element, shape):
    """A tensor type of `element` with the default layout of its rank."""
    return z.TensorType(element, list(shape), z.Layout.Default(len(shape)))


def f32(*shape):
    return tensor(z.FloatType.FP32(), shape)


def as_f32(x):
    """x rounded to a 32-bit float, as the library stores it."""
    return struct.unpack("f", struct.pack("f", x))[0]


def untyped_value():
    """A value without a type, made by an operation."""
    return z.Input(z.TensorType()).outputs[0]


def error_of(call):
    """The text of the Error that `call()` raises; AssertionError when it raises none."""
    try:
        call()
    except z.Error as e:
        return str(e)
    raise AssertionError("no Error")


def overload_doc(cls, overload):
    """The docstring of `__init__` overload number `overload` (as pybind11 counts them)."""
    text = cls.__init__.__doc__.split("\n%d. " % overload)[1]
    return text.split("\n\n%d. " % (overload + 1))[0].split(") -> None\n\n", 1)[1]


def cpu_seconds(step):
    """The CPU time step() takes in this process, the cyclic garbage collector off
    meanwhile: what other processes of a loaded machine run does not count."""
    collecting = gc.isenabled()
    gc.disable()
    try:
        start = time.process_time()
        step()
        return time.process_time() - start
    finally:
        if collecting:
            gc.enable()


def growth_limit(small, large):
    """The most a road may grow from `small` to `large` against the growth of its
    baseline, a road of linear work: halfway, as factors go, between a log factor more
    (log large / log small: O(n log n)) and large / small more (O(n^2)); from 2,500 to
    10,000, 2.2 times, between 1.2 and 4."""
    return math.sqrt(large / small * math.log(large) / math.log(small))


def cpu_growth(probe, baseline, small, large, limit, turns=6):
    """How many times the growth of the probe's CPU time from `small` to `large` is that
    of the baseline's. probe(n) and baseline(n) prepare outside the clock and return what
    is timed (called with no argument); the four run in turns, small before large, each
    keeping its best time, until after two turns the growth is below `limit`, or three
    times that (no noise makes that much), or `turns` have run. Returns the growth and the
    best times {(road, n): seconds}, road "probe" or "baseline"."""
    best = {(road, n): float("inf") for road in ("probe", "baseline") for n in (small, large)}
    for turn in range(turns):
        for n in (small, large):
            for road, make in (("probe", probe), ("baseline", baseline)):
                step = make(n)
                best[road, n] = min(best[road, n], cpu_seconds(step))
                step = None
        growth = (best["probe", large] / max(best["probe", small], 1e-9)) / \
            (best["baseline", large] / max(best["baseline", small], 1e-9))
        if turn >= 1 and not limit <= growth <= 3 * limit:
            break
    return growth, best


class GrowthChecks(unittest.TestCase):
    """Checks that some work grows as a baseline's does (within a log factor), which a
    loaded machine cannot fail: CPU times (what other processes run does not count), the
    best of turns, and growth from one size to a larger one compared with growth, so that
    what slows both roads (a busy cache, another clock rate) and what a road costs more
    at every size fall out; the limit stands far from both O(n log n) and O(n^2)."""

    def assertGrowsAsBaseline(self, probe, baseline, small, large, what=""):
        limit = growth_limit(small, large)
        growth, best = cpu_growth(probe, baseline, small, large, limit)
        times = ", ".join("%s %.4f s at %d, %.4f s at %d" % (road, best[road, small], small, best[road, large], large)
                          for road in ("probe", "baseline"))
        self.assertLess(growth, limit, "%sthe probe grows %.1f times as much as the baseline (at most %.1f): %s"
                        % (what + ": " if what else "", growth, limit, times))


class Scratch(unittest.TestCase):
    """A test case with a new, empty folder `self.dir`, removed afterwards."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)


def run_python(code):
    """Runs `code` (dedented) in a child interpreter with this one's module path, so a
    crash ends only the child; returns the completed process, its output and errors
    together in `stdout`."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True, timeout=120, env=env)


_EMPTY_HANDLE_LOOP = """
results = []
for name, (o, exprs) in calls.items():
    assert not o.defined(), name
    for expr in exprs:
        try:
            eval(expr)
            results.append([name, expr, "no error"])
        except z.Error as e:
            results.append([name, expr, str(e)])
        except Exception as e:
            results.append([name, expr, "%s: %s" % (type(e).__name__, e)])
"""


def run_empty_handle_table(test, setup, after=""):
    """Evaluates every expression of an empty-handle table in a child interpreter,
    so that a crash fails `test` with its output instead of ending the run.

    `setup` binds `calls` to {class name: (empty object, [expressions])}; each
    expression is evaluated with the object as `o`. `after` runs next (checks of
    what works on empty handles). Returns the rows [class name, expression,
    outcome], the outcome being the Error text, "no error" or "<class>: <text>"
    for another exception.
    """
    script = "\n".join([
        "import json",
        "import orvane.zemi as z",
        textwrap.dedent(setup),
        _EMPTY_HANDLE_LOOP,
        textwrap.dedent(after),
        "print(json.dumps(results))",
    ])
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    test.assertEqual(run.returncode, 0, run.stderr)
    return json.loads(run.stdout)

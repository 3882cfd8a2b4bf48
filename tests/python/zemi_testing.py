"""Pieces shared by the Python tests: constants, small type makers and the run of
an empty-handle table in a child interpreter."""
import contextlib
import ctypes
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


# The least CPU time one measurement of a road at a size takes: a step that takes less is
# prepared and run again until its runs together took this long, and counts as their mean.
# Within a millisecond or two, a preemption, a cache another process emptied or a page the
# system hands over is a large share of what is measured.
MEASURED_SECONDS = 0.03


def cpu_seconds_each(make, n):
    """The mean CPU time of the steps make(n) returns (each prepared outside the clock, and
    dropped before the next is made), run until together they took MEASURED_SECONDS."""
    total, runs = 0.0, 0
    while runs == 0 or total < MEASURED_SECONDS:
        step = make(n)
        total += cpu_seconds(step)
        runs += 1
        step = None
    return total / runs


_LIBC = ctypes.CDLL(None)
_M_TRIM_THRESHOLD, _M_MMAP_THRESHOLD = -1, -3
_MALLOC_DEFAULT_THRESHOLD = 128 * 1024  # both, as glibc starts
_MMAP_THRESHOLD_MOST = 32 * 1024 * 1024  # the most glibc sets itself on 64-bit


@contextlib.contextmanager
def memory_kept():
    """Within it, memory the process frees stays with it for the next step (glibc's malloc
    maps no block on its own and gives no part of its heap back), so a step's CPU time counts
    its work, not the system zeroing pages it takes back: that cost jumps where blocks pass
    the allocator's threshold (128 KiB) and grows with the load on the machine (ten Reshapes
    of rank 40,000 that took 2,000 pages anew each time cost four times as much as ten that
    took none, at 5,000 the same). Afterwards glibc's starting thresholds again, and the heap
    trimmed. Nothing where the C library has no mallopt."""
    mallopt = getattr(_LIBC, "mallopt", None)
    if mallopt is None:
        yield
        return
    mallopt(_M_MMAP_THRESHOLD, _MMAP_THRESHOLD_MOST)
    mallopt(_M_TRIM_THRESHOLD, 2 ** 31 - 1)
    try:
        yield
    finally:
        mallopt(_M_MMAP_THRESHOLD, _MALLOC_DEFAULT_THRESHOLD)
        mallopt(_M_TRIM_THRESHOLD, _MALLOC_DEFAULT_THRESHOLD)
        _LIBC.malloc_trim(0)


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
    measured as cpu_seconds_each does with the memory the process frees kept (memory_kept)
    and keeping its best time, until after two turns the growth is below `limit`, or three
    times that (no noise makes that much), or `turns` have run. Returns the growth and the
    best times {(road, n): seconds}, road "probe" or "baseline"."""
    best = {(road, n): float("inf") for road in ("probe", "baseline") for n in (small, large)}
    with memory_kept():
        for turn in range(turns):
            for n in (small, large):
                for road, make in (("probe", probe), ("baseline", baseline)):
                    best[road, n] = min(best[road, n], cpu_seconds_each(make, n))
            growth = (best["probe", large] / max(best["probe", small], 1e-9)) / \
                (best["baseline", large] / max(best["baseline", small], 1e-9))
            if turn >= 1 and not limit <= growth <= 3 * limit:
                break
    return growth, best


class GrowthChecks(unittest.TestCase):
    """Checks that some work grows as a baseline's does (within a log factor), which a
    loaded machine cannot fail: CPU times (what other processes run does not count), each
    measured over tens of milliseconds with the memory the process frees kept for its next
    step, the best of turns, and growth from one size to a larger one compared with growth,
    so that what slows both roads (a busy cache, another clock rate) and what a road costs
    more at every size fall out; the limit stands far from both O(n log n) and O(n^2)."""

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

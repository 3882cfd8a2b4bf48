"""Pieces shared by the Python tests: constants, small type makers and the run of
an empty-handle table in a child interpreter."""
import json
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


def best_times_in_turns(probe, baseline, prepare=lambda: None, factor=2):
    """The best times, in seconds, of probe(prepare()) and of baseline(prepare()),
    run in turns (prepare outside the clock) until the probe's is within `factor`
    times the baseline's, or 10 times (no noise on a loaded machine), or six turns
    have passed: what a check that something costs no more than its baseline
    compares."""
    best = [float("inf"), float("inf")]
    for turn in range(6):
        for k, step in ((1, baseline), (0, probe)):
            made = prepare()
            start = time.perf_counter()
            step(made)
            best[k] = min(best[k], time.perf_counter() - start)
            made = None
        if turn >= 1 and not factor <= best[0] / best[1] <= 10:
            break
    return best[0], best[1]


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

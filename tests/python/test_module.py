"""The surface of the zemi module: start-up, exceptions, version functions."""
import glob
import json
import os
import shutil
import subprocess
import sys
import unittest

import orvane.zemi as z
import _zemi_testing as t

BUILD_DIR = os.environ.get("ORVANE_BUILD_DIR", "")
PACKAGE_DIR = os.path.join(BUILD_DIR, "python", "orvane")


def zemi_library_path():
    found = glob.glob(os.path.join(PACKAGE_DIR, "zemi.cpython-38*.so"))
    return found[0] if found else None


def other_interpreters():
    """Interpreters of other versions that can at least dlopen a 3.8 module."""
    candidates = [shutil.which("python3.11")]
    for minor in ("3.9", "3.10", "3.11", "3.12"):
        candidates += glob.glob("/root/.pyenv/versions/%s*/bin/python%s" % (minor, minor))
    seen, found = set(), []
    for path in candidates:
        if path and os.path.exists(path) and os.path.realpath(path) not in seen:
            seen.add(os.path.realpath(path))
            found.append(path)
    return found


LOAD_BY_PATH = r"""
import importlib.machinery, importlib.util, json, sys
path = sys.argv[1]
loader = importlib.machinery.ExtensionFileLoader("zemi", path)
spec = importlib.util.spec_from_file_location("zemi", path, loader=loader)
try:
    importlib.util.module_from_spec(spec)
    result = {"error": None}
except ImportError as e:
    result = {"error": str(e)}
result["version"] = sys.version
print(json.dumps(result))
"""


class DoneWhen(unittest.TestCase):
    """The module surface every later piece relies on."""

    def test_surface(self):
        self.assertEqual(z.__doc__, "orvane zemi python interface")
        self.assertTrue(issubclass(z.InternalError, z.Error))
        self.assertTrue(issubclass(z.Error, RuntimeError))
        self.assertEqual(z.Error.__module__, "orvane.zemi")
        self.assertEqual(z.Error.__name__, "Error")
        self.assertEqual(z.InternalError.__module__, "orvane.zemi")
        self.assertEqual(z.InternalError.__name__, "InternalError")
        self.assertEqual(z.ObjectRef.type_key, "Object")
        self.assertFalse(z.ObjectRef().defined())
        self.assertTrue(z.String().defined())
        self.assertTrue(z.String().empty())
        self.assertFalse(z.String(b"abc").empty())
        with self.assertRaises(TypeError):
            hash(z.ObjectRef())
        with self.assertRaises(TypeError):
            z.ObjectRef() == None  # noqa: E711

    def test_no_submodules_and_expected_names(self):
        for name in ("ObjectRef", "String", "Error", "InternalError", "MainVersion", "FullVersion",
                     "MajorVersionNum", "MinorVersionNum", "PatchVersionNum", "CommitSinceTag",
                     "CommitID", "IsModified", "BuildTime"):
            self.assertTrue(hasattr(z, name), name)
        self.assertFalse([n for n, v in vars(z).items() if type(v) is type(z)])


class VersionFunctions(unittest.TestCase):
    CASES = [
        ("MainVersion", str, "获取版本号"),
        ("FullVersion", str, "获取全版本号"),
        ("MajorVersionNum", int, "获取主版本号"),
        ("MinorVersionNum", int, "获取次版本号"),
        ("PatchVersionNum", int, "获取补丁版本号"),
        ("CommitSinceTag", int, "获取自上个Tag提交了所少次"),
        ("CommitID", str, "获取CommitID"),
        ("IsModified", bool, "检查是否有修改"),
        ("BuildTime", str, "获取编译时间"),
    ]

    def test_results_and_docstrings(self):
        for name, kind, doc in self.CASES:
            with self.subTest(name):
                value = getattr(z, name)()
                self.assertIs(type(value), kind)
                if kind is int:
                    self.assertGreaterEqual(value, 0)
                self.assertEqual(getattr(z, name).__doc__,
                                 "%s() -> %s\n\n%s\n" % (name, kind.__name__, doc))

    def test_numbers_agree_with_the_main_version(self):
        self.assertRegex(z.MainVersion(), r"^\d+\.\d+\.\d+$")
        self.assertEqual(z.MainVersion(), "%d.%d.%d" % (
            z.MajorVersionNum(), z.MinorVersionNum(), z.PatchVersionNum()))
        self.assertTrue(z.FullVersion().startswith(z.MainVersion()))


class Exceptions(unittest.TestCase):
    def test_native_errors_become_module_exceptions_with_their_text(self):
        cases = [
            (t.raise_error, "boom\nsecond line", z.Error),
            (t.raise_internal, "inner failure", z.InternalError),
        ]
        for raiser, text, kind in cases:
            with self.subTest(kind.__name__):
                with self.assertRaises(kind) as caught:
                    raiser(text)
                self.assertIs(type(caught.exception), kind)
                self.assertEqual(str(caught.exception), text)

    def test_internal_error_is_caught_as_error_and_runtime_error(self):
        for base in (z.Error, RuntimeError):
            with self.assertRaises(base):
                t.raise_internal("x")

    def test_failed_checks_carry_the_report_text(self):
        with self.assertRaises(z.Error) as caught:
            t.failed_check(-3)
        self.assertIs(type(caught.exception), z.Error)
        self.assertEqual(str(caught.exception), "Check failed: (index >= 0) is false\nindex -3 is negative")
        self.assertEqual(t.failed_check(3), 3)
        with self.assertRaises(z.InternalError) as caught:
            t.failed_internal_check()
        self.assertEqual(str(caught.exception), "Check failed: (false) is false\nbroken invariant")

    def test_standard_exceptions_keep_pybind11_mapping(self):
        with self.assertRaises(ValueError) as caught:
            t.raise_invalid_argument("bad value")
        self.assertNotIsInstance(caught.exception, z.Error)
        self.assertEqual(str(caught.exception), "bad value")


class Loading(unittest.TestCase):
    def setUp(self):
        self.library = zemi_library_path()
        if self.library is None:
            self.skipTest("the built zemi module was not found (ORVANE_BUILD_DIR)")

    def test_other_interpreter_versions_get_import_error(self):
        interpreters = other_interpreters()
        if not interpreters:
            self.skipTest("no interpreter of another version on this machine")
        for interpreter in interpreters:
            with self.subTest(interpreter):
                run = subprocess.run([interpreter, "-c", LOAD_BY_PATH, self.library],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
                result = json.loads(run.stdout.decode())
                self.assertEqual(
                    result["error"],
                    "Python version mismatch: module was compiled for Python 3.8, but the "
                    "interpreter version is incompatible: %s." % result["version"])

    def test_side_by_side_import_as_zemi(self):
        script = ("import sys; sys.path.insert(0, sys.argv[1]); import zemi; "
                  "print(zemi.__name__, zemi.Error.__module__, zemi.Error.__qualname__, zemi.__doc__)")
        run = subprocess.run([sys.executable, "-c", script, PACKAGE_DIR],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                             env=dict(os.environ, PYTHONPATH=""))
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        self.assertEqual(run.stdout.decode().strip(), "zemi zemi Error orvane zemi python interface")


if __name__ == "__main__":
    unittest.main()

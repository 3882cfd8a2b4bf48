"""The qorm module: its entry, the import of zemi in both layouts, the order in
which classes are registered, and empty handles of every class."""
import os
import subprocess
import sys
import textwrap
import unittest

import orvane
import orvane.qorm as q
import orvane.zemi as z

import zemi_testing

PACKAGE_DIR = os.path.dirname(orvane.__file__)
BUILD_PYTHON_DIR = os.path.dirname(PACKAGE_DIR)


def run_child(code, path):
    """Runs `code` in a fresh interpreter with only `path` on the module path."""
    env = dict(os.environ, PYTHONPATH=path)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=60)


class ModuleTest(unittest.TestCase):
    def test_doc_enumeration_and_class_tree(self):
        self.assertEqual(q.__doc__, "orvane qorm python interface")
        self.assertIs(q.CPTR, q.PtrType.CPTR)
        self.assertEqual([(m.name, m.value) for m in (q.CPTR, q.ADDR, q.BOTH)],
                         [("CPTR", 0), ("ADDR", 1), ("BOTH", 2)])
        for cls in (q.MemPtr, q.MemManager, q.MemRegion, q.MemChunk, q.RegRegion, q.Device):
            self.assertEqual(cls.__bases__, (z.ObjectRef,), cls)
        self.assertEqual(q.HostDevice.__bases__, (q.Device,))
        self.assertEqual(q.HostMemRegion.__bases__, (q.MemRegion,))
        self.assertEqual(q.HostDevice.type_key, "orvane::qorm::DeviceNode")
        self.assertEqual(q.MemChunk.type_key, "orvane::qorm::MemChunkNode")
        import orvane.qorm as again
        self.assertIs(again, q)

    def test_signatures_follow_the_registration_order(self):
        # A class registered after a member shows by its native name there.
        self.assertIn("orvane::qorm::MemChunk", q.MemManager.getAllMemChunk.__doc__)
        self.assertIn("-> Optional[orvane::qorm::MemChunk]", q.MemManager.getMemChunk.__doc__)
        self.assertIn("-> Dict[int, Tuple[float, float, float, float]]",
                      q.Session.timeProfileResults.__doc__)
        self.assertIn("orvane::qorm::Device", q.MemRegion.device.__doc__)
        self.assertIn("-> orvane.qorm.MemChunk", q.Device.malloc.__doc__)
        self.assertIn("-> orvane::qorm::Device", q.RegRegion.device.__doc__)
        self.assertIn("-> orvane.qorm.MemRegion", q.Device.getMemRegion.__doc__)
        self.assertIn("-> orvane.qorm.HostMemRegion", q.HostDevice.MemRegion.__doc__)

    def test_side_by_side_layout_leaves_no_trace_of_the_package_attempt(self):
        run = run_child("""
            import sys
            import qorm, zemi
            assert "orvane" not in sys.modules and "orvane.zemi" not in sys.modules
            assert issubclass(qorm.MemPtr, zemi.ObjectRef)
            assert zemi.Network is not None and sys.exc_info() == (None, None, None)
            chunk = qorm.HostDevice.MemRegion().malloc(8)
            try:
                chunk.read(bytearray(1), 0, 8)
            except zemi.Error:
                print("ok")
            """, PACKAGE_DIR)
        self.assertEqual((run.returncode, run.stdout.strip()), (0, "ok"), run.stderr)

    def test_failed_import_of_zemi_names_the_last_attempt(self):
        run = run_child("""
            import sys
            class Block:
                def find_spec(self, name, path=None, target=None):
                    if name in ("zemi", "orvane.zemi"):
                        raise ImportError("blocked " + name)
            sys.meta_path.insert(0, Block())
            try:
                import orvane.qorm
            except ImportError as e:
                print(str(e), "|", repr(e.__cause__))
            """, BUILD_PYTHON_DIR)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.strip(),
                         "initialization failed | ImportError('blocked zemi')")


class EmptyHandleTest(unittest.TestCase):
    def test_every_member_of_an_empty_handle_raises_error(self):
        rows = zemi_testing.run_empty_handle_table(self, """
            import orvane.qorm as q
            ptr, chunk, region = q.MemPtr(8), q.HostDevice.MemRegion().malloc(8), q.HostDevice.MemRegion()
            calls = {
                "MemPtr": (q.MemPtr(), ["o.isNull()", "o.cptr()", "o.addr()", "o.ptype()",
                                        "o + 1", "1 + o", "o - 1", "o - ptr", "ptr - o", "o < ptr",
                                        "ptr >= o", "region.malloc(o, 8)",
                                        "region.memManager().getMemChunk(o, 8)"]),
                "MemManager": (q.MemManager(z.ObjectRef()), [
                    "o.getAllMemChunk()", "o.getMemChunk(ptr, 8)", "o.getMemRegionInfo()"]),
                "MemRegion": (q.MemRegion(), ["o.malloc(8)", "o.malloc(ptr, 8)", "o.device()",
                                              "o.memManager()", "chunk.isOn(o)"]),
                "HostMemRegion": (q.HostMemRegion(), ["o.malloc(8)", "o.device()"]),
                "MemChunk": (q.MemChunk(), [
                    "o.read(bytearray(1), 0, 1)", "o.write(0, b'a', 1)",
                    "o.copyFrom(0, chunk, 0, 1)", "chunk.copyFrom(0, o, 0, 1)", "o.free()",
                    "o.isOn(region)", "o.begin", "o.byte_size", "o.region"]),
                "RegRegion": (q.RegRegion(), ["o.read(0)", "o.write(0, 1)", "o.device()"]),
                "Device": (q.Device(), [
                    "q.Device.Close(o)", "o.defaultMemRegion()", "o.setDefaultMemRegion('host')",
                    "o.getMemRegion('host')", "o.malloc(8)", "o.malloc('host', 8)",
                    "o.defaultRegRegion()", "o.setDefaultRegRegion('a')", "o.getRegRegion('a')",
                    "o.readReg(0)", "o.readReg('a', 0)", "o.writeReg(0, 1)",
                    "o.writeReg('a', 0, 1)", "o.reset(0)", "o.check(0)", "o.showStatus(0)",
                    "o.version()", "o.setWaitTime(1)"]),
                "HostDevice": (q.HostDevice(), ["o.check(0)", "o.malloc(8)"]),
            }
            """, after="""
            assert not q.MemPtr().clone().defined() and q.MemChunk() == q.MemChunk()
            """)
        for name, expr, outcome in rows:
            with self.subTest(name=name, expr=expr):
                self.assertTrue(outcome.startswith(zemi_testing.EMPTY_CHECK), outcome)

if __name__ == "__main__":
    unittest.main()

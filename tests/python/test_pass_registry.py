"""The pass registry: ORVANE_REGISTER_PASS, Pass.Create and a user pass library."""
import ctypes
import os
import sys
import unittest

import orvane.zemi as z
from zemi_testing import run_python

S = z.String


def plugin_path():
    path = os.environ.get("ORVANE_TEST_PASS_PLUGIN")
    if path:
        return path
    return os.path.join(os.environ.get("ORVANE_BUILD_DIR", "build"), "tests", "plugins",
                        "liborvane_test_pass_plugin.so")


def identity(net, ctx):
    return net


class RegisterTest(unittest.TestCase):
    def test_issue_example(self):
        class Mine(z.NetworkPass):
            def __init__(self):
                super().__init__(identity, z.String("py.mine"))

        self.assertIsNone(z.ORVANE_REGISTER_PASS(Mine))
        made = z.Pass.Create("py.mine")
        self.assertIs(type(made), z.Pass)
        self.assertTrue(z.NetworkPass(made).defined())
        self.assertEqual(str(made.pass_info.name), "py.mine")
        self.assertFalse(made.same_as(z.Pass.Create("py.mine")))  # a new pass on each call
        with self.assertRaises(z.Error) as caught:
            z.Pass.Create("no.such.pass")
        self.assertIn("no pass is registered under the name no.such.pass", str(caught.exception))

    def test_a_creator_handing_out_one_pass(self):
        kept = z.NetworkPass(identity, S("py.kept"))
        z.ORVANE_REGISTER_PASS(lambda: kept)
        self.assertTrue(z.Pass.Create("py.kept").same_as(kept))
        self.assertTrue(z.Pass.Create("py.kept").same_as(kept))

    def test_the_registry_keeps_one_reference(self):
        def creator():
            return z.NetworkPass(identity, S("py.refcount"))

        before = sys.getrefcount(creator)
        z.ORVANE_REGISTER_PASS(creator)
        self.assertEqual(sys.getrefcount(creator), before + 1)

    def test_duplicate_names(self):
        z.ORVANE_REGISTER_PASS(lambda: z.NetworkPass(identity, S("py.dup"), 1))
        with self.assertRaises(z.Error) as caught:
            z.ORVANE_REGISTER_PASS(lambda: z.NetworkPass(identity, S("py.dup"), 2))
        self.assertIn("a pass is already registered under the name py.dup", str(caught.exception))
        self.assertEqual(z.Pass.Create("py.dup").pass_info.opt_level, 1)  # the first stays

    def test_refused_arguments(self):
        for call in [lambda: z.ORVANE_REGISTER_PASS(5), lambda: z.ORVANE_REGISTER_PASS(None),
                     lambda: z.ORVANE_REGISTER_PASS(func=identity)]:
            with self.assertRaises(TypeError) as caught:
                call()
            self.assertIn("ORVANE_REGISTER_PASS", str(caught.exception))

    def test_refused_creators(self):
        class Hollow(z.NetworkPass):
            def __init__(self):
                super().__init__()

        cases = [
            (Hollow, z.Error, "the pass creator made an empty Pass handle"),
            (lambda: z.NetworkPass.Init(), z.Error, "without pass information"),
            (lambda: None, RuntimeError, "the pass creator returned None instead of a Pass"),
            (lambda: z.HostTarget.Init(), RuntimeError, "Unable to cast"),
        ]
        for creator, error, text in cases:
            with self.subTest(creator=creator), self.assertRaises(error) as caught:
                z.ORVANE_REGISTER_PASS(creator)
            self.assertIn(text, str(caught.exception))

    def test_creator_errors_pass_through_unchanged(self):
        err = ValueError("creator broke")
        calls = []

        def creator():
            calls.append(1)
            if len(calls) == 1:
                return z.NetworkPass(identity, S("py.flaky"))
            if len(calls) == 2:
                raise err
            return None

        z.ORVANE_REGISTER_PASS(creator)
        with self.assertRaises(ValueError) as caught:
            z.Pass.Create("py.flaky")
        self.assertIs(caught.exception, err)
        with self.assertRaises(RuntimeError) as caught:
            z.Pass.Create("py.flaky")
        self.assertIs(type(caught.exception), RuntimeError)
        self.assertIn("the pass creator returned None instead of a Pass", str(caught.exception))
        self.assertEqual(len(calls), 3)  # still registered, called anew each time

        def raising():
            raise err

        with self.assertRaises(ValueError) as caught:
            z.ORVANE_REGISTER_PASS(raising)
        self.assertIs(caught.exception, err)


class PluginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.path = plugin_path()
        if not os.path.exists(cls.path):
            raise unittest.SkipTest("pass plugin not built: " + cls.path)

    def test_library_registrations_join_the_registry(self):
        with self.assertRaises(z.Error):
            z.Pass.Create("plugin.count", "/nonexistent/libnothing.so")
        made = z.Pass.Create("plugin.count", self.path)
        self.assertIs(type(made), z.Pass)
        self.assertEqual(made.pass_info.opt_level, 0)  # the library's first registration of the name
        self.assertTrue(z.NetworkPass(z.Pass.Create("plugin.level5")).defined())

        lib = ctypes.CDLL(self.path)
        before = lib.orvane_test_pass_plugin_runs()
        net = z.Network.Init()
        self.assertTrue(made(net, z.PassContext(1)).same_as(net))
        z.Pass.Create("plugin.level5")(net, z.PassContext(1))  # level above the top: skipped
        self.assertEqual(lib.orvane_test_pass_plugin_runs(), before + 1)

    def test_python_creators_called_from_a_thread_without_the_lock(self):
        z.Pass.Create("plugin.count", self.path)
        lib = ctypes.CDLL(self.path)  # ctypes releases the interpreter lock during the call
        lib.orvane_test_create_on_thread.argtypes = [ctypes.c_char_p]
        err = KeyError("off thread")
        state = {"raise": False}

        def creator():
            if state["raise"]:
                raise err
            return z.NetworkPass(identity, S("py.thread"))

        z.ORVANE_REGISTER_PASS(creator)
        for _ in range(3):
            self.assertEqual(lib.orvane_test_create_on_thread(b"py.thread"), 1)
        state["raise"] = True
        self.assertEqual(lib.orvane_test_create_on_thread(b"py.thread"), 0)
        self.assertEqual(lib.orvane_test_create_on_thread(b"plugin.count"), 1)


class ShutdownTest(unittest.TestCase):
    def test_python_creators_are_released_before_the_interpreter_ends(self):
        result = run_python("""
            import orvane.zemi as z

            class Creator:
                def __call__(self):
                    return z.NetworkPass(lambda n, c: n, z.String("py.exit"))
                def __del__(self):
                    print("creator released", flush=True)

            z.ORVANE_REGISTER_PASS(Creator())
            # Python bodies kept by the never-released root context must not be touched at exit.
            z.PassContext.Current().setConfig("kept", z.Pass.Create("py.exit"))
            print("registered", flush=True)
        """)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(result.stdout.split(), ["registered", "creator", "released"])

    def test_a_scope_left_open_does_not_hold_up_the_exit(self):
        result = run_python("""
            import orvane.zemi as z
            ctx = z.PassContext(1)
            ctx.setConfig("body", z.NetworkPass(lambda n, c: n, z.String("py.open")))
            ctx.__enter__()
            del ctx
            print("done", flush=True)
        """)
        self.assertEqual((result.returncode, result.stdout.split()), (0, ["done"]))


if __name__ == "__main__":
    unittest.main()

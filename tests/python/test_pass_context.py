"""PassContext: construction, edits, configuration, the enabled rules and scopes."""
import threading
import unittest

import orvane.zemi as z
from zemi_testing import CHECK_LINE

S = z.String
IMPORT_CTX = z.PassContext.Current()


class ConstructionTest(unittest.TestCase):
    def test_fields(self):
        cases = [
            ((3,), 3, [], []),
            ((3, [S("a"), S("b")]), 3, ["a", "b"], []),
            ((0, [], [S("x")]), 0, [], ["x"]),
            ((2 ** 64 - 1, [S("a"), S("a")], [S("x"), S("y"), S("x")]), 2 ** 64 - 1, ["a"], ["x", "y"]),
            ((1, (S("t"),), (S("u"),)), 1, ["t"], ["u"]),  # any sequence
        ]
        for args, level, required, disabled in cases:
            with self.subTest(args=args):
                ctx = z.PassContext(*args)
                self.assertTrue(ctx.defined())
                self.assertEqual(ctx.top_level, level)
                self.assertEqual(ctx.required_passes, required)
                self.assertEqual(ctx.disabled_passes, disabled)
                self.assertEqual(ctx.config, {})
                self.assertTrue(all(type(n) is str for n in ctx.required_passes + ctx.disabled_passes))

    def test_config_argument_takes_str_keys(self):
        host = z.HostTarget.Init()
        ctx = z.PassContext(1, [], [], {"orvane.quantize.options": host})
        config = ctx.config
        self.assertEqual(list(config), ["orvane.quantize.options"])
        self.assertTrue(config["orvane.quantize.options"].same_as(host))
        self.assertIs(type(config["orvane.quantize.options"]), z.ObjectRef)

    def test_refused_arguments(self):
        cases = [
            ("str name", (3, ["a"])),
            ("str disabled name", (3, [], ["a"])),
            ("negative level", (-1,)),
            ("float level", (2.0,)),
            ("level too large", (2 ** 64,)),
            ("a str as list", (3, "ab")),
            ("config not a dict", (3, [], [], [("k", z.HostTarget.Init())])),
            ("config value None", (3, [], [], {"k": None})),
            ("config value a number", (3, [], [], {"k": 5})),
            ("config key a number", (3, [], [], {5: z.HostTarget.Init()})),
            ("None", (None,)),
        ]
        for what, args in cases:
            with self.subTest(what), self.assertRaises(TypeError):
                z.PassContext(*args)

    def test_default_handle_and_init(self):
        self.assertFalse(z.PassContext().defined())
        self.assertEqual(z.PassContext.type_key, "orvane::zemi::PassContextNode")
        made = z.PassContext.Init()
        self.assertTrue(made.defined())
        self.assertEqual((made.top_level, made.required_passes, made.disabled_passes, made.config),
                         (2, [], [], {}))
        self.assertFalse(z.PassContext(z.HostTarget.Init()).defined())  # downcast of another class
        self.assertTrue(z.PassContext(made).same_as(made))

    def test_docstrings(self):
        self.assertEqual(z.PassContext.__doc__, "表示Pass上下文的类型")
        self.assertIn("\n\t\t\t\t构造函数\n\t\t\t\t:param top_level:\t\t\t上下文支持Pass的最高等级\n",
                      z.PassContext.__init__.__doc__)
        self.assertIn("该Pass没有被禁用\n\t\t\t\t*\t2. 该Pass优化等级小于等于上下文允许的最大等级\n\n",
                      z.PassContext.isPassEnabled.__doc__)
        self.assertEqual(z.PassContext.top_level.__doc__, "该上下文支持Pass的最高等级")


class EditTest(unittest.TestCase):
    def test_edits_return_the_context_and_chain(self):
        ctx = z.PassContext(1)
        self.assertIs(ctx.requirePass("a"), ctx)
        self.assertIs(ctx.requirePass("b").disablePass("x").requirePass("a").disablePass("x"), ctx)
        self.assertIs(ctx.setConfig("k", z.HostTarget.Init()), ctx)
        self.assertEqual((ctx.required_passes, ctx.disabled_passes), (["a", "b"], ["x"]))

    def test_lists_table(self):
        # (edits, required, disabled) starting from required [a, b] and disabled [x]
        cases = [
            ([("removeRequiredPass", "a")], ["b"], ["x"]),
            ([("removeRequiredPass", "zzz")], ["a", "b"], ["x"]),
            ([("removeDisabledPass", "zzz")], ["a", "b"], ["x"]),
            ([("removeDisabledPass", "x"), ("removeDisabledPass", "x")], ["a", "b"], []),
            ([("requirePass", "b"), ("requirePass", "c")], ["a", "b", "c"], ["x"]),
            ([("disablePass", b"y"), ("disablePass", bytearray(b"y"))], ["a", "b"], ["x", "y"]),
            ([("removeRequiredPass", "a"), ("requirePass", "a")], ["b", "a"], ["x"]),
        ]
        for edits, required, disabled in cases:
            with self.subTest(edits=edits):
                ctx = z.PassContext(1, [S("a"), S("b")], [S("x")])
                for name, arg in edits:
                    getattr(ctx, name)(arg)
                self.assertEqual(ctx.required_passes, required)
                self.assertEqual(ctx.disabled_passes, disabled)

    def test_copies_of_the_handle_share_the_node(self):
        ctx = z.PassContext(1)
        with ctx:
            z.PassContext.Current().requirePass("seen")
        self.assertEqual(ctx.required_passes, ["seen"])


class ConfigTest(unittest.TestCase):
    def test_set_and_get(self):
        ctx = z.PassContext(100)
        options, logger = z.HostTarget.Init(), z.PavoTarget.Init()
        ctx.setConfig("orvane.quantize.options", options).setConfig("orvane.quantize.logger", logger)
        self.assertEqual(sorted(ctx.config), ["orvane.quantize.logger", "orvane.quantize.options"])
        got = ctx.getConfig("orvane.quantize.options", None)
        self.assertTrue(got.same_as(options))
        self.assertIs(type(got), z.ObjectRef)
        self.assertTrue(z.HostTarget(got).same_as(options))
        ctx.setConfig("orvane.quantize.options", logger)  # replaces
        self.assertEqual(len(ctx.config), 2)
        self.assertTrue(ctx.getConfig("orvane.quantize.options", None).same_as(logger))

    def test_missing_keys(self):
        ctx = z.PassContext(1)
        missing = ctx.getConfig("missing", None)
        self.assertIsNotNone(missing)
        self.assertIs(type(missing), z.ObjectRef)
        self.assertFalse(missing.defined())
        fallback = z.HostTarget.Init()
        got = ctx.getConfig("missing", fallback)
        self.assertTrue(got.same_as(fallback))
        self.assertIsNot(got, fallback)

    def test_refused(self):
        ctx = z.PassContext(1)
        for call in [lambda: ctx.getConfig("k"), lambda: ctx.setConfig("k", None),
                     lambda: ctx.setConfig("k", 5), lambda: ctx.getConfig("k", 5)]:
            with self.assertRaises(TypeError):
                call()
        self.assertEqual(ctx.config, {})


class EnabledTest(unittest.TestCase):
    def test_rules(self):
        # (top level, required, disabled, pass level, enabled)
        cases = [
            (2, [], [], 1, True),
            (2, [], [], 2, True),
            (2, [], [], 3, False),
            (0, ["p"], [], 9, True),   # required: whatever its level
            (5, [], ["p"], 0, False),  # disabled
            (5, ["p"], ["p"], 0, False),
            (5, [], ["q"], 0, True),
        ]
        for level, required, disabled, opt_level, enabled in cases:
            with self.subTest(case=(level, required, disabled, opt_level)):
                ctx = z.PassContext(level, [S(n) for n in required], [S(n) for n in disabled])
                self.assertIs(ctx.isPassEnabled(z.PassInfo("p", opt_level)), enabled)
        with self.assertRaises(TypeError):
            z.PassContext(1).isPassEnabled(None)


class ScopeTest(unittest.TestCase):
    def test_with_makes_the_context_current(self):
        ctx = z.PassContext(3, [S("a")])
        with ctx as x:
            self.assertIsNone(x)
            self.assertTrue(z.PassContext.Current().same_as(ctx))
        self.assertTrue(z.PassContext.Current().same_as(IMPORT_CTX))

    def test_nesting(self):
        outer, inner = z.PassContext(1), z.PassContext(2)
        with outer:
            with inner:
                self.assertTrue(z.PassContext.Current().same_as(inner))
                with outer:
                    self.assertTrue(z.PassContext.Current().same_as(outer))
                self.assertTrue(z.PassContext.Current().same_as(inner))
            self.assertTrue(z.PassContext.Current().same_as(outer))
        self.assertTrue(z.PassContext.Current().same_as(IMPORT_CTX))

    def test_an_exception_inside_still_ends_the_scope(self):
        ctx = z.PassContext(1)
        err = KeyError("inside")
        with self.assertRaises(KeyError) as caught:
            with ctx:
                raise err
        self.assertIs(caught.exception, err)
        self.assertTrue(z.PassContext.Current().same_as(IMPORT_CTX))

    def test_exit_arguments_and_mismatch(self):
        a, b = z.PassContext(1), z.PassContext(2)
        self.assertIsNone(a.__enter__())
        with self.assertRaises(z.Error) as caught:
            b.__exit__(None, None, None)
        self.assertIn("not the innermost one", str(caught.exception))
        self.assertTrue(z.PassContext.Current().same_as(a))
        self.assertIsNone(a.__exit__(1, "a", []))
        self.assertTrue(z.PassContext.Current().same_as(IMPORT_CTX))
        with self.assertRaises(z.Error):
            a.__exit__(None, None, None)

    def test_scopes_are_per_thread(self):
        seen = []
        ctx = z.PassContext(7)

        def worker():
            seen.append(z.PassContext.Current().same_as(IMPORT_CTX))
            with z.PassContext(8) as _:
                seen.append(z.PassContext.Current().top_level)

        with ctx:
            t = threading.Thread(target=worker)
            t.start()
            t.join()
            self.assertTrue(z.PassContext.Current().same_as(ctx))
        self.assertEqual(seen, [True, 8])


def use_with(ctx):
    with ctx:
        pass


class EmptyHandleTest(unittest.TestCase):
    def test_every_member_raises(self):
        info = z.PassInfo("p")
        calls = {
            "requirePass": lambda c: c.requirePass("a"),
            "removeRequiredPass": lambda c: c.removeRequiredPass("a"),
            "disablePass": lambda c: c.disablePass("a"),
            "removeDisabledPass": lambda c: c.removeDisabledPass("a"),
            "setConfig": lambda c: c.setConfig("k", z.HostTarget.Init()),
            "getConfig": lambda c: c.getConfig("k", None),
            "isPassEnabled": lambda c: c.isPassEnabled(info),
            "__enter__": lambda c: c.__enter__(),
            "__exit__": lambda c: c.__exit__(None, None, None),
            "with": use_with,
            "top_level": lambda c: c.top_level,
            "required_passes": lambda c: c.required_passes,
            "disabled_passes": lambda c: c.disabled_passes,
            "config": lambda c: c.config,
        }
        for empty in [z.PassContext(), z.PassContext(z.HostTarget.Init())]:
            for name, call in calls.items():
                with self.subTest(member=name), self.assertRaises(z.Error) as caught:
                    call(empty)
                self.assertEqual(str(caught.exception), CHECK_LINE + "\nempty PassContext handle")
        self.assertTrue(z.PassContext.Current().same_as(IMPORT_CTX))
        self.assertFalse(z.PassContext().clone().defined())
        with self.assertRaises(z.Error) as caught:
            z.PassContext(1).isPassEnabled(z.PassInfo())
        self.assertEqual(str(caught.exception), CHECK_LINE + "\nempty PassInfo handle")


if __name__ == "__main__":
    unittest.main()

"""PassInfo, Pass, NetworkPass and SequentialPass: building, running, setters, empty handles."""
import sys
import threading
import unittest

import orvane.zemi as z
from zemi_testing import CHECK_LINE

S = z.String
IMPORT_CTX = z.PassContext.Current()


def identity(net, ctx):
    return net


def tracing(name, trace, opt_level=0):
    def body(net, ctx):
        trace.append(name)
        return net
    return z.NetworkPass(body, S(name), opt_level)


class PassInfoTest(unittest.TestCase):
    def test_fields(self):
        cases = [
            (("p",), "p", 0, []),
            (("p", 2, ["a", "b"]), "p", 2, ["a", "b"]),
            ((b"raw", 1, (b"x", "y")), "raw", 1, ["x", "y"]),
            (("p", 0, ["a", "a"]), "p", 0, ["a"]),
        ]
        for args, name, level, required in cases:
            with self.subTest(args=args):
                info = z.PassInfo(*args)
                self.assertIs(type(info.name), z.String)
                self.assertEqual(str(info.name), name)
                self.assertEqual(info.opt_level, level)
                self.assertEqual(info.required_passes, required)
        made = z.PassInfo.Init()
        self.assertEqual((str(made.name), made.opt_level, made.required_passes), ("", 0, []))
        self.assertEqual(z.PassInfo.type_key, "orvane::zemi::PassInfoNode")

    def test_refused(self):
        for args in [("p", -1), ("p", 1.0), ("p", 0, "ab"), (None, 0), (S("p"), 0)]:
            with self.subTest(args=args), self.assertRaises(TypeError):
                z.PassInfo(*args)


class ConstructionTest(unittest.TestCase):
    def test_classes(self):
        self.assertEqual(z.Pass.type_key, "orvane::zemi::PassNode")
        self.assertEqual(z.NetworkPass.type_key, "orvane::zemi::NetworkPassNode")
        self.assertEqual(z.SequentialPass.type_key, "orvane::zemi::SequentialPassNode")
        self.assertEqual(z.NetworkPass.__bases__, (z.Pass,))
        self.assertEqual(z.SequentialPass.__bases__, (z.Pass,))
        self.assertFalse(hasattr(z.Pass, "Init"))
        for cls in [z.Pass, z.NetworkPass, z.SequentialPass]:
            self.assertFalse(cls().defined())
        self.assertFalse(z.Pass(z.PassInfo("p")).defined())

    def test_network_pass(self):
        p = z.NetworkPass(identity, S("id"))
        self.assertEqual((str(p.pass_info.name), p.pass_info.opt_level, p.pass_info.required_passes),
                         ("id", 0, []))
        q = z.NetworkPass(identity, S("q"), 3, [S("id")])
        self.assertEqual((q.pass_info.opt_level, q.pass_info.required_passes), (3, ["id"]))
        info = z.PassInfo("r", 1)
        self.assertTrue(z.NetworkPass(identity, info).pass_info.same_as(info))
        self.assertIsNone(z.NetworkPass(None, S("none")).pass_func)
        self.assertIsNone(z.NetworkPass.Init().pass_func)
        self.assertFalse(z.NetworkPass.Init().pass_info.defined())

    def test_pass_func_reads_a_new_callable_each_time(self):
        p = z.NetworkPass(identity, S("id"))
        f, g = p.pass_func, p.pass_func
        self.assertIsNot(f, g)
        self.assertIsNot(f, identity)
        net = z.Network.Init()
        out = f(net, z.PassContext(1))
        self.assertIsInstance(out, z.Network)
        self.assertTrue(out.same_as(net))
        # A pass built from another pass's body runs the same Python function.
        trace = []
        t = tracing("t", trace)
        z.NetworkPass(t.pass_func, S("again"))(net, z.PassContext(1))
        self.assertEqual(trace, ["t"])

    def test_sequential_pass(self):
        a, b = z.NetworkPass(identity, S("a")), z.NetworkPass(identity, S("b"))
        seq = z.SequentialPass([a, b], z.PassInfo("seq"))
        passes = seq.passes
        self.assertEqual([type(p) for p in passes], [z.Pass, z.Pass])
        self.assertTrue(passes[0].same_as(a) and passes[1].same_as(b))
        self.assertIsNot(seq.passes, passes)
        self.assertTrue(z.NetworkPass(passes[0]).same_as(a))
        self.assertFalse(z.NetworkPass(seq).defined())
        named = z.SequentialPass((a,), S("named"), 2, [S("a")])
        self.assertEqual((str(named.pass_info.name), named.pass_info.opt_level), ("named", 2))
        self.assertEqual(z.SequentialPass.Init().passes, [])

    def test_refused(self):
        a = z.NetworkPass(identity, S("a"))
        cases = [
            ("str name", lambda: z.NetworkPass(identity, "a")),
            ("str required name", lambda: z.NetworkPass(identity, S("a"), 0, ["x"])),
            ("negative level", lambda: z.NetworkPass(identity, S("a"), -1)),
            ("not callable", lambda: z.NetworkPass(5, S("a"))),
            ("body alone", lambda: z.NetworkPass(identity)),
            ("None info", lambda: z.NetworkPass(identity, None)),
            ("sequence without info", lambda: z.SequentialPass([a])),
            ("non-pass element", lambda: z.SequentialPass([a, 5], z.PassInfo("s"))),
            ("str sequence name", lambda: z.SequentialPass([a], "s")),
        ]
        for what, call in cases:
            with self.subTest(what), self.assertRaises(TypeError):
                call()
        with self.assertRaises(z.Error) as caught:
            z.SequentialPass([a, z.Pass()], z.PassInfo("s"))
        self.assertIn("pass 1 of a sequential pass is an empty Pass handle", str(caught.exception))
        with self.assertRaises(z.Error):
            z.NetworkPass(identity, z.PassInfo())


class RunTest(unittest.TestCase):
    def test_result_is_a_new_object_over_the_node(self):
        contexts = []

        def body(net, ctx):
            contexts.append(ctx)
            return net

        net = z.Network.Init()
        ctx = z.PassContext(3)
        out = z.NetworkPass(body, S("p"))(net, ctx)
        self.assertIsInstance(out, z.Network)
        self.assertIsNot(out, net)
        self.assertTrue(out.same_as(net))
        self.assertIsInstance(contexts[0], z.PassContext)
        self.assertTrue(contexts[0].same_as(ctx))

    def test_body_result_becomes_the_result(self):
        other = z.Network.Init()
        out = z.NetworkPass(lambda net, ctx: other, S("swap"))(z.Network.Init(), z.PassContext(1))
        self.assertTrue(out.same_as(other))

    def test_gating(self):
        net = z.Network.Init()
        # (pass level, context, ran)
        cases = [
            (1, z.PassContext(1), True),
            (2, z.PassContext(1), False),
            (9, z.PassContext(1, [S("p")]), True),
            (0, z.PassContext(5, [], [S("p")]), False),
        ]
        for level, ctx, ran in cases:
            with self.subTest(level=level, required=ctx.required_passes, disabled=ctx.disabled_passes):
                trace = []
                out = tracing("p", trace, level)(net, ctx)
                self.assertEqual(trace, ["p"] if ran else [])
                self.assertTrue(out.same_as(net))

    def test_sequence_runs_in_order_each_gated(self):
        trace = []
        a, high, b = tracing("a", trace), tracing("high", trace, 3), tracing("b", trace)
        seq = z.SequentialPass([a, high, b, a], z.PassInfo("seq"))
        net = z.Network.Init()
        seq(net, z.PassContext(2))
        self.assertEqual(trace, ["a", "b", "a"])
        del trace[:]
        seq(net, z.PassContext(2, [S("high")], [S("b")]))
        self.assertEqual(trace, ["a", "high", "a"])
        del trace[:]
        seq(net, z.PassContext(2, [], [S("seq")]))
        self.assertEqual(trace, [])

    def test_issue_example(self):
        seen = []

        def body(net, c):
            seen.append(1)
            return net

        p = z.NetworkPass(body, z.String("py.body"))
        net = z.Network.Init()
        out = p(net, z.PassContext(3))
        self.assertTrue(out.same_as(net))
        z.SequentialPass([p, p], z.PassInfo("seq"))(net, z.PassContext(3))
        self.assertEqual(len(seen), 3)

    def test_default_context_is_the_one_current_at_import(self):
        trace = []
        p = tracing("p", trace)
        net = z.Network.Init()
        with z.PassContext(5, [], [S("p")]):
            p(net)  # import-time context: runs
            self.assertEqual(trace, ["p"])
            p(net, z.PassContext.Current())  # the with-block context: disabled
            self.assertEqual(trace, ["p"])
        sig = z.Pass.__call__.__doc__.splitlines()[0]
        self.assertIn("network: orvane::zemi::Network", sig)

    def test_python_errors_pass_through_unchanged(self):
        err = ValueError("from the body")

        def bad(net, ctx):
            raise err

        p = z.NetworkPass(bad, S("bad"))
        for runner in [p, z.SequentialPass([z.NetworkPass(identity, S("ok")), p], z.PassInfo("s"))]:
            with self.subTest(runner=type(runner).__name__), self.assertRaises(ValueError) as caught:
                runner(z.Network.Init(), z.PassContext(1))
            self.assertIs(caught.exception, err)

    def test_bad_body_results_fail(self):
        # A RuntimeError saying what went wrong, never a TypeError about the call's arguments.
        cases = [
            (None, "the pass function returned None instead of a Network"),
            (5, "Unable to cast"),
            (z.HostTarget.Init(), "Unable to cast"),
        ]
        for result, text in cases:
            p = z.NetworkPass(lambda net, ctx, r=result: r, S("bad"))
            seq = z.SequentialPass([p], z.PassInfo("seq"))
            for runner in [p, seq, lambda n, c: p.pass_func(n, c)]:
                with self.subTest(result=result, runner=runner), \
                        self.assertRaises(RuntimeError) as caught:
                    runner(z.Network.Init(), z.PassContext(1))
                self.assertIs(type(caught.exception), RuntimeError)
                self.assertIn(text, str(caught.exception))

    def test_empty_body_and_refused_arguments(self):
        with self.assertRaises(z.Error) as caught:
            z.NetworkPass(None, S("hollow"))(z.Network.Init(), z.PassContext(1))
        self.assertIn("the network pass hollow has no pass function", str(caught.exception))
        p = z.NetworkPass(identity, S("p"))
        for args in [(None,), (z.Network.Init(), None), (z.HostTarget.Init(),)]:
            with self.subTest(args=args), self.assertRaises(TypeError):
                p(*args)

    def test_body_lives_as_long_as_the_pass(self):
        def body(net, ctx):
            return net

        before = sys.getrefcount(body)
        p = z.NetworkPass(body, S("p"))
        copy = p.clone()
        self.assertGreater(sys.getrefcount(body), before)
        del p, copy
        self.assertEqual(sys.getrefcount(body), before)

    def test_runs_from_python_threads(self):
        trace = []
        p = tracing("p", trace)
        net = z.Network.Init()
        threads = [threading.Thread(target=lambda: p(net, z.PassContext(1))) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(trace, ["p"] * 4)


class SetterTest(unittest.TestCase):
    def test_setters(self):
        shared = z.PassInfo("shared", 1, ["r"])
        p = z.NetworkPass(identity, shared)
        self.assertIs(p.setOptLevel(4), p)
        self.assertIs(p.setName(S("renamed")), p)
        self.assertEqual((str(p.pass_info.name), p.pass_info.opt_level, p.pass_info.required_passes),
                         ("renamed", 4, ["r"]))
        self.assertEqual((str(shared.name), shared.opt_level), ("shared", 1))  # not edited

        result = p.setRequiredPasses([S("x")])
        self.assertIsNot(result, p)
        self.assertIs(type(result), z.Pass)
        self.assertTrue(result.same_as(p))
        self.assertEqual(p.pass_info.required_passes, ["x"])

        info = z.PassInfo("new", 2)
        self.assertIs(p.setPassInfo(info), p)
        self.assertTrue(p.pass_info.same_as(info))

    def test_a_python_subclass_keeps_its_class(self):
        class Mine(z.NetworkPass):
            def __init__(self):
                super().__init__(identity, S("mine"))

        m = Mine()
        self.assertIs(m.setOptLevel(1), m)
        self.assertIs(z.Pass(m).setOptLevel(2).__class__, z.Pass)

    def test_refused(self):
        p = z.NetworkPass(identity, S("p"))
        for call in [lambda: p.setName("x"), lambda: p.setRequiredPasses(["x"]),
                     lambda: p.setOptLevel(-1), lambda: p.setPassInfo(None)]:
            with self.assertRaises(TypeError):
                call()
        self.assertEqual(str(p.pass_info.name), "p")


class EmptyHandleTest(unittest.TestCase):
    def test_every_member_raises(self):
        net = z.Network.Init()
        ctx = z.PassContext(1)
        cases = [
            (z.PassInfo(), "PassInfo", [lambda o: o.name, lambda o: o.opt_level,
                                        lambda o: o.required_passes]),
            (z.Pass(), "Pass", [lambda o: o(net, ctx), lambda o: o(net), lambda o: o.pass_info,
                                lambda o: o.setName(S("x")), lambda o: o.setOptLevel(1),
                                lambda o: o.setRequiredPasses([]),
                                lambda o: o.setPassInfo(z.PassInfo("p"))]),
            (z.NetworkPass(), "NetworkPass", [lambda o: o.pass_func]),
            (z.SequentialPass(), "SequentialPass", [lambda o: o.passes]),
        ]
        for empty, name, calls in cases:
            for i, call in enumerate(calls):
                with self.subTest(cls=name, member=i), self.assertRaises(z.Error) as caught:
                    call(empty)
                self.assertEqual(str(caught.exception), CHECK_LINE + "\nempty {} handle".format(name))
            self.assertFalse(empty.clone().defined())
        # The Pass members on an empty NetworkPass name the Pass base.
        with self.assertRaises(z.Error) as caught:
            z.NetworkPass()(net, ctx)
        self.assertEqual(str(caught.exception), CHECK_LINE + "\nempty Pass handle")
        # A pass without pass information cannot be gated.
        with self.assertRaises(z.Error) as caught:
            z.NetworkPass.Init()(net, ctx)
        self.assertEqual(str(caught.exception), CHECK_LINE + "\nempty PassInfo handle")


if __name__ == "__main__":
    unittest.main()

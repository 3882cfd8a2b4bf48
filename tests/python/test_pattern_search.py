"""Search and rewrite of networks from Python: what the kinds of patterns match,
match groups as dicts, the rewrite loop with its flags and `times`, exceptions
from callbacks and constraints, replacement of a match and use lists."""
import os
import shutil
import tempfile
import unittest

import orvane.zemi as z
import _network_testing as nt
from zemi_testing import f32



def framed(*lines):
    return "".join("\n\t\t\t\t" + line for line in lines) + "\n\t\t\t\t"


def build(*steps):
    """A network of the named operations: each step is (name, make), `make`
    taking the dict of the operations made so far."""
    n = z.Network("g", z.ONNX, "1.0")
    ops = {}
    for name, make in steps:
        op = make(ops)
        op.setName(name)
        n.addOp(op)
        ops[name] = op
    return n, ops


def out(ops, name, index=0):
    return ops[name].outputs[index]


def probe(x):
    p = nt.Probe(x)
    nt.fill_probe(p)  # count 7, flag True, shade DARK
    return p


def rich():
    """in(a: [1,4], b: [4]) -> m1 = max(a, b) -> m2 = max(m1, m1) -> t1 = tanhshrink(m2)
    -> m3 = max(t1, a) -> l1 = less(m3, b), p1 = probe(m3) -> out(m1, m3, l1, p1)"""
    return build(
        ("in", lambda o: z.Input(f32(1, 4), f32(4))),
        ("m1", lambda o: z.Maximum(out(o, "in", 0), out(o, "in", 1))),
        ("m2", lambda o: z.Maximum(out(o, "m1"), out(o, "m1"))),
        ("t1", lambda o: z.Tanhshrink(out(o, "m2"))),
        ("m3", lambda o: z.Maximum(out(o, "t1"), out(o, "in", 0))),
        ("l1", lambda o: z.Less(out(o, "m3"), out(o, "in", 1))),
        ("p1", lambda o: probe(out(o, "m3"))),
        ("out", lambda o: z.Output([out(o, n) for n in ("m1", "m3", "l1", "p1")])),
    )


def max_chain():
    """in(a) -> c1 = max(a, a) -> c2 = max(c1, a) -> c3 = max(c2, a) -> out(c3)"""
    return build(
        ("in", lambda o: z.Input(f32(4))),
        ("c1", lambda o: z.Maximum(out(o, "in"), out(o, "in"))),
        ("c2", lambda o: z.Maximum(out(o, "c1"), out(o, "in"))),
        ("c3", lambda o: z.Maximum(out(o, "c2"), out(o, "in"))),
        ("out", lambda o: z.Output([out(o, "c3")])),
    )


def same_inputs(op):
    return len(op.inputs) == 2 and op.inputs[0] == op.inputs[1]


class SearchTest(unittest.TestCase):
    def test_done_when(self):
        n = z.Network("net", z.ONNX, "1.0")
        i = z.Input(f32(1, 4), f32(1, 4))
        m = z.Maximum(i.outputs[0], i.outputs[1])
        less = z.Less(m.outputs[0], i.outputs[1])
        for op in (i, m, less, z.Output([less.outputs[0]])):
            n.addOp(op)
        p = z.IsOp(z.Maximum)
        q = z.IsOp(z.Less, p[0], z.Wildcard())
        groups = n.search(q)
        self.assertEqual(len(groups), 1)
        self.assertEqual(groups[0][q].typeKey(), "orvane::zemi::LessNode")
        calls = []

        def cb(net, g):
            calls.append(g[q].op_id)
            net.rewriter().Break()

        n.rewrite(q, cb)
        self.assertEqual(calls, [less.op_id])

        def boom(net, g):
            raise ValueError("from callback")

        with self.assertRaises(ValueError) as caught:
            n.rewrite(q, boom)
        self.assertEqual(str(caught.exception), "from callback")
        self.assertEqual(hash(q), hash(z.OpPattern(q)))
        self.assertTrue(z.OrPattern(letf=p, right=q).left.same_as(p))

    def test_kinds_of_patterns(self):
        W, A = z.Wildcard, z.Anycards

        def labelled(**patterns):
            return patterns

        def optional():
            x = z.IsOp(z.Maximum)
            opt = z.IsOptionalOp(z.Tanhshrink, x[0])
            return labelled(root=z.IsOp(z.Maximum, opt[0], W()), x=x, opt=opt), "root"

        def backtracking():
            x = z.IsOp(z.Maximum)
            pr = z.IsOp(nt.Probe, x[0])
            return labelled(out=z.IsOp(z.Output, A(), x[0], A(), pr[0]), x=x, pr=pr), "out"

        def producer(uses):
            mx = z.IsOp(z.Maximum)
            return labelled(less=z.IsOp(z.Less, mx[0].hasUses(uses), W()), mx=mx), "less"

        def consumers(uses):
            # m1 feeds m2 twice and the output once: two consuming operations.
            mx = z.IsOp(z.Maximum)
            return labelled(root=z.IsOp(z.Maximum, mx[0].hasUses(uses), W()), mx=mx), "root"

        def on_target():
            return labelled(op=z.IsOp(z.Maximum).onTarget(z.PavoTarget)), "op"

        def alternatives():
            t, less = z.IsOp(z.Tanhshrink), z.IsOp(z.Less)
            return labelled(t=t, less=less, root=t | less), "root"

        cases = [
            ("type", lambda: (labelled(op=z.IsOp(z.Maximum)), "op"),
             [{"op": "m1"}, {"op": "m2"}, {"op": "m3"}]),
            ("list of types", lambda: (labelled(op=z.IsOp([z.Tanhshrink, z.Less])), "op"),
             [{"op": "t1"}, {"op": "l1"}]),
            ("target", on_target, [{"op": "m2"}]),
            ("attribute key", lambda: (labelled(op=z.IsOp().hasAttr("label")), "op"), [{"op": "p1"}]),
            ("attribute True on a bool", lambda: (labelled(op=z.IsOp().hasAttr("flag", True)), "op"),
             [{"op": "p1"}]),
            ("attribute int", lambda: (labelled(op=z.IsOp().hasAttr("count", 7)), "op"), [{"op": "p1"}]),
            ("attribute other int", lambda: (labelled(op=z.IsOp().hasAttr("count", 8)), "op"), []),
            ("attribute enum by name", lambda: (labelled(op=z.IsOp().hasAttr("shade", "DARK")), "op"),
             [{"op": "p1"}]),
            ("constraint", lambda: (labelled(op=z.IsOp(z.Maximum).setConstraint(same_inputs)), "op"),
             [{"op": "m2"}]),
            ("wildcards", lambda: (labelled(op=z.IsOp(z.Maximum, W())), "op"), []),
            ("any-cards", lambda: (labelled(op=z.IsOp([z.Input, z.Output], A())), "op"),
             [{"op": "in"}, {"op": "out"}]),
            ("any-cards after three inputs",
             lambda: (labelled(op=z.IsOp(W(), W(), W(), A())), "op"), [{"op": "out"}]),
            ("or", alternatives, [{"t": "t1"}, {"less": "l1"}]),
            ("optional", optional, [{"root": "m2", "x": "m1"}, {"root": "m3", "opt": "t1", "x": "m2"}]),
            ("use count", lambda: producer(3), [{"less": "l1", "mx": "m3"}]),
            ("other use count", lambda: producer(1), []),
            ("uses count operations, not input slots", lambda: consumers(2), [{"root": "m2", "mx": "m1"}]),
            ("one operation using a value twice counts once", lambda: consumers(3), []),
            ("data type",
             lambda: (labelled(op=z.IsOp([z.Maximum, z.Less], W(), W().hasDtype(f32(4)))), "op"),
             [{"op": "m1"}, {"op": "l1"}]),
            ("backtracking", backtracking, [{"out": "out", "x": "m3", "pr": "p1"}]),
        ]
        for name, make, expected in cases:
            with self.subTest(name):
                n, ops = rich()
                ops["m2"].setCompileTarget(z.PavoTarget.Init())
                labels, root = make()

                def describe(group):
                    self.assertTrue(all(type(k) is z.OpPattern for k in group))
                    self.assertTrue(all(type(v) is z.Operation for v in group.values()))
                    return {label: group[p].name for label, p in labels.items()
                            if isinstance(p, z.OpPattern) and p in group}

                self.assertEqual([describe(g) for g in n.search(labels[root])], expected)
                self.assertEqual(describe(n.searchOnce(labels[root])), expected[0] if expected else {})

    def test_overlapping_matches(self):
        n, ops = max_chain()
        inner = z.IsOp(z.Maximum)
        outer = z.IsOp(z.Maximum, inner[0], z.Wildcard())
        self.assertEqual([(g[outer].name, g[inner].name) for g in n.search(outer)],
                         [("c2", "c1"), ("c3", "c2")])

    def test_constraint_exceptions_reach_the_caller(self):
        n, ops = rich()

        class Marker(Exception):
            pass

        def raising(op):
            raise Marker("from constraint")

        p = z.IsOp(z.Maximum).setConstraint(raising)
        for call in (lambda: n.search(p), lambda: n.searchOnce(p), lambda: n.rewrite(p, lambda net, g: None)):
            with self.subTest(call=call), self.assertRaises(Marker):
                call()
        p.setConstraint(lambda op: [1])
        with self.assertRaises(RuntimeError) as caught:
            n.search(p)
        self.assertNotIsInstance(caught.exception, z.Error)
        self.assertEqual(len(n.ops), 8)

    def test_constraints_that_edit_the_network_and_the_pattern(self):
        n, ops = rich()
        x = z.IsOp(z.Maximum)
        root = z.IsOp(z.Output, z.Anycards(), x[0], z.Anycards())
        calls = []

        def meddle(op):
            calls.append(op.name)
            for other in list(n.ops)[1:-1]:
                n.removeOpById(other.op_id)
            root([z.Anycards()])
            x([z.Wildcard()]).hasAttr("k", 1).setConstraint(None)
            return True

        x.setConstraint(meddle)
        groups = n.search(root)  # what it finds is the constraint's doing; it must not crash
        self.assertEqual(calls, ["m1"])
        self.assertEqual(len(n.ops), 2)
        self.assertLessEqual(len(groups), 1)

    def test_refusals(self):
        n, ops = rich()
        for bad in (None, 1):
            with self.subTest(pattern=bad), self.assertRaises(TypeError):
                n.search(bad)
        for bad in (z.Wildcard(), z.OpPattern(), z.OrPattern(z.IsOp(), z.Wildcard())):
            with self.subTest(pattern=bad), self.assertRaises(z.Error):
                n.search(bad)
        with self.assertRaisesRegex(z.Error, "empty Network handle"):
            z.Network().search(z.IsOp())

    def test_docs(self):
        self.assertIn(framed("搜索网络中符合模式的结构", ":param\tpattern:\t指定的模式",
                             ":return:\t\t\tlist[dict[OpPattern, Operation]]表示的搜索结果",
                             "\t\t\t\t\t其中每个dict[OpPattern, Operation]表示一组匹配结果, 即MatchGroup"),
                      z.Network.search.__doc__)
        self.assertIn("search(self: orvane.zemi.Network, pattern: orvane.zemi.Pattern) -> "
                      "List[Dict[orvane.zemi.OpPattern, orvane.zemi.Operation]]", z.Network.search.__doc__)
        self.assertIn("callback: Callable[[orvane.zemi.Network, Dict[orvane.zemi.OpPattern, "
                      "orvane.zemi.Operation]], None], times: int = 10000", z.Network.rewrite.__doc__)
        self.assertEqual(z.NetworkRewriter.__doc__,
                         "\n\t\t\t\t网络的重写器，提供continue和break方法控制重写过程\n\t\t\t\t"
                         "默认的重写过程会重复从头匹配网络，而continue可以使其从上一个匹配位置继续，"
                         "break会直接中断重写过程\n\t\t\t")


def inserting(seen, steer=None):
    """A callback that records the matched Maximum and adds an operation reading
    it (the network changes, the match stays)."""
    def callback(net, group):
        (op,) = [o for o in group.values()]
        seen.append(op.name)
        net.insertOp(-1, z.Tanhshrink(op.outputs[0]))
        if steer:
            steer(net)
        return "ignored"
    return callback


class RewriteTest(unittest.TestCase):
    def test_flags_and_times(self):
        cases = [
            ("restart, times", None, {"times": 3}, ["c1"] * 3),
            ("no search", None, {"times": 0}, []),
            ("continue", lambda net: net.rewriter().Continue(), {}, ["c1", "c2", "c3"]),
            ("break", lambda net: net.rewriter().Break(), {}, ["c1"]),
        ]
        for name, steer, kwargs, expected in cases:
            with self.subTest(name):
                n, ops = max_chain()
                seen = []
                n.rewrite(z.IsOp(z.Maximum), inserting(seen, steer), **kwargs)
                self.assertEqual(seen, expected)

    def test_callback_that_changes_nothing_sees_each_match_once(self):
        n, ops = max_chain()
        seen = []
        n.rewrite(z.IsOp(z.Maximum), lambda net, g: seen.append((net is n, sorted(o.name for o in g.values()))))
        self.assertEqual(seen, [(True, ["c1"]), (True, ["c2"]), (True, ["c3"])])

    def test_rewriter_objects_share_the_network_flags(self):
        n, ops = max_chain()
        outside = n.rewriter()
        self.assertIsInstance(outside, z.NetworkRewriter)
        outside.Break()  # cleared when the rewrite starts
        seen = []
        n.rewrite(z.IsOp(z.Maximum), inserting(seen, lambda net: outside.Continue()))
        self.assertEqual(seen, ["c1", "c2", "c3"])
        with self.assertRaises(TypeError):
            z.NetworkRewriter()
        kept = z.Network("tmp", z.ONNX, "1").rewriter()  # keeps its network alive
        kept.Continue()
        kept.Break()

    def test_argument_conversions(self):
        n, ops = max_chain()
        for kwargs in ({"times": -1}, {"times": 1.0}, {"callback": 1}):
            args = {"pattern": z.IsOp(z.Maximum), "callback": lambda net, g: None}
            args.update(kwargs)
            with self.subTest(kwargs=kwargs), self.assertRaises(TypeError):
                n.rewrite(**args)
        with self.assertRaises(RuntimeError):
            n.rewrite(z.IsOp(z.Maximum), None)  # an empty callback, called for a match
        n.rewrite(z.IsOp(z.Less), None)  # no match: never called

    def test_maximum_of_one_value_becomes_a_probe(self):
        # in(a, b) -> m1 = max(a, a) -> m2 = max(m1, b) -> m3 = max(m2, m2) -> out(m3, m1)
        n, ops = build(
            ("in", lambda o: z.Input(f32(4), f32(4))),
            ("m1", lambda o: z.Maximum(out(o, "in", 0), out(o, "in", 0))),
            ("m2", lambda o: z.Maximum(out(o, "m1"), out(o, "in", 1))),
            ("m3", lambda o: z.Maximum(out(o, "m2"), out(o, "m2"))),
            ("out", lambda o: z.Output([out(o, "m3"), out(o, "m1")])),
        )
        same = z.IsOp(z.Maximum, z.Wildcard(), z.Wildcard()).setConstraint(same_inputs)

        def cheaper(net, group):
            old = group[same]
            net.replaceOpKeepUses(old, nt.Probe(old.inputs[0]))

        n.rewrite(same, cheaper)
        self.assertEqual([op.typeKey() for op in n.ops],
                         [z.Input.type_key, nt.Probe.type_key, z.Maximum.type_key, nt.Probe.type_key,
                          z.Output.type_key])
        self.assertEqual(n.search(same), [])
        directory = tempfile.mkdtemp()
        try:
            path = os.path.join(directory, "net.json")
            n.dumpJsonToFile(path, True, True)  # validates
            loaded = z.Network.CreateFromJsonFile(path)
            self.assertTrue(nt.same_network(n, loaded))
        finally:
            shutil.rmtree(directory)


class GroupTest(unittest.TestCase):
    def test_replace_group(self):
        n, ops = build(
            ("in", lambda o: z.Input(f32(4))),
            ("m", lambda o: z.Maximum(out(o, "in"), out(o, "in"))),
            ("t", lambda o: z.Tanhshrink(out(o, "m"))),
            ("l", lambda o: z.Less(out(o, "t"), out(o, "in"))),
            ("out", lambda o: z.Output([out(o, "l")])),
        )
        t = z.IsOp(z.Tanhshrink, z.IsOp(z.Maximum)[0])
        group = n.searchOnce(t)
        self.assertEqual(len(group), 2)
        dest = nt.Probe(out(ops, "in"))
        for bad in ({t: None}, list(group.items()), {1: ops["m"]}):
            with self.subTest(src=bad), self.assertRaises(TypeError):
                n.replaceGroup(bad, dest)
        with self.assertRaises(TypeError):
            n.replaceGroup(group, None)
        with self.assertRaisesRegex(z.Error, "which it replaces"):
            n.replaceGroup(group, nt.Probe(out(ops, "t")))
        self.assertIs(n.replaceGroup(group, dest), n)
        self.assertEqual([op.typeKey() for op in n.ops],
                         [z.Input.type_key, nt.Probe.type_key, z.Less.type_key, z.Output.type_key])
        self.assertTrue(ops["l"].inputs[0].same_as(dest.outputs[0]))

    def test_uses_info(self):
        n, ops = rich()
        self.assertEqual(n.getUsesInfo(out(ops, "p1")), [(ops["out"], {3})])
        uses = n.getUsesInfo(out(ops, "m3"))
        self.assertEqual([(op.name, idx) for op, idx in uses], [("l1", {0}), ("p1", {0}), ("out", {1})])
        self.assertIs(type(uses[0][1]), set)
        group = n.searchOnce(z.IsOp(z.Less))
        rest = n.getUsesInfoExceptMatch(out(ops, "m3"), group)
        self.assertEqual([(op.name, idx) for op, idx in rest], [("p1", {0}), ("out", {1})])
        with self.assertRaises(TypeError):
            n.getUsesInfoExceptMatch(out(ops, "m3"), [group])
        unused = z.Tanhshrink(out(ops, "m3"))
        n.insertOp(-1, unused)
        self.assertEqual(n.getUsesInfo(unused.outputs[0]), [])


if __name__ == "__main__":
    unittest.main()

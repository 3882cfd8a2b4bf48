"""The pattern classes and functions from Python: classes and default nodes, value
and or-patterns, operation patterns (constructors, inputs, hashing, constraints,
attributes, targets), IsOp and IsOptionalOp, and empty handles."""
import unittest

import orvane.zemi as z
from zemi_testing import CHECK_LINE, f32, run_empty_handle_table

PATTERN_CLASSES = [
    # class, Python base, type key, class doc
    (z.Pattern, z.ObjectRef, "orvane::zemi::PatternNode", "表示模式匹配的基类"),
    (z.AttrPattern, z.Pattern, "orvane::zemi::AttrPatternNode", "表示匹配算子属性的模式"),
    (z.OpPattern, z.Pattern, "orvane::zemi::OpPatternNode", "表示匹配算子的模式"),
    (z.OptionalOpPattern, z.OpPattern, "orvane::zemi::OptionalOpPatternNode", "表示匹配可选算子的模式"),
    (z.AnycardsPattern, z.Pattern, "orvane::zemi::AnycardsPatternNode", "表示模式匹配的通配符"),
    (z.ValuePattern, z.Pattern, "orvane::zemi::ValuePatternNode", "表示匹配算子输入的模式"),
    (z.OrPattern, z.Pattern, "orvane::zemi::OrPatternNode", "表示模式匹配中的或逻辑"),
]


def framed(*lines, tabs=4):
    indent = "\n" + "\t" * tabs
    return "".join(indent + line for line in lines) + indent


def operation():
    i = z.Input(f32(4), f32(4))
    return z.Maximum(i.outputs[0], i.outputs[1])


class ClassesTest(unittest.TestCase):
    def test_tree_type_keys_docs_and_init(self):
        for cls, base, key, doc in PATTERN_CLASSES:
            with self.subTest(cls=cls.__name__):
                self.assertEqual(cls.__bases__, (base,))
                self.assertEqual(cls.type_key, key)
                self.assertEqual(cls.__doc__, doc)
                self.assertFalse(cls().defined())
                if cls is z.Pattern:
                    self.assertFalse(hasattr(cls, "Init"))
                    continue
                a, b = cls.Init(), cls.Init()
                self.assertEqual(a.typeKey(), key)
                self.assertFalse(a.same_as(b))
                self.assertTrue(z.Pattern(a).same_as(a))  # every pattern node is a PatternNode

    def test_only_operation_patterns_are_hashable(self):
        for cls, *_ in PATTERN_CLASSES:
            obj = cls.Init() if cls is not z.Pattern else z.Pattern(z.Wildcard())
            with self.subTest(cls=cls.__name__):
                if cls in (z.OpPattern, z.OptionalOpPattern):
                    self.assertEqual(hash(obj), hash(cls(obj)))
                    self.assertEqual({obj: 1}[cls(obj)], 1)
                else:
                    with self.assertRaises(TypeError):
                        hash(obj)
        self.assertEqual(hash(z.OpPattern()), 0)
        a, b = z.OpPattern.Init(), z.OpPattern.Init()
        self.assertNotEqual(hash(a), hash(b))

    def test_default_nodes(self):
        op = z.OpPattern.Init()
        self.assertEqual((op.op_type, op.attrs, op.inputs, op.target_type, op.cfunc),
                         ([], [], [], "", None))
        self.assertIs(type(z.OptionalOpPattern.Init()), z.OptionalOpPattern)
        v = z.ValuePattern.Init()
        self.assertEqual((v.index, v.uses, v.op_pattern.defined(), v.dtype.defined()),
                         (-1, -1, False, False))
        self.assertTrue(v.isWildcard())
        self.assertIs(type(v.op_pattern), z.OpPattern)
        self.assertIs(type(v.dtype), z.TensorType)
        either = z.OrPattern.Init()
        self.assertEqual((either.left.defined(), either.right.defined()), (False, False))
        attr = z.AttrPattern.Init()
        self.assertEqual(attr.key, "")
        self.assertIs(type(attr.value), z.ObjectRef)  # the fresh Any, holding nothing
        self.assertTrue(attr.value.defined())


class ValuePatternTest(unittest.TestCase):
    def test_constructors(self):
        p = z.OpPattern(["k"])
        v = z.ValuePattern(p, 0)
        self.assertEqual((v.index, v.uses, v.dtype.defined()), (0, -1, False))
        self.assertTrue(v.op_pattern.same_as(p))
        self.assertFalse(v.isWildcard())
        self.assertEqual(z.ValuePattern(p, 1, uses=-5).uses, -5)
        t = f32(2)
        self.assertTrue(z.ValuePattern(op_pattern=p, index=2, uses=1, dtype=t).dtype.same_as(t))
        self.assertTrue(z.ValuePattern(z.OptionalOpPattern(["k"]), 0).defined())
        for bad in ((p, -1), (p, 1.0), (None, 0), (p, 0, -1, None), (p, 2 ** 64)):
            with self.subTest(args=bad), self.assertRaises(TypeError):
                z.ValuePattern(*bad)
        self.assertFalse(z.ValuePattern(z.Anycards()).defined())
        self.assertFalse(z.ValuePattern(p).defined())  # downcast of an operation pattern
        self.assertTrue(z.ValuePattern(v).same_as(v))
        self.assertIn("构造函数，从通配符构造", z.ValuePattern.__init__.__doc__)

    def test_uses_and_dtype_make_new_patterns(self):
        v = z.Wildcard()
        for uses in (0, 2 ** 32 - 1):
            counted = v.hasUses(uses)
            self.assertEqual(counted.uses, uses)
            self.assertFalse(counted.same_as(v))
        self.assertEqual(v.uses, -1)
        for bad in (-1, 2 ** 32, 1.5):
            with self.subTest(uses=bad), self.assertRaises(TypeError):
                v.hasUses(bad)
        t = f32(3)
        self.assertTrue(v.hasDtype(t).dtype.same_as(t))
        self.assertFalse(v.hasDtype(z.TensorType()).dtype.defined())
        with self.assertRaises(TypeError):
            v.hasDtype(None)
        self.assertIn(framed("描述Value的使用次数", ":param uses:\t使用次数", ":return:\t\t返回一个新的模式"),
                      z.ValuePattern.hasUses.__doc__)

    def test_anycards_converts_to_an_empty_value_pattern(self):
        q = z.OpPattern(["k"])([z.Wildcard(), z.Anycards()])
        self.assertEqual([i.defined() for i in q.inputs], [True, False])
        self.assertTrue(q.inputs[1].isAnycards())
        self.assertTrue(z.ValuePattern().isAnycards())
        self.assertFalse(z.Wildcard().isAnycards())
        self.assertFalse(z.Wildcard().same_as(z.Wildcard()))
        self.assertFalse(z.Anycards().same_as(z.Anycards()))
        self.assertIs(type(z.Anycards()), z.AnycardsPattern)


class OrPatternTest(unittest.TestCase):
    def test_constructor_keywords_and_sides(self):
        p, q = z.OpPattern(["a"]), z.OpPattern(["b"])
        either = z.OrPattern(letf=p, right=q)
        self.assertIs(type(either.left), z.Pattern)
        self.assertTrue(either.left.same_as(p))
        self.assertTrue(either.right.same_as(q))
        self.assertTrue(z.OrPattern(p, q).left.same_as(p))
        with self.assertRaises(TypeError):
            z.OrPattern(left=p, right=q)
        with self.assertRaises(TypeError):
            z.OrPattern(p, None)
        self.assertIn(framed("构造函数", ":param left:\t左操作数", ":param right:\t右操作数"),
                      z.OrPattern.__init__.__doc__)

    def test_or_operator(self):
        p, q, r = z.OpPattern(["a"]), z.OptionalOpPattern(["b"]), z.OpPattern(["c"])
        pq = p | q
        self.assertIs(type(pq), z.OrPattern)
        self.assertTrue(pq.left.same_as(p) and pq.right.same_as(q))
        chained = p | q | r  # nests to the left
        self.assertTrue(chained.left.same_as(z.OrPattern(chained.left)))
        self.assertTrue(z.OrPattern(chained.left).left.same_as(p))
        self.assertTrue((q | pq).left.same_as(q))
        self.assertTrue((pq | p).right.same_as(p))
        self.assertTrue((pq | pq).left.same_as(pq))
        for bad in (z.Wildcard(), z.Anycards(), None, 1):
            with self.subTest(other=bad), self.assertRaises(TypeError):
                p | bad
        self.assertEqual(z.OpPattern.__or__.__doc__.count("或逻辑的操作符重载"), 2)


class OpPatternTest(unittest.TestCase):
    def test_constructor_from_type_keys(self):
        self.assertEqual(z.OpPattern(["orvane::zemi::MaximumNode"]).op_type, ["orvane::zemi::MaximumNode"])
        self.assertEqual(z.OpPattern([b"x", bytearray(b"y"), "z"]).op_type, ["x", "y", "z"])
        self.assertEqual(z.OpPattern(("a",)).op_type, ["a"])
        self.assertEqual(z.OpPattern([]).op_type, [])
        for bad in ("key", b"key", [1], ["a", None]):
            with self.subTest(op_type=bad), self.assertRaises(TypeError):
                z.OpPattern(bad)
        self.assertIn(framed("构造函数", ":param op_type:\t\t算子的类型字符串"), z.OpPattern.__init__.__doc__)

    def test_downcast_of_an_operation_pattern(self):
        # An OpPattern is indexable but has no length: the list conversion
        # declines and the downcast constructor keeps the node.
        q = z.IsOp(z.Maximum)
        self.assertTrue(z.OpPattern(q).same_as(q))
        opt = z.IsOptionalOp(z.Maximum)
        self.assertTrue(z.OpPattern(opt).same_as(opt))
        self.assertTrue(z.OptionalOpPattern(opt).same_as(opt))
        self.assertFalse(z.OptionalOpPattern(q).defined())

    def test_call_sets_inputs(self):
        p = z.OpPattern(["k"])
        w = z.Wildcard()
        r = p([w, z.Anycards()])
        self.assertIsNot(r, p)
        self.assertIs(type(r), z.OpPattern)
        self.assertTrue(r.same_as(p))
        self.assertTrue(p.inputs[0].same_as(w))
        self.assertFalse(p.inputs[1].defined())
        opt = z.OptionalOpPattern(["k"])
        self.assertIs(type(opt([w])), z.OptionalOpPattern)
        for bad in ([None], [w, 1], "ab", None):
            with self.subTest(inputs=bad), self.assertRaises(TypeError):
                p(bad)
        self.assertEqual(len(p.inputs), 2)  # unchanged by the refused calls
        with self.assertRaisesRegex(z.Error, r"\(a cycle\)"):
            p([p[0]])
        self.assertIn(framed("设置算子的输入模式", ":param inputs:\t\t输入模式列表"), z.OpPattern.__call__.__doc__)

    def test_output_patterns(self):
        p = z.OpPattern(["k"])
        v = p[0]
        self.assertIs(type(v), z.ValuePattern)
        self.assertTrue(v.op_pattern.same_as(p))
        self.assertEqual(p[3].index, 3)
        for bad in (-1, 1.0, "0"):
            with self.subTest(index=bad), self.assertRaises(TypeError):
                p[bad]

    def test_constraint(self):
        p = z.OpPattern(["k"])
        self.assertIs(p.setConstraint(lambda op: True), p)  # the receiver itself
        seen = []

        def constraint(op):
            seen.append(op)
            return op.op_id == -1

        p.setConstraint(constraint)
        first, second = p.cfunc, p.cfunc
        self.assertIsNot(first, constraint)
        self.assertIsNot(first, second)
        op = operation()
        self.assertIs(first(op), True)
        self.assertIs(type(seen[0]), z.Operation)
        self.assertTrue(seen[0].same_as(op))
        results = [(None, False), (0, False), (2.5, True), (True, True)]
        for value, expected in results:
            with self.subTest(result=value):
                p.setConstraint(lambda op, value=value: value)
                self.assertIs(p.cfunc(op), expected)
        p.setConstraint(lambda op: [1])
        with self.assertRaises(RuntimeError):
            p.cfunc(op)
        p.setConstraint(None)
        self.assertIsNone(p.cfunc)
        with self.assertRaises(TypeError):
            p.setConstraint(1)
        opt = z.OptionalOpPattern(["k"])
        r = opt.setConstraint(None)
        self.assertIs(type(r), z.OpPattern)
        self.assertTrue(r.same_as(opt))

    def test_attribute_tests(self):
        p = z.OpPattern(["k"])
        r = p.hasAttr("axis")
        self.assertIsNot(r, p)
        self.assertTrue(r.same_as(p))
        p.hasAttr("axis", 1)
        p.hasAttr(key="flag", value=True)
        self.assertEqual([(a.key, a.value) for a in p.attrs], [("axis", p.attrs[0].value), ("axis", 1), ("flag", 1)])
        self.assertIs(type(p.attrs[0].value), z.ObjectRef)  # the key alone: an Any holding nothing
        for bad in (None, [1]):
            with self.subTest(value=bad), self.assertRaises(TypeError):
                p.hasAttr("axis", bad)
        opt = z.OptionalOpPattern(["k"])
        self.assertIs(type(opt.hasAttr("a")), z.OpPattern)
        self.assertEqual(len(opt.attrs), 1)
        doc = z.OpPattern.hasAttr.__doc__
        self.assertIn(framed("为算子添加属性模式，匹配键", ":param key:\t\t属性的键"), doc)
        self.assertIn(framed("为算子添加属性模式，匹配键和值", ":param key:\t\t属性的键", ":param value:\t属性的值"), doc)

    def test_on_target(self):
        p = z.OpPattern(["k"])
        r = p.onTarget(z.PavoTarget)
        self.assertEqual(hash(r), hash(p))
        self.assertEqual(p.target_type, "orvane::zemi::PavoTargetNode")
        opt = z.OptionalOpPattern(["k"])
        self.assertIs(type(opt.onTarget(z.HostTarget)), z.OpPattern)
        self.assertEqual(opt.target_type, "orvane::zemi::HostTargetNode")
        with self.assertRaises(TypeError):
            p.onTarget("orvane::zemi::PavoTargetNode")
        with self.assertRaises(AttributeError):
            p.onTarget(int)


class AttrPatternTest(unittest.TestCase):
    def test_values_read_back(self):
        handle = z.OpPattern.Init()
        cases = [(1, 1, int), (True, 1, int), (0.1, 0.10000000149011612, float), ("s", "s", str),
                 (2 ** 63, 2 ** 63, int), (-2 ** 63, -2 ** 63, int)]
        for value, back, kind in cases:
            with self.subTest(value=value):
                a = z.AttrPattern("k", value)
                self.assertEqual(a.key, "k")
                self.assertEqual(a.value, back)
                self.assertIs(type(a.value), kind)
        read = z.AttrPattern("k", handle).value
        self.assertIs(type(read), z.ObjectRef)
        self.assertTrue(read.same_as(handle))

    def test_refused_arguments_and_keys(self):
        for args, kwargs in ((("k", None), {}), (("k", [1]), {}), ((), {"key": "k", "value": 1}),
                             ((1, 1), {})):
            with self.subTest(args=args, kwargs=kwargs), self.assertRaises(TypeError):
                z.AttrPattern(*args, **kwargs)
        raw = z.AttrPattern(b"\xff\xfe", 1)
        with self.assertRaises(UnicodeDecodeError):
            raw.key
        self.assertEqual(z.AttrPattern(b"ok", 1).key, "ok")


class BuildingFunctionsTest(unittest.TestCase):
    def check(self, pattern, cls, keys, inputs):
        self.assertIs(type(pattern), cls)
        self.assertEqual(pattern.op_type, keys)
        self.assertEqual(len(pattern.inputs), len(inputs))
        for got, want in zip(pattern.inputs, inputs):
            if want is None:
                self.assertFalse(got.defined())
            else:
                self.assertTrue(got.same_as(want))

    def test_is_op_forms(self):
        a, b = z.Wildcard(), z.Wildcard()
        M, L = z.Maximum, z.Less
        mk, lk = M.type_key, L.type_key
        cases = [
            ("no arguments", lambda: z.IsOp(), [], []),
            ("a class", lambda: z.IsOp(M), [mk], []),
            ("a class and an empty list", lambda: z.IsOp(M, []), [mk], []),
            ("a class and a list", lambda: z.IsOp(M, [a, b]), [mk], [a, b]),
            ("a class and inputs", lambda: z.IsOp(M, a, b), [mk], [a, b]),
            ("a class and any-cards", lambda: z.IsOp(M, a, z.Anycards()), [mk], [a, None]),
            ("a str key", lambda: z.IsOp("key", a), ["key"], [a]),
            ("a bytes key", lambda: z.IsOp(b"key"), ["key"], []),
            ("a list of classes", lambda: z.IsOp([M, L], a), [mk, lk], [a]),
            ("a tuple of classes", lambda: z.IsOp((M, L)), [mk, lk], []),
            ("an empty list", lambda: z.IsOp([], a), [], [a]),
            ("an empty list alone", lambda: z.IsOp([]), [], []),
            ("a list of inputs alone", lambda: z.IsOp([a, b]), [], [a, b]),
            ("inputs alone", lambda: z.IsOp(a, b), [], [a, b]),
            ("optional with a class", lambda: z.IsOptionalOp(M, a), [mk], [a]),
            ("optional with a str", lambda: z.IsOptionalOp("key", [a]), ["key"], [a]),
            ("optional without a key", lambda: z.IsOptionalOp(), [], []),
            ("optional with inputs alone", lambda: z.IsOptionalOp([a]), [], [a]),
        ]
        for name, make, keys, inputs in cases:
            with self.subTest(name):
                cls = z.OptionalOpPattern if name.startswith("optional") else z.OpPattern
                self.check(make(), cls, keys, inputs)

    def test_is_op_refusals(self):
        a = z.Wildcard()
        M, L = z.Maximum, z.Less
        cases = [
            ("a tuple of inputs", lambda: z.IsOp(M, (a, a)), RuntimeError),
            ("a list among inputs", lambda: z.IsOp(M, [a], a), RuntimeError),
            ("two classes", lambda: z.IsOp(M, L), RuntimeError),
            ("optional with a list of classes", lambda: z.IsOptionalOp([M, L], a), RuntimeError),
            ("a class without type_key", lambda: z.IsOp(int), AttributeError),
            ("a type_key that is no text", lambda: z.IsOp(type("K", (), {"type_key": 1})), RuntimeError),
            ("None", lambda: z.IsOp(None), TypeError),
            ("a class and None", lambda: z.IsOp(M, None), RuntimeError),
            ("an int input", lambda: z.IsOp(M, 1), RuntimeError),
            ("a pattern that is no value pattern", lambda: z.IsOp(M, z.IsOp(L)), RuntimeError),
        ]
        for name, make, error in cases:
            with self.subTest(name), self.assertRaises(error) as caught:
                make()
            if error is RuntimeError:
                self.assertNotIsInstance(caught.exception, z.Error)

    def test_docs(self):
        self.assertIn(framed("构造一个匹配算子的模式, 匹配指定的算子类型", ":param type_key:\t算子类型字符串",
                             ":param args:\t\t算子输入列表或可变参数", tabs=3), z.IsOp.__doc__)
        self.assertIn("IsOp(type: List[type], *args) -> orvane.zemi.OpPattern", z.IsOp.__doc__)
        self.assertIn(framed("构造一个匹配可选算子的模式, 匹配指定的算子类型", ":param args:\t算子输入列表或可变参数", tabs=3),
                      z.IsOptionalOp.__doc__)
        self.assertIn("构造一个通配符模式，匹配任意一个输入", z.Wildcard.__doc__)
        self.assertIn("构造一个通配符模式，匹配任意数量输入", z.Anycards.__doc__)

    def test_pattern_require(self):
        class Truthy:
            def __bool__(self):
                return True

        for value, expected in ((True, True), (False, False), (None, False), (0, False), (2.5, True),
                                (Truthy(), True)):
            with self.subTest(value=value):
                self.assertIs(z.PATTERN_REQUIRE(value), expected)
        for bad in ("x", [1]):
            with self.subTest(value=bad), self.assertRaises(TypeError):
                z.PATTERN_REQUIRE(bad)


class EmptyHandlesTest(unittest.TestCase):
    def test_members_of_empty_handles_raise_error(self):
        rows = run_empty_handle_table(self, """
            t = z.TensorType(z.FloatType.FP32(), [1], z.Layout.Default(1))
            calls = {
                "OpPattern": (z.OpPattern(), ["o([])", "o[0]", "o.hasAttr('k')", "o.hasAttr('k', 1)",
                                              "o.setConstraint(None)", "o.onTarget(z.PavoTarget)",
                                              "o | z.OpPattern(['k'])", "z.OpPattern(['k']) | o",
                                              "o.op_type", "o.attrs", "o.inputs", "o.target_type",
                                              "o.cfunc", "z.ValuePattern(o, 0)"]),
                "OptionalOpPattern": (z.OptionalOpPattern(), ["o([])", "o.op_type"]),
                "ValuePattern": (z.ValuePattern(), ["o.hasUses(1)", "o.hasDtype(t)", "o.isWildcard()",
                                                    "o.op_pattern", "o.index", "o.uses", "o.dtype"]),
                "OrPattern": (z.OrPattern(), ["o.left", "o.right", "o | z.OpPattern(['k'])",
                                              "z.OrPattern(o, z.OpPattern(['k']))"]),
                "AttrPattern": (z.AttrPattern(), ["o.key", "o.value"]),
                "Pattern": (z.Pattern(), ["z.OrPattern(o, z.OpPattern(['k']))"]),
            }
            """, after="""
            results.append(["kept", "isAnycards", z.ValuePattern().isAnycards()])
            results.append(["kept", "hash", hash(z.OpPattern()) + hash(z.OptionalOpPattern())])
            results.append(["kept", "clone", z.OpPattern().clone().defined()])
            """)
        kept = {row[1]: row[2] for row in rows if row[0] == "kept"}
        self.assertEqual(kept, {"isAnycards": True, "hash": 0, "clone": False})
        for name, expr, outcome in (row for row in rows if row[0] != "kept"):
            with self.subTest(cls=name, expr=expr):
                self.assertTrue(outcome.startswith(CHECK_LINE + "\nempty "), outcome)


if __name__ == "__main__":
    unittest.main()

"""Merged-axis distributions, quantization scales and normalization ratios."""
import unittest

import orvane.zemi as z
from zemi_testing import CHECK_LINE, as_f32, run_empty_handle_table


class DistrUnvalidValueTest(unittest.TestCase):
    def test_members(self):
        E = z.DistrUnvalidValue
        self.assertTrue(E.__doc__.startswith("分布的无效值"))  # pybind11 appends the members
        self.assertEqual(list(E.__members__), ["ZERO", "NONE"])
        self.assertEqual([int(E.ZERO), int(E.NONE)], [0, 1])
        self.assertEqual(E(1), E.NONE)
        self.assertEqual(E.NONE.value, 1)
        self.assertEqual(E.ZERO.name, "ZERO")

    def test_scoped_never_equal_to_int(self):
        E = z.DistrUnvalidValue
        self.assertNotEqual(E.ZERO, 0)
        self.assertFalse(E.NONE == 1)
        with self.assertRaises(TypeError):
            E.ZERO < E.NONE  # noqa: B015

    def test_exported_module_attributes(self):
        self.assertEqual(z.ZERO, z.DistrUnvalidValue.ZERO)
        # A later enumeration with a member NONE replaces the module attribute.
        if hasattr(z, "RoundingMode"):
            self.assertIs(z.NONE, z.RoundingMode.NONE)
            self.assertNotEqual(z.NONE, z.DistrUnvalidValue.NONE)
        else:
            self.assertEqual(z.NONE, z.DistrUnvalidValue.NONE)


class MergedAxisDistrTest(unittest.TestCase):
    def test_done_when(self):
        d = z.MergedAxisDistr([1], 6, True)
        d.setUnvalid(2, 4)
        self.assertEqual(d.validSections(), [(0, 2), (4, 6)])
        self.assertEqual(d.totalUnvalidNum(), 2)

    def test_class(self):
        self.assertEqual(z.MergedAxisDistr.__bases__, (z.ObjectRef,))
        self.assertEqual(z.MergedAxisDistr.type_key, "orvane::zemi::MergedAxisDistrNode")
        self.assertEqual(
            z.MergedAxisDistr.__doc__,
            "\n\t\t\t\t表示通道分布的类.\n\t\t\t\tMergedAxisDistr使用掩码来表示多个维度融合后元素是否有效，"
            "掩码的数量和融合后元素数相同。\n\t\t\t\t当掩码为1时表示该通道有效，为0表示无效。\n\t\t\t")
        self.assertIsNone(z.MergedAxisDistr.__hash__)
        with self.assertRaises(TypeError):
            hash(z.MergedAxisDistr.Init())

    def test_default_and_init(self):
        self.assertFalse(z.MergedAxisDistr().defined())
        d = z.MergedAxisDistr.Init()
        self.assertEqual((d.merged_axis, d.valid_mask), ([], []))
        self.assertEqual(d.uvalue, z.DistrUnvalidValue.ZERO)
        self.assertFalse(d.same_as(z.MergedAxisDistr.Init()))

    def test_constructor_conversions(self):
        # arguments -> (merged_axis, valid_mask)
        good = [
            (([1, 2],), ([1, 2], [])),
            (((0, 3), 2), ([0, 3], [True, True])),
            (([1, 2], 3, False), ([1, 2], [False] * 3)),
            (([], 1), ([], [True])),
            (([-1], True), ([-1], [True])),  # a bool is an int
            (([1],), ([1], [])),
        ]
        for args, (axes, mask) in good:
            with self.subTest(args=args):
                d = z.MergedAxisDistr(*args)
                self.assertEqual((d.merged_axis, d.valid_mask), (axes, mask))
        d = z.MergedAxisDistr(merged_axis=[4], element_num=2, init=False)
        self.assertEqual(d.valid_mask, [False, False])
        for args in [([1], 1.5), ("12",), (b"12",), (None,), ([1.5],), ([None],), ([1], 2 ** 63),
                     ([2 ** 63],), ([1], 1, "x", 2)]:
            with self.subTest(args=args), self.assertRaises(TypeError):
                z.MergedAxisDistr(*args)
        with self.assertRaises(z.Error) as cm:
            z.MergedAxisDistr([1], -1)
        self.assertIn("must not be negative, got -1", str(cm.exception))

    def test_append_forms(self):
        d = z.MergedAxisDistr([1], 2)
        self.assertIs(d.append(element_num=2, valid=False), d)
        with self.assertRaises(TypeError):
            d.append(chann_num=4, valid=False)
        e = d.append([1, 0, 1])
        self.assertIsNot(e, d)
        self.assertTrue(e.same_as(d))
        self.assertEqual(d.valid_mask, [True, True, False, False, True, False, True])
        for bad in ["101", b"101", None, 3]:
            with self.subTest(bad=bad), self.assertRaises(TypeError):
                d.append(bad)
        with self.assertRaises(z.Error):
            d.append(-1, True)
        self.assertEqual(d.totalNum(), 7)

    def test_by_reference_and_by_value_results(self):
        d = z.MergedAxisDistr([1], 4)
        self.assertIs(d.setValid(0, 1), d)
        self.assertIs(d.setUnvalid(0, 1), d)
        self.assertIs(d.setUValue(z.DistrUnvalidValue.NONE), d)
        m = d.setMergedAxis([0, 1])
        self.assertIsNot(m, d)
        self.assertIsInstance(m, z.MergedAxisDistr)
        self.assertTrue(m.same_as(d))
        self.assertEqual(d.merged_axis, [0, 1])
        self.assertIs(d.setUnvalid(0, 1).setValid(3, 4).setUnvalid(1, 2), d)  # chains

    def test_uvalue(self):
        d = z.MergedAxisDistr([1])
        d.setUValue(z.DistrUnvalidValue.NONE)
        self.assertEqual(d.uvalue, z.DistrUnvalidValue.NONE)
        self.assertIsNot(d.uvalue, z.DistrUnvalidValue.NONE)
        for bad in [1, None, "NONE"]:
            with self.subTest(bad=bad), self.assertRaises(TypeError):
                d.setUValue(bad)
        self.assertEqual(d.uvalue, z.DistrUnvalidValue.NONE)

    def test_ranges_at_their_bounds(self):
        # (start, end) on 6 elements -> mask after setUnvalid, or None for Error
        cases = [
            ((0, 6), [False] * 6),
            ((0, 0), [True] * 6),
            ((6, 6), [True] * 6),
            ((5, 6), [True] * 5 + [False]),
            ((-1, 2), None),
            ((-2, -1), None),
            ((3, 2), None),
            ((0, 7), None),
            ((7, 8), None),
        ]
        for (start, end), mask in cases:
            with self.subTest(start=start, end=end):
                d = z.MergedAxisDistr([1], 6)
                if mask is None:
                    with self.assertRaises(z.Error) as cm:
                        d.setUnvalid(start, end)
                    self.assertIn("is not within [0, 6)", str(cm.exception))
                    with self.assertRaises(z.Error):
                        d.setValid(start, end)
                    self.assertEqual(d.valid_mask, [True] * 6)  # left intact
                else:
                    d.setUnvalid(start, end)
                    self.assertEqual(d.valid_mask, mask)
        d = z.MergedAxisDistr([1], 3, False)
        for index, ok in [(0, True), (2, True), (3, False), (-1, False), (2 ** 62, False)]:
            with self.subTest(index=index):
                if ok:
                    self.assertIs(d.isValid(index), False)
                else:
                    with self.assertRaises(z.Error):
                        d.isValid(index)
        for bad in [1.0, "1", None]:
            with self.subTest(bad=bad), self.assertRaises(TypeError):
                d.isValid(bad)

    def test_sections_and_counts(self):
        d = z.MergedAxisDistr([1], 6).setUnvalid(0, 1).setUnvalid(3, 5)
        self.assertEqual(d.allSections(),
                         [(0, 1, False), (1, 3, True), (3, 5, False), (5, 6, True)])
        self.assertEqual(d.validSections(), [(1, 3), (5, 6)])
        self.assertEqual(d.unvalidSections(), [(0, 1), (3, 5)])
        self.assertEqual((d.totalValidNum(), d.totalUnvalidNum(), d.totalNum()), (3, 3, 6))
        self.assertTrue(all(len(s) == 3 and isinstance(s[2], bool) for s in d.allSections()))
        empty = z.MergedAxisDistr([1])
        self.assertEqual((empty.allSections(), empty.validSections(), empty.totalNum()), ([], [], 0))

    def test_properties_are_copies(self):
        d = z.MergedAxisDistr([1, 2], 2)
        axes, mask = d.merged_axis, d.valid_mask
        axes.append(9)
        mask.append(False)
        self.assertEqual((d.merged_axis, d.valid_mask), ([1, 2], [True, True]))
        self.assertIsNot(d.merged_axis, d.merged_axis)

    def test_shared_node_and_clone(self):
        d = z.MergedAxisDistr([1], 4)
        alias = z.MergedAxisDistr(d)  # downcast constructor: shares the node
        self.assertTrue(alias.same_as(d))
        alias.setUnvalid(0, 2)
        self.assertEqual(d.totalUnvalidNum(), 2)
        copy = d.clone()
        self.assertIsInstance(copy, z.MergedAxisDistr)
        copy.setValid(0, 4)
        self.assertEqual((d.totalUnvalidNum(), copy.totalUnvalidNum()), (2, 0))
        self.assertFalse(z.MergedAxisDistr(z.QuantizedScale(1.0)).defined())


class ScaleClassesTest(unittest.TestCase):
    CLASSES = [
        (z.NormratioArray, z.ObjectRef, "orvane::zemi::NormratioArrayNode", "表示归一化系数列表."),
        (z.QuantizedScale, z.ObjectRef, "orvane::zemi::QuantizedScaleNode", "表示量化缩放系数."),
        (z.QuantizedScaleArray, z.ObjectRef, "orvane::zemi::QuantizedScaleArrayNode",
         "表示量化缩放系数列表."),
        (z.ExpQuantizedScale, z.QuantizedScale, "orvane::zemi::ExpQuantizedScaleNode", None),
        (z.ExpQuantizedScaleArray, z.QuantizedScaleArray,
         "orvane::zemi::ExpQuantizedScaleArrayNode", None),
    ]

    def test_tree(self):
        for cls, base, key, doc in self.CLASSES:
            with self.subTest(cls=cls.__name__):
                self.assertEqual(cls.__bases__, (base,))
                self.assertEqual(cls.type_key, key)
                self.assertEqual(cls.__doc__, doc)
                self.assertEqual(cls.Init().typeKey(), key)
                with self.assertRaises(TypeError):
                    hash(cls.Init())

    def test_defaults(self):
        self.assertFalse(z.QuantizedScale().defined())
        self.assertFalse(z.ExpQuantizedScale().defined())
        for cls in [z.NormratioArray, z.QuantizedScaleArray, z.ExpQuantizedScaleArray]:
            with self.subTest(cls=cls.__name__):
                a = cls()
                self.assertTrue(a.defined())
                self.assertEqual(a.typeKey(), cls.type_key)
                self.assertEqual(a.data if cls is z.NormratioArray else a.origin_scale, [])
        r = z.NormratioArray.Init()
        self.assertEqual((r.axis, r.data), (-1, []))
        self.assertEqual(z.QuantizedScale.Init().origin_scale, 0.0)
        e = z.ExpQuantizedScale.Init()
        self.assertEqual((e.m, e.exp, e.origin_scale), (0, 0, 0.0))
        self.assertEqual(z.QuantizedScaleArray.Init().origin_scale, [])
        ea = z.ExpQuantizedScaleArray.Init()
        self.assertEqual((ea.m, ea.exp, ea.origin_scale, ea.size()), ([], [], [], 0))

    def test_argument_conversions(self):
        self.assertEqual(z.NormratioArray([0.5, 2]).data, [0.5, 2.0])
        self.assertEqual(z.NormratioArray((1,), axis=2).axis, 2)
        self.assertEqual(z.QuantizedScale(0.1).origin_scale, as_f32(0.1))
        self.assertEqual(z.QuantizedScale(3).origin_scale, 3.0)
        self.assertEqual(z.ExpQuantizedScale(m=3, exp=1, origin_scale=1.5).m, 3)
        type_errors = [
            lambda: z.NormratioArray("12"),
            lambda: z.NormratioArray([0.5], 1.0),
            lambda: z.QuantizedScale("1"),
            lambda: z.QuantizedScale(None),
            lambda: z.QuantizedScaleArray(-1, z.QuantizedScale(0.5)),
            lambda: z.QuantizedScaleArray(2, None),
            lambda: z.QuantizedScaleArray(None, z.QuantizedScaleArray()),
            lambda: z.QuantizedScaleArray([0.5], 1.5),
            lambda: z.QuantizedScaleArray(["x"]),
            lambda: z.ExpQuantizedScale(1.5, 1, 1.0),
            lambda: z.ExpQuantizedScaleArray([1], [1.5], [1.0]),
            lambda: z.ExpQuantizedScaleArray(-1, z.ExpQuantizedScale(1, 1, 1.0)),
        ]
        for i, call in enumerate(type_errors):
            with self.subTest(case=i), self.assertRaises(TypeError):
                call()

    def test_scale_array_done_when_and_indexing(self):
        self.assertEqual(z.QuantizedScaleArray([0.5, 2.0]).split(0, 1).size(), 1)
        q = z.QuantizedScaleArray([0.5, 2.0, 4.0])
        self.assertEqual((q.size(), q.empty(), z.QuantizedScaleArray().empty()), (3, False, True))
        for index, value in [(0, 0.5), (2, 4.0), (-1, 4.0), (-3, 0.5), (3, None), (-4, None)]:
            with self.subTest(index=index):
                if value is None:
                    with self.assertRaises(z.Error) as cm:
                        q[index]
                    self.assertIn(f"index {index} out of bounds 3", str(cm.exception))
                else:
                    item = q[index]
                    self.assertIs(type(item), z.QuantizedScale)
                    self.assertEqual(item.origin_scale, value)
        self.assertEqual((q.front().origin_scale, q.back().origin_scale), (0.5, 4.0))
        for member in ["front", "back"]:
            with self.subTest(member=member), self.assertRaises(z.Error):
                getattr(z.QuantizedScaleArray(), member)()
        self.assertFalse(hasattr(z.QuantizedScaleArray, "__len__"))

    def test_split_bounds(self):
        q = z.QuantizedScaleArray([0, 1, 2, 3, 4], 1)
        cases = [
            ((0, 4), [0, 1, 2, 3]),
            ((0, 5, 2), [0, 2, 4]),
            ((1, 5, 3), [1, 4]),
            ((5, 5), []),
            ((-2, 5), [3, 4]),
            ((0, -1, 2), [0, 2]),
            ((0, 6), None),
            ((3, 1), None),
            ((0, 2, 0), None),
            ((0, 2, -1), None),
            ((-6, 1), None),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                if expected is None:
                    with self.assertRaises(z.Error):
                        q.split(*args)
                else:
                    part = q.split(*args)
                    self.assertEqual(part.origin_scale, expected)
                    self.assertEqual(part.typeKey(), z.QuantizedScaleArray.type_key)
        self.assertEqual(q.split(begin=0, end=2, stride=1).origin_scale, [0, 1])
        self.assertEqual(q.origin_scale, [0, 1, 2, 3, 4])

    def test_concatenation_and_count(self):
        a, b = z.QuantizedScaleArray([1, 2]), z.QuantizedScaleArray([3])
        self.assertEqual(z.QuantizedScaleArray(a, b).origin_scale, [1, 2, 3])
        self.assertEqual(z.QuantizedScaleArray(lhs=b, rhs=a).origin_scale, [3, 1, 2])
        with self.assertRaises(z.Error) as cm:
            z.QuantizedScaleArray(a, z.QuantizedScaleArray([3], 0))
        self.assertIn("cannot concatenate scales along axis -1 and axis 0", str(cm.exception))
        # An empty side adds no scale: its axis does not have to agree.
        grown = z.QuantizedScaleArray(z.QuantizedScaleArray(), z.QuantizedScaleArray([3], 0))
        self.assertEqual(grown.origin_scale, [3])
        self.assertEqual(z.QuantizedScaleArray(grown, z.QuantizedScaleArray()).origin_scale, [3])
        with self.assertRaises(z.Error) as cm:
            z.QuantizedScaleArray(a, z.QuantizedScaleArray(z.ObjectRef()))
        self.assertIn("empty QuantizedScaleArray handle", str(cm.exception))
        self.assertEqual(z.QuantizedScaleArray(3, z.QuantizedScale(0.5)).origin_scale, [0.5] * 3)
        self.assertEqual(z.QuantizedScaleArray(n=0, val=z.QuantizedScale(0.5)).size(), 0)
        with self.assertRaises(z.Error):
            z.QuantizedScaleArray(2 ** 40, z.QuantizedScale(0.5))

    def test_exp_arrays(self):
        e = z.ExpQuantizedScaleArray([3, 5], [1, 2], [1.5, 1.25], 0)
        self.assertEqual((e.m, e.exp, e.origin_scale, e.size()), ([3, 5], [1, 2], [1.5, 1.25], 2))
        item = e[1]
        self.assertIs(type(item), z.QuantizedScale)
        narrowed = z.ExpQuantizedScale(item)
        self.assertTrue(narrowed.defined() and narrowed.same_as(item))
        self.assertEqual((narrowed.m, narrowed.exp, narrowed.origin_scale), (5, 2, 1.25))
        self.assertIs(type(e.front()), z.QuantizedScale)
        self.assertFalse(z.ExpQuantizedScale(z.QuantizedScaleArray([1.0])[0]).defined())
        part = e.split(1, 2)
        self.assertIs(type(part), z.QuantizedScaleArray)
        self.assertEqual(z.ExpQuantizedScaleArray(part).m, [5])
        self.assertIs(e.setAxis(1), e)
        self.assertIs(type(e.setAxis(1)), z.ExpQuantizedScaleArray)
        with self.assertRaises(z.Error) as cm:
            z.ExpQuantizedScaleArray([1], [], [1.0])
        self.assertIn("differ in length (1, 0, 1)", str(cm.exception))
        # Concatenation takes either array class; a plain one must be empty.
        joined = z.ExpQuantizedScaleArray(z.QuantizedScaleArray(), e)
        self.assertEqual((joined.m, joined.origin_scale[0]), ([3, 5], 1.5))
        self.assertEqual(z.ExpQuantizedScaleArray(e, e).exp, [1, 2, 1, 2])
        with self.assertRaises(z.Error) as cm:
            z.ExpQuantizedScaleArray(z.QuantizedScaleArray([1.0]), z.QuantizedScaleArray([2.0]))
        self.assertIn("without m and exp", str(cm.exception))
        three = z.ExpQuantizedScaleArray(3, z.ExpQuantizedScale(7, 3, 0.875))
        self.assertEqual((three.m, three.exp, three.origin_scale), ([7] * 3, [3] * 3, [0.875] * 3))
        with self.assertRaises(z.Error):
            z.ExpQuantizedScaleArray(3, z.QuantizedScale(0.5))

    def test_set_axis_by_reference(self):
        r = z.NormratioArray([1.0])
        self.assertIs(r.setAxis(3), r)
        self.assertEqual(r.axis, 3)
        q = z.QuantizedScaleArray([1.0])
        self.assertIs(q.setAxis(2), q)
        # The axis is kept through a split, which gives a new array.
        self.assertEqual(z.QuantizedScaleArray(q.split(0, 1), z.QuantizedScaleArray([2.0], 2))
                         .origin_scale, [1.0, 2.0])

    def test_list_properties_are_copies(self):
        e = z.ExpQuantizedScaleArray([1], [2], [0.5])
        for name in ["m", "exp", "origin_scale"]:
            with self.subTest(name=name):
                got = getattr(e, name)
                got.append(9)
                self.assertEqual(len(getattr(e, name)), 1)
        r = z.NormratioArray([0.5])
        r.data.append(1.0)
        self.assertEqual(r.data, [0.5])

    def test_sequence_without_length(self):
        # A scale array indexes but has no length: the list overload declines and
        # the downcast constructor takes it.
        q = z.QuantizedScaleArray([1.0, 2.0])
        self.assertTrue(z.QuantizedScaleArray(q).same_as(q))
        self.assertFalse(z.NormratioArray(q).defined())
        self.assertFalse(z.ExpQuantizedScaleArray(q).defined())


# Every member of an object holding an empty handle raises Error.
EMPTY_HANDLE_CALLS = """
    calls = {
        "MergedAxisDistr": (z.MergedAxisDistr(), [
            "o.merged_axis", "o.valid_mask", "o.uvalue", "o.setMergedAxis([1])",
            "o.append(1, True)", "o.append([True])", "o.setValid(0, 0)", "o.setUnvalid(0, 0)",
            "o.setUValue(z.DistrUnvalidValue.NONE)", "o.allSections()", "o.validSections()",
            "o.unvalidSections()", "o.totalValidNum()", "o.totalUnvalidNum()", "o.totalNum()",
            "o.isValid(0)", "o.typeKey()", "o.use_count()", "o.toString()"]),
        "NormratioArray": (z.NormratioArray(z.ObjectRef()), ["o.data", "o.axis", "o.setAxis(1)"]),
        "QuantizedScale": (z.QuantizedScale(), ["o.origin_scale"]),
        "QuantizedScaleArray": (z.QuantizedScaleArray(z.ObjectRef()), [
            "o.origin_scale", "o.size()", "o.empty()", "o[0]", "o.front()", "o.back()",
            "o.split(0, 0)", "o.setAxis(1)",
            "z.QuantizedScaleArray(o, z.QuantizedScaleArray())",
            "z.QuantizedScaleArray(2, z.QuantizedScale())"]),
        "ExpQuantizedScale": (z.ExpQuantizedScale(), ["o.m", "o.exp", "o.origin_scale"]),
        "ExpQuantizedScaleArray": (z.ExpQuantizedScaleArray(z.ObjectRef()), [
            "o.m", "o.exp", "o.origin_scale", "o.size()", "o[0]", "o.split(0, 0)",
            "o.setAxis(1)", "z.ExpQuantizedScaleArray(3, z.ExpQuantizedScale())"]),
    }
"""

# Working on empty handles: defined, same_as, ==, clone.
EMPTY_HANDLE_AFTER = """
    o = z.MergedAxisDistr()
    assert o == z.MergedAxisDistr() and o.same_as(z.MergedAxisDistr())
    assert not o.clone().defined() and type(o.clone()) is z.MergedAxisDistr
"""


class EmptyHandleTest(unittest.TestCase):
    def test_every_member_raises_error(self):
        results = run_empty_handle_table(self, EMPTY_HANDLE_CALLS, EMPTY_HANDLE_AFTER)
        self.assertGreater(len(results), 40)
        for name, expr, text in results:
            with self.subTest(cls=name, expr=expr):
                self.assertTrue(text.startswith(CHECK_LINE + "\n"), text)
                # The handle named is the object's class or, for arguments, theirs.
                self.assertRegex(text, r"\nempty \w+ handle$")
        messages = {(n, e): t for n, e, t in results}
        self.assertTrue(messages[("MergedAxisDistr", "o.totalNum()")].endswith(
            "empty MergedAxisDistr handle"))
        self.assertTrue(messages[("ExpQuantizedScaleArray", "o.m")].endswith(
            "empty ExpQuantizedScaleArray handle"))


if __name__ == "__main__":
    unittest.main()

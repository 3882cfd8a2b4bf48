"""Sum, Mean, Min, Max, Argmin and Argmax: constructors, the dim and keepdim
properties, attribute access and the types of their outputs."""
import unittest

import orvane.zemi as z
from zemi_testing import error_of, tensor, untyped_value

FP32 = z.FloatType.FP32()
LIST_REDUCTIONS = [z.Sum, z.Mean]
ONE_DIM_REDUCTIONS = [z.Min, z.Max, z.Argmin, z.Argmax]
SUM_DOC = ("\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tdim:\t\t进行求和的维度\n"
           "\t\t\t\t\t:param\tkeepdim:\t是否保持维度不变\n\t\t\t\t\t")


def value(shape, element=FP32, layout=None):
    t = tensor(element, shape) if layout is None else z.TensorType(element, shape, z.Layout(layout))
    return z.Input(t).outputs[0]


class DimListTest(unittest.TestCase):
    def setUp(self):
        self.a = value([2, 3, 4])

    def test_constructor_forms(self):
        a = self.a
        cases = [
            ((a,), {}, [], False),
            ((a, 1), {}, [1], False),
            ((a, -1, True), {}, [-1], True),
            ((a, True), {}, [1], False),  # a bool dim is an int
            ((a, [0, 2], True), {}, [0, 2], True),
            ((a, (0, 2)), {}, [0, 2], False),
            ((a, []), {}, [], False),
            ((a, [1], 1), {}, [1], True),  # keepdim converts from an int
            ((a, [1], None), {}, [1], False),
            ((), dict(input=a, dim=2), [2], False),
            ((), dict(inputs=a, dim=[2], keepdim=True), [2], True),
            ((a, "ab"), {}, None, None),
            ((a, b"ab"), {}, None, None),
            ((a, 1.5), {}, None, None),
            ((a, [1.5]), {}, None, None),
            ((a, 2 ** 64), {}, None, None),
            ((None, 1), {}, None, None),
            ((), dict(input=a, dim=[2]), None, None),
        ]
        for cls in LIST_REDUCTIONS:
            for args, kwargs, dim, keepdim in cases:
                with self.subTest(cls=cls.__name__, args=args, kwargs=kwargs):
                    if dim is None:
                        with self.assertRaises(TypeError):
                            cls(*args, **kwargs)
                        continue
                    op = cls(*args, **kwargs)
                    self.assertEqual((op.dim, op.keepdim), (dim, keepdim))
                    self.assertEqual([v.v_id for v in op.inputs], [a.v_id])

    def test_dim_property_reads_and_takes_lists(self):
        for cls in LIST_REDUCTIONS:
            with self.subTest(cls=cls.__name__):
                op = cls(self.a, [0, -1], True)
                self.assertEqual(op.dim, [0, -1])
                op.dim = (1,)
                self.assertEqual(op.dim, [1])
                dims = [0, 2]
                op.dim = dims
                dims.append(1)
                self.assertEqual(op.dim, [0, 2])
                read = op.dim
                read.append(1)
                self.assertEqual(op.dim, [0, 2])
                for bad in ("ab", 1, [1.5], None):
                    with self.assertRaises(TypeError):
                        op.dim = bad
                self.assertEqual(op.dim, [0, 2])
                op.keepdim = False
                self.assertFalse(op.keepdim)
                # The property reads what the attribute operations store.
                self.assertTrue(op.hasAttr("dim"))
                self.assertIsInstance(op.getAttr("dim"), z.ObjectRef)
                self.assertIs(op.getAttr("keepdim"), False)
                self.assertFalse(op.hasAttr("keepdim", 0))

    def test_inference(self):
        cases = [
            ([2, 3, 4], [], False, [], "*"),
            ([2, 3, 4], [], True, [1, 1, 1], "NCH"),
            ([2, 3, 4], [0, -1], True, [1, 3, 1], "NCH"),
            ([2, 3, 4], [0, -1], False, [3], "C"),
            ([2, 3, 4], [1], False, [2, 4], "NH"),
            ([2, 3, 4], [-3, 1, 2], False, [], "*"),
            ([], [], False, [], "*"),
            ([-1, 5], [1], False, [-1], "N"),
        ]
        for cls in LIST_REDUCTIONS:
            for shape, dim, keepdim, result, layout in cases:
                with self.subTest(cls=cls.__name__, shape=shape, dim=dim, keepdim=keepdim):
                    names = "NCH"[:len(shape)]
                    x = value(shape, z.IntegerType.SInt16(), names or None)
                    t = cls(x, dim, keepdim).outputs[0].tensorType()
                    self.assertEqual(t.shape, result)
                    self.assertTrue(t.element_dtype.isSInt16())
                    if names and result:
                        self.assertEqual(t.layout.toString(), layout)

    def test_dims_that_do_not_fit(self):
        cases = [
            ([0, 3], "dim [0, 3] is out of range for shape [2, 3, 4]"),
            ([-4], "dim [-4] is out of range for shape [2, 3, 4]"),
            ([1, -2], "dim [1, -2] names axis 1 of shape [2, 3, 4] twice"),
            ([0, 0], "dim [0, 0] names axis 0 of shape [2, 3, 4] twice"),
        ]
        for cls in LIST_REDUCTIONS:
            for dim, message in cases:
                with self.subTest(cls=cls.__name__, dim=dim):
                    self.assertEqual(error_of(lambda: cls(self.a, dim)),
                                     "orvane::zemi::%sNode: %s" % (cls.__name__, message))

    def test_untyped_input(self):
        for cls in LIST_REDUCTIONS:
            op = cls(untyped_value(), [5])
            self.assertEqual(len(op.outputs), 1)
            self.assertFalse(op.outputs[0].tensorType().defined())

    def test_mean_shares_the_texts_of_sum(self):
        for cls in LIST_REDUCTIONS:
            with self.subTest(cls=cls.__name__):
                doc = cls.__init__.__doc__
                self.assertIn("dim: int, keepdim: bool = False) -> None\n\n" + SUM_DOC, doc)
                self.assertIn("inputs: orvane.zemi.Value, dim: List[int], keepdim: bool = False)"
                              " -> None\n\n" + SUM_DOC, doc)
                self.assertEqual(cls.dim.__doc__, "进行求和的维度（支持负数索引）")
                self.assertEqual(cls.keepdim.__doc__, "是否保持维度不变")


class OneDimTest(unittest.TestCase):
    def setUp(self):
        self.a = value([2, 3])

    def test_constructor_and_dim_property(self):
        a = self.a
        one = z.IntImm(1)
        cases = [
            ((a,), {}, None, False),
            ((a, None), {}, None, False),
            ((a, 1), {}, 1, False),
            ((a, -1, True), {}, -1, True),
            ((a, one), {}, 1, False),
            ((), dict(input=a, keepdim=True), None, True),
            ((a, 1.5), {}, TypeError, None),
            ((a, "1"), {}, TypeError, None),
            ((None,), {}, TypeError, None),
        ]
        for cls in ONE_DIM_REDUCTIONS:
            for args, kwargs, dim, keepdim in cases:
                with self.subTest(cls=cls.__name__, args=args, kwargs=kwargs):
                    if dim is TypeError:
                        with self.assertRaises(TypeError):
                            cls(*args, **kwargs)
                        continue
                    op = cls(*args, **kwargs)
                    self.assertEqual(None if op.dim is None else op.dim.value, dim)
                    self.assertEqual(op.keepdim, keepdim)
            with self.subTest(cls=cls.__name__):
                op = cls(a, one)
                self.assertTrue(op.dim.same_as(one))
                op.dim = 0
                self.assertEqual(op.dim.value, 0)
                op.dim = None
                self.assertIsNone(op.dim)
                self.assertTrue(op.hasAttr("dim"))
                self.assertIsInstance(op.getAttr("dim"), z.ObjectRef)
                with self.assertRaises(TypeError):
                    op.dim = 1.5
                self.assertIsNone(op.dim)

    def test_inference(self):
        cases = [
            ([2, 3], None, False, []),
            ([2, 3], None, True, [1, 1]),
            ([2, 3], 1, False, [2]),
            ([2, 3], -2, True, [1, 3]),
            ([4], 0, False, []),
            ([], None, False, []),
        ]
        for cls in ONE_DIM_REDUCTIONS:
            indices = cls in (z.Argmin, z.Argmax)
            for shape, dim, keepdim, result in cases:
                with self.subTest(cls=cls.__name__, shape=shape, dim=dim, keepdim=keepdim):
                    t = cls(value(shape, z.FloatType.FP16()), dim, keepdim).outputs[0].tensorType()
                    self.assertEqual(t.shape, result)
                    self.assertEqual(t.element_dtype.isSInt64(), indices)
                    self.assertEqual(t.element_dtype.isFP16(), not indices)
            with self.subTest(cls=cls.__name__):
                self.assertEqual(error_of(lambda: cls(self.a, 2)),
                                 "orvane::zemi::%sNode: dim [2] is out of range for shape [2, 3]"
                                 % cls.__name__)
                self.assertEqual(error_of(lambda: cls(value([]), 0)),
                                 "orvane::zemi::%sNode: dim [0] is out of range for shape []"
                                 % cls.__name__)
                self.assertFalse(cls(untyped_value(), 7).outputs[0].tensorType().defined())

    def test_texts(self):
        max_text = "进行求最大值索引的维度（支持负数索引）"
        for cls in ONE_DIM_REDUCTIONS:
            with self.subTest(cls=cls.__name__):
                text = "进行求最小值索引的维度（支持负数索引）" if cls is z.Argmin else max_text
                self.assertEqual(cls.dim.__doc__, text)
                self.assertIn("dim: Optional[orvane.zemi.IntImm] = None, keepdim: bool = False) -> None"
                              "\n\n\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t"
                              ":param\tdim:\t\t%s\n\t\t\t\t\t:param\tkeepdim:\t是否保持维度不变\n\t\t\t\t\t"
                              % text, cls.__init__.__doc__)


if __name__ == "__main__":
    unittest.main()

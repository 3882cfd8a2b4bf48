"""Maximum, Minimum, the comparisons and Where: constructors and the types of
their outputs (numpy broadcasting), and Unstack's outputs."""
import unittest

import orvane.zemi as z
from zemi_testing import tensor

FP32 = z.FloatType.FP32()

# class, whether its output is boolean (a comparison)
BINARY = [
    (z.Maximum, False), (z.Minimum, False), (z.Equal, True), (z.NotEqual, True),
    (z.Greater, True), (z.GreaterEqual, True), (z.Less, True), (z.LessEqual, True),
]
TWO_OPERAND_DOC = ("\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tlhs:\t\t左操作数\n\t\t\t\t\t"
                   ":param\trhs:\t\t右操作数\n\t\t\t\t\t")
COMPARISON_DOC = ("\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tlhs :\t左操作数\n\t\t\t\t\t"
                  ":param\trhs :\t右操作数\n\t\t\t\t\t")


def values(*shapes, element=FP32):
    return z.Input(*[tensor(element, s) for s in shapes]).outputs


def shape_of(op, index=0):
    return op.outputs[index].tensorType().shape


class ConstructorTest(unittest.TestCase):
    def test_docs_and_signatures(self):
        for cls, boolean in BINARY:
            with self.subTest(cls=cls.__name__):
                doc = COMPARISON_DOC if boolean else TWO_OPERAND_DOC
                self.assertIn("2. __init__(self: orvane.zemi.%s, lhs: orvane.zemi.Value, "
                              "rhs: orvane.zemi.Value) -> None\n\n%s" % (cls.__name__, doc),
                              cls.__init__.__doc__)

    def test_inputs_in_argument_order(self):
        a, b = values([2], [2])
        for cls, _ in BINARY:
            with self.subTest(cls=cls.__name__):
                for op in [cls(a, b), cls(rhs=b, lhs=a)]:
                    self.assertEqual([v.v_id for v in op.inputs], [a.v_id, b.v_id])
                    self.assertEqual(len(op.outputs), 1)
                    self.assertTrue(op.outputs[0].isBoundToOp())

    def test_arguments_that_fit_no_overload(self):
        a, b, c = values([2], [2], [2])
        calls = [lambda cls: cls(a, None), lambda cls: cls(a, b, c), lambda cls: cls(a, 1),
                 lambda cls: cls(lhs=a)]
        for cls, _ in BINARY:
            for call in calls:
                with self.subTest(cls=cls.__name__), self.assertRaises(TypeError):
                    call(cls)
        with self.assertRaises(TypeError):
            z.Where(a, b)
        with self.assertRaises(TypeError):
            z.Where(a, b, None)

    def test_a_params_is_a_value(self):
        p = z.Params(z.TensorType(FP32, [3], z.Layout.Default(1)))
        (a,) = values([2, 3])
        op = z.Maximum(a, p)
        self.assertEqual(shape_of(op), [2, 3])
        self.assertTrue(op.inputs[1].isParams())

    def test_empty_value_is_an_error(self):
        (a,) = values([2])
        with self.assertRaises(z.Error) as cm:
            z.Less(z.Value(), a)
        self.assertIn("orvane::zemi::LessNode: input 0 is empty", str(cm.exception))


class InferenceTest(unittest.TestCase):
    def test_broadcast(self):
        cases = [
            ([2, 3], [1, 3], [2, 3]),
            ([3], [2, 1], [2, 3]),
            ([], [4], [4]),
            ([5, 1, 4], [3, 1], [5, 3, 4]),
            ([-1, 3], [2, 1], [2, 3]),
            ([-1], [-1], [-1]),
            ([0, 3], [1, 3], [0, 3]),
        ]
        for lhs, rhs, expected in cases:
            a, b = values(lhs, rhs)
            for cls, boolean in BINARY:
                with self.subTest(cls=cls.__name__, lhs=lhs, rhs=rhs):
                    out = cls(a, b).outputs[0].tensorType()
                    self.assertEqual(out.shape, expected)
                    if boolean:
                        self.assertTrue(out.element_dtype.isBool())
                    else:
                        self.assertTrue(out.element_dtype.isFP32())

    def test_element_type_of_lhs(self):
        (a,) = values([2], element=z.IntegerType.SInt8())
        (b,) = values([2])
        self.assertTrue(z.Minimum(a, b).outputs[0].tensorType().element_dtype.isSInt8())
        self.assertTrue(z.Minimum(b, a).outputs[0].tensorType().element_dtype.isFP32())

    def test_mismatch_names_both_shapes(self):
        a, b = values([2, 3], [4, 3])
        for cls, _ in BINARY:
            with self.subTest(cls=cls.__name__):
                with self.assertRaises(z.Error) as cm:
                    cls(a, b)
                self.assertEqual(str(cm.exception), "orvane::zemi::%sNode: cannot broadcast shapes "
                                                    "[2, 3] and [4, 3]" % cls.__name__)
        c, d = values([2, 1], [1, 3])
        with self.assertRaises(z.Error) as cm:
            z.Where(c, d, b)
        self.assertEqual(str(cm.exception),
                         "orvane::zemi::WhereNode: cannot broadcast shapes [2, 1], [1, 3] and [4, 3]")

    def test_where(self):
        a, b = values([3], [2, 1])
        (cond,) = values([4, 1, 1], element=z.BoolType.Init())
        out = z.Where(a, b, cond).outputs[0].tensorType()
        self.assertEqual(out.shape, [4, 2, 3])
        self.assertTrue(out.element_dtype.isFP32())

    def test_untyped_inputs_leave_the_output_untyped(self):
        (a,) = values([2])
        untyped = z.Value(z.TensorType())
        for cls, _ in BINARY:
            with self.subTest(cls=cls.__name__):
                op = cls(untyped, a)
                self.assertEqual(len(op.outputs), 1)
                self.assertFalse(op.outputs[0].tensorType().defined())
        self.assertFalse(z.Tanhshrink(untyped).outputs[0].tensorType().defined())
        self.assertEqual(z.Unstack(untyped).outputs, [])

    def test_tanhshrink_keeps_the_type(self):
        (a,) = values([1, 8], element=z.FloatType.FP16())
        out = z.Tanhshrink(a).outputs[0].tensorType()
        self.assertEqual(out.shape, [1, 8])
        self.assertTrue(out.element_dtype.isFP16())
        self.assertFalse(out.same_as(a.tensorType()))

    def test_unstack(self):
        (a,) = values([2, 3, 4])
        for dim, count, shape in [(0, 2, [3, 4]), (1, 3, [2, 4]), (-1, 4, [2, 3])]:
            with self.subTest(dim=dim):
                op = z.Unstack(a, dim)
                self.assertEqual(len(op.outputs), count)
                self.assertEqual([v.tensorType().shape for v in op.outputs], [shape] * count)
                self.assertEqual([v.index() for v in op.outputs], list(range(count)))
        for dim in [3, -4]:
            with self.subTest(dim=dim), self.assertRaises(z.Error) as cm:
                z.Unstack(a, dim)
            self.assertIn("on input shape [2, 3, 4]: dim %d is out of range" % dim, str(cm.exception))

    def test_infer_results_again(self):
        a, b = values([2, 3], [3])
        op = z.Greater(a, b)
        first = op.outputs[0]
        self.assertEqual(op.inferResults()[0].v_id, first.v_id)  # kept
        again = op.inferResults(True)
        self.assertEqual(again[0].v_id, first.v_id)  # the value stays, its type is inferred anew
        self.assertTrue(again[0].tensorType().element_dtype.isBool())
        with self.assertRaises(z.Error) as cm:
            z.Greater.Init().inferResults()
        self.assertIn("orvane::zemi::GreaterNode takes 2 inputs, but has 0", str(cm.exception))


if __name__ == "__main__":
    unittest.main()

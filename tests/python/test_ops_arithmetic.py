"""Add, Multiply, Matmul, Div, DivideScalar, RoundingMode and Einsum: constructors,
properties, attribute access and the types of their outputs."""
import os
import shutil
import tempfile
import unittest

import orvane.zemi as z
import _network_testing as nt
from zemi_testing import as_f32, error_of, f32, tensor, untyped_value

FP32 = z.FloatType.FP32()


def values(*shapes, element=FP32):
    return z.Input(*[tensor(element, s) for s in shapes]).outputs


def shape_of(op):
    return op.outputs[0].tensorType().shape


def scalars(items):
    """(class name, value) of each ScalarImm of a coefficient list."""
    result = []
    for item in items:
        for cls, read in ((z.FloatImm, lambda x: x.value), (z.IntImm, lambda x: x.value),
                          (z.Bool, bool)):
            if cls(item).defined():
                result.append((cls.__name__, read(cls(item))))
    return result


class AddTest(unittest.TestCase):
    def setUp(self):
        self.a, self.b = values([2, 3], [3])

    def test_constructor_overloads(self):
        a, b = self.a, self.b
        two, three = z.FloatImm(2.0), z.IntImm(3)
        cases = [
            ((a, b), {}, [("FloatImm", 1.0)], [("FloatImm", 1.0)]),
            ((a, b, two, three), {}, [("FloatImm", 2.0)], [("IntImm", 3)]),
            ((a, b, z.Bool(True), two), {}, [("Bool", True)], [("FloatImm", 2.0)]),
            ((a, b, [two, three], (three,)), {}, [("FloatImm", 2.0), ("IntImm", 3)],
             [("IntImm", 3)]),
            ((a, b, [], []), {}, [], []),
            ((), dict(lhs=a, rhs=b, alpha=two, beta=[two]), None, None),  # mixed forms
            ((a, b, 2.0, 3.0), {}, None, None),  # numbers are no ScalarImm
            ((a, b, [2.0], [3.0]), {}, None, None),
            ((a, b, "ab", "cd"), {}, None, None),
            ((a, None), {}, None, None),
            ((a, b, two), {}, None, None),
        ]
        for args, kwargs, alpha, beta in cases:
            with self.subTest(args=args, kwargs=kwargs):
                if alpha is None:
                    with self.assertRaises(TypeError):
                        z.Add(*args, **kwargs)
                    continue
                op = z.Add(*args, **kwargs)
                self.assertEqual(scalars(op.alpha), alpha)
                self.assertEqual(scalars(op.beta), beta)
                self.assertEqual([v.v_id for v in op.inputs], [a.v_id, b.v_id])
        # The scalar form keeps the very ScalarImm given.
        self.assertTrue(z.Add(a, b, two, three).alpha[0].same_as(two))

    def test_coefficient_lists_are_copies(self):
        op = z.Add(self.a, self.b, [z.FloatImm(2.0)], [z.FloatImm(4.0)])
        first, second = op.alpha, op.alpha
        self.assertIsNot(first, second)
        first.append(z.FloatImm(5.0))
        self.assertEqual(len(op.alpha), 1)
        self.assertTrue(second[0].same_as(op.alpha[0]))
        with self.assertRaises(AttributeError):
            op.alpha = []

    def test_default_node(self):
        op = z.Add.Init()
        self.assertEqual(scalars(op.alpha), [("FloatImm", 1.0)])
        self.assertEqual(scalars(op.beta), [("FloatImm", 1.0)])
        self.assertFalse(op.alpha[0].same_as(op.beta[0]))
        self.assertFalse(hasattr(op, "cut_scale"))
        self.assertTrue(op.hasAttr("cut_scale"))
        self.assertEqual(op.getAttr("cut_scale").typeKey(), "orvane::zemi::QuantizedScaleArrayNode")
        self.assertEqual(str(z.QuantizedScaleArray(op.getAttr("cut_scale"))),
                         str(z.QuantizedScaleArray()))
        for name in ["alpha", "beta", "cut_scale"]:
            self.assertTrue(op.hasAttr(name))
            self.assertFalse(op.hasAttr(name, 1))

    def test_inference(self):
        i8 = z.IntegerType.SInt8()
        cases = [
            ([2, 3], [3], [2, 3]),
            ([3], [2, 1], [2, 3]),
            ([], [4], [4]),
            ([-1, 3], [2, 1], [2, 3]),
        ]
        for lhs, rhs, shape in cases:
            for cls in (z.Add, z.Multiply):
                with self.subTest(cls=cls.__name__, lhs=lhs, rhs=rhs):
                    x, y = values(lhs, element=i8)[0], values(rhs)[0]
                    t = cls(x, y).outputs[0].tensorType()
                    self.assertEqual(t.shape, shape)
                    self.assertTrue(t.element_dtype.isSInt8())
        for cls, key in ((z.Add, "AddNode"), (z.Multiply, "MultiplyNode")):
            with self.subTest(cls=cls.__name__):
                self.assertEqual(error_of(lambda: cls(*values([2, 3], [4]))),
                                 "orvane::zemi::%s: cannot broadcast shapes [2, 3] and [4]" % key)
                self.assertFalse(cls(untyped_value(), self.b).outputs[0].tensorType().defined())
        # Coefficient lists are not checked against the shapes.
        self.assertEqual(shape_of(z.Add(self.a, self.b, [z.FloatImm(1.0)] * 5, [])), [2, 3])


class ProductTest(unittest.TestCase):
    def test_cut_scale_property(self):
        a, b = values([2, 3], [3, 4])
        for op in (z.Multiply(a, a), z.Matmul(a, b, None), z.Multiply.Init(), z.Matmul.Init()):
            with self.subTest(cls=type(op).__name__):
                q = z.QuantizedScaleArray([0.5, 0.25], 1)
                op.cut_scale = q
                self.assertTrue(op.cut_scale.same_as(q))
                self.assertTrue(op.getAttr("cut_scale").same_as(q))
                self.assertFalse(op.hasAttr("cut_scale", 1))
                for bad in (None, [0.5], z.IntImm(1)):
                    with self.assertRaises(TypeError):
                        op.cut_scale = bad
                self.assertTrue(op.cut_scale.same_as(q))

    def test_matmul_bias_has_no_default(self):
        x, k, b = values([2, 3], [3, 4], [4])
        with self.assertRaises(TypeError):
            z.Matmul(x, k)
        with self.assertRaises(TypeError):
            z.Matmul(x, k, 1.0)
        self.assertEqual([v.v_id for v in z.Matmul(x, k, None).inputs], [x.v_id, k.v_id])
        self.assertEqual([v.v_id for v in z.Matmul(x=x, k=k, b=b).inputs], [x.v_id, k.v_id, b.v_id])

    def test_matmul_inference(self):
        cases = [
            ([2, 3], [3, 4], None, [2, 4]),
            ([5, 2, 3, 4], [4, 6], None, [5, 2, 3, 6]),
            ([4], [4], None, []),
            ([3], [2, 3, 4], None, [2, 4]),
            ([2, 3], [3], None, [2]),
            ([7, 1, 2, 3], [5, 3, 4], None, [7, 5, 2, 4]),
            ([-1, 3], [-1, 4], None, [-1, 4]),
            ([2, 3], [3, 4], [4], [2, 4]),
            ([2, 3], [3, 4], [2, 1], [2, 4]),
            ([2, 3], [3, 4], [], [2, 4]),
            ([-1, 3], [3, 4], [5, 4], [-1, 4]),
        ]
        for x, k, b, shape in cases:
            with self.subTest(x=x, k=k, b=b):
                inputs = values(*([x, k] + ([b] if b is not None else [])), element=z.FloatType.FP16())
                op = z.Matmul(inputs[0], inputs[1], inputs[2] if b is not None else None)
                self.assertEqual(shape_of(op), shape)
                self.assertTrue(op.outputs[0].tensorType().element_dtype.isFP16())

    def test_matmul_errors_name_the_shapes(self):
        cases = [
            ([2, 3], [4, 5], None, ["[2, 3]", "[4, 5]"]),
            ([], [3], None, ["[]", "[3]"]),
            ([2, 2, 3], [3, 3, 4], None, ["[2, 2, 3]", "[3, 3, 4]"]),
            ([3], [4], None, ["[3]", "[4]"]),
            ([2, 3], [3, 4], [3], ["[3]", "[2, 4]"]),
            ([2, 3], [3, 4], [1, 2, 4], ["[1, 2, 4]", "[2, 4]"]),
        ]
        for x, k, b, texts in cases:
            with self.subTest(x=x, k=k, b=b):
                inputs = values(*([x, k] + ([b] if b is not None else [])))
                text = error_of(lambda: z.Matmul(inputs[0], inputs[1],
                                                 inputs[2] if b is not None else None))
                self.assertIn("orvane::zemi::MatmulNode", text)
                for part in texts:
                    self.assertIn(part, text)

    def test_untyped_operand(self):
        (k,) = values([3, 4])
        self.assertFalse(z.Matmul(untyped_value(), k, None).outputs[0].tensorType().defined())


class DivisionTest(unittest.TestCase):
    def setUp(self):
        (self.a,) = values([2, 3], element=z.IntegerType.SInt32())

    def test_div_three_argument_constructor_never_fits(self):
        for third in (z.RoundingMode.TRUNC, z.TRUNC, 1, None):
            with self.subTest(third=third), self.assertRaises(TypeError):
                z.Div(self.a, self.a, third)
        self.assertIn("rounding_mode: orvane::zemi::DivNode::Mode", z.Div.__init__.__doc__)
        op = z.Div.Init()
        self.assertTrue(op.hasAttr("rounding_mode"))
        self.assertFalse(op.hasAttr("rounding_mode", 0))

    def test_div_inference(self):
        # A Div built by the library from Init: lhs's element type, broadcast shapes.
        a, b = values([2, 3], [3, 1, 1])
        op = z.Div.Init()
        op.setInputs([a, b])
        op.inferResults()
        self.assertEqual(shape_of(op), [3, 2, 3])

    def test_divide_scalar_constructor(self):
        cases = [
            ((0.1,), {}, as_f32(0.1), z.NONE),
            ((2,), {}, 2.0, z.NONE),
            ((0,), {}, 0.0, z.NONE),
            ((-3.5, z.FLOOR), {}, -3.5, z.RoundingMode.FLOOR),
            ((), dict(divisor=1.5, rounding_mode=z.TRUNC), 1.5, z.RoundingMode.TRUNC),
        ]
        for args, kwargs, divisor, mode in cases:
            with self.subTest(args=args, kwargs=kwargs):
                op = z.DivideScalar(self.a, *args, **kwargs)
                self.assertEqual(op.divisor, divisor)
                self.assertEqual(op.rounding_mode, mode)
                t = op.outputs[0].tensorType()
                self.assertEqual(t.shape, [2, 3])
                self.assertTrue(t.element_dtype.isSInt32())
        self.assertNotEqual(z.DivideScalar(self.a, 0.1).divisor, 0.1)
        for args in [(None, 1.0), (self.a, None), (self.a, "2"), (self.a, 1.0, None),
                     (self.a, 1.0, 1)]:
            with self.subTest(args=args), self.assertRaises(TypeError):
                z.DivideScalar(*args)

    def test_divide_scalar_properties(self):
        op = z.DivideScalar.Init()
        self.assertEqual((op.divisor, op.rounding_mode), (0.0, z.NONE))
        op.divisor = 0.1
        self.assertEqual(op.divisor, as_f32(0.1))
        self.assertTrue(op.hasAttr("divisor", as_f32(0.1)))
        op.rounding_mode = z.FLOOR
        self.assertEqual(op.getAttr("rounding_mode"), 2)
        # setAttr converts a member's value or name; hasAttr takes only the enumeration.
        op.setAttr("rounding_mode", 1)
        self.assertEqual(op.rounding_mode, z.TRUNC)
        op.setAttr("rounding_mode", "NONE")
        self.assertEqual(op.rounding_mode, z.NONE)
        self.assertFalse(op.hasAttr("rounding_mode", 0))
        with self.assertRaises(z.Error):
            op.setAttr("rounding_mode", 7)
        self.assertEqual(op.rounding_mode, z.NONE)

    def test_rounding_mode_enumeration(self):
        R = z.RoundingMode
        self.assertEqual(R.__doc__, "取整模式\n\nMembers:\n\n  NONE : 对应true divide\n\n"
                                    "  TRUNC : 对应c语言风格的整除\n\n"
                                    "  FLOOR : 对应python风格\"//\"符号，或floor divide")
        self.assertEqual([(name, int(m)) for name, m in R.__members__.items()],
                         [("NONE", 0), ("TRUNC", 1), ("FLOOR", 2)])
        self.assertIs(z.NONE, R.NONE)
        self.assertIs(z.TRUNC, R.TRUNC)
        self.assertIs(z.FLOOR, R.FLOOR)
        self.assertNotEqual(z.NONE, z.DistrUnvalidValue.NONE)
        self.assertNotEqual(R.NONE, 0)
        self.assertEqual(R(1), R.TRUNC)
        self.assertEqual(R.FLOOR.value, 2)
        with self.assertRaises(TypeError):
            R.NONE < R.TRUNC

    def test_a_mode_without_member(self):
        i = z.Input(f32(2))
        op = z.DivideScalar(i.outputs[0], 2.0)
        op.rounding_mode = z.RoundingMode(5)
        self.assertEqual(int(op.rounding_mode), 5)
        self.assertTrue(op.hasAttr("rounding_mode"))
        n = z.Network("n", z.ONNX, "1.0")
        n.addOp(i)
        n.addOp(op)
        path = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, path)
        with self.assertRaises(z.Error) as cm:
            n.dumpJsonToFile(os.path.join(path, "n.json"))
        self.assertTrue(str(cm.exception).endswith("can't cast "), str(cm.exception))


class EinsumTest(unittest.TestCase):
    def test_constructor(self):
        a, b = values([2, 3], [3, 4])
        cases = [
            ([a, b], "ij,jk->ik", "ij,jk->ik"),
            ((a, b), b"ij,jk", "ij,jk"),
            ([a, b], bytearray(b"ij,jk"), "ij,jk"),
            ([], "", ""),
        ]
        for inputs, equation, text in cases:
            with self.subTest(inputs=inputs, equation=equation):
                op = z.Einsum(inputs, equation)
                self.assertEqual(op.equation, text)
                self.assertEqual([v.v_id for v in op.inputs], [v.v_id for v in inputs])
        empty = z.Einsum([], "")
        self.assertEqual(len(empty.outputs), 1)
        self.assertFalse(empty.outputs[0].tensorType().defined())
        for args in [(a, "ij"), ("ab", "i"), ([a, 1], "i,j"), ([a], None), ([a],)]:
            with self.subTest(args=args), self.assertRaises(TypeError):
                z.Einsum(*args)
        self.assertFalse(z.Einsum(z.Add.Init()).defined())

    def test_equation_property(self):
        op = z.Einsum.Init()
        twin = z.Einsum(z.Operation(op))
        op.equation = "ab->ba"
        self.assertEqual(twin.equation, "ab->ba")
        self.assertTrue(twin.hasAttr("equation", "ab->ba"))
        self.assertFalse(twin.hasAttr("equation", "ab"))
        self.assertFalse(twin.hasAttr("equation", 1))
        op.equation = b"\xff"
        with self.assertRaises(UnicodeDecodeError):
            twin.equation

    def test_inference(self):
        cases = [
            ("ij,jk->ik", [[2, 3], [3, 5]], [2, 5]),
            ("ij,jk", [[2, 3], [3, 5]], [2, 5]),
            ("ij->ji", [[2, 3]], [3, 2]),
            ("ii->i", [[3, 3]], [3]),
            ("ii", [[3, 3]], []),
            ("bA,Ac", [[2, 3], [3, 4]], [2, 4]),
            ("ba", [[2, 3]], [3, 2]),  # implicit output: sorted
            ("Ba,c", [[2, 3], [4]], [2, 3, 4]),  # upper case first
            ("i j , j k -> i k", [[2, 3], [3, 4]], [2, 4]),
            ("...ij,...jk->...ik", [[7, 2, 3], [3, 5]], [7, 2, 5]),
            ("...ij,...jk", [[7, 1, 2, 3], [4, 3, 5]], [7, 4, 2, 5]),
            ("i...->...", [[2, 3, 4]], [3, 4]),
            ("...", [[2, 3]], [2, 3]),
            ("", [[]], []),
            ("ij,jk->ik", [[-1, 3], [-1, 5]], [-1, 5]),
            ("ij,ij->i", [[-1, 3], [4, 3]], [4]),
            ("i->", [[5]], []),
        ]
        for equation, shapes, result in cases:
            with self.subTest(equation=equation, shapes=shapes):
                op = z.Einsum(values(*shapes, element=z.IntegerType.UInt8()), equation)
                self.assertEqual(shape_of(op), result)
                self.assertTrue(op.outputs[0].tensorType().element_dtype.isUInt8())

    def test_errors_name_the_equation(self):
        cases = [
            ("ij,jk", [[2, 3], [4, 5]], "subscript 'j' has the extents 3 and 4"),
            ("ij", [[2, 3], [3, 4]], "1 terms for 2 inputs"),
            ("ij,jk,kl", [[2, 3], [3, 4]], "3 terms for 2 inputs"),
            ("ij->ii", [[2, 2]], "output subscript 'i' occurs twice"),
            ("ij->k", [[2, 2]], "output subscript 'k' is in no input term"),
            ("i1", [[2, 2]], "invalid character '1'"),
            ("i.j", [[2, 2]], "a '.' outside \"...\""),
            ("......i", [[2, 2, 2]], "more than one \"...\" in the term \"......i\""),
            ("i->i->i", [[2]], "more than one \"->\""),
            ("ijk", [[2, 3]], "the term \"ijk\" does not fit input 0 of shape [2, 3]"),
            ("...ijk", [[2, 3]], "the term \"...ijk\" does not fit input 0 of shape [2, 3]"),
            ("...i,...i", [[2, 3], [4, 3]], "the \"...\" dimensions [2], [4] do not broadcast"),
        ]
        for equation, shapes, message in cases:
            with self.subTest(equation=equation):
                text = error_of(lambda: z.Einsum(values(*shapes), equation))
                self.assertEqual(text, 'Einsum equation "%s": %s' % (equation, message))

    def test_untyped_inputs_still_check_the_equation(self):
        (a,) = values([2, 3])
        op = z.Einsum([a, untyped_value()], "ij,jk")
        self.assertEqual(len(op.outputs), 1)
        self.assertFalse(op.outputs[0].tensorType().defined())
        with self.assertRaises(z.Error):
            z.Einsum([a, untyped_value()], "ij")


class NetworkFileTest(unittest.TestCase):
    def test_json_round_trip_keeps_the_attributes(self):
        n = z.Network("arithmetic", z.ONNX, "1.0")
        i = z.Input(f32(2, 3), f32(3, 4), f32(4))
        x, k, b = i.outputs
        mul = z.Multiply(x, x)
        mul.cut_scale = z.QuantizedScaleArray([0.5, 0.25], 1)
        ops = [
            i,
            z.Add(x, x, [z.FloatImm(2.0), z.IntImm(3)], [z.Bool(True)]),
            mul,
            z.Matmul(x, k, b),
            z.DivideScalar(x, 0.5, z.FLOOR),
            z.Sum(x, [0, -1], True),
            z.Mean(x, 1),
            z.Min(x),
            z.Max(x, 1, True),
            z.Argmin(x, -1),
            z.Argmax(x),
            z.Einsum([x, k], "ij,jk->ik"),
        ]
        ops.append(z.Output([op.outputs[0] for op in ops[1:]]))
        for op in ops:
            n.addOp(op)
        path = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, path)
        n.dumpJsonToFile(os.path.join(path, "n.json"))
        loaded = z.Network.CreateFromJsonFile(os.path.join(path, "n.json"))
        self.assertTrue(nt.same_network(n, loaded))
        got = loaded.ops
        self.assertEqual(scalars(z.Add(got[1]).alpha), [("FloatImm", 2.0), ("IntImm", 3)])
        self.assertEqual(scalars(z.Add(got[1]).beta), [("Bool", True)])
        self.assertEqual(str(z.Multiply(got[2]).cut_scale), str(mul.cut_scale))
        self.assertEqual(len(got[3].inputs), 3)
        self.assertEqual((z.DivideScalar(got[4]).divisor, z.DivideScalar(got[4]).rounding_mode),
                         (0.5, z.FLOOR))
        self.assertEqual((z.Sum(got[5]).dim, z.Sum(got[5]).keepdim), ([0, -1], True))
        self.assertEqual(z.Mean(got[6]).dim, [1])
        self.assertIsNone(z.Min(got[7]).dim)
        self.assertEqual((z.Max(got[8]).dim.value, z.Max(got[8]).keepdim), (1, True))
        self.assertEqual(z.Argmin(got[9]).dim.value, -1)
        self.assertEqual(z.Einsum(got[11]).equation, "ij,jk->ik")


if __name__ == "__main__":
    unittest.main()

"""Activation operators: constructors and what they store, docstrings, output
types, float properties, the lower bound of the shrinks, PReLU's parameter and
a network of activations through its files."""
import math
import os
import shutil
import tempfile
import unittest

import orvane.zemi as z
from zemi_testing import as_f32, tensor

FP16 = z.FloatType.FP16()
NAN = float("nan")

T5_2 = "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t"
T5_3 = "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t\t"
T4_2 = "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t"
T4_3 = "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t"

# class without attributes, docstring of __init__(input), module alias
PLAIN = [
    (z.Abs, T5_2, None), (z.ACos, T5_2, None), (z.ACosh, T5_2, None), (z.ASin, T5_2, None),
    (z.ASinh, T5_2, None), (z.ATan, T5_2, None), (z.ATanh, T5_2, None), (z.Cos, T5_2, None),
    (z.Cosh, T5_2, None), (z.GELU, T4_3, "Gelu"), (z.Hardswish, T5_3, None), (z.Log, T5_2, None),
    (z.LogSigmoid, T5_2, None), (z.Mish, T5_3, None), (z.Neg, T5_2, None),
    (z.Sigmoid, T5_2, None), (z.SiLU, T4_2, "Silu"), (z.Sin, T5_2, None), (z.Sinh, T5_2, None),
    (z.Softsign, T5_2, None), (z.Sqrt, T5_2, None), (z.Tan, T5_2, None), (z.Tanh, T4_2, None),
    (z.Tanhshrink, T5_2, None),
]

# class, attributes in declaration order
FLOAT_CLASSES = [
    (z.Softshrink, ["lambda"]), (z.Hardshrink, ["lambda"]),
    (z.ReLU, ["alpha", "max_value", "threshold"]), (z.ELU, ["alpha"]),
    (z.Softplus, ["beta", "threshold"]), (z.Hardtanh, ["min_val", "max_val"]),
    (z.ClampScalar, ["min", "max"]), (z.Hardsigmoid, ["alpha", "beta"]),
]
ALL_CLASSES = [c for c, _, _ in PLAIN] + [c for c, _ in FLOAT_CLASSES] + [z.PReLU]

# class: (value-constructor docstring, {property: docstring}, module alias)
DOCS = {
    z.Softshrink: ("\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tlambda:\t\t"
                   "系数λ，默认为0.5\n\t\t\t\t\t", {"lambda": "系数λ，默认为0.5"}, None),
    z.Hardshrink: ("\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tlambda:\t\t"
                   "系数λ，默认为0.5\n\t\t\t\t\t", {"lambda": "系数λ，默认为0.5"}, None),
    z.ReLU: ("\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t:param\talpha:\t\t\t系数\n\t\t\t\t"
             ":param\tmax_value:\t\t最大值\n\t\t\t\t:param\tthreshold:\t\t转折点\n\t\t\t\t",
             {"alpha": "系数", "max_value": "最大值", "threshold": "转折点"}, "Relu"),
    z.PReLU: ("\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t:param\talpha:\t\t系数\n\t\t\t\t",
              {"alpha": "系数"}, "Prelu"),
    z.ELU: ("\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t:param\talpha:\t\t\t负半轴的系数\n\t\t\t\t",
            {"alpha": "负半轴的系数"}, "Elu"),
    z.Softplus: ("\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tbeta:\t\t"
                 "系数β，默认为1.0\n\t\t\t\t\t:param\tthreshold:\t阈值，默认为20.0\n\t\t\t\t\t",
                 {"beta": "系数β，默认为1.0", "threshold": "阈值，默认为20.0"}, None),
    z.Hardtanh: ("\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tmin_val:\t"
                 "Hardtanh的最小值，默认为 -1.0\n\t\t\t\t\t:param\tmax_val:\tHardtanh的最大值，默认为  1.0"
                 "\n\t\t\t\t\t",
                 {"min_val": "Hardtanh的最小值，默认为 -1.0", "max_val": "Hardtanh的最大值，默认为  1.0"},
                 None),
    z.ClampScalar: ("\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tmin:\t\t"
                    "裁剪的下限，默认负无穷\n\t\t\t\t\t:param\tmax:\t\t裁剪的上限，默认正无穷\n\t\t\t\t\t",
                    {"min": "裁剪的下限，默认负无穷", "max": "裁剪的上限，默认正无穷"}, None),
    z.Hardsigmoid: ("\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t输入\n\t\t\t\t\t:param\talpha:\t"
                    "Hardsigmoid的系数α，默认为1/6\n\t\t\t\t\t:param\tbeta:\tHardsigmoid的系数β，默认为0.5"
                    "\n\t\t\t\t\t", {"alpha": "系数α", "beta": "系数β"}, None),
}

SIXTH = 0.1666666716337204  # the float nearest 1/6


def value(shape=(1, 8, 4, 4), element=FP16):
    return z.Value(tensor(element, shape))


def params(shape, element=FP16):
    return z.Params(tensor(element, shape))


def stored(op):
    """The float attributes of `op` in declaration order."""
    names = dict(FLOAT_CLASSES)[type(op)]
    return tuple(getattr(op, name) for name in names)


def same(a, b):
    """Tuples of floats equal, NaN equal to NaN."""
    return len(a) == len(b) and all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))


class DocsTest(unittest.TestCase):
    def test_plain_classes(self):
        for cls, doc, alias in PLAIN:
            name = cls.__name__
            with self.subTest(cls=name):
                self.assertIn("2. __init__(self: orvane.zemi.%s, input: orvane.zemi.Value) -> None\n\n%s"
                              % (name, doc), cls.__init__.__doc__)
                self.assertIn("1. __init__(self: orvane.zemi.%s) -> None\n\n默认构造函数\n" % name,
                              cls.__init__.__doc__)
                if alias:
                    self.assertIs(getattr(z, alias), cls)

    def test_classes_with_attributes(self):
        signatures = {
            z.Softshrink: "input: orvane.zemi.Value, lambda: float = 0.5",
            z.Hardshrink: "input: orvane.zemi.Value, lambda: float = 0.5",
            z.ReLU: "input: orvane.zemi.Value, alpha: float, max_value: float = inf, threshold: float = 0",
            z.PReLU: "input: orvane.zemi.Value, alpha: orvane.zemi.Params",
            z.ELU: "input: orvane.zemi.Value, alpha: float = 1.0",
            z.Softplus: "input: orvane.zemi.Value, beta: float = 1.0, threshold: float = 20.0",
            z.Hardtanh: "input: orvane.zemi.Value, min_val: float = -1.0, max_val: float = 1.0",
            z.ClampScalar: "input: orvane.zemi.Value, min: float = -inf, max: float = inf",
            z.Hardsigmoid: "input: orvane.zemi.Value, alpha: float = 0.1666666716337204, "
                           "beta: float = 0.5",
        }
        for cls, (doc, properties, alias) in DOCS.items():
            name = cls.__name__
            with self.subTest(cls=name):
                init_doc = "默认构造函数." if cls is z.Softplus else "默认构造函数"
                self.assertIn("1. __init__(self: orvane.zemi.%s) -> None\n\n%s\n" % (name, init_doc),
                              cls.__init__.__doc__)
                self.assertIn("__init__(self: orvane.zemi.%s, %s) -> None\n\n%s"
                              % (name, signatures[cls], doc), cls.__init__.__doc__)
                for prop, prop_doc in properties.items():
                    self.assertEqual(getattr(cls, prop).__doc__, prop_doc)
                self.assertEqual([n for n, c in vars(z).items() if c is cls and n != name],
                                 [alias] if alias else [])


class ConstructorTest(unittest.TestCase):
    def setUp(self):
        self.v = value()

    def test_output_is_a_copy_of_the_input_type(self):
        layout = z.Layout("NCHW")
        v = z.Value(z.TensorType(FP16, [1, 8, -1, 4], layout))
        p = params([8])
        for cls in ALL_CLASSES:
            with self.subTest(cls=cls.__name__):
                op = cls(v, p) if cls is z.PReLU else cls(v)
                self.assertTrue(op.isActivate())
                self.assertEqual([i.v_id for i in op.inputs], [v.v_id])
                self.assertEqual(len(op.outputs), 1)
                out = op.outputs[0].tensorType()
                self.assertFalse(out.same_as(v.tensorType()))
                self.assertTrue(out.element_dtype.isFP16())
                self.assertEqual(out.shape, [1, 8, -1, 4])
                self.assertEqual(str(out.layout), str(layout))

    def test_untyped_input_gives_an_untyped_output(self):
        v = z.Value(z.TensorType())
        for cls in ALL_CLASSES:
            with self.subTest(cls=cls.__name__):
                op = cls(v, params([3])) if cls is z.PReLU else cls(v)
                self.assertEqual(len(op.outputs), 1)
                self.assertFalse(op.outputs[0].tensorType().defined())

    def test_empty_input_is_an_error(self):
        with self.assertRaises(z.Error) as cm:
            z.Sqrt(z.Value())
        self.assertIn("orvane::zemi::SqrtNode: input 0 is empty", str(cm.exception))

    def test_values_stored(self):
        v = self.v
        cases = [
            (lambda: z.Softshrink(v), (0.5,)),
            (lambda: z.Softshrink(v, 1), (1.0,)),
            (lambda: z.Hardshrink(v, 0.25), (0.25,)),
            (lambda: z.Hardshrink(v, -2.0), (-2.0,)),
            (lambda: z.Softshrink(v, **{"lambda": 0.1}), (as_f32(0.1),)),
            (lambda: z.Softshrink(v, NAN), (NAN,)),
            (lambda: z.ReLU(v), (0.0, math.inf, 0.0)),
            (lambda: z.ReLU(input=v), (0.0, math.inf, 0.0)),
            (lambda: z.ReLU(v, 0.1), (as_f32(0.1), math.inf, 0.0)),
            (lambda: z.ReLU(v, 0, 6), (0.0, 6.0, 0.0)),
            (lambda: z.ReLU(v, 0.0, 6.0, 1), (0.0, 6.0, 1.0)),
            (lambda: z.ReLU(input=v, alpha=0.2, threshold=1.5), (as_f32(0.2), math.inf, 1.5)),
            (lambda: z.Relu(v, -math.inf, NAN), (-math.inf, NAN, 0.0)),
            (lambda: z.ELU(v), (1.0,)),
            (lambda: z.Elu(v, 2), (2.0,)),
            (lambda: z.Softplus(v), (1.0, 20.0)),
            (lambda: z.Softplus(v, threshold=5), (1.0, 5.0)),
            (lambda: z.Hardtanh(v), (-1.0, 1.0)),
            (lambda: z.Hardtanh(input=v, max_val=6.0), (-1.0, 6.0)),
            (lambda: z.ClampScalar(v), (-math.inf, math.inf)),
            (lambda: z.ClampScalar(v, 1.0, -1.0), (1.0, -1.0)),
            (lambda: z.ClampScalar(v, max=3), (-math.inf, 3.0)),
            (lambda: z.Hardsigmoid(v), (SIXTH, 0.5)),
            (lambda: z.Hardsigmoid(v, 0.2, 0), (as_f32(0.2), 0.0)),
        ]
        for make, expected in cases:
            op = make()
            with self.subTest(op=op.typeKey(), expected=expected):
                self.assertTrue(same(stored(op), expected), stored(op))

    def test_defaults_match_init(self):
        for cls, _ in FLOAT_CLASSES:
            with self.subTest(cls=cls.__name__):
                self.assertTrue(same(stored(cls(self.v)), stored(cls.Init())))

    def test_calls_that_fit_no_overload(self):
        v = self.v
        calls = [
            lambda: z.Softshrink(v, "0.5"),
            lambda: z.Softshrink(None),
            lambda: z.Hardshrink(v, 0.5, 1.0),
            lambda: z.ReLU(v, max_value=6.0),
            lambda: z.ReLU(v, threshold=1.0),
            lambda: z.ReLU(v, None),
            lambda: z.ELU(v, alpha="1"),
            lambda: z.ELU(v, beta=1.0),
            lambda: z.Hardtanh(v, 1.0, 2.0, 3.0),
            lambda: z.ClampScalar(input=None),
            lambda: z.Sqrt(v, 1.0),
            lambda: z.Sqrt(input=z.Tanh.Init()),
            lambda: z.Sqrt(None),
            lambda: z.PReLU(v, v),
            lambda: z.PReLU(v, None),
            lambda: z.PReLU(input=v),
        ]
        for i, call in enumerate(calls):
            with self.subTest(call=i), self.assertRaises(TypeError):
                call()

    def test_a_lone_value_or_another_operation(self):
        # A lone Value given to PReLU reaches the downcast: an empty object.
        self.assertFalse(z.PReLU(self.v).defined())
        relu = z.ReLU(self.v)
        self.assertTrue(z.ReLU(relu).same_as(relu))
        self.assertFalse(z.ELU(relu).defined())


class PropertyTest(unittest.TestCase):
    def test_floats_round_to_32_bits_and_are_shared(self):
        for cls, names in FLOAT_CLASSES:
            op = cls.Init()
            twin = cls(z.Operation(op))
            for name in names:
                with self.subTest(cls=cls.__name__, name=name):
                    setattr(op, name, 0.1)
                    self.assertEqual(getattr(op, name), 0.10000000149011612)
                    self.assertEqual(getattr(twin, name), 0.10000000149011612)
                    setattr(twin, name, 6)
                    self.assertEqual(getattr(op, name), 6.0)
                    self.assertEqual(op.getAttr(name), 6.0)
                    setattr(op, name, math.inf)
                    self.assertEqual(getattr(op, name), math.inf)
                    setattr(op, name, NAN)
                    self.assertTrue(math.isnan(getattr(op, name)))
                    with self.assertRaises(TypeError):
                        setattr(op, name, "1")
                    self.assertTrue(math.isnan(getattr(op, name)))

    def test_no_value_is_judged(self):
        clamp = z.ClampScalar.Init()
        clamp.min = 5
        self.assertEqual((clamp.min, clamp.max), (5.0, math.inf))
        clamp.max = -5
        self.assertEqual((clamp.min, clamp.max), (5.0, -5.0))
        clamp.checkBound()
        tanh = z.Hardtanh(value(), 2.0, -2.0)
        self.assertEqual((tanh.min_val, tanh.max_val), (2.0, -2.0))

    def test_set_attr_and_has_attr(self):
        relu = z.ReLU.Init()
        relu.setAttr("max_value", 6)
        self.assertEqual(relu.max_value, 6.0)
        relu.setAttrs({"alpha": 0.25, "threshold": -1})
        self.assertEqual((relu.alpha, relu.threshold), (0.25, -1.0))
        self.assertTrue(relu.hasAttr("alpha", 0.25))
        self.assertFalse(relu.hasAttr("alpha", 0.5))
        self.assertFalse(relu.hasAttr("Alpha"))
        self.assertFalse(relu.hasAttr("max"))
        with self.assertRaises(z.Error) as cm:
            relu.setAttr("alpha", "x")
        self.assertIn("cast type mismatch", str(cm.exception))
        self.assertEqual(relu.alpha, 0.25)
        shrink = z.Hardshrink.Init()
        shrink.setAttr("lambda", -1.0)
        self.assertEqual(getattr(shrink, "lambda"), -1.0)

    def test_attrs_are_ordered_by_name(self):
        self.assertEqual(list(z.ClampScalar.Init().attrs()), ["max", "min"])
        self.assertEqual(list(z.Hardtanh.Init().attrs()), ["max_val", "min_val"])
        self.assertEqual(list(z.Softplus.Init().attrs()), ["beta", "threshold"])


class CheckBoundTest(unittest.TestCase):
    def test_lambda_is_at_least_zero(self):
        # lambda, printed value (None: the check passes)
        cases = [(0.5, None), (0.0, None), (-0.0, None), (math.inf, None), (-0.5, "-0.5"),
                 (NAN, "nan"), (-1, "-1"), (-math.inf, "-inf"), (-1e-30, "-1e-30")]
        for cls in (z.Softshrink, z.Hardshrink):
            for lam, printed in cases:
                op = cls.Init()
                setattr(op, "lambda", lam)
                with self.subTest(cls=cls.__name__, value=lam):
                    if printed is None:
                        self.assertIsNone(op.checkBound())
                        continue
                    with self.assertRaises(z.Error) as cm:
                        op.checkBound()
                    self.assertEqual(str(cm.exception),
                                     "Check failed: (begin <= _value) is false\n"
                                     "orvane::zemi::%sNode.lambda: vaule %s is smaller than the "
                                     "lower bound 0" % (cls.__name__, printed))
                    self.assertTrue(same((getattr(op, "lambda"),), (as_f32(lam),)))

    def test_other_classes_have_no_bound(self):
        for cls, names in FLOAT_CLASSES:
            if cls in (z.Softshrink, z.Hardshrink):
                continue
            op = cls.Init()
            for name in names:
                setattr(op, name, -math.inf if name != "threshold" else NAN)
            with self.subTest(cls=cls.__name__):
                self.assertIsNone(op.checkBound())
                self.assertIsNone(op.checkNull())


class PReLUTest(unittest.TestCase):
    def setUp(self):
        self.x = value()

    def test_alpha_shapes(self):
        accepted = [[1], [], [1, 1, 1, 1, 1], [8], [8, 1, 1], [1, 8, 1, 1], [4], [4, 4], [1, 8, 4, 4],
                    [-1], [8, -1, 1]]
        refused = [[3], [8, 4], [2, 1, 1, 1, 1], [2, 8, 4, 4], [16], [8, 1]]
        for shape in accepted:
            with self.subTest(shape=shape):
                p = params(shape)
                op = z.PReLU(self.x, p)
                self.assertTrue(op.alpha.same_as(p))
                self.assertEqual(op.outputs[0].tensorType().shape, [1, 8, 4, 4])
        for shape in refused:
            with self.subTest(shape=shape):
                with self.assertRaises(z.Error) as cm:
                    z.PReLU(self.x, params(shape))
                self.assertEqual(str(cm.exception),
                                 "orvane::zemi::PReLUNode: alpha of shape [%s] does not fit the "
                                 "input shape [1, 8, 4, 4]" % ", ".join(map(str, shape)))

    def test_per_channel_needs_a_channel_axis(self):
        self.assertEqual(z.PReLU(value([5]), params([5])).outputs[0].tensorType().shape, [5])
        with self.assertRaises(z.Error):
            z.PReLU(value([3]), params([5]))
        # An untyped alpha is not checked.
        op = z.PReLU(self.x, z.Params(z.TensorType()))
        self.assertEqual(op.outputs[0].tensorType().shape, [1, 8, 4, 4])

    def test_alpha_set_later_is_checked_at_the_next_inference(self):
        op = z.PReLU(self.x, params([8]))
        op.alpha = params([3])
        with self.assertRaises(z.Error) as cm:
            op.inferResults(True)
        self.assertIn("[3]", str(cm.exception))
        op.alpha = z.Params()
        self.assertEqual(op.inferResults(True)[0].tensorType().shape, [1, 8, 4, 4])

    def test_alpha_is_shared_and_listed(self):
        p, q = params([8]), params([1])
        op = z.PReLU(input=self.x, alpha=p)
        self.assertEqual([i.v_id for i in op.inputs], [self.x.v_id])
        self.assertEqual(p.use_count(), 2)
        self.assertTrue(op.alpha.same_as(p))
        self.assertIsInstance(op.alpha, z.Params)
        listed = op.paramsAttrs(True)
        self.assertEqual(len(listed), 1)
        self.assertTrue(listed[0].same_as(p))
        del listed
        self.assertTrue(op.hasAttr("alpha"))
        self.assertFalse(op.hasAttr("alpha", 1.0))
        op.alpha = q
        self.assertEqual((p.use_count(), q.use_count()), (1, 2))
        self.assertTrue(z.PReLU(z.Operation(op)).alpha.same_as(q))
        op.setAttr("alpha", p)
        self.assertEqual((p.use_count(), q.use_count()), (2, 1))
        with self.assertRaises(z.Error) as cm:
            op.setAttr("alpha", 1.0)
        self.assertIn("orvane::zemi::Params", str(cm.exception))
        with self.assertRaises(TypeError):
            op.alpha = self.x
        self.assertTrue(op.alpha.same_as(p))

    def test_init_has_an_empty_alpha(self):
        op = z.PReLU.Init()
        self.assertIsInstance(op.alpha, z.Params)
        self.assertFalse(op.alpha.defined())
        self.assertEqual(op.paramsAttrs(True), [])
        self.assertEqual([p.defined() for p in op.paramsAttrs()], [False])
        self.assertIsNone(op.checkNull())
        self.assertIsNone(op.checkBound())


class NetworkFilesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def test_json_and_parameters_round_trip(self):
        n = z.Network("acts", z.ONNX, "1.0")
        i = z.Input(tensor(z.FloatType.FP32(), [1, 4, 2, 2]))
        alpha = z.Params(tensor(z.FloatType.FP32(), [4]))
        alpha.fill(lambda k: 0.25 * (k + 1))
        relu = z.ReLU(i.outputs[0], 0.125, 6.0, -math.inf)
        clamp = z.ClampScalar(relu.outputs[0], NAN, math.inf)
        prelu = z.PReLU(clamp.outputs[0], alpha)
        shrink = z.Softshrink(prelu.outputs[0], 0.75)
        elu = z.ELU(shrink.outputs[0], 0.1)
        out = z.Output([elu.outputs[0]])
        for op in (i, relu, clamp, prelu, shrink, elu, out):
            n.addOp(op)
        self.assertTrue(n.containsValueById(alpha.v_id))

        json_path, raw_path = os.path.join(self.dir, "n.json"), os.path.join(self.dir, "n.raw")
        n.dumpJsonAndParams(json_path, raw_path)
        self.assertEqual(os.path.getsize(raw_path), 16)
        k = z.Network.CreateFromJsonFile(json_path)
        k.loadParamsFromFile(raw_path, True)
        ops = k.ops
        self.assertEqual([op.typeKey() for op in ops], [op.typeKey() for op in n.ops])
        self.assertTrue(same(stored(z.ReLU(ops[1])), (0.125, 6.0, -math.inf)))
        self.assertTrue(same(stored(z.ClampScalar(ops[2])), (NAN, math.inf)))
        self.assertEqual(getattr(z.Softshrink(ops[4]), "lambda"), 0.75)
        self.assertEqual(z.ELU(ops[5]).alpha, as_f32(0.1))
        loaded = z.PReLU(ops[3]).alpha
        self.assertTrue(loaded.defined())
        self.assertEqual(loaded.v_id, alpha.v_id)
        self.assertEqual(memoryview(loaded).tolist(), [0.25, 0.5, 0.75, 1.0])
        self.assertTrue(k.getValueById(alpha.v_id).same_as(loaded))
        self.assertEqual(ops[3].outputs[0].tensorType().shape, [1, 4, 2, 2])


if __name__ == "__main__":
    unittest.main()

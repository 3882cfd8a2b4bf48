"""The members every operator class has, checked on each class as one table,
and the empty-handle behaviour of every operator property."""
import math
import unittest

import orvane.zemi as z
from zemi_testing import CHECK_LINE

# The integer attributes of the convolutions, and those a default node holds as 1.
CONV_INTS = {
    z.Conv1d: "stride_width pad_left pad_right dilation_width groups",
    z.Conv2d: "stride_width stride_height pad_top pad_bottom pad_left pad_right dilation_width "
              "dilation_height groups",
    z.Conv3d: "stride_depth stride_width stride_height pad_front pad_back pad_top pad_bottom "
              "pad_left pad_right dilation_depth dilation_width dilation_height groups",
    z.ConvTranspose1d: "stride_width pad_left pad_right dilation_width output_pad_width groups",
    z.ConvTranspose2d: "stride_width stride_height pad_top pad_bottom pad_left pad_right "
                       "dilation_width dilation_height output_pad_width output_pad_height groups",
    z.ConvTranspose3d: "stride_depth stride_width stride_height pad_front pad_back pad_top "
                       "pad_bottom pad_left pad_right dilation_depth dilation_width "
                       "dilation_height output_pad_depth output_pad_width output_pad_height groups",
}


# Pooling: window, stride, pad and dilation attributes (a default node holds 0 windows).
POOL_INTS = {
    z.MaxPool1d: "pool_width stride_width pad_left pad_right dilation_width",
    z.MaxPool2d: "pool_width pool_height stride_width stride_height pad_top pad_bottom pad_left "
                 "pad_right dilation_width dilation_height",
    z.MaxPool3d: "pool_depth pool_width pool_height stride_depth stride_width stride_height "
                 "pad_front pad_back pad_top pad_bottom pad_left pad_right dilation_depth "
                 "dilation_width dilation_height",
    z.AvgPool1d: "pool_width stride_width pad_left pad_right divisor_override",
    z.AvgPool2d: "pool_width pool_height stride_width stride_height pad_top pad_bottom pad_left "
                 "pad_right divisor_override",
    z.AvgPool3d: "pool_depth pool_width pool_height stride_depth stride_width stride_height "
                 "pad_front pad_back pad_top pad_bottom pad_left pad_right divisor_override",
}
EPS5 = 9.999999747378752e-06
# Default nodes that checkBound refuses (their windows are 0).
FAILS_BOUNDS = set(POOL_INTS) | {z.Upsample, z.ChannelShuffle}


def pool_defaults(cls):
    defaults = {n: int(n.startswith(("stride", "dilation"))) for n in POOL_INTS[cls].split()}
    if cls in (z.AvgPool1d, z.AvgPool2d, z.AvgPool3d):
        defaults["count_include_pad"] = False
    return defaults


def conv_defaults(cls):
    return {n: int(n.startswith(("stride", "dilation", "groups"))) for n in CONV_INTS[cls].split()}

# class, type key, attributes of a default node as attrs() shows them, is an activation
CLASSES = [
    (z.Maximum, "orvane::zemi::MaximumNode", {}, False),
    (z.Minimum, "orvane::zemi::MinimumNode", {}, False),
    (z.Equal, "orvane::zemi::EqualNode", {}, False),
    (z.NotEqual, "orvane::zemi::NotEqualNode", {}, False),
    (z.Greater, "orvane::zemi::GreaterNode", {}, False),
    (z.GreaterEqual, "orvane::zemi::GreaterEqualNode", {}, False),
    (z.Less, "orvane::zemi::LessNode", {}, False),
    (z.LessEqual, "orvane::zemi::LessEqualNode", {}, False),
    (z.Where, "orvane::zemi::WhereNode", {}, False),
    (z.Tanhshrink, "orvane::zemi::TanhshrinkNode", {}, True),
    (z.Unstack, "orvane::zemi::UnstackNode", {"dim": 0}, False),
    (z.HardOp, "orvane::zemi::HardOpNode", {"layer_count": 0}, False),
    (z.Add, "orvane::zemi::AddNode", {}, False),
    (z.Multiply, "orvane::zemi::MultiplyNode", {}, False),
    (z.Matmul, "orvane::zemi::MatmulNode", {}, False),
    (z.Div, "orvane::zemi::DivNode", {}, False),
    (z.DivideScalar, "orvane::zemi::DivideScalarNode", {"divisor": 0.0}, False),
    (z.Einsum, "orvane::zemi::EinsumNode", {"equation": ""}, False),
    (z.Sum, "orvane::zemi::SumNode", {"keepdim": False}, False),
    (z.Mean, "orvane::zemi::MeanNode", {"keepdim": False}, False),
    (z.Min, "orvane::zemi::MinNode", {"keepdim": False}, False),
    (z.Max, "orvane::zemi::MaxNode", {"keepdim": False}, False),
    (z.Argmin, "orvane::zemi::ArgminNode", {"keepdim": False}, False),
    (z.Argmax, "orvane::zemi::ArgmaxNode", {"keepdim": False}, False),
    (z.Upsample, "orvane::zemi::UpsampleNode", {"align_corners": False, "height": 0, "width": 0},
     False),
    (z.Slice, "orvane::zemi::SliceNode", {}, False),
    (z.Transpose, "orvane::zemi::TransposeNode", {}, False),
    (z.SwapOrder, "orvane::zemi::SwapOrderNode", {"axis": -1}, False),
    (z.Split, "orvane::zemi::SplitNode", {"axis": -1}, False),
    (z.Stack, "orvane::zemi::StackNode", {"dim": 0}, False),
    (z.Squeeze, "orvane::zemi::SqueezeNode", {}, False),
    (z.Roll, "orvane::zemi::RollNode", {}, False),
    (z.Resize, "orvane::zemi::ResizeNode", {}, False),
    (z.Reshape, "orvane::zemi::ReshapeNode", {}, False),
    (z.Pad, "orvane::zemi::PadNode", {}, False),
    (z.Expand, "orvane::zemi::ExpandNode", {}, False),
    (z.Copy, "orvane::zemi::CopyNode", {}, False),
    (z.Concat, "orvane::zemi::ConcatNode", {"axis": -1}, False),
    (z.PixelShuffle, "orvane::zemi::PixelShuffleNode", {"upscale_factor": 1}, False),
    (z.ChannelShuffle, "orvane::zemi::ChannelShuffleNode", {"groups": 0}, False),
    (z.Cast, "orvane::zemi::CastNode", {}, False),
    (z.PruneAxis, "orvane::zemi::PruneAxisNode", {}, False),
    (z.AlignAxis, "orvane::zemi::AlignAxisNode", {}, False),
] + [(cls, "orvane::zemi::%sNode" % cls.__name__, conv_defaults(cls), False) for cls in CONV_INTS] + [
    (cls, "orvane::zemi::%sNode" % cls.__name__, pool_defaults(cls), False) for cls in POOL_INTS] + [
    (z.Softmax, "orvane::zemi::SoftmaxNode", {"axis": -1}, False),
    (z.LogSoftmax, "orvane::zemi::LogSoftmaxNode", {"axis": -1}, False),
    (z.Normalize, "orvane::zemi::NormalizeNode", {"p": 2.0, "eps": 9.999999960041972e-13}, False),
    (z.LayerNorm, "orvane::zemi::LayerNormNode", {"eps": EPS5}, False)] + [
    (cls, "orvane::zemi::%sNode" % cls.__name__, {"eps": EPS5}, False)
    for cls in (z.InstanceNorm1d, z.InstanceNorm2d, z.InstanceNorm3d)] + [
    (cls, "orvane::zemi::%sNode" % cls.__name__, {}, False)
    for cls in (z.BatchNorm1d, z.BatchNorm2d, z.BatchNorm3d)]
CLASSES += [(getattr(z, name), "orvane::zemi::%sNode" % name, {}, True) for name in [
    "Abs", "ACos", "ACosh", "ASin", "ASinh", "ATan", "ATanh", "Cos", "Cosh", "GELU", "Hardswish",
    "Log", "LogSigmoid", "Mish", "Neg", "Sigmoid", "SiLU", "Sin", "Sinh", "Softsign", "Sqrt", "Tan",
    "Tanh"]] + [
    (z.Softshrink, "orvane::zemi::SoftshrinkNode", {"lambda": 0.5}, True),
    (z.Hardshrink, "orvane::zemi::HardshrinkNode", {"lambda": 0.5}, True),
    (z.ReLU, "orvane::zemi::ReLUNode", {"alpha": 0.0, "max_value": math.inf, "threshold": 0.0}, True),
    (z.PReLU, "orvane::zemi::PReLUNode", {}, True),  # attrs() lists no Params
    (z.ELU, "orvane::zemi::ELUNode", {"alpha": 1.0}, True),
    (z.Softplus, "orvane::zemi::SoftplusNode", {"beta": 1.0, "threshold": 20.0}, True),
    (z.Hardtanh, "orvane::zemi::HardtanhNode", {"min_val": -1.0, "max_val": 1.0}, True),
    (z.ClampScalar, "orvane::zemi::ClampScalarNode", {"min": -math.inf, "max": math.inf}, True),
    (z.Hardsigmoid, "orvane::zemi::HardsigmoidNode", {"alpha": 0.1666666716337204, "beta": 0.5},
     True),
]
OPS = [c[0] for c in CLASSES]

# class, property, a value to write (None: read-only)
PROPERTIES = [
    (z.Unstack, "dim", 1),
    (z.HardOp, "instr", None),
    (z.HardOp, "params", None),
    (z.HardOp, "origin_ops_id", [1, 2]),
    (z.HardOp, "device_info", {"a": 1}),
    (z.Add, "alpha", None),
    (z.Add, "beta", None),
    (z.Multiply, "cut_scale", z.QuantizedScaleArray()),
    (z.Matmul, "cut_scale", z.QuantizedScaleArray()),
    (z.DivideScalar, "divisor", 2.0),
    (z.DivideScalar, "rounding_mode", z.RoundingMode.FLOOR),
    (z.Einsum, "equation", "ij"),
    (z.Sum, "dim", [0]),
    (z.Sum, "keepdim", True),
    (z.Mean, "dim", [0]),
    (z.Mean, "keepdim", True),
    (z.Min, "dim", 1),
    (z.Min, "keepdim", True),
    (z.Max, "dim", 1),
    (z.Max, "keepdim", True),
    (z.Argmin, "dim", 1),
    (z.Argmin, "keepdim", True),
    (z.Argmax, "dim", 1),
    (z.Argmax, "keepdim", True),
    (z.Upsample, "height", 1),
    (z.Upsample, "width", 1),
    (z.Upsample, "interpolation", z.BILINEAR),
    (z.Upsample, "align_corners", True),
    (z.Slice, "begin", [1]),
    (z.Slice, "end", [1]),
    (z.Slice, "stride", [1]),
    (z.Transpose, "dims", [0]),
    (z.Transpose, "layout", z.Layout.NCHW()),
    (z.SwapOrder, "order", [0]),
    (z.SwapOrder, "axis", 0),
    (z.Split, "sections", [1]),
    (z.Split, "axis", 0),
    (z.Stack, "dim", 1),
    (z.Squeeze, "axis", [0]),
    (z.Roll, "shifts", [1]),
    (z.Roll, "dims", [0]),
    (z.Resize, "dsize", [1, 1]),
    (z.Resize, "interpolation", z.INTER_NEAREST),
    (z.Reshape, "shape", [1]),
    (z.Reshape, "layout", z.Layout()),
    (z.Expand, "sizes", [1]),
    (z.Concat, "axis", 0),
    (z.PixelShuffle, "upscale_factor", 2),
    (z.ChannelShuffle, "groups", 2),
    (z.Cast, "target_dtype", z.TensorType()),
    (z.AlignAxis, "aligned_units", [z.AlignedUnit.Init()]),
] + [(cls, name, 1) for cls, names in CONV_INTS.items() for name in names.split()] + [
    (cls, name, value) for cls in (z.Conv1d, z.Conv2d, z.Conv3d)
    for name, value in [("padding_mode", z.REFLECT), ("cut_scale", z.QuantizedScaleArray())]] + [
    (cls, name, 1) for cls, names in POOL_INTS.items() for name in names.split()] + [
    (cls, "count_include_pad", True) for cls in (z.AvgPool1d, z.AvgPool2d, z.AvgPool3d)] + [
    (z.Softmax, "axis", 0), (z.LogSoftmax, "axis", 0), (z.Normalize, "axis", [1]),
    (z.Normalize, "p", 1.0), (z.Normalize, "eps", 0.5), (z.LayerNorm, "axis", [1]),
    (z.LayerNorm, "eps", 0.5)] + [
    (cls, name, value) for cls in (z.LayerNorm, z.InstanceNorm1d, z.InstanceNorm2d, z.InstanceNorm3d)
    for name, value in [("gamma", z.Params()), ("beta", z.Params())] + (
        [] if cls is z.LayerNorm else [("eps", 0.5)])
] + [(cls, name, z.Params()) for cls in (z.BatchNorm1d, z.BatchNorm2d, z.BatchNorm3d)
     for name in ("variance", "mean")]
PROPERTIES += [
    (z.Softshrink, "lambda", 1.0),
    (z.Hardshrink, "lambda", 1.0),
    (z.ReLU, "alpha", 1.0),
    (z.ReLU, "max_value", 1.0),
    (z.ReLU, "threshold", 1.0),
    (z.PReLU, "alpha", z.Params(z.TensorType(z.FloatType.FP32(), [1], z.Layout.Default(1)))),
    (z.ELU, "alpha", 1.0),
    (z.Softplus, "beta", 1.0),
    (z.Softplus, "threshold", 1.0),
    (z.Hardtanh, "min_val", 1.0),
    (z.Hardtanh, "max_val", 1.0),
    (z.ClampScalar, "min", 1.0),
    (z.ClampScalar, "max", 1.0),
    (z.Hardsigmoid, "alpha", 1.0),
    (z.Hardsigmoid, "beta", 1.0),
]


class ClassTemplateTest(unittest.TestCase):
    def test_every_operator_class_is_in_the_table(self):
        bound = {obj for name, obj in vars(z).items()
                 if isinstance(obj, type) and issubclass(obj, z.Operation) and obj.__name__ == name}
        self.assertEqual(len(OPS), len(set(OPS)))
        self.assertEqual(bound - set(OPS), {z.Operation, z.Input, z.Output})

    def test_class_shape(self):
        for cls, key, _, _ in CLASSES:
            with self.subTest(cls=cls.__name__):
                self.assertEqual(cls.__bases__, (z.Operation,))
                self.assertIsNone(cls.__doc__)
                self.assertEqual(cls.type_key, key)
                self.assertEqual(cls().type_key, key)
                with self.assertRaises(AttributeError):
                    cls.Init().type_key = "x"

    def test_default_constructor_gives_an_empty_handle(self):
        for cls in OPS:
            with self.subTest(cls=cls.__name__):
                op = cls()
                self.assertFalse(op.defined())
                self.assertFalse(op.clone().defined())
                self.assertIsInstance(op.clone(), cls)

    def test_init_builds_a_default_node(self):
        for cls, key, attrs, activation in CLASSES:
            with self.subTest(cls=cls.__name__):
                op = cls.Init()
                self.assertIsInstance(op, cls)
                self.assertTrue(op.defined())
                self.assertEqual(op.typeKey(), key)
                self.assertEqual(op.use_count(), 1)
                self.assertFalse(op.same_as(cls.Init()))
                self.assertTrue(z.HostTarget(op.compile_target).defined())
                self.assertEqual((op.op_id, op.name, op.inputs, op.outputs), (-1, "", [], []))
                self.assertEqual(op.isActivate(), activation)
                self.assertEqual(op.attrs(), attrs)

    def test_clone_keeps_the_class(self):
        for cls in OPS:
            with self.subTest(cls=cls.__name__):
                op = cls.Init()
                for copy in [op.clone(), op.clone(1), op.clone(depth=2)]:
                    self.assertIsInstance(copy, cls)
                    self.assertTrue(copy.defined())
                    self.assertFalse(copy.same_as(op))
                    self.assertEqual(copy.typeKey(), op.typeKey())
                with self.assertRaises(TypeError):
                    op.clone(1.0)

    def test_downcast_across_classes(self):
        for source in OPS:
            node = source.Init()
            for target in OPS + [z.Operation]:
                with self.subTest(source=source.__name__, target=target.__name__):
                    narrowed = target(node)
                    keeps = target in (source, z.Operation)
                    self.assertIsInstance(narrowed, target)
                    self.assertEqual(narrowed.same_as(node), keeps)
                    self.assertEqual(narrowed.defined(), keeps)
            self.assertTrue(source(z.Operation(node)).same_as(node))
        for cls in OPS:
            with self.subTest(cls=cls.__name__):
                self.assertFalse(cls(z.ObjectRef()).defined())
                self.assertFalse(cls(z.String("x")).defined())
                with self.assertRaises(TypeError):
                    cls(None)

    def test_a_lone_value_falls_through_to_the_downcast(self):
        t = z.TensorType(z.FloatType.FP32(), [2], z.Layout.Default(1))
        (v,) = z.Input(t).outputs
        for cls in [z.Maximum, z.Less, z.Where, z.HardOp, z.PReLU]:
            with self.subTest(cls=cls.__name__):
                self.assertFalse(cls(v).defined())

    def test_attribute_methods(self):
        for cls, key, attrs, _ in CLASSES:
            op = cls.Init()
            with self.subTest(cls=cls.__name__):
                for name, value in attrs.items():
                    self.assertTrue(op.hasAttr(name))
                    # A Python bool travels as an integer, which no bool field equals.
                    self.assertEqual(op.hasAttr(name, value), not isinstance(value, bool))
                    self.assertEqual(op.getAttr(name), value)
                for name in ["x", "op_id", "name", "Dim"]:
                    self.assertFalse(op.hasAttr(name))
                    self.assertIsInstance(op.getAttr(name), z.ObjectRef)
                    with self.assertRaises(z.Error) as cm:
                        op.setAttr(name, 1)
                    self.assertEqual(str(cm.exception), "Check failed: (visitor._exist) is false\n"
                                                        "attr key: %s does not exist!" % name)
                self.assertFalse(any(p.defined() for p in op.paramsAttrs()))
                self.assertEqual(op.paramsAttrs(True), [])
                if cls in FAILS_BOUNDS:
                    self.assertRaises(z.Error, op.checkBound)
                else:
                    self.assertIsNone(op.checkBound())
                self.assertIsNone(op.checkNull())

    def test_set_attr_converts_to_the_field_type(self):
        op = z.Unstack.Init()
        op.setAttr("dim", -3)
        self.assertEqual(op.dim, -3)
        self.assertTrue(op.hasAttr("dim", -3))
        with self.assertRaises(z.Error):
            op.setAttr("dim", 1.5)
        self.assertEqual(op.dim, -3)
        hard = z.HardOp.Init()
        hard.setAttrs({"layer_count": 4})
        self.assertEqual(hard.getAttr("layer_count"), 4)


class EmptyHandleTest(unittest.TestCase):
    def test_every_property_raises_error(self):
        for cls, name, value in PROPERTIES:
            with self.subTest(cls=cls.__name__, property=name):
                op = cls()
                with self.assertRaises(z.Error) as cm:
                    getattr(op, name)
                self.assertEqual(str(cm.exception),
                                 "%s\nempty %s handle" % (CHECK_LINE, cls.__name__))
                if value is None:
                    with self.assertRaises(AttributeError):
                        setattr(op, name, [])
                else:
                    with self.assertRaises(z.Error) as cm:
                        setattr(op, name, value)
                    self.assertEqual(str(cm.exception),
                                     "%s\nempty %s handle" % (CHECK_LINE, cls.__name__))
                # A failed downcast gives the same empty handle.
                with self.assertRaises(z.Error):
                    getattr(cls(z.Equal.Init()), name)

    def test_every_property_is_listed(self):
        for cls in OPS:
            props = sorted(n for n, v in vars(cls).items()
                           if isinstance(v, property) and n != "type_key")
            with self.subTest(cls=cls.__name__):
                self.assertEqual(props, sorted(p for c, p, _ in PROPERTIES if c is cls))


if __name__ == "__main__":
    unittest.main()

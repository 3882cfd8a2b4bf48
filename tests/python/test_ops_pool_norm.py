"""Pooling, softmax and normalisation operators: forms and spreads, bounds, parameter
attributes, float narrowing, type inference and its refusals, docstrings, network files."""
import math
import unittest

import orvane.zemi as z
import _network_testing as nt
from zemi_testing import Scratch, overload_doc

MAX_POOLS = [z.MaxPool1d, z.MaxPool2d, z.MaxPool3d]
AVG_POOLS = [z.AvgPool1d, z.AvgPool2d, z.AvgPool3d]
INSTANCE_NORMS = [z.InstanceNorm1d, z.InstanceNorm2d, z.InstanceNorm3d]
BATCH_NORMS = [z.BatchNorm1d, z.BatchNorm2d, z.BatchNorm3d]
EPS5 = 9.999999747378752e-06


def typed(shape, cls=z.Value, layout=None):
    layout = layout if layout is not None else z.Layout.Default(len(shape))
    return cls(z.TensorType(z.FloatType.FP32(), shape, layout))


def untyped():
    return z.Value(z.TensorType())


def shape_of(op):
    return op.outputs[0].tensorType().shape


def attrs_of(op, names):
    return {name: getattr(op, name) for name in names.split()}


class FormsTest(unittest.TestCase):
    """Untyped inputs: the forms and spreads alone, without inference."""

    def setUp(self):
        self.v = untyped()

    def test_spreads(self):
        v = self.v
        rows = [
            ("MaxPool2d two-pad", lambda: z.MaxPool2d(v, 3, 2, 1, 0, 1),
             "pool_width pool_height stride_width stride_height pad_top pad_bottom pad_left "
             "pad_right dilation_width dilation_height", [3, 3, 2, 2, 1, 1, 0, 0, 1, 1]),
            ("MaxPool2d one-pad", lambda: z.MaxPool2d(v, 3, 2, 2, 1),
             "pad_top pad_bottom pad_left pad_right", [2, 2, 2, 2]),
            ("MaxPool2d full", lambda: z.MaxPool2d(v, *range(1, 11)),
             "pool_width pool_height stride_width stride_height pad_top pad_bottom pad_left "
             "pad_right dilation_width dilation_height", list(range(1, 11))),
            # the first pad argument fills the first three pads in declaration order
            ("MaxPool3d two-pad", lambda: z.MaxPool3d(v, 2, 2, 1, 0, 1),
             "pool_depth pool_height stride_depth pad_front pad_back pad_top pad_bottom pad_left "
             "pad_right dilation_height", [2, 2, 2, 1, 1, 1, 0, 0, 0, 1]),
            ("MaxPool3d one-pad", lambda: z.MaxPool3d(v, 2, 1, 2, 3),
             "pad_front pad_back pad_top pad_bottom pad_left pad_right dilation_depth",
             [2, 2, 2, 2, 2, 2, 3]),
            ("MaxPool3d by keyword", lambda: z.MaxPool3d(v, *range(1, 13), dilation_depth=20,
                                                         dilation_width=21, dilation_height=22),
             "pool_depth pad_right dilation_depth dilation_height", [1, 12, 20, 22]),
            ("MaxPool1d", lambda: z.MaxPool1d(v, 3, 2, 1, 0, 1),
             "pool_width stride_width pad_left pad_right dilation_width", [3, 2, 1, 0, 1]),
            # a bool fits an int: four values are the two-pad form
            ("AvgPool2d bool as pad", lambda: z.AvgPool2d(v, 3, 2, 1, True),
             "pad_top pad_bottom pad_left pad_right count_include_pad", [1, 1, 1, 1, False]),
            ("AvgPool2d one-pad by keyword", lambda: z.AvgPool2d(v, 3, 2, 1, count_include_pad=True),
             "pool_height stride_height pad_right count_include_pad divisor_override",
             [3, 2, 1, True, 0]),
            ("AvgPool2d full", lambda: z.AvgPool2d(v, *range(1, 9), True, 7),
             "pool_width pad_right count_include_pad divisor_override", [1, 8, True, 7]),
            ("AvgPool3d two-pad", lambda: z.AvgPool3d(v, 2, 2, 1, 0, False, -3),
             "pool_depth stride_height pad_front pad_back pad_top pad_bottom pad_left pad_right "
             "count_include_pad divisor_override", [2, 2, 1, 1, 1, 0, 0, 0, False, -3]),
            ("AvgPool1d", lambda: z.AvgPool1d(v, 3, 2, 1, 0),
             "pool_width stride_width pad_left pad_right count_include_pad divisor_override",
             [3, 2, 1, 0, False, 0]),
            ("AvgPool1d tail", lambda: z.AvgPool1d(v, 3, 2, 1, 0, True, 4),
             "count_include_pad divisor_override", [True, 4]),
            ("Softmax input only", lambda: z.Softmax(v), "axis", [-1]),
            ("Softmax by keyword", lambda: z.Softmax(input=v, axis=2), "axis", [2]),
            ("LogSoftmax default", lambda: z.LogSoftmax(v), "axis", [-1]),
            ("Normalize defaults", lambda: z.Normalize(v, [1]), "axis p eps",
             [[1], 2.0, 9.999999960041972e-13]),
            ("Normalize given", lambda: z.Normalize(v, [], 3, 0.5), "axis p eps", [[], 3.0, 0.5]),
            ("LayerNorm defaults", lambda: z.LayerNorm(v, [-1, -1]), "axis eps gamma beta",
             [[-1, -1], EPS5, None, None]),
            ("InstanceNorm int eps", lambda: z.InstanceNorm2d(v, 1), "eps gamma", [1.0, None]),
        ]
        for what, make, names, expected in rows:
            with self.subTest(what):
                op = make()
                self.assertEqual(list(attrs_of(op, names).values()), expected)
                self.assertEqual([i.same_as(v) for i in op.inputs], [True])

    def test_counts_that_fit_a_form(self):
        # values after input that some form takes; any other count fails
        fits = {z.MaxPool1d: {5}, z.MaxPool2d: {4, 5, 10}, z.MaxPool3d: {4, 5, 15},
                z.AvgPool1d: {4, 5, 6}, z.AvgPool2d: {3, 4, 5, 6, 8, 9, 10},
                z.AvgPool3d: {3, 4, 5, 6, 12, 13, 14}}
        for cls, counts in fits.items():
            for count in range(1, max(counts) + 3):
                with self.subTest(cls=cls.__name__, count=count):
                    if count in counts:
                        self.assertTrue(cls(self.v, *[1] * count).defined())
                    else:
                        with self.assertRaises(TypeError):
                            cls(self.v, *[1] * count)
        # a lone value is the downcast: an empty handle, no error
        for cls in MAX_POOLS + AVG_POOLS + BATCH_NORMS:
            self.assertFalse(cls(self.v).defined())

    def test_arguments_that_do_not_convert(self):
        v, p = self.v, z.Params()
        refused = [
            ("Softmax without input", lambda: z.Softmax(axis=1)),
            ("float integer", lambda: z.MaxPool2d(v, 3.0, 2, 1, 1)),
            ("beyond 64 bits", lambda: z.MaxPool1d(v, 2 ** 63, 1, 0, 0, 1)),
            ("None input", lambda: z.AvgPool1d(None, 3, 2, 1, 0)),
            ("axis element beyond 32 bits", lambda: z.Normalize(v, [2 ** 31])),
            ("float axis element", lambda: z.LayerNorm(v, [1.0])),
            ("axis as str", lambda: z.Normalize(v, "12")),
            ("plain Value as gamma", lambda: z.LayerNorm(v, [0], 1e-5, v)),
            ("plain Value as beta", lambda: z.InstanceNorm1d(v, 1e-5, None, v)),
            ("None variance", lambda: z.BatchNorm2d(v, None, p)),
            ("plain Value as mean", lambda: z.BatchNorm3d(v, p, v)),
            ("two arguments", lambda: z.BatchNorm1d(v, p)),
        ]
        for what, call in refused:
            with self.subTest(what):
                with self.assertRaises(TypeError):
                    call()

    def test_properties_convert_as_their_fields(self):
        n = z.Normalize(self.v, [0])
        n.axis = [2 ** 31, -(2 ** 40)]  # setters take 64-bit elements
        self.assertEqual(n.axis, [2 ** 31, -(2 ** 40)])
        axes = n.axis
        axes.append(5)  # a new list each read: the node keeps its axes
        self.assertEqual(n.axis, [2 ** 31, -(2 ** 40)])
        with self.assertRaises(TypeError):
            n.axis = [2 ** 63]
        layer = z.LayerNorm.Init()
        with self.assertRaises(TypeError):
            layer.gamma = self.v
        for value, read in [(1e40, math.inf), (1e-50, 0.0), (-1, -1.0), (0.1, 0.10000000149011612)]:
            with self.subTest(value=value):
                layer.eps = value
                self.assertEqual(layer.eps, read)
        avg = z.AvgPool1d.Init()
        for value, read in [(2, True), (0, False), (None, False), (True, True)]:
            avg.count_include_pad = value
            self.assertIs(avg.count_include_pad, read)
        bn = z.BatchNorm1d.Init()
        for bad in [None, self.v, 1]:
            with self.assertRaises(TypeError):
                bn.mean = bad

    def test_short_form_names_are_no_attributes(self):
        for cls, names in [(z.MaxPool2d, ["pool_size", "stride", "pad", "pad_top_bottom",
                                          "dilation"]),
                           (z.AvgPool3d, ["pad_front_top_bottom", "pad_back_left_right"]),
                           (z.AvgPool1d, ["pool_height", "stride_height"]),
                           (z.InstanceNorm1d, ["momentum"])]:
            op = cls.Init()
            for name in names:
                with self.subTest(cls=cls.__name__, name=name):
                    self.assertFalse(op.hasAttr(name))
                    with self.assertRaises(z.Error):
                        op.setAttr(name, 1)


class BoundsTest(unittest.TestCase):
    def bound_message(self, cls, name, value, bound=1):
        return ("Check failed: (begin <= _value) is false\n"
                "orvane::zemi::%sNode.%s: vaule %d is smaller than the lower bound %d"
                % (cls.__name__, name, value, bound))

    def test_first_failing_bound_in_order(self):
        windows = {z.MaxPool1d: "pool_width", z.MaxPool2d: "pool_width", z.MaxPool3d: "pool_depth",
                   z.AvgPool1d: "pool_width", z.AvgPool2d: "pool_width", z.AvgPool3d: "pool_depth"}
        rows = [(cls, {}, first, 0) for cls, first in windows.items()]  # Init fails on its window
        rows += [
            (z.MaxPool2d, {"pool_width": 1, "pool_height": 1, "dilation_width": 0,
                           "stride_height": 0}, "stride_height", 0),
            (z.MaxPool3d, {"pool_depth": 1, "pool_width": 1, "pool_height": 1,
                           "dilation_height": -1, "pad_left": -4}, "dilation_height", -1),
            (z.AvgPool3d, {"pool_depth": 2, "pool_width": 2, "pool_height": 2, "stride_depth": 0,
                           "divisor_override": -1}, "stride_depth", 0),
            (z.AvgPool1d, {"pool_width": 1, "stride_width": 0}, "stride_width", 0),
        ]
        for cls, values, reported, value in rows:
            with self.subTest(cls=cls.__name__, values=values):
                op = cls.Init()
                for name, v in values.items():
                    setattr(op, name, v)
                with self.assertRaises(z.Error) as cm:
                    op.checkBound()
                self.assertEqual(str(cm.exception), self.bound_message(cls, reported, value))

    def test_bounds_are_inclusive(self):
        for cls, names in [(z.MaxPool2d, "pool_width pool_height"),
                           (z.MaxPool1d, "pool_width"), (z.AvgPool3d, "pool_depth pool_width "
                                                                      "pool_height")]:
            with self.subTest(cls=cls.__name__):
                op = cls.Init()
                for name in names.split():
                    setattr(op, name, 1)
                for name in ["pad_left", "pad_right"]:
                    setattr(op, name, -7)
                op.checkBound()

    def test_softmax_bound(self):
        op = z.Softmax.Init()
        for axis in [-1, 0, 9]:
            op.axis = axis
            op.checkBound()
        op.axis = -2
        with self.assertRaises(z.Error) as cm:
            op.checkBound()
        self.assertEqual(str(cm.exception), self.bound_message(z.Softmax, "axis", -2, -1))
        log = z.LogSoftmax.Init()
        log.axis = -2
        log.checkBound()
        for cls in [z.Normalize, z.LayerNorm] + INSTANCE_NORMS + BATCH_NORMS:
            op = cls.Init()
            if hasattr(op, "eps"):
                op.eps = -1.0
            op.checkBound()
            op.checkNull()


class ParamsAttrsTest(unittest.TestCase):
    def test_order_by_name_and_defined_filter(self):
        g, b, v, m = (typed([4], z.Params) for _ in range(4))
        for cls in [z.LayerNorm] + INSTANCE_NORMS:
            with self.subTest(cls=cls.__name__):
                op = cls.Init()
                self.assertEqual(op.paramsAttrs(), [])
                op.gamma = g
                self.assertTrue(op.gamma.same_as(g))
                self.assertEqual([p.same_as(g) for p in op.paramsAttrs(True)], [True])
                op.beta = b
                got = op.paramsAttrs()
                self.assertEqual([got[0].same_as(b), got[1].same_as(g)], [True, True])
                op.gamma = None
                self.assertIsNone(op.gamma)
                self.assertEqual([p.same_as(b) for p in op.paramsAttrs()], [True])
        for cls in BATCH_NORMS:
            with self.subTest(cls=cls.__name__):
                op = cls.Init()
                self.assertFalse(op.variance.defined())
                self.assertIsInstance(op.mean, z.Params)
                self.assertEqual([p.defined() for p in op.paramsAttrs()], [False, False])
                self.assertEqual(op.paramsAttrs(True), [])
                op.variance = v
                self.assertEqual([p.same_as(v) for p in op.paramsAttrs()], [False, True])
                self.assertEqual([p.same_as(v) for p in op.paramsAttrs(True)], [True])
                op.mean = m
                got = op.paramsAttrs(True)
                self.assertEqual([got[0].same_as(m), got[1].same_as(v)], [True, True])

    def test_one_params_in_both_places(self):
        p = typed([3], z.Params)
        op = z.BatchNorm2d(typed([1, 3, 4, 4]), p, p)
        self.assertTrue(op.variance.same_as(op.mean))
        self.assertEqual(len(op.paramsAttrs(True)), 2)
        self.assertEqual(len(op.inputs), 1)
        layer = z.LayerNorm(typed([2, 3]), [-1], 1e-5, p, p)
        self.assertTrue(layer.gamma.same_as(layer.beta))


class InferenceTest(unittest.TestCase):
    def test_one_row_per_class(self):
        p = lambda *shape: typed(list(shape), z.Params)  # noqa: E731
        rows = [
            (lambda x: z.MaxPool1d(x, 3, 2, 1, 0, 2), [2, 3, 20], [2, 3, 9]),
            (lambda x: z.MaxPool2d(x, 3, 2, 2, 3, 1, 0, 1, 1, 1, 2), [1, 3, 17, 20], [1, 3, 6, 10]),
            (lambda x: z.MaxPool3d(x, 2, 3, 2, 1, 2, 3, 1, 0, 0, 1, 1, 1, 2, 1, 1),
             [1, 2, 9, 10, 11], [1, 2, 8, 4, 6]),
            (lambda x: z.AvgPool1d(x, 4, 3, 2, 1), [2, 3, 10], [2, 3, 4]),
            (lambda x: z.AvgPool2d(x, 2, 4, 1, 2, 2, 1, 1, 0), [1, 3, 8, 9], [1, 3, 4, 9]),
            (lambda x: z.AvgPool3d(x, 3, 3, 1), [2, 4, 6, 6, 6], [2, 4, 2, 2, 2]),
            (lambda x: z.Softmax(x, -2), [2, 5], [2, 5]),
            (lambda x: z.LogSoftmax(x, 1), [2, 5], [2, 5]),
            (lambda x: z.Normalize(x, [0, -1]), [2, 3, 4], [2, 3, 4]),
            (lambda x: z.LayerNorm(x, [1, 2], 1e-5, p(5, 4), p(20)), [2, 5, 4], [2, 5, 4]),
            (lambda x: z.InstanceNorm1d(x, 1e-5, p(3)), [2, 3, 7], [2, 3, 7]),
            (lambda x: z.InstanceNorm2d(x, 1e-5, None, p(3)), [1, 3, 4, 4], [1, 3, 4, 4]),
            (lambda x: z.InstanceNorm3d(x, 1e-5, p(3, 1), p(3)), [1, 3, 2, 2, 2], [1, 3, 2, 2, 2]),
            (lambda x: z.BatchNorm1d(x, p(6), p(6)), [4, 6], [4, 6]),
            (lambda x: z.BatchNorm1d(x, p(6), p(6)), [4, 6, 9], [4, 6, 9]),
            (lambda x: z.BatchNorm2d(x, p(3), p(1, 3)), [1, 3, 8, 8], [1, 3, 8, 8]),
            (lambda x: z.BatchNorm3d(x, p(3), p(3)), [1, 3, 2, 2, 2], [1, 3, 2, 2, 2]),
            # unbatched
            (lambda x: z.MaxPool2d(x, 2, 2, 0, 1), [3, 8, 6], [3, 4, 3]),
            (lambda x: z.InstanceNorm1d(x, 1e-5, p(3)), [3, 7], [3, 7]),
            (lambda x: z.InstanceNorm3d(x, 1e-5, p(3)), [3, 2, 2, 2], [3, 2, 2, 2]),
            # unknown extents stay unknown and skip the checks that need them
            (lambda x: z.MaxPool2d(x, 2, 2, 0, 1), [-1, 3, -1, 8], [-1, 3, -1, 4]),
            (lambda x: z.BatchNorm2d(x, p(5), p(5)), [1, -1, 4, 4], [1, -1, 4, 4]),
            (lambda x: z.LayerNorm(x, [-1], 1e-5, p(7)), [2, -1], [2, -1]),
            (lambda x: z.InstanceNorm2d(x, 1e-5, p(-1)), [1, 3, 4, 4], [1, 3, 4, 4]),
        ]
        for make, x, expected in rows:
            op = make(typed(x))
            with self.subTest(cls=type(op).__name__, input=x):
                self.assertEqual(len(op.outputs), 1)
                out = op.outputs[0].tensorType()
                self.assertEqual(out.shape, expected)
                self.assertTrue(out.element_dtype.isFP32())
                self.assertEqual(out.layout.toString(), z.Layout.Default(len(x)).toString())
                self.assertFalse(out.same_as(op.inputs[0].tensorType()))

    def test_named_layouts(self):
        x = typed([1, 16, 12, 3], layout=z.Layout.NHWC())
        op = z.MaxPool2d(x, 3, 2, 1, 1)
        self.assertEqual(shape_of(op), [1, 8, 6, 3])
        self.assertEqual(op.outputs[0].tensorType().layout.toString(), "NHWC")
        z.BatchNorm2d(x, typed([3], z.Params), typed([3], z.Params))
        z.InstanceNorm2d(x, 1e-5, typed([3], z.Params))
        with self.assertRaises(z.Error):
            z.BatchNorm2d(x, typed([16], z.Params), typed([3], z.Params))

    def test_untyped_input_gives_one_untyped_output(self):
        u = untyped()
        for op in [z.MaxPool2d(u, 0, 0, -5, 1), z.AvgPool1d(u, 0, 0, 9, 9), z.Softmax(u, 99),
                   z.Normalize(u, [40]), z.LayerNorm(u, [7], 1e-5, typed([3], z.Params)),
                   z.InstanceNorm1d(u), z.BatchNorm3d(u, z.Params(), z.Params())]:
            with self.subTest(cls=type(op).__name__):
                self.assertEqual(len(op.outputs), 1)
                self.assertFalse(op.outputs[0].tensorType().defined())

    def test_infer_results_reads_the_current_attributes(self):
        op = z.MaxPool2d.Init()
        op.setInputs([typed([1, 2, 9, 9])])
        op.pool_width, op.pool_height, op.stride_height = 3, 2, 2
        op.inferResults()
        self.assertEqual(shape_of(op), [1, 2, 4, 7])
        bn = z.BatchNorm2d.Init()  # null parameters are not checked
        bn.setInputs([typed([1, 3, 4, 4])])
        bn.inferResults()
        self.assertEqual(shape_of(bn), [1, 3, 4, 4])
        bn.variance = typed([2], z.Params)
        with self.assertRaises(z.Error):
            bn.inferResults(override=True)

    def test_refusals(self):
        x = typed([1, 3, 32, 32])
        p = lambda *shape: typed(list(shape), z.Params)  # noqa: E731
        rows = [
            ("pool rank", lambda: z.MaxPool2d(typed([8, 8]), 2, 2, 0, 1),
             ["rank 3 or 4", "[8, 8]"]),
            ("window", lambda: z.MaxPool2d(x, 0, 1, 0, 1), ["pool_width is 0"]),
            ("stride", lambda: z.AvgPool1d(typed([1, 3, 8]), 2, 0, 0, 0), ["stride_width is 0"]),
            ("dilation", lambda: z.MaxPool3d(typed([1, 1, 4, 4, 4]), 2, 1, 0, -1),
             ["dilation_depth is -1"]),
            ("pad above half the window", lambda: z.MaxPool2d(x, 3, 1, 2, 1),
             ["pad_top is 2, but must lie between 0 and half of pool_height (3), 1"]),
            ("pad above half, whatever the dilation", lambda: z.MaxPool2d(x, 2, 1, 2, 5),
             ["pad_top is 2", "half of pool_height (2), 1"]),
            ("negative pad", lambda: z.AvgPool2d(x, 3, 1, 0, -1), ["pad_left is -1"]),
            ("3-D two-pad spread checked", lambda: z.AvgPool3d(typed([1, 1, 6, 6, 6]), 3, 1, 2, 0),
             ["pad_front is 2"]),
            ("empty output", lambda: z.MaxPool2d(typed([1, 3, 2, 2]), 3, 1, 0, 1),
             ["output extent along H is 0"]),
            ("overflow", lambda: z.MaxPool1d(typed([1, 3, 2 ** 40]), 3, 1, 1, 1, 2 ** 62),
             ["overflows 64 bits"]),
            ("softmax axis", lambda: z.Softmax(x, 4), ["axis 4 is out of range", "[1, 3, 32, 32]"]),
            ("log softmax axis", lambda: z.LogSoftmax(x, -5), ["axis -5"]),
            ("normalize axis", lambda: z.Normalize(typed([2, 3, 4]), [0, 3]), ["axis 3"]),
            ("layer norm axis", lambda: z.LayerNorm(typed([2, 3]), [-3]), ["axis -3"]),
            ("layer norm gamma", lambda: z.LayerNorm(typed([2, 5, 4]), [-1], 1e-5, p(5)),
             ["gamma [5] does not hold 4 elements", "[2, 5, 4]"]),
            ("instance norm rank", lambda: z.InstanceNorm2d(typed([3, 4])), ["rank 3 or 4"]),
            ("instance norm beta", lambda: z.InstanceNorm1d(typed([2, 3, 7]), 1e-5, None, p(4)),
             ["beta [4] does not hold 3 elements"]),
            ("batch norm rank", lambda: z.BatchNorm2d(typed([3, 4, 4]), p(3), p(3)), ["rank 4"]),
            ("batch norm 1-D rank", lambda: z.BatchNorm1d(typed([1, 3, 4, 4]), p(3), p(3)),
             ["rank 2 or 3"]),
            ("batch norm mean", lambda: z.BatchNorm3d(typed([1, 3, 2, 2, 2]), p(3), p(2)),
             ["mean [2] does not hold 3 elements"]),
        ]
        for what, call, words in rows:
            with self.subTest(what):
                with self.assertRaises(z.Error) as cm:
                    call()
                text = str(cm.exception)
                self.assertRegex(text, r"^orvane::zemi::\w+Node: ")
                self.assertIn("input [", text)
                for word in words:
                    self.assertIn(word, text)


class DocsTest(unittest.TestCase):
    def test_constructor_docs(self):
        rows = [
            (z.MaxPool2d, 3, "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t\t\t池化的输入\n\t\t\t\t:param\t"
             "pool_size:\t\t\t\t池化窗口尺寸，高度和宽度相同\n\t\t\t\t:param\tstride:\t\t\t\t\t池化滑动长度，"
             "高度和宽度相同\n\t\t\t\t:param\tpad_top_bottom:\t\t\t池化上下方Pad\n\t\t\t\t:param\t"
             "pad_left_right:\t\t\t池化左右方Pad\n\t\t\t\t:param\tdilation:\t\t\t\t池化膨胀系数，宽度和高度相同"
             "\n\t\t\t\t"),
            (z.AvgPool1d, 2, "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t\t\t池化的输入\n\t\t\t\t\t"
             ":param\tpool_width:\t\t\t\t池化窗口宽度\n\t\t\t\t\t:param\tstride_width:\t\t\t池化滑动宽度\n"
             "\t\t\t\t\t:param\tpad_left:\t\t\t\t池化左方Pad\n\t\t\t\t\t:param\tpad_right:\t\t\t\t池化右方Pad"
             "\n\t\t\t\t\t:param\tcount_include_pad:\t\t平均时是否包含pads数据，默认为false\n\t\t\t\t\t"
             ":param\tdivisor_override:\t\t覆盖池化的除数，默认为0不覆盖\n\t\t\t\t\t"),
            (z.AvgPool3d, 4, "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t\t\t池化的输入\n\t\t\t\t\t"
             ":param\tpool_size:\t\t\t\t池化窗口尺寸，深度、高度和宽度相同\n\t\t\t\t\t:param\tstride:\t\t\t\t\t"
             "池化滑动长度，深度、高度和宽度相同\n\t\t\t\t\t:param\tpad:\t\t\t\t\t池化前后上下左右方Pad\n\t\t\t\t\t"
             ":param\tcount_include_pad:\t\t平均时是否包含pads数据，默认为false\n\t\t\t\t\t:param\t"
             "divisor_override:\t\t覆盖池化的除数，默认为0不覆盖\n\t\t\t\t\t"),
            (z.LayerNorm, 2, "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t:param\taxis:\t\t"
             "待归一化的维度\n\t\t\t\t:param\teps:\t\t防止除以0的小浮点数，默认为1e-5\n\t\t\t\t:param\tgamma:"
             "\t\t输入\n\t\t\t\t:param\tbeta:\t\t输入\n\t\t\t\t"),
            (z.Normalize, 2, "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\taxis:"
             "\t\t待归一化的维度（支持负数索引）\n\t\t\t\t\t:param\tp:\t\t\t范数公式中的指数值，默认为2\n\t\t\t\t\t"
             ":param\teps:\t\t防止除以0的小浮点数，默认为1e-12\n\t\t\t\t\t"),
            (z.BatchNorm1d, 2, "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\t"
             "variance:\t乘数因子\n\t\t\t\t\t:param\tmean:\t\t加数因子\n\t\t\t\t\t"),
            (z.Softmax, 2, "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t"),
        ]
        for cls, overload, doc in rows:
            with self.subTest(cls=cls.__name__, overload=overload):
                self.assertEqual(overload_doc(cls, overload), doc)

    def test_property_docs(self):
        rows = [(z.MaxPool3d, "pool_depth", "池化窗口深度"),
                (z.MaxPool2d, "stride_height", "池化滑动高度，默认为1"),
                (z.AvgPool2d, "pad_bottom", "池化下方Pad，默认为0"),
                (z.MaxPool1d, "dilation_width", "池化膨胀宽度，默认为1"),
                (z.AvgPool3d, "count_include_pad", "平均时是否包含pad数据，默认不包含"),
                (z.AvgPool1d, "divisor_override", "覆盖池化的除数，默认为0表示不覆盖"),
                (z.Softmax, "axis", "Softmax的维度，默认为-1，表示最后一维"),
                (z.LogSoftmax, "axis", "指定LogSoftmax的维度，默认为-1，表示最后一维"),
                (z.Normalize, "eps", "防止除以0的小浮点数，默认为1e-12"),
                (z.InstanceNorm3d, "beta", "仿射计算中的bias"),
                (z.BatchNorm3d, "variance", "BatchNorm3d的乘数因子"),
                (z.BatchNorm3d, "mean", "BatchNorm3d加数因子"),
                (z.BatchNorm1d, "variance", "Batchnorm的乘数因子")]
        for cls, name, doc in rows:
            with self.subTest(cls=cls.__name__, name=name):
                self.assertEqual(getattr(cls, name).__doc__, doc)

    def test_aliases(self):
        for alias, cls in [("Maxpool", z.MaxPool2d), ("Avgpool", z.AvgPool2d),
                           ("Layernorm", z.LayerNorm), ("Batchnorm", z.BatchNorm2d)]:
            self.assertIs(getattr(z, alias), cls)
        for name in ["Maxpool1d", "Batchnorm1d", "Batchnorm3d", "Instancenorm"]:
            self.assertFalse(hasattr(z, name))


class NetworkFilesTest(Scratch):
    def params(self, shape):
        p = typed(shape, z.Params)
        p.fill(lambda k: 0.25 * k)
        return p

    def test_json_and_flat_keep_every_attribute(self):
        n = z.Network("pools", z.ONNX, "1.0")
        t = lambda *s: z.TensorType(z.FloatType.FP32(), list(s), z.Layout.Default(len(s)))  # noqa
        i = z.Input(t(1, 4, 6, 6, 6), t(1, 4, 6, 6), t(1, 4, 6))
        x3, x2, x1 = i.outputs
        g = self.params([4])
        ops = [
            z.MaxPool1d(x1, 3, 2, 1, 0, 2), z.MaxPool2d(x2, 3, 2, 1, 0, 1),
            z.MaxPool3d(x3, *([2] * 6), 1, 0, 1, 0, 0, 1, 1, 2, 1),
            z.AvgPool1d(x1, 3, 1, 1, 1, True, 5), z.AvgPool2d(x2, 3, 2, 1, 0, True, -2),
            z.AvgPool3d(x3, 2, 2, 1, 0, False, 3),
            z.Softmax(x2, 1), z.LogSoftmax(x2, -2), z.Normalize(x2, [1, -1], 3, 1e-40),
            z.LayerNorm(x2, [-1], 0.1, self.params([6]), None),
            z.InstanceNorm1d(x1, 1e40, g, self.params([4])), z.InstanceNorm2d(x2, 0.5, None, g),
            z.InstanceNorm3d(x3),
            z.BatchNorm1d(x1, g, g), z.BatchNorm2d(x2, self.params([4]), self.params([4])),
            z.BatchNorm3d(x3, self.params([4]), g),
        ]
        n.addOp(i)
        for op in ops:
            n.addOp(op)
        n.addOp(z.Output([op.outputs[0] for op in ops]))
        json_path, flat_path = self.path("n.json"), self.path("n.flat")
        n.dumpJsonAndParams(json_path, self.path("n.raw"))
        n.dumpFlatToFile(flat_path)
        for loaded in [z.Network.CreateFromJsonFile(json_path),
                       z.Network.CreateFromFlatFile(flat_path)]:
            self.assertTrue(nt.same_network(n, loaded))
            for op, back in zip(ops, loaded.ops[1:]):
                cls = type(op)
                back = cls(back)
                with self.subTest(cls=cls.__name__):
                    self.assertTrue(back.defined())
                    self.assertEqual(back.attrs(), op.attrs())
                    self.assertEqual(shape_of(back), shape_of(op))
                    self.assertEqual(len(back.paramsAttrs(True)), len(op.paramsAttrs(True)))
            self.assertEqual(z.Normalize(loaded.ops[9]).axis, [1, -1])
            self.assertEqual(z.InstanceNorm1d(loaded.ops[11]).eps, math.inf)
            self.assertIsNone(z.LayerNorm(loaded.ops[10]).beta)


if __name__ == "__main__":
    unittest.main()

"""Convolutions and transposed convolutions: constructor forms and their spreads, bounds,
PaddingMode, shape inference and its refusals, network files."""
import unittest

import orvane.zemi as z
import _network_testing as nt
from zemi_testing import Scratch, overload_doc

CONVS = [z.Conv1d, z.Conv2d, z.Conv3d]
TRANSPOSED = [z.ConvTranspose1d, z.ConvTranspose2d, z.ConvTranspose3d]


def typed(shape, cls=z.Value, layout=None):
    layout = layout if layout is not None else z.Layout.Default(len(shape))
    return cls(z.TensorType(z.FloatType.FP32(), shape, layout))


def untyped():
    return z.Value(z.TensorType())


def int_attrs(op):
    """The integer attributes in declaration order (the order of the full form)."""
    return [getattr(op, name) for name in INT_NAMES[type(op)]]


INT_NAMES = {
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
INT_NAMES = {cls: names.split() for cls, names in INT_NAMES.items()}


class FormsTest(unittest.TestCase):
    """Untyped values: the forms and spreads alone, without inference."""

    def setUp(self):
        self.x, self.w = untyped(), untyped()

    def test_spreads(self):
        one12 = list(range(1, 13))
        rows = [
            (z.Conv1d, [1, 0, 0, 1], [1, 0, 0, 1, 1]),
            (z.Conv1d, [1, 0, 0, 1, 4], [1, 0, 0, 1, 4]),
            (z.Conv2d, [2, 1, 1], [2, 2, 1, 1, 1, 1, 1, 1, 1]),
            (z.Conv2d, [2, 1, 1, 4], [2, 2, 1, 1, 1, 1, 1, 1, 4]),
            (z.Conv2d, list(range(1, 9)), list(range(1, 9)) + [1]),
            (z.Conv3d, [2, 1, 3], [2, 2, 2, 1, 1, 1, 1, 1, 1, 3, 3, 3, 1]),
            (z.Conv3d, [2, 1, 3, 4], [2, 2, 2, 1, 1, 1, 1, 1, 1, 3, 3, 3, 4]),
            (z.Conv3d, one12, one12 + [1]),
            (z.ConvTranspose1d, [2, 1, 1, 1, 1], [2, 1, 1, 1, 1, 1]),
            (z.ConvTranspose1d, [2, 1, 1, 1, 1, 4], [2, 1, 1, 1, 1, 4]),
            (z.ConvTranspose2d, [2, 1, 1, 1], [2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1]),
            (z.ConvTranspose2d, [2, 1, 1, 1, 4], [2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 4]),
            (z.ConvTranspose2d, list(range(1, 11)), list(range(1, 11)) + [1]),
            (z.ConvTranspose3d, [2, 1, 1, 3], [2, 2, 2] + [1] * 9 + [3, 3, 3, 1]),
            (z.ConvTranspose3d, list(range(1, 16)), list(range(1, 16)) + [1]),
            (z.ConvTranspose3d, list(range(1, 17)), list(range(1, 17))),
        ]
        for cls, ints, expected in rows:
            with self.subTest(cls=cls.__name__, ints=ints):
                op = cls(self.x, self.w, None, *ints)
                self.assertEqual(int_attrs(op), expected)
                if cls in CONVS:
                    self.assertEqual(op.padding_mode, z.ZEROS)
                self.assertEqual(len(op.inputs), 2)

    def test_counts_that_fit_a_form(self):
        # Integers after input, weights and bias that some form takes; every other count fails.
        fits = {z.Conv1d: {4, 5}, z.Conv2d: {3, 4, 8, 9}, z.Conv3d: {3, 4, 12, 13},
                z.ConvTranspose1d: {5, 6}, z.ConvTranspose2d: {4, 5, 10, 11},
                z.ConvTranspose3d: {4, 5, 15, 16}}
        for cls, counts in fits.items():
            for count in range(0, max(counts) + 3):
                with self.subTest(cls=cls.__name__, count=count):
                    ints = [1] * count
                    if count in counts:
                        self.assertTrue(cls(self.x, self.w, None, *ints).defined())
                    else:
                        with self.assertRaises(TypeError):
                            cls(self.x, self.w, None, *ints)
        # A PaddingMode ends the convolutions' forms: positionally after the integers.
        self.assertEqual(z.Conv2d(self.x, self.w, None, 1, 1, 1, 1, z.CIRCULAR).padding_mode,
                         z.CIRCULAR)
        self.assertEqual(z.Conv1d(self.x, self.w, None, 1, 0, 0, 1, 1, z.REFLECT).padding_mode,
                         z.REFLECT)
        with self.assertRaises(TypeError):  # nine values: nothing takes them
            z.Conv2d(self.x, self.w, None, 1, 1, 1, 1, 1, 1)

    def test_arguments_that_do_not_convert(self):
        x, w = self.x, self.w
        refused = [
            ("no bias", lambda: z.Conv2d(x, w, 1, 1, 1)),
            ("bias omitted by keyword", lambda: z.Conv2d(input=x, weights=w, stride=1, pad=1,
                                                         dilation=1)),
            ("None input", lambda: z.Conv2d(None, w, None, 1, 1, 1)),
            ("None weights", lambda: z.ConvTranspose1d(x, None, None, 1, 0, 0, 1, 0)),
            ("int bias", lambda: z.Conv1d(x, w, 3, 1, 0, 0, 1)),
            ("padding_mode as int", lambda: z.Conv2d(x, w, None, 1, 1, 1, padding_mode=1)),
            ("padding_mode as str", lambda: z.Conv3d(x, w, None, 1, 1, 1, padding_mode="REFLECT")),
            ("float integer", lambda: z.Conv2d(x, w, None, 1.0, 1, 1)),
            ("beyond 64 bits", lambda: z.Conv1d(x, w, None, 2 ** 63, 0, 0, 1)),
            ("transposed take no padding mode",
             lambda: z.ConvTranspose2d(x, w, None, 1, 1, 1, 0, padding_mode=z.ZEROS)),
        ]
        for what, call in refused:
            with self.subTest(what):
                with self.assertRaises(TypeError):
                    call()

    def test_keywords_bias_and_wide_integers(self):
        b = typed([4], z.Params)
        op = z.Conv3d(input=self.x, weights=self.w, bias=b, stride=1, pad=0, dilation=1, groups=2,
                      padding_mode=z.REFLECT)
        self.assertEqual((op.groups, op.padding_mode), (2, z.REFLECT))
        self.assertEqual(len(op.inputs), 3)
        self.assertTrue(op.inputs[2].same_as(b))
        self.assertEqual([p.same_as(b) for p in op.paramsInputs()], [True])
        wide = z.Conv1d(self.x, self.w, None, 2 ** 40, 0, 0, 1)
        self.assertEqual(wide.stride_width, 2 ** 40)
        wide.pad_left = -(2 ** 40)
        self.assertEqual(wide.pad_left, -(2 ** 40))

    def test_short_form_names_are_no_attributes(self):
        for cls in CONVS + TRANSPOSED:
            op = cls.Init()
            for name in ["stride", "pad", "dilation", "output_pad"]:
                with self.subTest(cls=cls.__name__, name=name):
                    self.assertFalse(op.hasAttr(name))
                    with self.assertRaises(z.Error) as cm:
                        op.setAttr(name, 1)
                    self.assertIn("attr key: %s does not exist!" % name, str(cm.exception))
        for cls in TRANSPOSED:
            self.assertFalse(cls.Init().hasAttr("padding_mode"))
            self.assertFalse(cls.Init().hasAttr("cut_scale"))


class BoundsTest(unittest.TestCase):
    def test_first_failing_bound_in_order(self):
        rows = [
            (z.Conv1d, {"stride_width": 0, "dilation_width": 0, "groups": 0}, "stride_width"),
            (z.Conv1d, {"groups": 0}, "groups"),
            (z.Conv2d, {"stride_width": 0, "dilation_height": 0}, "stride_width"),
            (z.Conv2d, {"dilation_height": -1, "groups": 0}, "dilation_height"),
            (z.Conv3d, {"stride_depth": 0, "groups": 0}, "stride_depth"),
            (z.Conv3d, {"dilation_height": 0, "groups": 0}, "dilation_height"),
            (z.ConvTranspose1d, {"stride_width": 0, "dilation_width": 0}, "stride_width"),
            (z.ConvTranspose2d, {"stride_width": 0, "groups": 0}, "stride_width"),
            (z.ConvTranspose3d, {"stride_height": 0, "groups": 0}, "stride_height"),
            (z.ConvTranspose3d, {"dilation_depth": 0, "stride_height": 5}, "dilation_depth"),
        ]
        for cls, values, reported in rows:
            with self.subTest(cls=cls.__name__, values=values):
                op = cls.Init()
                op.checkBound()
                for name, value in values.items():
                    setattr(op, name, value)
                with self.assertRaises(z.Error) as cm:
                    op.checkBound()
                self.assertEqual(
                    str(cm.exception),
                    "Check failed: (begin <= _value) is false\n"
                    "orvane::zemi::%sNode.%s: vaule %d is smaller than the lower bound 1"
                    % (cls.__name__, reported, values[reported]))
                self.assertEqual(getattr(op, reported), values[reported])  # nothing changed

    def test_pads_and_output_pads_are_free(self):
        for cls in CONVS + TRANSPOSED:
            with self.subTest(cls=cls.__name__):
                op = cls.Init()
                for name in INT_NAMES[cls]:
                    if "pad" in name:
                        setattr(op, name, -3)
                op.checkBound()


class PaddingModeTest(unittest.TestCase):
    def test_members(self):
        members = [("ZEROS", 0, "填充0"), ("REFLECT", 1, "反射"), ("REPLICATE", 2, "重复"),
                   ("CIRCULAR", 3, "环形")]
        self.assertEqual(list(z.PaddingMode.__members__), [m[0] for m in members])
        self.assertTrue(z.PaddingMode.__doc__.startswith("填充模式"))
        entries = getattr(z.PaddingMode, "__entries")
        for name, value, doc in members:
            with self.subTest(name):
                member = getattr(z.PaddingMode, name)
                self.assertIs(getattr(z, name), member)
                self.assertEqual(int(member), value)
                self.assertEqual(entries[name][1], doc)
        with self.assertRaises(TypeError):
            z.ZEROS + 1
        with self.assertRaises(TypeError):
            z.ZEROS < z.REFLECT

    def test_property_takes_members_only(self):
        op = z.Conv2d.Init()
        for bad in [1, "REFLECT", None]:
            with self.subTest(bad=bad):
                with self.assertRaises(TypeError):
                    op.padding_mode = bad
        op.padding_mode = z.CIRCULAR
        self.assertEqual(op.padding_mode, z.CIRCULAR)
        self.assertEqual(op.getAttr("padding_mode"), 3)  # through an Any: the member's value


class CutScaleTest(unittest.TestCase):
    def test_a_node_of_its_own_shared_through_the_property(self):
        a, b = z.Conv2d.Init(), z.Conv2d.Init()
        self.assertTrue(a.cut_scale.defined() and a.cut_scale.empty())
        self.assertFalse(a.cut_scale.same_as(b.cut_scale))
        self.assertTrue(a.cut_scale.same_as(a.cut_scale))
        scales = z.QuantizedScaleArray([0.5, 0.25])
        a.cut_scale = scales
        self.assertTrue(a.cut_scale.same_as(scales))
        with self.assertRaises(TypeError):
            a.cut_scale = None
        built = z.Conv1d(untyped(), untyped(), None, 1, 0, 0, 1)
        self.assertTrue(built.cut_scale.defined() and built.cut_scale.empty())


def shape_of(op):
    return op.outputs[0].tensorType().shape


class InferenceTest(unittest.TestCase):
    def test_one_row_per_class(self):
        # unequal strides, pads and dilations on every axis
        rows = [
            (z.Conv1d, [2, 4, 20], [6, 2, 5], [3, 1, 2, 2, 2], [2, 6, 5]),
            (z.Conv2d, [1, 3, 17, 20], [8, 3, 3, 5], [2, 3, 1, 0, 2, 1, 1, 2], [1, 8, 5, 10]),
            (z.Conv3d, [1, 2, 9, 10, 11], [4, 2, 3, 2, 3], [2, 3, 1, 1, 0, 0, 1, 2, 0, 1, 2, 1],
             [1, 4, 4, 10, 3]),
            (z.ConvTranspose1d, [1, 4, 7], [4, 3, 3], [2, 1, 0, 2, 1, 2], [1, 6, 17]),
            (z.ConvTranspose2d, [1, 8, 5, 6], [8, 2, 3, 4], [2, 3, 1, 1, 0, 2, 1, 2, 1, 2],
             [1, 2, 17, 13]),
            (z.ConvTranspose3d, [2, 4, 3, 4, 5], [4, 1, 2, 3, 2],
             [1, 2, 3, 0, 0, 1, 0, 0, 1, 2, 1, 1, 1, 1, 0, 4], [2, 4, 6, 11, 10]),
            # unbatched
            (z.Conv2d, [3, 8, 8], [4, 3, 3, 3], [1, 1, 1], [4, 8, 8]),
            (z.ConvTranspose1d, [4, 7], [4, 3, 3], [2, 1, 0, 2, 1, 2], [6, 17]),
            # unknown extents stay unknown; unknown channels skip the channel checks
            (z.Conv2d, [-1, 3, -1, 32], [8, 3, 3, 3], [1, 1, 1], [-1, 8, -1, 32]),
            (z.Conv2d, [1, -1, 8, 8], [8, 5, 3, 3], [1, 1, 1], [1, 8, 8, 8]),
            (z.Conv2d, [1, 3, 8, 8], [-1, 3, -1, 3], [1, 1, 1], [1, -1, -1, 8]),
            (z.ConvTranspose2d, [1, 8, 5, 5], [8, -1, 3, 3], [2, 1, 1, 1], [1, -1, 10, 10]),
        ]
        for cls, x, w, ints, expected in rows:
            with self.subTest(cls=cls.__name__, input=x):
                op = cls(typed(x), typed(w, z.Params), None, *ints)
                self.assertEqual(len(op.outputs), 1)
                out = op.outputs[0].tensorType()
                self.assertEqual(out.shape, expected)
                self.assertTrue(out.element_dtype.isFP32())
                self.assertEqual(out.layout.toString(), z.Layout.Default(len(x)).toString())
                self.assertFalse(out.layout.same_as(op.inputs[0].tensorType().layout))

    def test_named_layouts(self):
        # NHWC input with HWIO weights; attributes are width before height.
        x = typed([1, 16, 12, 3], layout=z.Layout.NHWC())
        w = typed([3, 5, 3, 8], z.Params, z.Layout.HWIO())
        op = z.Conv2d(x, w, None, 2, 1, 1, 1, 1, 1, 1, 1)
        out = op.outputs[0].tensorType()
        self.assertEqual(out.shape, [1, 16, 5, 8])  # H (16+2-2-1)//1+1, W (12+2-4-1)//2+1
        self.assertEqual(out.layout.toString(), "NHWC")

    def test_untyped_inputs_give_one_untyped_output(self):
        t = typed([1, 3, 8, 8])
        for x, w in [(untyped(), typed([4, 3, 3, 3])), (t, untyped()), (untyped(), untyped())]:
            for op in [z.Conv2d(x, w, None, 0, 1, 1, 0), z.ConvTranspose2d(x, w, None, 2 ** 40, 0,
                                                                           1, 9)]:
                with self.subTest(op=type(op).__name__):
                    self.assertEqual(len(op.outputs), 1)
                    self.assertFalse(op.outputs[0].tensorType().defined())
        # an untyped bias is not checked
        op = z.Conv2d(t, typed([4, 3, 3, 3]), untyped(), 1, 1, 1)
        self.assertEqual(shape_of(op), [1, 4, 8, 8])

    def test_infer_results_reads_the_current_attributes(self):
        op = z.Conv2d.Init()
        op.setInputs([typed([1, 3, 10, 10]), typed([6, 1, 3, 3], z.Params)])
        op.groups, op.stride_height, op.pad_left, op.pad_right = 3, 2, 1, 1
        op.inferResults()
        self.assertEqual(shape_of(op), [1, 6, 4, 10])
        op.stride_width = 0
        with self.assertRaises(z.Error) as cm:
            op.inferResults(override=True)
        self.assertIn("stride_width is 0", str(cm.exception))
        t = z.ConvTranspose1d.Init()
        t.setInputs([typed([2, 4, 3]), typed([4, 2, 2])])
        t.output_pad_width, t.stride_width = 1, 3
        t.inferResults()
        self.assertEqual(shape_of(t), [2, 2, 9])


class InferenceErrorTest(unittest.TestCase):
    def test_refusals(self):
        x = typed([1, 3, 32, 32])
        w = typed([8, 3, 3, 3])
        long1d = typed([1, 4, 2 ** 40])
        rows = [
            # what, call, words in the message
            ("input rank", lambda: z.Conv2d(typed([3, 8]), w, None, 1, 1, 1),
             ["rank 3 or 4", "[3, 8]"]),
            ("input rank of 3-D", lambda: z.Conv3d(typed([3, 8, 8]), typed([8, 3, 3, 3, 3]),
                                                   None, 1, 1, 1),
             ["rank 4 or 5"]),
            ("input rank of 1-D", lambda: z.ConvTranspose1d(x, typed([3, 3, 3]), None, 1, 0, 0,
                                                            1, 0),
             ["rank 2 or 3"]),
            ("weights rank", lambda: z.Conv2d(x, typed([8, 3, 3]), None, 1, 1, 1),
             ["weights must have rank 4", "[8, 3, 3]"]),
            ("stride", lambda: z.Conv2d(x, w, None, 0, 1, 1), ["stride_width is 0"]),
            ("dilation", lambda: z.Conv2d(x, w, None, 1, 1, 1, 1, 1, 1, 1, -2),
             ["dilation_height is -2"]),
            ("groups", lambda: z.Conv2d(x, w, None, 1, 1, 1, 0), ["groups is 0"]),
            ("kernel extent", lambda: z.Conv2d(x, typed([8, 3, 0, 3]), None, 1, 1, 1),
             ["kernel extent along H is 0"]),
            ("channels into groups", lambda: z.Conv2d(x, typed([8, 1, 3, 3]), None, 1, 1, 1, 2),
             ["3 input channels do not divide into 2 groups"]),
            ("weights per group", lambda: z.Conv2d(x, typed([8, 4, 3, 3]), None, 1, 0, 1),
             ["[8, 4, 3, 3]", "4 input channels per group"]),
            ("outputs into groups",
             lambda: z.Conv2d(typed([1, 4, 8, 8]), typed([5, 2, 3, 3]), None, 1, 1, 1, 2),
             ["5 output channels do not divide into 2 groups"]),
            ("transposed weights",
             lambda: z.ConvTranspose2d(typed([1, 8, 5, 5]), typed([4, 4, 3, 3]), None, 2, 1, 1,
                                       1),
             ["take 4 input channels, but the input has 8"]),
            ("bias", lambda: z.Conv2d(x, w, typed([7]), 1, 1, 1),
             ["bias [7]", "does not hold 8 elements"]),
            ("output pad", lambda: z.ConvTranspose2d(typed([1, 8, 5, 5]), typed([8, 4, 3, 3]),
                                                     None, 2, 1, 1, 2),
             ["output_pad_width is 2, but must be smaller than stride_width (2) or "
              "dilation_width (1)"]),
            ("empty output", lambda: z.Conv2d(typed([1, 3, 2, 2]), w, None, 1, 0, 1),
             ["output extent along H is 0"]),
            ("negative pads", lambda: z.Conv1d(typed([1, 3, 5]), typed([2, 3, 3]), None, 1, -4,
                                               -1, 1),
             ["output extent along W is -2"]),
            ("transposed overflow",
             lambda: z.ConvTranspose1d(long1d, typed([4, 1, 3]), None, 2 ** 62, 0, 0, 1, 0),
             ["overflows 64 bits", "stride_width 4611686018427387904"]),
            ("dilation overflow",
             lambda: z.Conv1d(long1d, typed([2, 4, 3]), None, 1, 0, 0, 2 ** 62),
             ["overflows 64 bits"]),
            ("pads overflow",
             lambda: z.Conv1d(long1d, typed([2, 4, 3]), None, 1, 2 ** 62, 2 ** 62, 1),
             ["overflows 64 bits"]),
            ("layout without the axis",
             lambda: z.Conv2d(typed([1, 3, 8, 8], layout=z.Layout("NCDH")), w, None, 1, 1, 1),
             ["layout NCDH has no axis W"]),
        ]
        for what, call, words in rows:
            with self.subTest(what):
                with self.assertRaises(z.Error) as cm:
                    call()
                text = str(cm.exception)
                self.assertTrue(text.startswith("orvane::zemi::"), text)
                self.assertIn("Node: ", text.split("\n")[0])
                for word in words:
                    self.assertIn(word, text)
                self.assertIn("input [", text)


class DocsTest(unittest.TestCase):
    def test_constructor_docs(self):
        conv2d_short = (
            "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t\t\t输入\n\t\t\t\t\t:param\tweights:"
            "\t\t\t\t卷积的权重\n\t\t\t\t\t:param\tbias:\t\t\t\t\t卷积的偏置\n\t\t\t\t\t:param\tstride:"
            "\t\t\t\t\t卷积滑动步长，宽度和高度相同\n\t\t\t\t\t:param\tpad:\t\t\t\t\t卷积的Pad，上下左右相同\n"
            "\t\t\t\t\t:param\tdilation:\t\t\t\t卷积膨胀系数，宽度和高度相同\n\t\t\t\t\t:param\tgroups:"
            "\t\t\t\t\t卷积分组，默认为1\n\t\t\t\t\t:param\tpadding_mode:\t\t\t卷积pad模式，默认为ZEROS\n"
            "\t\t\t\t\t")
        transpose1d = (
            "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t\t\t输入\n\t\t\t\t:param\tweights:\t\t\t\t"
            "反卷积的权重\n\t\t\t\t:param\tbias:\t\t\t\t\t反卷积的偏置\n\t\t\t\t:param\tstride_width:\t\t\t"
            "反卷积滑动宽度\n\t\t\t\t:param\tpad_left:\t\t\t\t反卷积左方Pad\n\t\t\t\t:param\tpad_right:"
            "\t\t\t\t反卷积右方Pad\n\t\t\t\t:param\tdilation_width:\t\t\t反卷积膨胀宽度\n\t\t\t\t:param"
            "\toutput_pad_width:\t\t反卷积宽度上输出Pad\n\t\t\t\t:param\tgroups:\t\t\t\t\t反卷积分组，"
            "默认为1\n\t\t\t\t")
        transpose3d_short = (
            "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t\t\t输入\n\t\t\t\t:param\tweights:\t\t\t\t"
            "反卷积的权重\n\t\t\t\t:param\tbias:\t\t\t\t\t反卷积的偏置\n\t\t\t\t:param\tstride:\t\t\t\t\t"
            "反卷积滑动步长，深度、宽度和高度相同\n\t\t\t\t:param\tpad:\t\t\t\t\t反卷积的Pad，前后上下左右相同\n"
            "\t\t\t\t:param\tdilation:\t\t\t\t反卷积膨胀系数，深度、宽度和高度相同\n\t\t\t\t:param\t"
            "output_pad:\t\t\t\t反卷积输出PAD，深度、宽度和高度相同\n\t\t\t\t:param\tgroups:\t\t\t\t\t"
            "反卷积分组，默认为1\n\t\t\t\t")
        self.assertEqual(overload_doc(z.Conv2d, 3), conv2d_short)
        self.assertEqual(overload_doc(z.ConvTranspose1d, 2), transpose1d)
        self.assertEqual(overload_doc(z.ConvTranspose3d, 3), transpose3d_short)
        full3d = overload_doc(z.Conv3d, 2)
        for line in ["\t\t\t\t\t:param\tpad_front:\t\t\t\t卷积前方Pad\n",
                     "\t\t\t\t\t:param\tdilation_height:\t\t卷积膨胀高度\n",
                     "\t\t\t\t\t:param\tpadding_mode:\t\t\t卷积pad模式，默认为ZEROS\n"]:
            self.assertIn(line, full3d)

    def test_property_docs(self):
        rows = [(z.Conv2d, "stride_width", "卷积滑动宽度，默认为1"),
                (z.Conv3d, "pad_back", "卷积后方Pad，默认为0"),
                (z.Conv1d, "dilation_width", "卷积膨胀宽度，默认为1"),
                (z.Conv1d, "groups", "卷积分组数量，默认为1"),
                (z.Conv2d, "padding_mode", "卷积的pad模式，默认为ZEROS"),
                (z.Conv3d, "cut_scale", "硬件截位时的系数"),
                (z.ConvTranspose2d, "pad_bottom", "反卷积下方Pad，默认为0"),
                (z.ConvTranspose3d, "output_pad_height", "反卷积高度上输出Pad，默认为0"),
                (z.ConvTranspose1d, "groups", "反卷积分组数量，默认为1")]
        for cls, name, doc in rows:
            with self.subTest(cls=cls.__name__, name=name):
                self.assertEqual(getattr(cls, name).__doc__, doc)


class NetworkFilesTest(Scratch):
    def params(self, shape):
        p = typed(shape, z.Params)
        p.fill(lambda k: float(k % 7))
        return p

    def network(self):
        n = z.Network("convs", z.ONNX, "1.0")
        i = z.Input(z.TensorType(z.FloatType.FP32(), [1, 4, 6, 6, 6], z.Layout.Default(5)),
                    z.TensorType(z.FloatType.FP32(), [1, 4, 6, 6], z.Layout.Default(4)),
                    z.TensorType(z.FloatType.FP32(), [1, 4, 6], z.Layout.Default(3)))
        x3, x2, x1 = i.outputs
        ops = [
            z.Conv3d(x3, self.params([4, 2, 1, 2, 3]), self.params([4]), 1, 2, 1, 0, 1, 0, 1, 1,
                     0, 1, 1, 2, 2, z.REPLICATE),
            z.Conv2d(x2, self.params([6, 4, 3, 3]), None, 2, 1, 1, padding_mode=z.CIRCULAR),
            z.Conv1d(x1, self.params([2, 2, 3]), self.params([2]), 1, 2, 0, 2, 2, z.REFLECT),
            z.ConvTranspose3d(x3, self.params([4, 1, 2, 2, 2]), None, 2, 1, 1, 1, 0, 0, 1, 1, 0,
                              1, 2, 1, 1, 0, 0, 4),
            z.ConvTranspose2d(x2, self.params([4, 3, 3, 3]), self.params([3]), 2, 3, 1, 0, 0, 1,
                              1, 1, 1, 2),
            z.ConvTranspose1d(x1, self.params([4, 2, 3]), None, 3, 1, 1, 1, 2, 2),
        ]
        ops[0].cut_scale = z.QuantizedScaleArray([0.5, 0.125, 2.0, 1.0], 1)
        ops[2].setAttr("groups", 2)
        n.addOp(i)
        for op in ops:
            n.addOp(op)
        n.addOp(z.Output([op.outputs[0] for op in ops]))
        return n, ops

    def test_json_and_flat_keep_every_attribute(self):
        n, ops = self.network()
        json_path, flat_path = self.path("n.json"), self.path("n.flat")
        n.dumpJsonAndParams(json_path, self.path("n.raw"))
        n.dumpFlatToFile(flat_path)
        for loaded in [z.Network.CreateFromJsonFile(json_path),
                       z.Network.CreateFromFlatFile(flat_path)]:
            self.assertTrue(nt.same_network(n, loaded))
            for op, back in zip(ops, loaded.ops[1:]):
                with self.subTest(cls=type(op).__name__):
                    back = type(op)(back)
                    self.assertTrue(back.defined())
                    self.assertEqual(int_attrs(back), int_attrs(op))
                    self.assertEqual(back.outputs[0].tensorType().shape, shape_of(op))
                    if type(op) in CONVS:
                        self.assertEqual(back.padding_mode, op.padding_mode)
            self.assertEqual(z.Conv3d(loaded.ops[1]).cut_scale.size(), 4)
        with open(json_path, encoding="utf-8") as f:
            text = f.read()
        self.assertIn('"padding_mode": "CIRCULAR"', text)

    def test_unknown_member_names_refused(self):
        n, ops = self.network()
        path = self.path("n.json")
        n.dumpJsonAndParams(path, path + ".raw")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for name in ["REFLECTION", "zeros", ""]:
            with self.subTest(name=name):
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text.replace('"padding_mode": "CIRCULAR"', '"padding_mode": "%s"' % name))
                with self.assertRaises(z.Error) as cm:
                    z.Network.CreateFromJsonFile(path)
                self.assertIn("can't cast %s" % name, str(cm.exception))

    def test_a_member_outside_the_table_cannot_be_written(self):
        n, ops = self.network()
        ops[1].padding_mode = z.PaddingMode(7)
        self.assertEqual(int(ops[1].padding_mode), 7)
        with self.assertRaises(z.Error) as cm:
            n.dumpJsonToFile(self.path("bad.json"))
        self.assertEqual(str(cm.exception), "Check failed: (v.has_value()) is false\ncan't cast ")


if __name__ == "__main__":
    unittest.main()

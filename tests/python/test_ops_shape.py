"""Shape operators: constructor forms, output-type inference, enumerations, the
optional `dims` of Roll, shared layouts and network files."""
import os
import shutil
import tempfile
import unittest

import orvane.zemi as z
from zemi_testing import GrowthChecks


def val(*shape, layout=None, element=None):
    lay = layout if layout is not None else z.Layout.Default(len(shape))
    return z.Value(z.TensorType(element or z.FloatType.FP32(), list(shape), lay))


def shapes(op):
    return [v.tensorType().shape for v in op.outputs]


X = val(2, 3, 4, 5)
NCHW = val(2, 3, 4, 5, layout=z.Layout.NCHW())
NHWC = val(1, 6, 7, 3, layout=z.Layout.NHWC())
ONES = val(1, 3, 1)
HALF = val(2, 3, 4, 5, element=z.FloatType.FP16())

# (label, operator maker, output shapes or the text the Error ends with)
INFERENCE = [
    ("slice negative, clamped, reversed", lambda: z.Slice(X, [0, -2, 3], [2, 3, -10], [1, 1, -1]),
     [[2, 2, 4, 5]]),
    ("slice beyond both ends", lambda: z.Slice(val(5), [-100], [100], [1]), [[5]]),
    ("slice whole, reversed", lambda: z.Slice(val(5), [-1], [-100], [-1]), [[5]]),
    ("slice by 2", lambda: z.Slice(val(6), [1], [6], [2]), [[3]]),
    ("slice back by 2", lambda: z.Slice(val(6), [5], [0], [-2]), [[3]]),
    ("slice crossing", lambda: z.Slice(val(5), [3], [1], [1]), [[0]]),
    ("slice of no element", lambda: z.Slice(val(0, 2), [0], [1], [-1]), [[0, 2]]),
    ("slice unknown extent", lambda: z.Slice(val(-1, 4), [0, 1], [1, 3], [1, 1]), [[-1, 2]]),
    ("slice stride 0", lambda: z.Slice(X, [0], [1], [0]), "stride 0 is 0"),
    ("slice lengths", lambda: z.Slice(X, [0, 0], [1], [1, 1]),
     "begin, end and stride need one length, not 2, 1 and 2"),
    ("slice too long", lambda: z.Slice(val(4), [0, 0], [1, 1], [1, 1]),
     "begin, end and stride have 2 entries for 1 dims"),
    ("transpose", lambda: z.Transpose(X, [0, 2, 3, 1]), [[2, 4, 5, 3]]),
    ("transpose negative", lambda: z.Transpose(X, [-1, 0, 1, 2]), [[5, 2, 3, 4]]),
    ("transpose repeat", lambda: z.Transpose(X, [0, 0, 1, 2]), "dims must name each of the 4 dims once"),
    ("transpose short", lambda: z.Transpose(X, [1, 0]), "dims must name each of the 4 dims once"),
    ("transpose range", lambda: z.Transpose(X, [0, 1, 2, 4]), "dims entry 4 is out of range [-4, 4)"),
    ("swap order", lambda: z.SwapOrder(ONES, [2, 1, 0], 1), [[1, 3, 1]]),
    ("swap order unknown", lambda: z.SwapOrder(val(1, -1), [1, 0]), [[1, -1]]),
    ("swap order no permutation", lambda: z.SwapOrder(ONES, [0, 0, 1], 1),
     "order [0, 0, 1] is no permutation of 0..2"),
    ("swap order length", lambda: z.SwapOrder(ONES, [1, 0], 1),
     "order has 2 entries for the extent 3 of dim 1"),
    ("swap order axis", lambda: z.SwapOrder(ONES, [0], 3), "axis 3 is out of range [-3, 3)"),
    ("split", lambda: z.Split(X, [1, 3], 2), [[2, 3, 1, 5], [2, 3, 3, 5]]),
    ("split last, empty piece", lambda: z.Split(X, [0, 5]), [[2, 3, 4, 0], [2, 3, 4, 5]]),
    ("split unknown", lambda: z.Split(val(-1, 2), [3, 4], 0), [[3, 2], [4, 2]]),
    ("split sum", lambda: z.Split(X, [1, 2], 2), "sections add up to 3, but dim 2 has 4"),
    ("split negative", lambda: z.Split(X, [-1, 6], 2), "sections must not be negative"),
    ("split nothing", lambda: z.Split(X, [], 2), "sections is empty"),
    ("stack last", lambda: z.Stack([X, X], -1), [[2, 3, 4, 5, 2]]),
    ("stack first", lambda: z.Stack([X, X, X]), [[3, 2, 3, 4, 5]]),
    ("stack one", lambda: z.Stack([X], 4), [[2, 3, 4, 5, 1]]),
    ("stack unknowns", lambda: z.Stack([val(2, -1), val(-1, 3)], 1), [[2, 2, 3]]),
    ("stack dim", lambda: z.Stack([X, X], 5), "dim 5 is out of range [-5, 5)"),
    ("stack shapes", lambda: z.Stack([X, val(2, 3, 5, 4)]),
     "input 1 has the shape [2, 3, 5, 4], input 0 [2, 3, 4, 5]"),
    ("stack types", lambda: z.Stack([X, HALF]), "input 1 has the element type {}, input 0 {}".format(
        z.FloatType.FP16().toString(), z.FloatType.FP32().toString())),
    ("stack nothing", lambda: z.Stack([]), "there is nothing to stack"),
    ("squeeze one", lambda: z.Squeeze(ONES, [0]), [[3, 1]]),
    ("squeeze all", lambda: z.Squeeze(ONES, []), [[3]]),
    ("squeeze from the back", lambda: z.Squeeze(ONES, [-1]), [[1, 3]]),
    ("squeeze unknown", lambda: z.Squeeze(val(1, -1), [1]), [[1]]),
    ("squeeze not 1", lambda: z.Squeeze(ONES, [1]), "dim 1 has extent 3, not 1"),
    ("squeeze twice", lambda: z.Squeeze(ONES, [0, -3]), "axis lists dim 0 twice"),
    ("roll flat", lambda: z.Roll(X, 2, None), [[2, 3, 4, 5]]),
    ("roll flat, empty dims", lambda: z.Roll(X, [2], []), [[2, 3, 4, 5]]),
    ("roll dims", lambda: z.Roll(X, [1, 2], [0, -1]), [[2, 3, 4, 5]]),
    ("roll flat lengths", lambda: z.Roll(X, [1, 2], None), "without dims, shifts needs one entry, not 2"),
    ("roll lengths", lambda: z.Roll(X, [1], [0, 1]), "shifts has 1 entries for 2 dims"),
    ("roll dim", lambda: z.Roll(X, 1, 4), "dims entry 4 is out of range [-4, 4)"),
    ("upsample", lambda: z.Upsample(X, 8, 10), [[2, 3, 8, 10]]),
    ("upsample NHWC", lambda: z.Upsample(NHWC, 2, 4), [[1, 2, 4, 3]]),
    ("upsample bound", lambda: z.Upsample(X, 0, 4), "height and width must be at least 1"),
    ("upsample rank", lambda: z.Upsample(val(4), 2, 2),
     "the input needs a height and a width, but has 1 dims"),
    ("resize NHWC", lambda: z.Resize(NHWC, [2, 4]), [[1, 2, 4, 3]]),
    ("resize whole shape", lambda: z.Resize(X, [1, 2, 3, 4]), [[1, 2, 3, 4]]),
    ("resize length", lambda: z.Resize(X, [8]), "dsize needs 2 entries (height, width) or one per dim (4), not 1"),
    ("resize bound", lambda: z.Resize(X, [0, 4]), "dsize entries must be at least 1"),
    ("reshape 0 and -1", lambda: z.Reshape(X, [0, -1, 5], z.Layout()), [[2, 12, 5]]),
    ("reshape flat", lambda: z.Reshape(X, [-1], z.Layout()), [[120]]),
    ("reshape given", lambda: z.Reshape(X, [6, 20], z.Layout()), [[6, 20]]),
    ("reshape unknown", lambda: z.Reshape(val(-1, 4), [0, 2, -1], z.Layout()), [[-1, 2, -1]]),
    ("reshape no element", lambda: z.Reshape(val(0, 4), [4, -1], z.Layout()), [[4, 0]]),
    ("reshape count", lambda: z.Reshape(X, [7, -1], z.Layout()),
     "shape [7, -1] does not divide the 120 elements of the input [2, 3, 4, 5]"),
    ("reshape sizes", lambda: z.Reshape(X, [3, 30], z.Layout()),
     "shape [3, 30] holds 90 elements, the input [2, 3, 4, 5] holds 120"),
    ("reshape two -1", lambda: z.Reshape(X, [-1, -1], z.Layout()), "shape [-1, -1] has more than one -1"),
    ("reshape 0 past the input", lambda: z.Reshape(val(4), [0, 0], z.Layout()),
     "shape entry 1 is 0, but the input has no dim 1"),
    ("reshape -2", lambda: z.Reshape(X, [-2, 60], z.Layout()),
     "shape entry 0 is -2; entries are -1, 0 or at least 1"),
    ("reshape undetermined", lambda: z.Reshape(val(0, 4), [0, -1, 4], z.Layout()),
     "shape [0, -1, 4] leaves its -1 undetermined (the other extents hold no element)"),
    ("unstack", lambda: z.Unstack(ONES, 1), [[1, 1]] * 3),
]


class InferenceTest(GrowthChecks):
    def test_output_shapes_and_broken_rules(self):
        for label, make, expected in INFERENCE:
            with self.subTest(label):
                if isinstance(expected, str):
                    with self.assertRaises(z.Error) as cm:
                        make()
                    self.assertTrue(str(cm.exception).endswith(": " + expected), str(cm.exception))
                else:
                    self.assertEqual(shapes(make()), expected)

    def test_counting_the_elements_of_a_long_shape_costs_time_linear_in_its_rank(self):
        """A rule checked for every extent builds no text of the shape while it holds: ten
        Reshapes that count the elements of their input and target grow with the rank (5,000
        to 40,000) as ten whose input has an unknown extent do (nothing is counted)."""
        def reshape(first):
            def prepare(rank):
                x = val(first, *[1] * (rank - 1), layout=z.Layout())
                target = [1] * (rank - 1) + [-1]

                def run():
                    for _ in range(10):
                        self.assertEqual(len(z.Reshape(x, target, z.Layout()).outputs[0].tensorType().shape), rank)
                return run
            return prepare

        self.assertGrowsAsBaseline(reshape(1), reshape(-1), 5000, 40000)

    def test_an_error_names_the_operator_its_attributes_and_its_inputs(self):
        cases = [
            (lambda: z.Reshape(X, [7, -1], z.Layout.NCHW()),
             "orvane::zemi::ReshapeNode with shape=[7, -1], layout=NCHW on input shape [2, 3, 4, 5]: "),
            (lambda: z.Upsample(X, 0, 4, z.BICUBIC, True),
             "orvane::zemi::UpsampleNode with height=0, width=4, interpolation=BICUBIC, "
             "align_corners=true on input shape [2, 3, 4, 5]: "),
            (lambda: z.Roll(X, [1, 2], None),
             "orvane::zemi::RollNode with shifts=[1, 2], dims=none on input shape [2, 3, 4, 5]: "),
            (lambda: z.Stack([X, ONES], 0),
             "orvane::zemi::StackNode with dim=0 on input shapes [2, 3, 4, 5], [1, 3, 1]: "),
            (lambda: z.Upsample(X, 0, 4, z.Interpolation(7)),  # no member name: left out
             "orvane::zemi::UpsampleNode with height=0, width=4, interpolation= on input shape"),
        ]
        for make, start in cases:
            with self.subTest(start), self.assertRaises(z.Error) as cm:
                make()
            self.assertTrue(str(cm.exception).startswith(start), str(cm.exception))

    def test_layouts(self):
        default5 = z.Layout.Default(5).toString()
        cases = [
            (lambda: z.Transpose(NCHW, [0, 2, 3, 1]), "NHWC"),
            (lambda: z.Transpose(NCHW, [0, 2, 3, 1], z.Layout("NCWH")), "NCWH"),
            (lambda: z.Squeeze(val(1, 3, 1, 4, layout=z.Layout.NCHW()), [0, 2]), "CW"),
            (lambda: z.Slice(NCHW, [0], [1], [1]), "NCHW"),
            (lambda: z.Upsample(NCHW, 8, 8), "NCHW"),
            (lambda: z.Stack([NCHW, NCHW]), default5),
            (lambda: z.Reshape(NCHW, [6, 20], z.Layout("NC")), "NC"),
            (lambda: z.Reshape(NCHW, [6, 4, 5], z.Layout()), z.Layout.Default(3).toString()),
            (lambda: z.Reshape(NCHW, [6, 4, 5, 1], z.Layout()), "NCHW"),
            (lambda: z.Split(NHWC, [3, 4], 2), "NHWC"),
            (lambda: z.Unstack(NCHW, 1), "NHW"),
        ]
        for make, layout in cases:
            op = make()
            with self.subTest(layout=layout, op=op.typeKey()):
                for v in op.outputs:
                    self.assertEqual(v.tensorType().layout.toString(), layout)
        # No layout in, none out.
        bare = z.Value(z.TensorType(z.FloatType.FP32(), [2, 3], z.Layout()))
        for op in [z.Reshape(bare, [6], z.Layout()), z.Transpose(bare, [1, 0]), z.Stack([bare])]:
            self.assertFalse(op.outputs[0].tensorType().layout.defined())
        for make, text in [
            (lambda: z.Transpose(X, [0, 2, 3, 1], z.Layout("NC")), "layout NC needs one axis per dim (4)"),
            (lambda: z.Reshape(X, [6, 20], z.Layout.NCHW()),
             "layout NCHW needs one axis per dim of the shape"),
        ]:
            with self.subTest(text), self.assertRaises(z.Error) as cm:
                make()
            self.assertTrue(str(cm.exception).endswith(text), str(cm.exception))

    def test_element_type_is_kept_and_the_input_untouched(self):
        for op in [z.Reshape(HALF, [-1], z.Layout()), z.Transpose(HALF, [3, 2, 1, 0]),
                   z.Stack([HALF, HALF]), z.Resize(HALF, [2, 2])]:
            out = op.outputs[0].tensorType()
            self.assertTrue(out.element_dtype.isFP16())
            self.assertFalse(out.element_dtype.same_as(HALF.tensorType().element_dtype))
        self.assertEqual(HALF.tensorType().shape, [2, 3, 4, 5])

    def test_untyped_inputs_are_not_checked(self):
        u = z.Value.Init()
        for op in [z.Upsample(u, 0, 4), z.Slice(u, [0], [1], [0]), z.Transpose(u, [5]),
                   z.SwapOrder(u, [1]), z.Stack([X, u], 9), z.Squeeze(u, [7]), z.Roll(u, [1, 2], None),
                   z.Resize(u, [0]), z.Reshape(u, [-1, -1], z.Layout())]:
            with self.subTest(op=op.typeKey()):
                self.assertEqual(len(op.outputs), 1)
                self.assertFalse(op.outputs[0].tensorType().defined())
        self.assertEqual(len(z.Split(u, [1, 2, 3]).outputs), 3)
        self.assertEqual(z.Unstack(u).outputs, [])


class ConstructorTest(unittest.TestCase):
    def test_defaults_keywords_and_tuples(self):
        up = z.Upsample(X, 2, 3)
        self.assertEqual((up.height, up.width, up.interpolation, up.align_corners),
                         (2, 3, z.NEAREST, False))
        up = z.Upsample(input=X, height=2, width=3, interpolation=z.BILINEAR, align_corners=True)
        self.assertEqual((up.interpolation, up.align_corners), (z.BILINEAR, True))
        self.assertEqual(z.Resize(X, (224, 224)).interpolation, z.INTER_LINEAR)
        self.assertEqual(z.Resize(X, [2, 2], z.ResizeInterpolation.INTER_NEAREST).interpolation,
                         z.INTER_NEAREST)
        self.assertEqual(z.Slice(X, (0,), (1,), (1,)).begin, [0])
        self.assertEqual((z.SwapOrder(X, [0, 1, 2, 3, 4]).axis, z.Split(X, [5]).axis), (-1, -1))
        self.assertEqual(z.Stack((X, X)).dim, 0)
        r = z.Roll(input=X, shifts=[1, 2], dims=[0, 1])
        self.assertEqual((r.shifts, r.dims), ([1, 2], [0, 1]))
        r = z.Roll(X, 3, 1)
        self.assertEqual((r.shifts, r.dims), ([3], [1]))
        self.assertEqual(z.Squeeze(ONES, ()).axis, [])

    def test_arguments_that_fit_no_constructor(self):
        calls = [
            lambda: z.Upsample(X, 2, 3, 1),  # an int is no Interpolation
            lambda: z.Resize(X, [2, 2], 0),
            lambda: z.Slice(input=X, begin=[0], end=[1], stride=[1]),  # positional only
            lambda: z.Slice(X, "0", [1], [1]),
            lambda: z.Transpose(X, [0, 1, 2, 3], None),
            lambda: z.Transpose(X, [0, 1, 2, 3], "NCHW"),  # no conversion from str
            lambda: z.Reshape(X, [120]),
            lambda: z.Reshape(X, [120], None),
            lambda: z.Reshape(X, [120], "NC"),
            lambda: z.Stack([X, None]),
            lambda: z.Roll(X, 2),
            lambda: z.Roll(X, [1], 0),
            lambda: z.Split(X, [1.0, 2.0]),
            lambda: z.Squeeze(None, [0]),
        ]
        for i, call in enumerate(calls):
            with self.subTest(i), self.assertRaises(TypeError):
                call()

    def test_32_bit_lists_in_constructors_64_bit_in_properties(self):
        big = [2 ** 31]
        made = {
            z.Slice: (lambda l: z.Slice(X, l, [1], [1]), z.Slice(X, [0], [1], [1]), "begin"),
            z.Transpose: (lambda l: z.Transpose(X, l), z.Transpose(X, [0, 1, 2, 3]), "dims"),
            z.SwapOrder: (lambda l: z.SwapOrder(X, l), z.SwapOrder(X, [4, 3, 2, 1, 0]), "order"),
            z.Split: (lambda l: z.Split(X, l), z.Split(X, [5]), "sections"),
            z.Squeeze: (lambda l: z.Squeeze(X, l), z.Squeeze(ONES, [0]), "axis"),
            z.Roll: (lambda l: z.Roll(X, l, None), z.Roll(X, 1, None), "shifts"),
            z.Resize: (lambda l: z.Resize(X, l), z.Resize(X, [2, 2]), "dsize"),
            z.Reshape: (lambda l: z.Reshape(X, l, z.Layout()), z.Reshape(X, [-1], z.Layout()), "shape"),
        }
        for cls, (make, op, prop) in made.items():
            with self.subTest(cls=cls.__name__):
                with self.assertRaises(TypeError):
                    make(big)
                with self.assertRaises(TypeError):
                    make([-2 ** 31 - 1])
                setattr(op, prop, big + [-2 ** 63])
                self.assertEqual(getattr(op, prop), big + [-2 ** 63])
        r = z.Roll(X, 1, None)
        r.dims = [2 ** 40]
        self.assertEqual(r.dims, [2 ** 40])
        up = z.Upsample(X, 2, 2)
        up.height = 2 ** 40  # unchecked, 64-bit
        self.assertEqual(up.height, 2 ** 40)

    def test_a_lone_value_gives_an_empty_handle(self):
        for cls in [z.Upsample, z.Slice, z.Transpose, z.SwapOrder, z.Split, z.Stack, z.Squeeze,
                    z.Roll, z.Resize, z.Reshape]:
            with self.subTest(cls=cls.__name__):
                op = cls(X)
                self.assertIsInstance(op, cls)
                self.assertFalse(op.defined())

    def test_stack_passes_its_values_in_order(self):
        a, b = val(2), val(2)
        self.assertEqual([v.v_id for v in z.Stack([b, a, b]).inputs], [b.v_id, a.v_id, b.v_id])


class AttributeTest(unittest.TestCase):
    def test_roll_dims_absent_or_present(self):
        r = z.Roll(X, 2, None)
        self.assertIsNone(r.dims)
        r.dims = r.dims  # None stays absent
        self.assertIsNone(r.dims)
        r.dims = []
        self.assertEqual(r.dims, [])  # present and empty
        r.dims = [1]
        other = z.Roll(z.Operation(r))
        self.assertEqual(other.dims, [1])
        r.dims = None
        self.assertIsNone(other.dims)
        self.assertIsNone(z.Roll.Init().dims)

    def test_layout_attributes_are_shared(self):
        lay = z.Layout.NCHW()
        t = z.Transpose(NCHW, [0, 1, 2, 3], lay)
        self.assertTrue(t.layout.same_as(lay))
        self.assertFalse(t.outputs[0].tensorType().layout.same_as(lay))  # the output has a copy
        self.assertFalse(z.Transpose(NCHW, [0, 1, 2, 3]).layout.defined())
        r = z.Reshape(NCHW, [6, 20], z.Layout("NC"))
        lay = z.Layout("NC")
        r.layout = lay
        self.assertTrue(r.layout.same_as(lay))
        self.assertFalse(z.Reshape.Init().layout.defined())

    def test_enumerations(self):
        self.assertEqual([(m.name, int(m)) for m in z.Interpolation.__members__.values()],
                         [("NEAREST", 0), ("BILINEAR", 1), ("BICUBIC", 2)])
        self.assertEqual([(m.name, int(m)) for m in z.ResizeInterpolation.__members__.values()],
                         [("INTER_NEAREST", 0), ("INTER_LINEAR", 1)])
        for name in ["NEAREST", "BILINEAR", "BICUBIC"]:
            self.assertIs(getattr(z, name), getattr(z.Interpolation, name))
        for name in ["INTER_NEAREST", "INTER_LINEAR"]:
            self.assertIs(getattr(z, name), getattr(z.ResizeInterpolation, name))
        self.assertEqual(z.BICUBIC.value, 2)
        up = z.Upsample(X, 2, 2, z.Interpolation(7))  # any int makes a member object
        self.assertEqual(int(up.interpolation), 7)

    def test_set_attr_converts_enumerations_by_value(self):
        up = z.Upsample(X, 2, 2)
        up.setAttr("interpolation", 2)
        self.assertEqual(up.interpolation, z.BICUBIC)
        self.assertEqual(up.getAttr("interpolation"), 2)
        with self.assertRaises(z.Error):
            up.setAttr("interpolation", 7)  # no member
        self.assertEqual(up.interpolation, z.BICUBIC)
        res = z.Resize(X, [2, 2])
        res.setAttr("interpolation", z.INTER_NEAREST)
        self.assertEqual(res.interpolation, z.INTER_NEAREST)

    def test_check_bound(self):
        self.assertIsNotNone(z.Upsample(z.Value.Init(), 0, 4))  # built unchecked
        for height, width, name, value in [(0, 4, "height", 0), (4, 0, "width", 0),
                                           (-3, -5, "height", -3)]:
            op = z.Upsample(z.Value.Init(), height, width)
            with self.subTest(name=name), self.assertRaises(z.Error) as cm:
                op.checkBound()
            self.assertEqual(str(cm.exception),
                             "Check failed: (begin <= _value) is false\norvane::zemi::UpsampleNode.%s: "
                             "vaule %d is smaller than the lower bound 1" % (name, value))
        z.Upsample(X, 1, 1).checkBound()
        with self.assertRaises(z.Error):
            z.Upsample.Init().checkBound()
        for op in [z.Slice.Init(), z.Reshape.Init(), z.Roll.Init(), z.Resize.Init()]:
            op.checkBound()


class NetworkFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def network(self, ops):
        n = z.Network("shapes", z.ONNX, "1.0")
        i = z.Input(NCHW.tensorType(), ONES.tensorType())
        n.addOp(i)
        x, y = i.outputs
        built = [make(x, y) for make in ops]
        for op in built:
            n.addOp(op)
        n.addOp(z.Output([op.outputs[0] for op in built]))
        return n

    def test_every_class_keeps_its_attributes(self):
        ops = [
            lambda x, y: z.Upsample(x, 8, 10, z.BILINEAR, True),
            lambda x, y: z.Resize(x, [6, 7], z.INTER_NEAREST),
            lambda x, y: z.Slice(x, [0, -2], [2, 3], [1, 1]),
            lambda x, y: z.Transpose(x, [0, 2, 3, 1]),
            lambda x, y: z.Transpose(x, [0, 2, 3, 1], z.Layout("NHWC")),
            lambda x, y: z.SwapOrder(x, [2, 1, 0], 1),
            lambda x, y: z.Split(x, [1, 3], 2),
            lambda x, y: z.Stack([x, x], -1),
            lambda x, y: z.Squeeze(y, [0]),
            lambda x, y: z.Roll(x, 2, None),
            lambda x, y: z.Roll(x, [1], []),
            lambda x, y: z.Roll(x, [1, 2], [0, -1]),
            lambda x, y: z.Reshape(x, [0, -1], z.Layout()),
            lambda x, y: z.Reshape(x, [6, 20], z.Layout("NC")),
            lambda x, y: z.Unstack(x, 1),
        ]
        n = self.network(ops)
        json_path, flat_path = os.path.join(self.dir, "n.json"), os.path.join(self.dir, "n.flat")
        n.dumpJsonToFile(json_path)
        n.dumpFlatToFile(flat_path)
        with open(json_path, encoding="utf-8") as f:
            text = f.read()
        self.assertIn('"BILINEAR"', text)  # enumerations by member name
        self.assertIn('"INTER_NEAREST"', text)

        def attrs(op):
            cls = getattr(z, op.typeKey().split("::")[-1][:-len("Node")])
            op = cls(op)
            out = {}
            for name, member in vars(cls).items():
                if isinstance(member, property) and name != "type_key":
                    value = getattr(op, name)
                    if isinstance(value, z.Layout):
                        value = value.toString() if value.defined() else None
                    out[name] = value
            return out

        for load, path in [(z.Network.CreateFromJsonFile, json_path),
                           (z.Network.CreateFromFlatFile, flat_path)]:
            with self.subTest(load=load.__name__):
                k = load(path)
                self.assertEqual([op.typeKey() for op in k.ops], [op.typeKey() for op in n.ops])
                for a, b in list(zip(n.ops, k.ops))[1:-1]:
                    self.assertEqual(attrs(b), attrs(a), a.typeKey())
                    self.assertEqual([v.tensorType().shape for v in b.outputs], shapes(a))
                rolls = [z.Roll(op) for op in k.ops if op.typeKey() == "orvane::zemi::RollNode"]
                self.assertEqual([r.dims for r in rolls], [None, [], [0, -1]])

    def test_an_enumeration_without_a_member_is_not_saved(self):
        n = self.network([lambda x, y: z.Upsample(x, 8, 8, z.Interpolation(7))])
        with self.assertRaises(z.Error) as cm:
            n.dumpJsonToFile(os.path.join(self.dir, "bad.json"))
        self.assertEqual(str(cm.exception), "Check failed: (v.has_value()) is false\ncan't cast ")


if __name__ == "__main__":
    unittest.main()

"""Pad, Expand, Copy, Concat, PixelShuffle, ChannelShuffle, Cast, AlignAxis and
PruneAxis: constructor forms, output-type inference, bounds and network files."""
import os
import shutil
import tempfile
import unittest

import orvane.zemi as z


def val(*shape, layout=None, element=None, distrs=()):
    lay = layout if layout is not None else z.Layout.Default(len(shape))
    return z.Value(z.TensorType(element or z.FloatType.FP32(), list(shape), lay, list(distrs)))


def out(op, i=0):
    return op.outputs[i].tensorType()


def distrs(t):
    return [(d.merged_axis, d.valid_mask) for d in t.merged_distrs]


X = val(1, 8, 4, 4, layout=z.Layout.NCHW())
NHWC = val(1, 4, 4, 8, layout=z.Layout.NHWC())
HALF = val(1, 8, 4, 4, element=z.FloatType.FP16())
CONSTANT, REFLECTION, REPLICATION, SYMMETRIC = z.CONSTANT, z.REFLECTION, z.REPLICATION, z.SYMMETRIC


def unit(index, units):
    return z.AlignedUnit(index, units)


ALIGNED = z.AlignAxis(val(1, 3, 5, 5), [unit([1], [16])]).outputs[0]

# (label, operator maker, output shape or the text the Error ends with)
INFERENCE = [
    ("pad pairs and a crop", lambda: z.Pad(X, [0, 0, 0, 0, 1, 1, 2, -1]), [1, 8, 6, 5]),
    ("pad crops to nothing", lambda: z.Pad(X, [0, 0, 0, 0, -2, -2, 0, 0]), [1, 8, 0, 4]),
    ("pad below nothing", lambda: z.Pad(X, [0, 0, 0, 0, -3, -2, 0, 0]),
     "dim 2 of extent 4 padded by (-3, -2) falls below 0"),
    ("pad length", lambda: z.Pad(X, [1, 1]),
     "padding needs a (before, after) pair per dim (8 entries), not 2"),
    ("reflection below the extent", lambda: z.Pad(X, [0, 0, 0, 0, 3, 3, 0, 0], REFLECTION),
     [1, 8, 10, 4]),
    ("reflection at the extent", lambda: z.Pad(X, [0, 0, 0, 0, 4, 0, 0, 0], REFLECTION),
     "REFLECTION pads dim 2 by 4, which needs an extent above 4, not 4"),
    ("symmetric at the extent", lambda: z.Pad(X, [0, 0, 0, 0, 0, 4, 0, 0], SYMMETRIC),
     [1, 8, 8, 4]),
    ("symmetric beyond", lambda: z.Pad(X, [0, 0, 0, 0, 0, 5, 0, 0], SYMMETRIC),
     "SYMMETRIC pads dim 2 by 5, more than its extent 4"),
    ("replication beyond", lambda: z.Pad(X, [0, 0, 0, 0, 9, 9, 0, 0], REPLICATION), [1, 8, 22, 4]),
    ("pad unknown", lambda: z.Pad(val(-1, 4), [9, 9, 1, 1], REFLECTION), [-1, 6]),
    ("expand with -1", lambda: z.Expand(val(3, 1), [2, -1, 5]), [2, 3, 5]),
    ("expand same rank", lambda: z.Expand(val(3, 1), [3, 4]), [3, 4]),
    ("expand smaller sizes", lambda: z.Expand(val(2, 3, 1), [4]), [2, 3, 4]),
    ("expand -1 before the input", lambda: z.Expand(val(3, 1), [-1, 3, 1]),
     "sizes entry 0 is -1, but the input has no dim there"),
    ("expand -2", lambda: z.Expand(val(3, 1), [-2, 1]), "sizes entry 0 is -2; entries are -1 or at least 0"),
    ("expand mismatch", lambda: z.Expand(val(3, 1), [2, 4]),
     "sizes [2, 4] do not broadcast with the input [3, 1]"),
    ("concat last", lambda: z.Concat([X, val(1, 8, 4, 2)]), [1, 8, 4, 6]),
    ("concat channels", lambda: z.Concat([X, val(1, 2, 4, 4), X], 1), [1, 18, 4, 4]),
    ("concat unknown", lambda: z.Concat([val(2, -1), val(-1, 3)], 1), [2, -1]),
    ("concat one", lambda: z.Concat((X,), 0), [1, 8, 4, 4]),
    ("concat mismatch", lambda: z.Concat([X, val(1, 7, 5, 4)], 1),
     "input 1 has the shape [1, 7, 5, 4], input 0 [1, 8, 4, 4]"),
    ("concat ranks", lambda: z.Concat([X, val(8, 4, 4)]),
     "input 1 has the shape [8, 4, 4], input 0 [1, 8, 4, 4]"),
    ("concat types", lambda: z.Concat([X, HALF], 1), "input 1 has the element type {}, input 0 {}".format(
        z.FloatType.FP16().toString(), z.FloatType.FP32().toString())),
    ("concat axis -2", lambda: z.Concat([X, X], -2), "axis -2 is out of range [-1, 4)"),
    ("concat axis 4", lambda: z.Concat([X, X], 4), "axis 4 is out of range [-1, 4)"),
    ("concat nothing", lambda: z.Concat([]), "there is nothing to join"),
    ("pixel shuffle", lambda: z.PixelShuffle(X, 2), [1, 2, 8, 8]),
    ("pixel shuffle NHWC", lambda: z.PixelShuffle(NHWC, 2), [1, 8, 8, 2]),
    ("pixel shuffle leading dims", lambda: z.PixelShuffle(val(2, 3, 9, 2, 2), 3), [2, 3, 1, 6, 6]),
    ("pixel shuffle unknown", lambda: z.PixelShuffle(val(1, -1, 4, 4), 2), [1, -1, 8, 8]),
    ("pixel shuffle divisibility", lambda: z.PixelShuffle(X, 3),
     "the 8 channels do not divide by upscale_factor squared (9)"),
    ("pixel shuffle rank", lambda: z.PixelShuffle(val(4, 4), 1),
     "the input needs channels, a height and a width, but has 2 dims"),
    ("pixel shuffle bound", lambda: z.PixelShuffle(X, 0), "upscale_factor must be at least 1"),
    ("channel shuffle", lambda: z.ChannelShuffle(X, 4), [1, 8, 4, 4]),
    ("channel shuffle NHWC", lambda: z.ChannelShuffle(NHWC, 8), [1, 4, 4, 8]),
    ("channel shuffle NHWC groups", lambda: z.ChannelShuffle(NHWC, 3),
     "the 8 channels do not divide into 3 groups"),
    ("channel shuffle dim 1", lambda: z.ChannelShuffle(val(2, 6), 4),
     "the 6 channels do not divide into 4 groups"),
    ("channel shuffle bound", lambda: z.ChannelShuffle(X, 0), "groups must be at least 1"),
    ("cast", lambda: z.Cast(X, z.TensorType(z.FloatType.FP16(), [], z.Layout())), [1, 8, 4, 4]),
    ("cast to nothing", lambda: z.Cast(X, z.TensorType()), "target_dtype has no element type"),
    ("align", lambda: z.AlignAxis(val(1, 3, 5, 5), [unit([1], [16])]), [1, 16, 5, 5]),
    ("align two units", lambda: z.AlignAxis(val(1, 3, 5, 5), [unit([-1, 2], [4, 4]), unit([1], [2])]),
     [1, 4, 8, 8]),
    ("align twice", lambda: z.AlignAxis(val(1, 3, 5, 5), [unit([1], [4]), unit([-3], [4])]),
     "dim 1 is aligned twice"),
    ("align range", lambda: z.AlignAxis(val(1, 3), [unit([2], [4])]),
     "index entry 2 is out of range [-2, 2)"),
    ("prune", lambda: z.PruneAxis(ALIGNED, [0]), [1, 3, 5, 5]),
    ("prune range", lambda: z.PruneAxis(ALIGNED, [1]), "index entry 1 is out of range [-1, 1)"),
    ("prune twice", lambda: z.PruneAxis(ALIGNED, [0, -1]), "index names merged_distrs[0] twice"),
    ("prune two axes", lambda: z.PruneAxis(val(2, 2, distrs=[z.MergedAxisDistr([0, 1], 4)]), [0]),
     "merged_distrs[0] merges 2 axes, not one"),
    ("prune mask size", lambda: z.PruneAxis(val(2, 3, distrs=[z.MergedAxisDistr([1], 4)]), [0]),
     "merged_distrs[0] has 4 entries for the extent 3 of dim 1"),
]


class InferenceTest(unittest.TestCase):
    def test_output_shapes_and_broken_rules(self):
        for label, make, expected in INFERENCE:
            with self.subTest(label):
                if isinstance(expected, str):
                    with self.assertRaises(z.Error) as cm:
                        make()
                    self.assertTrue(str(cm.exception).endswith(": " + expected), str(cm.exception))
                else:
                    self.assertEqual(out(make()).shape, expected)

    def test_errors_name_every_input(self):
        with self.assertRaises(z.Error) as cm:
            z.Concat([X, val(1, 8, 4, 2), val(1, 7, 5, 4)], 1)
        self.assertTrue(str(cm.exception).startswith(
            "orvane::zemi::ConcatNode with axis=1 on input shapes [1, 8, 4, 4], [1, 8, 4, 2], "
            "[1, 7, 5, 4]: "), str(cm.exception))

    def test_element_types_layouts_and_distributions(self):
        mask = z.MergedAxisDistr([1], 8)
        x = val(1, 8, 4, 4, layout=z.Layout.NCHW(), distrs=[mask])
        cast = out(z.Cast(x, z.TensorType(z.FloatType.FP16(), [], z.Layout())))
        self.assertTrue(cast.element_dtype.isFP16())
        self.assertEqual((cast.layout.toString(), len(cast.merged_distrs)), ("NCHW", 1))
        copy = out(z.Copy(x))
        self.assertEqual((copy.shape, copy.layout.toString(), len(copy.merged_distrs)),
                         ([1, 8, 4, 4], "NCHW", 1))
        self.assertFalse(copy.same_as(x.tensorType()))
        for op in [z.Pad(x, [0] * 8), z.Concat([x, X]), z.PixelShuffle(x, 2), z.ChannelShuffle(x, 2)]:
            with self.subTest(op=op.typeKey()):
                self.assertEqual(out(op).layout.toString(), "NCHW")
                self.assertTrue(out(op).element_dtype.isFP32())
        self.assertEqual(out(z.Expand(val(3, 1, layout=z.Layout("HW")), [2, 3, 4])).layout.toString(),
                         z.Layout.Default(3).toString())

    def test_alignment_distributions_and_pruning(self):
        t = out(z.AlignAxis(val(1, 3, 5, 5), [unit([-1, 2], [4, 4]), unit([1], [2])]))
        self.assertEqual(distrs(t), [([3], [True] * 5 + [False] * 3), ([2], [True] * 5 + [False] * 3),
                                     ([1], [True] * 3 + [False])])
        self.assertTrue(all(d.uvalue == z.DistrUnvalidValue.ZERO for d in t.merged_distrs))
        # An input distribution over exactly the axis grows; others are copied first.
        existing = z.MergedAxisDistr([1], 3).setUnvalid(2, 3)
        other = z.MergedAxisDistr([0, 2], 5)
        t = out(z.AlignAxis(val(1, 3, 5, distrs=[other, existing]), [unit([1], [4])]))
        self.assertEqual(distrs(t), [([0, 2], [True] * 5), ([1], [True, True, False, False])])
        self.assertEqual(t.shape, [1, 4, 5])
        # Already aligned, unit 1, unknown: nothing grows, no distribution.
        t = out(z.AlignAxis(val(-1, 4, 3), [unit([0, 1, 2], [8, 4, 1])]))
        self.assertEqual((t.shape, distrs(t)), ([-1, 4, 3], []))
        # Pruning undoes the alignment and keeps the other distributions in order.
        aligned = z.AlignAxis(val(2, 3, 5, distrs=[other]), [unit([1, 2], [4, 8])]).outputs[0]
        self.assertEqual(len(aligned.tensorType().merged_distrs), 3)
        pruned = out(z.PruneAxis(aligned, [2, 1]))
        self.assertEqual((pruned.shape, distrs(pruned)), ([2, 3, 5], [([0, 2], [True] * 5)]))
        self.assertEqual(out(z.PruneAxis(aligned, [])).shape, [2, 4, 8])

    def test_untyped_inputs_are_not_checked(self):
        u = z.Value.Init()
        for op in [z.Pad(u, [1]), z.Expand(u, [-5]), z.Copy(u), z.Concat([X, u], 7),
                   z.PixelShuffle(u, 0), z.ChannelShuffle(u, 0), z.Cast(u, z.TensorType()),
                   z.AlignAxis(u, [unit([9], [2])]), z.PruneAxis(u, [3])]:
            with self.subTest(op=op.typeKey()):
                self.assertEqual(len(op.outputs), 1)
                self.assertFalse(out(op).defined())


class BoundTest(unittest.TestCase):
    def test_check_bound(self):
        line = "Check failed: (begin <= _value) is false\n"
        cases = [
            (z.PixelShuffle(z.Value.Init(), 0),
             "orvane::zemi::PixelShuffleNode.upscale_factor: vaule 0 is smaller than the lower bound 1"),
            (z.Concat([z.Value.Init()], -2),
             "orvane::zemi::ConcatNode.axis: vaule -2 is smaller than the lower bound -1"),
            (z.ChannelShuffle.Init(),
             "orvane::zemi::ChannelShuffleNode.groups: vaule 0 is smaller than the lower bound 1"),
        ]
        for op, message in cases:
            with self.subTest(op=op.typeKey()), self.assertRaises(z.Error) as cm:
                op.checkBound()
            self.assertEqual(str(cm.exception), line + message)
        for op in [z.PixelShuffle.Init(), z.Concat.Init(), z.ChannelShuffle(X, 1), z.Pad.Init(),
                   z.AlignAxis.Init()]:
            op.checkBound()
        op = z.Concat([X, X], 5 - 5)
        op.axis = -7  # the property checks nothing
        self.assertEqual(op.axis, -7)
        self.assertRaises(z.Error, op.checkBound)


class ConstructorTest(unittest.TestCase):
    def test_pad_defaults(self):
        a, b = z.Pad(X, [0] * 8), z.Pad(X, [1] * 8)
        self.assertEqual(a.getAttr("mode"), 0)
        shared = z.IntImm(a.getAttr("value"))
        self.assertTrue(shared.defined())
        self.assertEqual(int(shared), 0)
        self.assertTrue(shared.same_as(b.getAttr("value")))  # one IntImm made at import
        self.assertFalse(z.Pad.Init().getAttr("value").same_as(z.Pad.Init().getAttr("value")))
        one = z.IntImm(1, z.HostMem())
        p = z.Pad(input=X, padding=(0,) * 8, mode=z.Mode.SYMMETRIC, value=one)
        self.assertEqual(p.getAttr("mode"), 3)
        self.assertTrue(p.getAttr("value").same_as(one))
        z.Pad(X, [0] * 8, REFLECTION, z.FloatImm(1.5, z.FloatType.FP32(), z.HostMem()))

    def test_keywords_tuples_and_defaults(self):
        self.assertEqual(z.Concat(inputs=(X, X)).axis, -1)
        self.assertEqual(z.Expand(input=X, sizes=(2, 8, 4, 4)).sizes, [2, 8, 4, 4])
        self.assertEqual(z.PixelShuffle(input=X, upscale_factor=2).upscale_factor, 2)
        self.assertEqual(z.ChannelShuffle(input=X, groups=2).groups, 2)
        target = z.TensorType(z.FloatType.FP16(), [], z.Layout())
        self.assertTrue(z.Cast(input=X, target_dtype=target).target_dtype.same_as(target))
        u = unit((1,), (16,))
        self.assertEqual((u.index, u.unit), ([1], [16]))
        a = z.AlignAxis(input=val(1, 3), aligned_units=(u,))
        self.assertTrue(a.aligned_units[0].same_as(u))
        self.assertEqual(z.PruneAxis(ALIGNED, (0,)).getAttr("index") is None, False)

    def test_arguments_that_fit_no_constructor(self):
        calls = [
            lambda: z.Pad(X, [0] * 8, 0),  # an int is no Mode
            lambda: z.Pad(X, [0] * 8, CONSTANT, 0),  # a number is no ScalarImm
            lambda: z.Pad(X, [0] * 8, CONSTANT, 1.5),
            lambda: z.Pad(X, [0] * 8, CONSTANT, None),
            lambda: z.PruneAxis(input=ALIGNED, index=[0]),  # positional only
            lambda: z.Concat("xy"),
            lambda: z.Concat([X, None]),
            lambda: z.Cast(X, None),
            lambda: z.ChannelShuffle(X, 1.0),
            lambda: z.AlignAxis(X, [None]),
            lambda: z.AlignedUnit([1]),
            lambda: z.AlignedUnit([1.5], [2]),
        ]
        for i, call in enumerate(calls):
            with self.subTest(i), self.assertRaises(TypeError):
                call()

    def test_32_bit_lists_in_constructors(self):
        big = [2 ** 31]
        for make in [lambda l: z.Pad(X, l * 8), lambda l: z.Expand(X, l), lambda l: z.PruneAxis(ALIGNED, l)]:
            with self.assertRaises(TypeError):
                make(big)
        op = z.Expand(X, [1, 8, 4, 4])
        op.sizes = big + [-2 ** 63]
        self.assertEqual(op.sizes, big + [-2 ** 63])
        self.assertEqual(unit([2 ** 40], [2 ** 40]).index, [2 ** 40])  # AlignedUnit takes 64 bits

    def test_a_lone_value_gives_an_empty_handle(self):
        for cls in [z.Pad, z.Expand, z.Concat, z.PixelShuffle, z.ChannelShuffle, z.Cast,
                    z.PruneAxis, z.AlignAxis]:
            with self.subTest(cls=cls.__name__):
                self.assertFalse(cls(X).defined())
        cat = z.Concat([X, X])
        self.assertTrue(z.Concat(z.Operation(cat)).same_as(cat))  # narrows like any class
        self.assertFalse(z.Concat(z.Operation(z.Copy(X))).defined())

    def test_aligned_unit(self):
        u = unit([1, 2], [16, 4])
        self.assertEqual((u.index, u.unit), ([1, 2], [16, 4]))
        self.assertIsInstance(u.index, list)
        for index, units, text in [([1], [], "AlignedUnit: index [1] and unit [] differ in length"),
                                   ([1], [0], "AlignedUnit: unit 0 is below 1")]:
            with self.subTest(text), self.assertRaises(z.Error) as cm:
                z.AlignedUnit(index, units)
            self.assertEqual(str(cm.exception), text)
        self.assertEqual(z.AlignedUnit.__bases__, (z.ObjectRef,))
        self.assertEqual(z.AlignedUnit.type_key, "orvane::zemi::AlignedUnitNode")
        init = z.AlignedUnit.Init()
        self.assertEqual((init.index, init.unit), ([], []))
        self.assertFalse(init.clone().same_as(init))
        self.assertEqual(init.clone().index, [])
        self.assertFalse(z.AlignedUnit(z.AlignAxis.Init()).defined())
        self.assertFalse(z.AlignAxis(u).defined())
        self.assertTrue(z.AlignedUnit(u).same_as(u))
        empty = z.AlignedUnit()
        for name in ["index", "unit"]:
            with self.assertRaises(z.Error):
                getattr(empty, name)
            with self.assertRaises(AttributeError):
                setattr(u, name, [1])  # read-only
        op = z.AlignAxis.Init()
        op.aligned_units = (u, u)
        self.assertEqual([x.same_as(u) for x in op.aligned_units], [True, True])


class NetworkFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def test_every_class_survives_json_and_flat_files(self):
        n = z.Network("shapes", z.ONNX, "1.0")
        i = z.Input(X.tensorType(), val(1, 3, 5, 5).tensorType())
        n.addOp(i)
        x, y = i.outputs
        align = z.AlignAxis(y, [unit([1, -1], [16, 8]), unit([2], [4])])
        ops = [z.Pad(x, [0, 0, 1, 1, 2, 2, 0, 0], SYMMETRIC, z.FloatImm(2.5, z.FloatType.FP32(), z.HostMem())),
               z.Expand(x, [2, -1, 4, 4]), z.Copy(x), z.Concat([x, x], 1), z.PixelShuffle(x, 2),
               z.ChannelShuffle(x, 4), z.Cast(x, z.TensorType(z.FloatType.FP16(), [1], z.Layout())),
               align, z.PruneAxis(align.outputs[0], [1, 0])]
        for op in ops:
            n.addOp(op)
        n.addOp(z.Output([op.outputs[0] for op in ops]))
        first = os.path.join(self.dir, "n.json")
        n.dumpJsonToFile(first)
        n.dumpFlatToFile(os.path.join(self.dir, "n.flat"))
        with open(first, encoding="utf-8") as f:
            text = f.read()
        self.assertIn('"SYMMETRIC"', text)
        for load, path in [(z.Network.CreateFromJsonFile, first),
                           (z.Network.CreateFromFlatFile, os.path.join(self.dir, "n.flat"))]:
            with self.subTest(load=load.__name__):
                again = os.path.join(self.dir, "again.json")
                load(path).dumpJsonToFile(again)
                with open(again, encoding="utf-8") as f:
                    self.assertEqual(f.read(), text)  # every attribute and type as it was

    def test_a_damaged_aligned_unit_is_refused(self):
        n = z.Network("shapes", z.ONNX, "1.0")
        i = z.Input(val(1, 3).tensorType())
        n.addOp(i)
        n.addOp(z.AlignAxis(i.outputs[0], [unit([1], [4])]))
        path = os.path.join(self.dir, "n.json")
        n.dumpJsonToFile(path)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertIn('"unit": [4]', text.replace("\t", "").replace("\n", ""))
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace('"unit": [\n', '"unit": [').replace("[4]", "[0]"))
        with self.assertRaises(z.Error) as cm:
            z.Network.CreateFromJsonFile(path)
        self.assertIn("AlignedUnit: unit 0 is below 1", str(cm.exception))


if __name__ == "__main__":
    unittest.main()

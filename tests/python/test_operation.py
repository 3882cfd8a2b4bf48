"""Operation, Input and Output from Python: members, attributes, identity of results."""
import unittest

import orvane.zemi as z
from zemi_testing import f32


class InputOutputTest(unittest.TestCase):
    def test_one_list_or_the_elements(self):
        t, u = f32(2, 3), f32(4)
        for make in (lambda: z.Input(t, u), lambda: z.Input([t, u])):
            op = make()
            self.assertEqual([v.tensorType().shape for v in op.outputs], [[2, 3], [4]])
            self.assertTrue(all(v.isBoundToOp() for v in op.outputs))
        self.assertEqual(z.Input([]).outputs, [])
        a, b = z.Input(t, u).outputs
        out = z.Output(a, b)
        self.assertTrue(out.inputs[1].same_as(b))
        self.assertTrue(z.Output(a).inputs[0].same_as(a))

    def test_refusals(self):
        t = f32(1)
        cases = [(((t,),), RuntimeError), (([t, 1],), RuntimeError), ((None,), TypeError),
                 (([None],), TypeError), ((z.Input(t),), RuntimeError)]
        for args, error in cases:
            with self.subTest(args=args), self.assertRaises(error):
                z.Input(*args)
        with self.assertRaises(TypeError):
            z.Input(dtypes=[t])

    def test_default_nodes(self):
        for cls, key in ((z.Input, "orvane::zemi::InputNode"), (z.Output, "orvane::zemi::OutputNode")):
            self.assertFalse(cls().defined())
            a, b = cls.Init(), cls.Init()
            self.assertEqual((a.typeKey(), cls.type_key), (key, key))
            self.assertEqual((a.op_id, a.name, a.inputs, a.outputs), (-1, "", [], []))
            self.assertTrue(z.HostTarget(a.compile_target).defined())
            self.assertFalse(a.compile_target.same_as(b.compile_target))
            self.assertFalse(a.isActivate())
            self.assertEqual((a.attrs(), a.paramsAttrs(), a.paramsAttrs(True)), ({}, [], []))
            self.assertFalse(a.hasAttr("op_id"))
            with self.assertRaisesRegex(z.Error, "attr key: k does not exist!"):
                a.setAttr("k", 1)


class OperationMembersTest(unittest.TestCase):
    def setUp(self):
        self.t = f32(2, 3)
        self.inp = z.Input(self.t, self.t)
        self.a, self.b = self.inp.outputs

    def test_identity_of_results(self):
        op = z.Operation(self.inp)
        self.assertIs(op.setName("x"), op)
        self.assertIs(op.setId(7).setCompileTarget(z.PavoTarget.Init()), op)
        # a subclass object gets a new Operation over the same node
        r = self.inp.setName("y")
        self.assertIsNot(r, self.inp)
        self.assertTrue(r.same_as(self.inp) and type(r) is z.Operation)
        self.assertIsNot(op.setInputs([self.a]), op)
        self.assertEqual((self.inp.op_id, self.inp.name), (7, "y"))

    def test_input_editing(self):
        out = z.Operation(z.Output(self.a))
        out.addInput(self.b).insertInput(0, self.b)
        self.assertEqual([v.v_id for v in out.inputs], [self.b.v_id, self.a.v_id, self.b.v_id])
        self.assertEqual(out.getInputIndex(self.b), {0, 2})
        self.assertEqual(out.getInputIndex(self.a.v_id), {1})
        out.removeInputById(self.b.v_id)
        self.assertEqual([v.v_id for v in out.inputs], [self.a.v_id])
        out.setInputs((self.a, self.b))
        self.assertEqual(len(out.inputs), 2)
        for bad in ("ab", [self.a, None], None):
            with self.subTest(bad=bad), self.assertRaises(TypeError):
                out.setInputs(bad)
        with self.assertRaises(z.Error):
            out.getInputIndex(z.Value(self.t))
        self.assertEqual(len(out.producers()), 1)

    def test_connect_input_fills_empty_places_up_to_the_bound(self):
        bound = 65536  # as many places as an operation may have outputs
        out = z.Output(self.a)
        out.connectInput(3, self.b)
        self.assertEqual([v.v_id if v.defined() else None for v in out.inputs],
                         [self.a.v_id, None, None, self.b.v_id])
        for index in (bound, 2 ** 40, 2 ** 63 - 1, -1):
            with self.subTest(index=index):
                with self.assertRaises(z.Error):
                    out.connectInput(index, self.a)
                self.assertEqual(len(out.inputs), 4)
        out.connectInput(bound - 1, self.a)
        self.assertEqual(len(out.inputs), bound)
        self.assertTrue(out.inputs[bound - 1].same_as(self.a))
        # Places already there are set whatever their number.
        out.addInput(self.b)
        out.connectInput(bound, self.a)
        self.assertTrue(out.inputs[bound].same_as(self.a))
        with self.assertRaises(z.Error):
            out.connectInput(bound + 1, self.a)

    def test_outputs_and_inference(self):
        self.assertTrue(self.inp[0].same_as(self.a) and self.inp[-1].same_as(self.b))
        with self.assertRaises(z.Error):
            self.inp[5]
        kept = self.inp.inferResults()
        self.assertTrue(kept[0].same_as(self.a))
        self.assertTrue(self.inp.inferResults(True)[0].same_as(self.a))
        made = z.Output.Init().inferResults([f32(5)], True)
        self.assertEqual(made[0].tensorType().shape, [5])

    def test_tags(self):
        self.inp.setTag("k", z.String("v"))
        self.assertEqual(list(self.inp.tags), ["k"])
        self.assertEqual(str(self.inp.getTag("k")), "v")
        self.assertTrue(self.inp.removeTag("k"))
        self.assertIsNone(self.inp.getTag("k"))
        self.assertEqual(self.inp.tags, {})

    def test_downcast_and_type_key(self):
        self.assertEqual(z.Operation.type_key, "orvane::zemi::OperationNode")
        # Input and Output take any single argument as an element: an operation is
        # refused there rather than narrowed
        for cls in (z.Input, z.Output):
            with self.assertRaises(RuntimeError):
                cls(z.Operation(self.inp))
        self.assertFalse(z.Operation(self.a).defined())
        with self.assertRaises(TypeError):
            z.Operation()

    def test_create_by_name_unknown(self):
        with self.assertRaisesRegex(z.Error, "nope"):
            z.Operation.Create("nope", "")
        with self.assertRaises(TypeError):
            z.Operation.Create(name="nope", dll_file="")

    def test_empty_handles_raise(self):
        empty = z.Operation(z.ObjectRef())
        members = [
            lambda: empty.op_id, lambda: empty.name, lambda: empty.inputs, lambda: empty.outputs,
            lambda: empty.compile_target, lambda: empty.tags, lambda: empty.nonParamsInputs(),
            lambda: empty.paramsInputs(), lambda: empty[0], lambda: empty.setName("x"),
            lambda: empty.setId(1), lambda: empty.addInput(self.a), lambda: empty.getTag("k"),
            lambda: empty.setTag("k", self.a), lambda: empty.inferResults(),
            lambda: empty.hasAttr("k"), lambda: empty.getAttr("k"), lambda: empty.attrs(),
            lambda: empty.paramsAttrs(), lambda: empty.checkBound(), lambda: empty.isActivate(),
            lambda: empty.setAttr("k", 1), lambda: empty.producers(), lambda: empty.isBoundToNetwork(),
        ]
        for i, member in enumerate(members):
            with self.subTest(member=i), self.assertRaisesRegex(z.Error, "empty Operation handle"):
                member()
        self.assertFalse(empty.clone().defined())


class AttrValueTest(unittest.TestCase):
    def test_conversions_and_refusals(self):
        op = z.Input.Init()
        for value in (None, [1], {"a": 1}, object()):
            with self.subTest(value=value), self.assertRaises(TypeError):
                op.setAttr("k", value)
        with self.assertRaises(TypeError):
            op.setAttrs({"k": None})
        with self.assertRaises(TypeError):
            op.hasAttr(key="k")
        # unknown key: an ObjectRef over an empty Any
        self.assertIsInstance(op.getAttr("k"), z.ObjectRef)


if __name__ == "__main__":
    unittest.main()

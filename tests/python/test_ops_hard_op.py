"""HardOp: its constructors, fields and their integer ranges."""
import unittest

import orvane.zemi as z
from zemi_testing import f32


def params(name):
    return z.Params(name, f32(1))


class HardOpTest(unittest.TestCase):
    def setUp(self):
        (self.v,) = z.Input(f32(4)).outputs
        self.a, self.b, self.c = params("a"), params("b"), params("c")

    def test_init(self):
        op = z.HardOp.Init()
        self.assertEqual((op.instr, op.params, op.origin_ops_id, op.device_info), ([], [], [], {}))
        self.assertEqual(op.getAttr("layer_count"), 0)
        self.assertEqual(op.typeKey(), "orvane::zemi::HardOpNode")

    def test_list_constructor(self):
        op = z.HardOp([self.v], [self.a, self.b], [self.c], [-1, 2 ** 31 - 1], {"x": 1, "y": -2})
        self.assertEqual([v.v_id for v in op.inputs], [self.v.v_id])
        self.assertEqual([p.name for p in op.instr], ["a", "b"])
        self.assertTrue(op.instr[0].same_as(self.a))  # shared, not copied
        self.assertEqual([p.name for p in op.params], ["c"])
        self.assertEqual(op.origin_ops_id, [-1, 2 ** 31 - 1])
        self.assertEqual(op.device_info, {"x": 1, "y": -2})
        self.assertEqual(op.getAttr("layer_count"), 0)
        empty = z.HardOp([], [], [], [], {})
        self.assertTrue(empty.defined())
        self.assertEqual((empty.instr, empty.origin_ops_id, empty.device_info), ([], [], {}))

    def test_single_parameter_constructor(self):
        op = z.HardOp([self.v], self.a, self.b, [3], {})
        self.assertEqual(len(op.instr), 1)
        self.assertTrue(op.instr[0].same_as(self.a))
        self.assertTrue(op.params[0].same_as(self.b))
        self.assertEqual([p.name for p in op.paramsAttrs()], ["a", "b"])

    def test_arguments_that_fit_no_overload(self):
        v, a = self.v, self.a
        calls = {
            "id above 32 bits": lambda: z.HardOp([v], [a], [a], [2 ** 31], {}),
            "id below 32 bits": lambda: z.HardOp([v], [a], [a], [-2 ** 31 - 1], {}),
            "float id": lambda: z.HardOp([v], [a], [a], [1.0], {}),
            "device value above 64 bits": lambda: z.HardOp([v], [a], [a], [], {"x": 2 ** 63}),
            "float device value": lambda: z.HardOp([v], [a], [a], [], {"x": 1.0}),
            "device info not a dict": lambda: z.HardOp([v], [a], [a], [], [("x", 1)]),
            "str for a list": lambda: z.HardOp([v], [a], [a], "12", {}),
            "None for a Params": lambda: z.HardOp([v], None, a, [], {}),
            "None in a list": lambda: z.HardOp([v], [None], [a], [], {}),
            "keywords": lambda: z.HardOp(arg0=[v], arg1=[a], arg2=[a], arg3=[], arg4={}),
        }
        for what, call in calls.items():
            with self.subTest(what), self.assertRaises(TypeError):
                call()

    def test_setters_change_the_node(self):
        op = z.HardOp.Init()
        other = z.HardOp(z.Operation(op))
        op.origin_ops_id = [2 ** 31, -2 ** 63, 2 ** 63 - 1]  # the full 64-bit range
        self.assertEqual(other.origin_ops_id, [2 ** 31, -2 ** 63, 2 ** 63 - 1])
        with self.assertRaises(TypeError):
            op.origin_ops_id = [2 ** 63]
        op.device_info = {"a": 1, "b": -2}
        self.assertEqual(other.device_info, {"a": 1, "b": -2})
        with self.assertRaises(TypeError):
            op.device_info = {"a": 1.5}
        self.assertEqual(op.device_info, {"a": 1, "b": -2})
        # Lists handed out are copies.
        op.origin_ops_id.append(5)
        op.instr.append(self.a)
        self.assertEqual(len(op.origin_ops_id), 3)
        self.assertEqual(op.instr, [])

    def test_read_only_fields(self):
        op = z.HardOp.Init()
        for name in ["instr", "params"]:
            with self.subTest(name), self.assertRaises(AttributeError):
                setattr(op, name, [self.a])

    def test_params_attrs(self):
        op = z.HardOp([self.v], [self.a, self.b], [z.Params(), self.c], [], {})
        names = [p.name if p.defined() else None for p in op.paramsAttrs()]
        self.assertEqual(names, ["a", "b", None, "c"])
        self.assertEqual([p.name for p in op.paramsAttrs(True)], ["a", "b", "c"])

    def test_layer_count_through_attributes(self):
        op = z.HardOp.Init()
        op.setAttr("layer_count", 7)
        self.assertEqual(op.getAttr("layer_count"), 7)
        self.assertTrue(op.hasAttr("layer_count", 7))
        self.assertFalse(op.hasAttr("layer", 7))
        with self.assertRaises(z.Error):
            op.setAttr("layer_count", 1.5)
        with self.assertRaises(z.Error) as cm:
            op.setAttr("sub_hard_op", 1)
        self.assertIn("attr key: sub_hard_op does not exist!", str(cm.exception))
        self.assertEqual(op.attrs(), {"layer_count": 7})


if __name__ == "__main__":
    unittest.main()

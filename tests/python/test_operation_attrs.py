"""Operation attributes from Python: setAttr/setAttrs/hasAttr/getAttr/attrs over
an operator with an attribute of every kind."""
import unittest
from array import array

import orvane.zemi as z
from _network_testing import Probe
from zemi_testing import f32


def probe():
    return Probe(z.Input(f32(2, 2)).outputs[0])


def params(*values):
    return z.Params(memoryview(array("f", values)))


class SetAttrTest(unittest.TestCase):
    def test_every_python_kind_reaches_its_field(self):
        op = probe()
        w = params(1.0, 2.0)
        # (attribute, value given, value read back by getAttr)
        cases = [
            ("count", 5, 5),
            ("count", True, 1),          # a bool is an int
            ("flag", True, True),
            ("flag", 0, False),          # an int that fits a bool
            ("ratio", 0.25, 0.25),
            ("ratio", 3, 3.0),           # an int a float holds exactly
            ("label", "naïve", "naïve"),
            ("label", b"raw", "raw"),
            ("shade", 1, 1),             # an enumeration member by value
        ]
        for key, given, expected in cases:
            with self.subTest(key=key, given=given):
                op.setAttr(key, given)
                self.assertEqual(op.getAttr(key), expected)
                self.assertTrue(op.hasAttr(key, given) or key in ("shade", "ratio", "label", "flag"))
        op.setAttr("weight", w)
        self.assertTrue(op.getAttr("weight").same_as(w))
        self.assertEqual(len(op.paramsAttrs(True)), 1)

    def test_values_that_do_not_fit_leave_the_field(self):
        op = probe()
        refusals = [
            ("count", 1.5, "cast type mismatch"),
            ("count", 2 ** 63, "cast type mismatch"),     # unsigned beyond int64
            ("flag", 2, "cast type mismatch"),
            ("shade", 9, "cast type mismatch"),
            ("ratio", "x", "cast type mismatch"),
            ("weight", z.String("s"), "cast type mismatch"),
            ("nope", 1, "attr key: nope does not exist!"),
        ]
        for key, value, message in refusals:
            with self.subTest(key=key, value=value):
                before = op.getAttr(key) if key != "nope" else None
                with self.assertRaisesRegex(z.Error, message):
                    op.setAttr(key, value)
                if key != "nope" and not isinstance(before, z.ObjectRef):
                    self.assertEqual(op.getAttr(key), before)
        for bad in (None, [1], {"a": 1}):
            with self.subTest(bad=bad), self.assertRaises(TypeError):
                op.setAttr("count", bad)

    def test_set_attrs_converts_the_whole_dict_first(self):
        op = probe()
        with self.assertRaises(TypeError):
            op.setAttrs({"count": 4, "flag": None})
        self.assertEqual(op.getAttr("count"), 1)
        op.setAttrs({"count": 4, "flag": True, "label": "x"})
        self.assertEqual((op.getAttr("count"), op.getAttr("flag"), op.getAttr("label")), (4, True, "x"))


class ReadAttrTest(unittest.TestCase):
    def test_has_attr_and_attrs(self):
        op = probe()
        self.assertTrue(op.hasAttr("count"))
        self.assertTrue(op.hasAttr("count", 1))
        self.assertFalse(op.hasAttr("count", 2))
        self.assertFalse(op.hasAttr("missing"))
        attrs = op.attrs()
        self.assertEqual(list(attrs), sorted(attrs))  # ordered by name
        self.assertEqual({k: attrs[k] for k in ("count", "flag", "label", "ratio")},
                         {"count": 1, "flag": False, "label": "", "ratio": 0.5})
        self.assertNotIn("dims", attrs)  # handle-valued attributes are read one by one

    def test_handle_attributes_come_back_as_their_nodes(self):
        op = probe()
        dims = op.getAttr("dims")
        self.assertIsInstance(dims, z.ObjectRef)
        self.assertTrue(dims.defined())
        self.assertIsInstance(op.getAttr("missing"), z.ObjectRef)

    def test_check_bound(self):
        op = probe()
        op.checkBound()
        op.setAttr("count", 0)
        with self.assertRaisesRegex(z.Error, r"\.count: vaule 0 is smaller than the lower bound 1"):
            op.checkBound()


if __name__ == "__main__":
    unittest.main()

"""Axis names, axis units and layouts."""
import unittest

import orvane.zemi as z
from zemi_testing import CHECK_LINE, run_empty_handle_table

LETTERS = "NHWDCIO"


class AxisTest(unittest.TestCase):
    def test_classes(self):
        cases = [(z.AxisName, z.ObjectRef, "orvane::zemi::AxisNameNode", "表示Layout中的一个大写坐标轴"),
                 (z.AxisUnit, z.AxisName, "orvane::zemi::AxisUnitNode", "表示Layout中的一个小写坐标轴")]
        for cls, base, key, doc in cases:
            with self.subTest(cls=cls.__name__):
                self.assertEqual(cls.__bases__, (base,))
                self.assertEqual(cls.type_key, key)
                self.assertEqual(cls.__doc__, doc)
                self.assertIsNone(cls.__hash__)
                self.assertFalse(cls().defined())
                a, b = cls.Init(), cls.Init()
                self.assertTrue(a.defined() and not a.same_as(b))
                self.assertEqual(a.name, "")
        self.assertEqual(z.AxisUnit.Init().unit, 0)

    def test_character_conversion(self):
        self.assertEqual(z.AxisName("C").name, "C")
        self.assertEqual(z.AxisName(b"H").name, "H")
        self.assertEqual(z.AxisName("*").name, "*")
        value_errors = [
            ("ab", "Expected a character, but multi-character string found"),
            ("", "Cannot convert empty string to a character"),
            ("\u4e2d", "Character code point not in range(0x100)"),
        ]
        for arg, text in value_errors:
            for cls in (z.AxisName, z.AxisUnit):
                with self.subTest(cls=cls.__name__, arg=arg):
                    with self.assertRaises(ValueError) as cm:
                        cls(arg)
                    self.assertEqual(str(cm.exception), text)
        with self.assertRaises(ValueError) as cm:
            z.AxisName(None)
        self.assertEqual(str(cm.exception), "Cannot convert None to a character")
        for bad in [1, 1.5, ["C"]]:
            with self.subTest(bad=bad), self.assertRaises(TypeError):
                z.AxisName(bad)

    def test_library_checks_the_kind(self):
        cases = [(z.AxisName, "c"), (z.AxisName, "1"), (z.AxisName, "\xe9"), (z.AxisUnit, "C"),
                 (z.AxisUnit, "*")]
        for cls, arg in cases:
            with self.subTest(cls=cls.__name__, arg=arg), self.assertRaises(z.Error):
                cls(arg)

    def test_axis_unit(self):
        u = z.AxisUnit("c", 16)
        self.assertEqual((u.name, u.unit), ("c", 16))
        self.assertEqual(z.AxisUnit("h").unit, 0)
        self.assertEqual(z.AxisUnit(name="w", unit=2 ** 64 - 1).unit, 2 ** 64 - 1)
        self.assertIs(u.setUnit(8), u)
        self.assertIs(u.setUnit(4).setUnit(2), u)
        self.assertEqual(u.unit, 2)
        for args in [("c", -1), ("c", 2 ** 64), ("c", 1.0), ("c", None)]:
            with self.subTest(args=args), self.assertRaises(TypeError):
                z.AxisUnit(*args)
        with self.assertRaises(TypeError):
            u.setUnit(-1)
        # An AxisName reaches the downcast constructor, which keeps only unit nodes.
        self.assertFalse(z.AxisUnit(z.AxisName("C")).defined())
        self.assertTrue(z.AxisUnit(z.AxisName(u)).same_as(u))

    def test_equality(self):
        self.assertTrue(z.AxisName("C") == z.AxisName("C"))
        self.assertFalse(z.AxisName("C") == z.AxisName("H"))
        self.assertTrue(z.AxisUnit("c", 4) == z.AxisUnit("c", 4))
        self.assertFalse(z.AxisUnit("c", 4) == z.AxisUnit("c", 8))
        self.assertTrue(z.AxisName() == z.AxisName())
        for other in ["C", None, z.AxisUnit("c")]:
            with self.subTest(other=other), self.assertRaises(TypeError):
                z.AxisName("C") == other  # noqa: B015
        with self.assertRaises(TypeError):
            z.AxisUnit("c") == z.AxisName("C")  # noqa: B015
        with self.assertRaises(TypeError):
            hash(z.AxisName("C"))


class LayoutTest(unittest.TestCase):
    def test_done_when(self):
        layout = z.Layout("NCHW16c")
        self.assertEqual(layout.toString(), "NCHW16c")
        self.assertEqual(z.Layout.NCHW().numAxis(), 4)

    def test_class(self):
        self.assertEqual(z.Layout.__bases__, (z.ObjectRef,))
        self.assertEqual(z.Layout.type_key, "orvane::zemi::LayoutNode")
        self.assertEqual(z.Layout.__doc__, "表示排布的类型")
        self.assertFalse(z.Layout().defined())
        self.assertEqual(z.Layout.Init().axis_names, [])
        self.assertIsNone(z.Layout.__hash__)

    def test_text_round_trips(self):
        for text, axes in [("", 0), ("NCHW", 4), ("NCHW16c", 5), ("NC4h8w", 4), ("N*C", 3),
                           ("***", 3), ("c", 1), ("OIHW", 4), ("NHWC32c", 5)]:
            with self.subTest(text=text):
                layout = z.Layout(text)
                self.assertEqual(layout.toString(), text)
                self.assertEqual(str(layout), text)
                self.assertEqual(layout.numAxis(), axes)
                self.assertEqual(z.Layout(layout.toString()).toString(), text)
        self.assertEqual(z.Layout(b"NC8c").toString(), "NC8c")
        self.assertEqual(z.Layout(bytearray(b"NC")).toString(), "NC")

    def test_malformed_texts(self):
        for text in ["NCHWC", "16", "16C", "N0c", "N016c", "N-C", "N C", "n\xe9",
                     "N99999999999999999999c"]:
            with self.subTest(text=text), self.assertRaises(z.Error):
                z.Layout(text)
        with self.assertRaises(z.Error) as cm:
            z.Layout(b"N\xffC")
        self.assertIn("unexpected character '\\xff' at position 1", str(cm.exception))

    def test_factories(self):
        for name in ["NHWC", "NCHW", "HWIO", "OIHW"]:
            with self.subTest(name=name):
                layout = getattr(z.Layout, name)()
                self.assertEqual(layout.toString(), name)
                self.assertFalse(layout.isDefault())
                self.assertFalse(layout.same_as(getattr(z.Layout, name)()))
        for size, text in [(0, ""), (2, "**"), (5, "*****")]:
            with self.subTest(size=size):
                layout = z.Layout.Default(size)
                self.assertEqual(layout.toString(), text)
                self.assertTrue(layout.isDefault())
        self.assertEqual(z.Layout.Default().numAxis(), 0)
        for size in [-1, 2 ** 40]:
            with self.subTest(size=size), self.assertRaises(z.Error):
                z.Layout.Default(size)

    def test_axis_list_constructor(self):
        layout = z.Layout([z.AxisName("N"), z.AxisName("C"), z.AxisUnit("c", 4)])
        self.assertEqual(layout.toString(), "NC4c")
        self.assertEqual(z.Layout(()).numAxis(), 0)
        self.assertEqual(z.Layout(axis=[z.AxisName("*")]).toString(), "*")
        names = layout.axis_names
        self.assertEqual([type(a) for a in names], [z.AxisName] * 3)
        unit = z.AxisUnit(names[2])
        self.assertTrue(unit.defined())
        self.assertEqual(unit.unit, 4)
        self.assertTrue(unit.same_as(layout[2]))
        for bad in [[z.AxisName("N"), None], [1], [z.Layout("N")]]:
            with self.subTest(bad=bad), self.assertRaises(TypeError):
                z.Layout(bad)
        for bad in [[z.AxisName("N"), z.AxisName("N")], [z.AxisName()], [z.AxisName.Init()]]:
            with self.subTest(bad=bad), self.assertRaises(z.Error):
                z.Layout(bad)

    def test_axis_names_is_a_snapshot(self):
        layout = z.Layout("NC")
        names = layout.axis_names
        names.append(z.AxisName("H"))
        self.assertEqual(len(layout.axis_names), 2)
        self.assertIsNot(layout.axis_names[0], layout.axis_names[0])
        self.assertTrue(layout.axis_names[0].same_as(layout.axis_names[0]))

    def test_adders_return_the_layout(self):
        layout = z.Layout.Init()
        for letter in LETTERS:
            with self.subTest(letter=letter):
                self.assertIs(getattr(layout, letter)(), layout)
        for unit, letter in enumerate(LETTERS.lower(), 1):
            with self.subTest(letter=letter):
                self.assertIs(getattr(layout, letter)(unit), layout)
                self.assertEqual(getattr(layout, letter)(), unit)
        self.assertIs(layout.X(), layout)
        self.assertIs(layout.X(num=2), layout)
        self.assertEqual(layout.toString(), "NHWDCIO1n2h3w4d5c6i7o***")
        self.assertEqual(z.Layout("NCHW").c(), 0)  # no such axis
        for bad in [lambda: layout.X(-1), lambda: layout.X(2 ** 32), lambda: layout.X(1.0),
                    lambda: layout.c(1.5), lambda: layout.c(2 ** 63)]:
            with self.assertRaises(TypeError):
                bad()
        for bad in [lambda: layout.N(), lambda: layout.c(8), lambda: z.Layout("N").h(-1)]:
            with self.assertRaises(z.Error):
                bad()
        self.assertEqual(layout.numAxis(), 17)

    def test_lookups(self):
        layout = z.Layout("N*C16c")
        self.assertEqual([layout.has(c) for c in "NCc*H"], [True, True, True, True, False])
        self.assertIsNone(layout.get("H"))
        got = layout.get("c")
        self.assertIs(type(got), z.AxisName)
        self.assertTrue(got.same_as(layout[3]))
        self.assertEqual(z.AxisUnit(got).unit, 16)
        self.assertEqual([layout.getIndexOf(c) for c in "N*Cc"], [0, 1, 2, 3])
        with self.assertRaises(z.Error) as cm:
            layout.getIndexOf("H")
        self.assertIn("layout N*C16c has no axis 'H'", str(cm.exception))
        self.assertEqual([layout.getAxisCharName(i) for i in range(-4, 4)], list("N*CcN*Cc"))
        self.assertEqual(z.Layout.CheckAxisNameUpper("N"), True)
        self.assertEqual(z.Layout.CheckAxisNameUpper(c="n"), False)
        for member in [layout.has, layout.get, layout.getIndexOf, z.Layout.CheckAxisNameUpper]:
            with self.subTest(member=member.__name__):
                with self.assertRaises(ValueError):
                    member("NC")
                with self.assertRaises(ValueError):
                    member("")

    def test_index_bounds(self):
        layout = z.Layout("NCHW")
        for index, name in [(0, "N"), (3, "W"), (-1, "W"), (-4, "N"), (4, None), (-5, None),
                            (2 ** 62, None)]:
            with self.subTest(index=index):
                if name is None:
                    for call in [layout.getAxisCharName, layout.__getitem__, layout.eraseAxis,
                                 lambda i: layout.swapAxis(0, i)]:
                        with self.assertRaises(z.Error):
                            call(index)
                    self.assertEqual(layout.toString(), "NCHW")
                else:
                    self.assertEqual(layout.getAxisCharName(index), name)
                    self.assertEqual(layout[index].name, name)
        for bad in [1.0, "0", None]:
            with self.subTest(bad=bad), self.assertRaises(TypeError):
                layout[bad]

    def test_edits(self):
        layout = z.Layout("NCHW")
        self.assertIs(layout.swapAxis(left_index=1, right_index=3), layout)
        self.assertEqual(layout.toString(), "NWHC")
        self.assertIs(layout.eraseAxis(-1), layout)
        self.assertEqual(layout.toString(), "NWH")
        d = z.AxisName("D")
        self.assertIs(layout.insertAxis(index=1, axis_name=d), layout)
        self.assertEqual(layout.toString(), "NDWH")
        self.assertTrue(layout[1].same_as(d))
        self.assertEqual(layout.insertAxis(4, z.AxisUnit("w", 8)).toString(), "NDWH8w")
        for index, axis in [(7, z.AxisName("C")), (-8, z.AxisName("C")), (0, z.AxisName("N")),
                            (0, z.AxisName()), (0, z.AxisUnit.Init())]:
            with self.subTest(index=index, axis=axis), self.assertRaises(z.Error):
                layout.insertAxis(index, axis)
        self.assertEqual(layout.toString(), "NDWH8w")
        with self.assertRaises(TypeError):
            layout.insertAxis(0, None)

    def test_layout_identity_and_sharing(self):
        layout = z.Layout("NCHW")
        alias = z.Layout(layout)  # downcast constructor shares the node
        self.assertTrue(alias.same_as(layout))
        alias.eraseAxis(0)
        self.assertEqual(layout.toString(), "CHW")
        copy = layout.clone()
        self.assertIs(type(copy), z.Layout)
        copy.X()
        self.assertEqual((layout.toString(), copy.toString()), ("CHW", "CHW*"))
        self.assertFalse(z.Layout(z.AxisName("N")).defined())

    def test_docstrings(self):
        self.assertIn("\n\t\t\t\t向Layout中添加坐标轴n\n\t\t\t\t:param unit:\t坐标轴的单位长度\n\t\t\t\t",
                      z.Layout.n.__doc__)
        self.assertIn("\n获取坐标轴n的单位长度", z.Layout.n.__doc__)
        self.assertTrue(z.Layout.N.__doc__.endswith("\n向Layout中添加坐标轴N\n"))
        self.assertIn(":param c:\t\t\t\t坐标轴的字符名", z.Layout.CheckAxisNameUpper.__doc__)
        self.assertIn("__getitem__(self: orvane.zemi.Layout, arg0: int)", z.Layout.__getitem__.__doc__)


EMPTY_HANDLE_CALLS = """
    calls = {
        "AxisName": (z.AxisName(), ["o.name"]),
        "AxisUnit": (z.AxisUnit(), ["o.name", "o.unit", "o.setUnit(1)"]),
        "Layout": (z.Layout(), [
            "o.axis_names", "o.has('N')", "o.get('N')", "o.N()", "o.H()", "o.W()", "o.D()",
            "o.C()", "o.I()", "o.O()", "o.X()", "o.n(1)", "o.n()", "o.h()", "o.w()", "o.d()",
            "o.c()", "o.i()", "o.o()", "o.isDefault()", "o.numAxis()", "o.getIndexOf('N')",
            "o.getAxisCharName(0)", "o[0]", "o.swapAxis(0, 0)",
            "o.insertAxis(0, z.AxisName('N'))", "o.eraseAxis(0)", "o.toString()", "str(o)",
            "z.Layout.Init().insertAxis(0, z.AxisName())"]),
    }
"""

EMPTY_HANDLE_AFTER = """
    o = z.Layout()
    assert o == z.Layout() and not o.clone().defined() and type(o.clone()) is z.Layout
"""


class EmptyHandleTest(unittest.TestCase):
    def test_every_member_raises_error(self):
        results = run_empty_handle_table(self, EMPTY_HANDLE_CALLS, EMPTY_HANDLE_AFTER)
        self.assertGreater(len(results), 30)
        for name, expr, text in results:
            with self.subTest(cls=name, expr=expr):
                if expr.startswith("z.Layout.Init()"):
                    self.assertIn("is an empty AxisName handle", text)
                    continue
                self.assertTrue(text.startswith(CHECK_LINE + "\n"), text)
                # An inherited member names the class that defines it.
                expected = {"str(o)": "ObjectRef", "o.name": "AxisName"}.get(expr, name)
                self.assertTrue(text.endswith("\nempty %s handle" % expected), text)


if __name__ == "__main__":
    unittest.main()

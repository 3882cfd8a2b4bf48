"""The members every handle class gets: type_key, clone, the downcast constructor, Init."""
import unittest

import orvane.zemi as z
import _zemi_testing as t

PROBE_KEY = "orvane::zemi::testing::ProbeNode"


class TypeKey(unittest.TestCase):
    def test_class_and_instance_agree(self):
        cases = [
            (t.Probe, "orvane::zemi::testing::ProbeNode"),
            (t.Shape, "orvane::zemi::testing::ShapeNode"),
            (t.Square, "orvane::zemi::testing::SquareNode"),
            (t.Circle, "orvane::zemi::testing::CircleNode"),
        ]
        for cls, key in cases:
            with self.subTest(cls.__name__):
                self.assertEqual(cls.type_key, key)
                self.assertEqual(cls(z.ObjectRef()).type_key, key)
        self.assertEqual(t.Square.Init().typeKey(), t.Square.type_key)
        self.assertEqual(t.square_as_shape().type_key, t.Shape.type_key)

    def test_read_only(self):
        with self.assertRaises(AttributeError):
            t.Probe.Init().type_key = "x"


class Clone(unittest.TestCase):
    def test_clone_is_narrowed_to_the_class(self):
        probe = t.Probe.Init()
        probe.value = 5
        cloned = probe.clone()
        self.assertIs(type(cloned), t.Probe)
        self.assertTrue(cloned.defined())
        self.assertFalse(cloned.same_as(probe))
        self.assertEqual(cloned.value, 5)
        cloned.value = 6
        self.assertEqual(probe.value, 5)

        shape = t.square_as_shape()
        shape_clone = shape.clone()
        self.assertIs(type(shape_clone), t.Shape)
        self.assertEqual(shape_clone.typeKey(), t.Square.type_key)
        self.assertEqual(shape_clone.corners(), 4)

    def test_clone_of_a_node_of_another_class_is_empty(self):
        mistyped = t.mistyped_shape()
        self.assertTrue(mistyped.defined())
        cloned = mistyped.clone()
        self.assertIs(type(cloned), t.Shape)
        self.assertFalse(cloned.defined())

    def test_clone_of_an_empty_object(self):
        for cls in (t.Probe, t.Shape, t.Square):
            with self.subTest(cls.__name__):
                cloned = cls(z.ObjectRef()).clone()
                self.assertIs(type(cloned), cls)
                self.assertFalse(cloned.defined())

    def test_depth(self):
        child = t.Probe.Init()
        child.value = 3
        parent = t.Probe.Init()
        parent.child = child
        shallow = parent.clone()  # the default depth is 1
        self.assertTrue(shallow.child.same_as(child))
        deep = parent.clone(2)
        self.assertFalse(deep.child.same_as(child))
        self.assertEqual(t.Probe(deep.child).value, 3)
        self.assertTrue(parent.clone(depth=2).child.defined())
        with self.assertRaises(TypeError):
            parent.clone(1.5)

    def test_docstring_and_signature(self):
        self.assertTrue(t.Probe.clone.__doc__.startswith(
            "clone(self: _zemi_testing.Probe, depth: int = 1) -> _zemi_testing.Probe\n"))
        self.assertIn("\n\t\t\t\t克隆一份该对象\n\t\t\t\t:param depth:\t克隆的深度，默认为1，即浅克隆"
                      "\n\t\t\t\t:return:\t\t克隆得到的新对象\n\t\t\t\t", t.Probe.clone.__doc__)


class DowncastConstructor(unittest.TestCase):
    def test_narrowing_table(self):
        square, circle, probe = t.Square.Init(), t.Circle.Init(), t.Probe.Init()
        cases = [
            # (class, source, keeps the node)
            (t.Square, t.Shape(square), True),
            (t.Square, t.as_object(square), True),
            (t.Shape, square, True),  # the node class derives from ShapeNode
            (t.Shape, circle, True),
            (t.Circle, t.Shape(square), False),
            (t.Square, probe, False),
            (t.Probe, square, False),
            (t.Probe, z.String("s"), False),
            (t.Square, z.ObjectRef(), False),
        ]
        for cls, source, keeps in cases:
            with self.subTest(cls=cls.__name__, source=type(source).__name__):
                made = cls(source)
                self.assertIs(type(made), cls)
                self.assertIs(made.defined(), keeps)
                self.assertIs(made.same_as(source), keeps or not source.defined())

    def test_the_node_is_shared(self):
        square = t.Square.Init()
        shape = t.Shape(square)
        self.assertIsNot(shape, square)
        self.assertTrue(shape == square)
        self.assertEqual(square.use_count(), 2)
        del shape
        self.assertEqual(square.use_count(), 1)
        failed = t.Circle(square)
        self.assertFalse(failed.defined())
        self.assertEqual(square.use_count(), 1, "a failed narrowing keeps no reference")

    def test_non_handles_do_not_match(self):
        for arg in (None, 1, "x", [t.Square.Init()]):
            with self.subTest(arg=arg):
                with self.assertRaises(TypeError):
                    t.Square(arg)

    def test_it_is_the_last_constructor_overload(self):
        self.assertEqual(t.Probe([1, 2, 3]).value, 6)
        self.assertEqual(t.Probe([]).value, 0)

        class IndexableHandle(z.ObjectRef):
            def __getitem__(self, index):
                raise IndexError(index)

        made = t.Probe(IndexableHandle())
        self.assertIs(type(made), t.Probe)
        self.assertFalse(made.defined())
        doc = t.Probe.__init__.__doc__
        self.assertLess(doc.index("values: List[int]"), doc.index("将父类强制转换为子类（该类型）"))


class Init(unittest.TestCase):
    def test_init_makes_a_new_default_node(self):
        a, b = t.Probe.Init(), t.Probe.Init()
        self.assertIs(type(a), t.Probe)
        self.assertTrue(a.defined())
        self.assertFalse(a.same_as(b))
        self.assertEqual(a.typeKey(), t.Probe.type_key)
        self.assertEqual(a.value, 7)
        self.assertEqual(a.use_count(), 1)
        self.assertEqual(t.Circle.Init().corners(), 0)

    def test_abstract_classes_have_no_init(self):
        self.assertFalse(hasattr(t.Shape, "Init"))
        self.assertTrue(hasattr(t.Square, "Init"))

    def test_docstrings(self):
        self.assertTrue(t.Probe.Init.__doc__.startswith("Init() -> _zemi_testing.Probe\n"))
        self.assertIn("创建一个初始化(非空)对象", t.Probe.Init.__doc__)


class EmptyObjects(unittest.TestCase):
    def test_members_that_need_the_node_raise_naming_the_class(self):
        cases = [
            ("Probe", lambda: t.Probe(z.ObjectRef()).value),
            ("Probe", lambda: setattr(t.Probe(z.ObjectRef()), "value", 1)),
            ("Shape", lambda: t.Shape(z.ObjectRef()).corners()),
        ]
        for name, call in cases:
            with self.subTest(name):
                with self.assertRaises(z.Error) as caught:
                    call()
                self.assertEqual(str(caught.exception),
                                 "Check failed: (data_ != nullptr) is false\nempty %s handle" % name)

    def test_unhashable(self):
        with self.assertRaises(TypeError):
            hash(t.Probe.Init())


if __name__ == "__main__":
    unittest.main()

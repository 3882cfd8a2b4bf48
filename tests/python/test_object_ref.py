"""Handle semantics of ObjectRef and String."""
import unittest

import orvane.zemi as z
import _zemi_testing as t
from zemi_testing import EMPTY_CHECK


class Identity(unittest.TestCase):
    def test_two_objects_of_one_node(self):
        probe = t.Probe.Init()
        other = t.as_object(probe)
        self.assertIsNot(other, probe)
        self.assertIs(type(other), z.ObjectRef)
        self.assertTrue(other.same_as(probe))
        self.assertTrue(probe.same_as(other))
        self.assertTrue(other == probe)
        self.assertFalse(other != probe)
        self.assertFalse(other < probe or probe < other)

    def test_different_nodes(self):
        a, b = t.Probe.Init(), t.Probe.Init()
        self.assertFalse(a.same_as(b))
        self.assertFalse(a == b)
        self.assertTrue(a != b)
        self.assertNotEqual(a < b, b < a, "< orders distinct nodes one way")

    def test_empty_handles(self):
        a, b = z.ObjectRef(), z.ObjectRef()
        self.assertFalse(a.defined())
        self.assertTrue(a.same_as(b))
        self.assertTrue(a == b)
        self.assertFalse(a != b)
        self.assertFalse(a < b)
        probe = t.Probe.Init()
        self.assertFalse(a.same_as(probe))
        self.assertTrue(a != probe)

    def test_comparisons_with_non_handles_raise_type_error(self):
        handle = t.Probe.Init()
        for other in (None, 1, "Object", object()):
            for compare in (lambda: handle == other, lambda: handle != other,
                            lambda: handle < other, lambda: handle.same_as(other)):
                with self.subTest(other=other):
                    with self.assertRaises(TypeError):
                        compare()

    def test_handles_are_unhashable_including_subclasses(self):
        class Sub(z.ObjectRef):
            pass

        for handle in (z.ObjectRef(), z.String("a"), t.Probe.Init(), t.Square.Init(), Sub()):
            with self.subTest(type(handle).__name__):
                self.assertIsNone(type(handle).__hash__)
                with self.assertRaises(TypeError):
                    hash(handle)
                with self.assertRaises(TypeError):
                    {handle: 1}
                with self.assertRaises(TypeError):
                    {handle}


class Counting(unittest.TestCase):
    def test_use_count_and_unique(self):
        probe = t.Probe.Init()
        self.assertEqual(probe.use_count(), 1)
        self.assertTrue(probe.unique())
        other = t.as_object(probe)
        self.assertEqual(probe.use_count(), 2)
        self.assertEqual(other.use_count(), 2)
        self.assertFalse(probe.unique())
        del other
        self.assertEqual(probe.use_count(), 1)
        self.assertTrue(probe.unique())


class TypeKeys(unittest.TestCase):
    def test_class_property(self):
        for cls in (z.ObjectRef, z.String):
            with self.subTest(cls.__name__):
                self.assertEqual(cls.type_key, "Object")
        self.assertEqual(z.ObjectRef().type_key, "Object")
        self.assertEqual(z.String("x").type_key, "Object")
        with self.assertRaises(AttributeError):
            z.ObjectRef().type_key = "other"

    def test_type_key_of_the_node(self):
        self.assertEqual(z.String("x").typeKey(), "Object")
        probe = t.Probe.Init()
        self.assertEqual(probe.typeKey(), "orvane::zemi::testing::ProbeNode")
        self.assertEqual(t.as_object(probe).typeKey(), probe.typeKey())

    def test_type_is(self):
        probe, square = t.Probe.Init(), t.Square.Init()

        class BytesKey:
            type_key = b"orvane::zemi::testing::ProbeNode"

        class PrefixKey:
            type_key = "orvane::zemi::testing::Probe"

        cases = [
            (probe, t.Probe, True),
            (t.as_object(probe), t.Probe, True),
            (probe, z.ObjectRef, False),
            (probe, BytesKey, True),
            (probe, PrefixKey, False),
            (square, t.Square, True),
            (square, t.Shape, False),  # no subclass relation is considered
            (t.square_as_shape(), t.Square, True),
            (z.String("s"), z.String, True),
            (z.String("s"), z.ObjectRef, True),
        ]
        for handle, cls, expected in cases:
            with self.subTest(handle=type(handle).__name__, cls=cls.__name__):
                self.assertIs(handle.type_is(cls), expected)

    def test_type_is_failures(self):
        class NumberKey:
            type_key = 5

        probe = t.Probe.Init()
        with self.assertRaises(TypeError):
            probe.type_is("orvane::zemi::testing::ProbeNode")  # not a class
        with self.assertRaises(AttributeError):
            probe.type_is(int)
        with self.assertRaises(RuntimeError) as caught:
            probe.type_is(NumberKey)
        self.assertNotIsInstance(caught.exception, z.Error)


class Strings(unittest.TestCase):
    def test_construction(self):
        cases = [
            ((), True),
            (("",), True),
            ((b"",), True),
            (("abc",), False),
            ((b"abc",), False),
            ((bytearray(b"abc"),), False),
        ]
        for args, empty in cases:
            with self.subTest(args=args):
                s = z.String(*args)
                self.assertTrue(s.defined())
                self.assertIs(s.empty(), empty)
                self.assertIsInstance(s, z.ObjectRef)

    def test_text_round_trip(self):
        self.assertEqual(str(z.String("abc")), "abc")
        self.assertEqual(str(z.String(b"abc")), "abc")
        self.assertEqual(z.String("中文").toString(), "中文")
        self.assertEqual(str(z.String(b"a\x00b")), "a\x00b")
        with self.assertRaises(UnicodeDecodeError):
            str(z.String(b"\xff\xfe"))

    def test_rejected_arguments(self):
        for arg in (None, 1, 1.5, ["a"], "\ud800"):
            with self.subTest(arg=arg):
                with self.assertRaises(TypeError):
                    z.String(arg)

    def test_each_object_is_its_own_node(self):
        a, b = z.String("same"), z.String("same")
        self.assertFalse(a.same_as(b))
        self.assertFalse(a == b)


class StringForm(unittest.TestCase):
    def test_str_and_to_string_agree(self):
        probe = t.Probe.Init()
        self.assertEqual(str(probe), probe.toString())
        self.assertTrue(probe.toString().startswith("orvane::zemi::testing::ProbeNode"))

    def test_repr_is_the_default(self):
        self.assertTrue(repr(z.ObjectRef()).startswith("<orvane.zemi.ObjectRef object at 0x"))


class EmptyHandles(unittest.TestCase):
    """Members that need the node raise; the others keep working."""

    def test_members_that_need_the_node_raise(self):
        empty = z.ObjectRef()
        cases = [
            ("use_count", lambda: empty.use_count()),
            ("unique", lambda: empty.unique()),
            ("toString", lambda: empty.toString()),
            ("str", lambda: str(empty)),
            ("typeKey", lambda: empty.typeKey()),
            ("type_is", lambda: empty.type_is(z.ObjectRef)),
        ]
        for name, call in cases:
            with self.subTest(name):
                with self.assertRaises(z.Error) as caught:
                    call()
                self.assertEqual(str(caught.exception), EMPTY_CHECK + "empty ObjectRef handle")

    def test_empty_string_handle(self):
        empty = t.empty_string()
        self.assertIs(type(empty), z.String)
        self.assertFalse(empty.defined())
        with self.assertRaises(z.Error) as caught:
            empty.empty()
        self.assertEqual(str(caught.exception), EMPTY_CHECK + "empty String handle")

    def test_members_that_work_on_empty_handles(self):
        empty = z.ObjectRef()
        self.assertFalse(empty.defined())
        self.assertTrue(empty.same_as(z.ObjectRef()))
        self.assertTrue(empty == z.ObjectRef())
        self.assertFalse(empty != z.ObjectRef())
        cloned = empty.clone()
        self.assertIs(type(cloned), z.ObjectRef)
        self.assertFalse(cloned.defined())


class Clone(unittest.TestCase):
    def test_clone_is_not_narrowed(self):
        probe = t.Probe.Init()
        probe.value = 11
        cloned = t.as_object(probe).clone()
        self.assertIs(type(cloned), z.ObjectRef)
        self.assertTrue(cloned.defined())
        self.assertFalse(cloned.same_as(probe))
        self.assertEqual(cloned.typeKey(), probe.typeKey())
        self.assertEqual(t.Probe(cloned).value, 11)
        self.assertEqual(cloned.use_count(), 1)

    def test_clone_of_a_string(self):
        text = z.String("abc")
        cloned = text.clone()
        self.assertIs(type(cloned), z.ObjectRef)
        self.assertFalse(cloned.same_as(text))
        self.assertEqual(str(cloned), "abc")

    def test_depth_argument(self):
        probe = t.Probe.Init()
        self.assertTrue(t.as_object(probe).clone(depth=2).defined())
        for bad in ("1", 1.0, 2 ** 64, None):
            with self.subTest(depth=bad):
                with self.assertRaises(TypeError):
                    z.ObjectRef().clone(bad)


class Docstrings(unittest.TestCase):
    def test_class_and_member_docstrings(self):
        self.assertEqual(
            z.ObjectRef.__doc__,
            "表示ZEMI中的对象引用，可以认为是一个侵入式地智能指针，ZEMI中的所有类型都派生自此类")
        cases = [
            (z.ObjectRef.same_as, "比较引用的实例是否相同，即对象的指针是否相同"),
            (z.ObjectRef.defined, "检查引用的实例是否存在，如果对象引用了空指针则返回false"),
            (z.ObjectRef.unique, "判断引用是否唯一，即引用计数为1则返回true"),
            (z.ObjectRef.use_count, "获取引用计数"),
            (z.ObjectRef.__eq__, "重载等于运算符"),
            (z.ObjectRef.__ne__, "重载不等于运算符"),
            (z.ObjectRef.__lt__, "重载(地址)小于运算符"),
            (z.ObjectRef.toString, "获取对象的字符串表示"),
            (z.ObjectRef.typeKey, "获取所引用对象的type_key字符串，该字符串表示引用对象的类型"),
            (z.ObjectRef.type_is, "检查类型是否是字符串指定的类型"),
            (z.ObjectRef.clone, "\n\t\t\t\t克隆一份该对象\n\t\t\t\t:param depth:\t克隆的深度，默认为1，即浅克隆"
                                "\n\t\t\t\t:return:\t\t克隆得到的新对象\n\t\t\t\t"),
            (z.String.empty, "检查字符串是否为空"),
        ]
        for member, doc in cases:
            with self.subTest(member.__name__):
                self.assertTrue(member.__doc__.endswith("\n\n" + doc + "\n"), repr(member.__doc__))

    def test_signatures(self):
        self.assertTrue(z.ObjectRef.clone.__doc__.startswith(
            "clone(self: orvane.zemi.ObjectRef, depth: int = 1) -> orvane.zemi.ObjectRef"))
        self.assertTrue(z.ObjectRef.same_as.__doc__.startswith(
            "same_as(self: orvane.zemi.ObjectRef, arg0: orvane.zemi.ObjectRef) -> bool"))
        self.assertTrue(z.ObjectRef.type_is.__doc__.startswith(
            "type_is(self: orvane.zemi.ObjectRef, arg0: type) -> bool"))


if __name__ == "__main__":
    unittest.main()

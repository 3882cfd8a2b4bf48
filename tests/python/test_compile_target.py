"""Compile targets and their chip enumerations."""
import unittest

import orvane.zemi as z
from zemi_testing import CHECK_LINE

# class, Python base, type key, class doc
CLASSES = [
    (z.CompileTarget, z.ObjectRef, "orvane::zemi::CompileTargetNode", "表示算子的编译目标的类型"),
    (z.HostTarget, z.CompileTarget, "orvane::zemi::HostTargetNode", "表示Host编译目标的类型"),
    (z.FPGATarget, z.CompileTarget, "orvane::zemi::FPGATargetNode", "表示FPGA编译目标的类型"),
    (z.CustomTarget, z.CompileTarget, "orvane::zemi::CustomTargetNode", "表示Custom编译目标的类型"),
    (z.PavoTarget, z.CompileTarget, "orvane::zemi::PavoTargetNode", "表示Pavo编译目标的类型"),
    (z.FerroTarget, z.CompileTarget, "orvane::zemi::FerroTargetNode", "表示Ferro编译目标的类型"),
    (z.PallasTarget, z.CompileTarget, "orvane::zemi::PallasTargetNode", "表示Pallas编译目标的类型"),
]
TARGETS = [c[0] for c in CLASSES[1:]]

# enumeration, doc, members (name, value) in order, target class, default chip
CHIPS = [
    (z.FerroTarget_Chips, "表示细分的的Ferro后端芯片", [("FR760", 0), ("FR770", 1), ("FR750", 2)],
     z.FerroTarget, "FR760"),
    (z.PallasTarget_Chips, "表示细分的的Pallas后端芯片", [("PA540", 0), ("PA520", 1)],
     z.PallasTarget, "PA540"),
]


class ClassTreeTest(unittest.TestCase):
    def test_type_keys_bases_and_docs(self):
        for cls, base, key, doc in CLASSES:
            with self.subTest(cls=cls.__name__):
                self.assertEqual(cls.__bases__, (base,))
                self.assertEqual(cls.type_key, key)
                self.assertEqual(cls.__doc__, doc)
                self.assertEqual(cls(z.ObjectRef()).type_key, key)  # on an instance as well

    def test_init_builds_a_new_node_of_the_class(self):
        self.assertFalse(hasattr(z.CompileTarget, "Init"))
        for cls in TARGETS:
            with self.subTest(cls=cls.__name__):
                a, b = cls.Init(), cls.Init()
                self.assertIsInstance(a, cls)
                self.assertTrue(a.defined())
                self.assertEqual(a.typeKey(), cls.type_key)
                self.assertFalse(a.same_as(b))
                self.assertTrue(a != b)
                self.assertEqual(a.use_count(), 1)

    def test_constructors(self):
        # Only the chip targets have a constructor without argument, and it gives an empty handle.
        for cls in [z.CompileTarget, z.HostTarget, z.FPGATarget, z.CustomTarget, z.PavoTarget]:
            with self.subTest(cls=cls.__name__), self.assertRaises(TypeError):
                cls()
        for cls in [z.FerroTarget, z.PallasTarget]:
            with self.subTest(cls=cls.__name__):
                self.assertFalse(cls().defined())

    def test_downcast_across_the_tree(self):
        for source in TARGETS:
            node = source.Init()
            for target in [c[0] for c in CLASSES]:
                with self.subTest(source=source.__name__, target=target.__name__):
                    narrowed = target(node)
                    self.assertIsInstance(narrowed, target)
                    keeps = target in (source, z.CompileTarget)
                    self.assertEqual(narrowed.defined(), keeps)
                    self.assertEqual(narrowed.same_as(node), keeps)
                    if keeps:  # shared, not copied
                        self.assertEqual(node.use_count(), 2)
            # Back down from the base class gives the node again.
            self.assertTrue(source(z.CompileTarget(node)).same_as(node))

    def test_downcast_of_other_objects(self):
        for cls in [c[0] for c in CLASSES]:
            with self.subTest(cls=cls.__name__):
                self.assertFalse(cls(z.ObjectRef()).defined())
                self.assertFalse(cls(z.String("FR760")).defined())
                with self.assertRaises(TypeError):
                    cls(None)

    def test_clone(self):
        for cls in TARGETS:
            with self.subTest(cls=cls.__name__):
                a = cls.Init()
                for copy in (a.clone(), a.clone(2)):
                    self.assertIsInstance(copy, cls)
                    self.assertTrue(copy.defined())
                    self.assertFalse(copy.same_as(a))
                empty = cls(z.ObjectRef()).clone()
                self.assertIsInstance(empty, cls)
                self.assertFalse(empty.defined())
        self.assertEqual(z.FerroTarget(z.FR750).clone().Core, z.FR750)

    def test_unhashable(self):
        for cls in TARGETS:
            with self.subTest(cls=cls.__name__), self.assertRaises(TypeError):
                hash(cls.Init())

    def test_text(self):
        cases = [
            (z.HostTarget.Init(), "HostTarget"),
            (z.FPGATarget.Init(), "FPGATarget"),
            (z.CustomTarget.Init(), "CustomTarget"),
            (z.PavoTarget.Init(), "PavoTarget"),
            (z.FerroTarget(z.FR770), "FerroTarget(FR770)"),
            (z.PallasTarget.Init(), "PallasTarget(PA540)"),
        ]
        for target, text in cases:
            with self.subTest(text=text):
                self.assertEqual(str(target), text)
                self.assertEqual(target.toString(), text)


class ChipsTest(unittest.TestCase):
    def test_enumerations(self):
        for enum, doc, members, _, _ in CHIPS:
            with self.subTest(enum=enum.__name__):
                self.assertTrue(enum.__doc__.startswith(doc))
                self.assertEqual([(n, int(m)) for n, m in enum.__members__.items()], members)
                for name, value in members:
                    member = getattr(enum, name)
                    self.assertEqual(member.name, name)
                    self.assertEqual(int(member), value)
                    self.assertEqual(member.__index__(), value)
                    self.assertEqual(enum(value), member)
                    self.assertIn(name + " : " + name, enum.__doc__)  # each member's doc is its name
                    # Exported as a module attribute: the member itself.
                    self.assertIs(getattr(z, name), member)
                    # Scoped: never equal to a plain int.
                    self.assertFalse(member == value)
                    self.assertTrue(member != value)
                    self.assertEqual(hash(member), hash(value))
        # Equal values of two enumerations are not equal members.
        self.assertNotEqual(z.FR760, z.PA540)
        self.assertNotEqual(z.FR770, z.PA520)

    def test_not_arithmetic(self):
        with self.assertRaises(TypeError):
            z.FR760 + 1
        with self.assertRaises(TypeError):
            z.FR760 < z.FR770

    def test_construction_with_each_chip(self):
        for enum, _, members, cls, default in CHIPS:
            with self.subTest(cls=cls.__name__):
                self.assertEqual(cls.Init().Core, getattr(enum, default))
                self.assertIs(type(cls.Init().Core), enum)
                self.assertEqual(cls.Core.__doc__, enum.__doc__.split("\n")[0])
                for name, _ in members:
                    member = getattr(enum, name)
                    for target in (cls(member), cls(core=member)):
                        self.assertTrue(target.defined())
                        self.assertEqual(target.Core, member)
                        self.assertEqual(target.use_count(), 1)
                        self.assertEqual(str(target), "%s(%s)" % (cls.__name__, name))
                    # Narrowing through the base keeps the chip.
                    self.assertEqual(cls(z.CompileTarget(cls(member))).Core, member)

    def test_chip_must_be_a_member_of_its_enumeration(self):
        cases = [
            (z.FerroTarget, 2), (z.FerroTarget, z.PA540), (z.FerroTarget, None),
            (z.FerroTarget, "FR760"), (z.PallasTarget, 1), (z.PallasTarget, z.FR760),
            (z.PallasTarget, 0.0),
        ]
        for cls, value in cases:
            with self.subTest(cls=cls.__name__, value=value), self.assertRaises(TypeError):
                cls(value)

    def test_chip_value_outside_the_family(self):
        # The enumeration type accepts any int; a target cannot hold it.
        for cls, enum, value in [(z.FerroTarget, z.FerroTarget_Chips, 7),
                                 (z.PallasTarget, z.PallasTarget_Chips, -1)]:
            with self.subTest(cls=cls.__name__):
                with self.assertRaises(z.Error) as ctx:
                    cls(enum(value))
                self.assertIn("%s has no chip %d" % (cls.__name__, value), str(ctx.exception))


class EmptyHandleTest(unittest.TestCase):
    def test_members_that_need_the_node_raise(self):
        cases = [
            (lambda: z.FerroTarget().Core, "empty FerroTarget handle"),
            (lambda: z.PallasTarget().Core, "empty PallasTarget handle"),
            (lambda: z.FerroTarget(z.HostTarget.Init()).Core, "empty FerroTarget handle"),
            (lambda: z.PallasTarget(z.FerroTarget.Init()).Core, "empty PallasTarget handle"),
        ]
        inherited = [lambda t: t.typeKey(), lambda t: t.toString(), str, lambda t: t.use_count()]
        for cls in [c[0] for c in CLASSES]:
            for member in inherited:
                cases.append((lambda cls=cls, member=member: member(cls(z.ObjectRef())), "empty"))
        for call, message in cases:
            with self.subTest(message=message), self.assertRaises(z.Error) as ctx:
                call()
            self.assertIn(CHECK_LINE, str(ctx.exception))
            self.assertIn(message, str(ctx.exception))

    def test_members_that_keep_working(self):
        for cls in [c[0] for c in CLASSES]:
            with self.subTest(cls=cls.__name__):
                a, b = cls(z.ObjectRef()), cls(z.ObjectRef())
                self.assertFalse(a.defined())
                self.assertTrue(a.same_as(b))
                self.assertTrue(a == b)
                self.assertFalse(a.clone().defined())
                self.assertFalse(cls(a).defined())


if __name__ == "__main__":
    unittest.main()

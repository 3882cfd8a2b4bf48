"""Memory types: classes, conversions of addresses, identity of setAddr's
result, the downcast constructor and empty handles."""
import re
import unittest

import orvane.zemi as z
from zemi_testing import CHECK_LINE, run_empty_handle_table


class Index:
    """An int-like object (converted through __index__)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class ClassesTest(unittest.TestCase):
    def test_registration(self):
        cases = [
            # class, base, docstring, type key, has Init
            (z.MemType, z.ObjectRef, "表示存储类型的类型", "orvane::zemi::MemTypeNode", False),
            (z.HostMem, z.MemType, "表示Host存储类型", "orvane::zemi::HostMemNode", True),
            (z.OnChipMem, z.MemType, "表示OCM存储类型", "orvane::zemi::OnChipMemNode", True),
            (z.ExternalMem, z.MemType, None, "orvane::zemi::ExternalMemNode", True),
            (z.ChunkMem, z.MemType, None, "orvane::zemi::ChunkMemNode", True),
        ]
        for cls, base, doc, key, has_init in cases:
            with self.subTest(cls=cls.__name__):
                self.assertEqual(cls.__bases__, (base,))
                self.assertEqual(cls.__doc__, doc)
                self.assertEqual(cls.type_key, key)
                self.assertEqual(hasattr(cls, "Init"), has_init)
                self.assertFalse(cls().defined())
                if has_init:
                    obj = cls.Init()
                    self.assertTrue(obj.defined())
                    self.assertEqual(obj.typeKey(), key)
                    self.assertFalse(obj.same_as(cls.Init()))
                with self.assertRaises(TypeError):
                    hash(cls())

    def test_default_nodes(self):
        self.assertEqual(z.OnChipMem.Init().addr, 0)
        self.assertEqual(z.ExternalMem.Init().addr, 0)
        chunk = z.ChunkMem.Init()
        self.assertEqual((chunk.chunk_id, chunk.offset), (0, 0))

    def test_docstrings(self):
        self.assertIn("\n\t\t\t\t设置地址\n\t\t\t\t:param addr:\tOCM上的地址\n\t\t\t\t",
                      z.OnChipMem.setAddr.__doc__)
        self.assertIn(":param chunk_id:\tChunk ID\n\t\t\t\t:param offset:\t\tChunk上的偏移",
                      z.ChunkMem.__init__.__doc__)
        self.assertEqual(z.ChunkMem.offset.__doc__, "Chunk上的偏移")


class ConversionTest(unittest.TestCase):
    def test_address_arguments(self):
        ok = [
            (lambda: z.OnChipMem(16).addr, 16),
            (lambda: z.OnChipMem(2**64 - 1).addr, 2**64 - 1),
            (lambda: z.OnChipMem(True).addr, 1),
            (lambda: z.OnChipMem(Index(7)).addr, 7),
            (lambda: z.OnChipMem(addr=5).addr, 5),
            (lambda: z.ExternalMem(2**63).addr, 2**63),
            (lambda: z.ChunkMem(3, 64).chunk_id, 3),
            (lambda: z.ChunkMem(3, 64).offset, 64),
            (lambda: z.ChunkMem(chunk_id=1, offset=64).offset, 64),
            (lambda: z.ChunkMem(1, 2).setAddr(offset=9, chunk_id=8).chunk_id, 8),
        ]
        for make, expected in ok:
            self.assertEqual(make(), expected)
        bad = [
            lambda: z.OnChipMem(-1),
            lambda: z.OnChipMem(2**64),
            lambda: z.OnChipMem(1.5),
            lambda: z.OnChipMem(None),
            lambda: z.OnChipMem("16"),
            lambda: z.ExternalMem(-5),
            lambda: z.ChunkMem(3),
            lambda: z.ChunkMem(3, -1),
            lambda: z.ChunkMem(3, 1.0),
            lambda: z.OnChipMem(1).setAddr(-1),
            lambda: z.OnChipMem(1).setAddr(2.0),
            lambda: z.ChunkMem(1, 1).setAddr(1),
            lambda: z.MemType(5),
        ]
        for i, call in enumerate(bad):
            with self.subTest(case=i):
                with self.assertRaises(TypeError):
                    call()

    def test_failed_set_leaves_the_object(self):
        m = z.OnChipMem(16)
        with self.assertRaises(TypeError):
            m.setAddr(-1)
        self.assertEqual(m.addr, 16)


class IdentityTest(unittest.TestCase):
    def test_set_addr_returns_the_receiver(self):
        m = z.OnChipMem(16)
        self.assertIs(m.setAddr(32), m)
        self.assertEqual(m.addr, 32)
        e = z.ExternalMem(1)
        self.assertIs(e.setAddr(2).setAddr(3), e)
        self.assertEqual(e.addr, 3)
        c = z.ChunkMem(1, 2)
        self.assertIs(c.setAddr(3, 4), c)
        self.assertEqual((c.chunk_id, c.offset), (3, 4))

    def test_changes_are_seen_through_every_object_of_the_node(self):
        m = z.OnChipMem(16)
        alias = z.MemType(m)
        again = z.OnChipMem(alias)
        self.assertIsNot(again, m)
        again.setAddr(99)
        self.assertEqual(m.addr, 99)

    def test_clone_is_a_new_node(self):
        m = z.ChunkMem(1, 2)
        copy = m.clone()
        self.assertIs(type(copy), z.ChunkMem)
        self.assertFalse(copy.same_as(m))
        copy.setAddr(5, 6)
        self.assertEqual((m.chunk_id, m.offset), (1, 2))


class DowncastTest(unittest.TestCase):
    def test_downcast_table(self):
        on_chip, external, host = z.OnChipMem(16), z.ExternalMem(16), z.HostMem.Init()
        cases = [
            # target class, source, shares the node
            (z.MemType, on_chip, True),
            (z.MemType, host, True),
            (z.MemType, z.ChunkMem(1, 2), True),
            (z.OnChipMem, z.MemType(on_chip), True),
            (z.OnChipMem, external, False),
            (z.ExternalMem, external, True),
            (z.ExternalMem, on_chip, False),
            (z.HostMem, on_chip, False),
            (z.ChunkMem, host, False),
            (z.MemType, z.IntegerType.SInt8(), False),
            (z.OnChipMem, z.ObjectRef(), False),
            (z.MemType, z.OnChipMem(), False),
        ]
        for cls, source, shares in cases:
            with self.subTest(cls=cls.__name__, source=type(source).__name__):
                result = cls(source)
                self.assertIs(type(result), cls)
                self.assertEqual(result.defined(), shares)
                if source.defined():
                    self.assertEqual(result.same_as(source), shares)


EMPTY_HANDLE_CALLS = """
    calls = {
        "OnChipMem": (z.OnChipMem(), ["o.addr", "o.setAddr(1)", "o.typeKey()", "o.use_count()"]),
        "ExternalMem": (z.ExternalMem(), ["o.addr", "o.setAddr(1)"]),
        "ChunkMem": (z.ChunkMem(), ["o.chunk_id", "o.offset", "o.setAddr(1, 2)"]),
        "HostMem": (z.HostMem(), ["o.toString()"]),
        "MemType": (z.MemType(), ["o.typeKey()"]),
    }
"""

EMPTY_HANDLE_AFTER = """
    o = z.OnChipMem()
    assert not o.clone().defined() and type(o.clone()) is z.OnChipMem
    assert o == z.OnChipMem() and not o.defined()
"""


class EmptyHandleTest(unittest.TestCase):
    def test_every_member_raises_error(self):
        results = run_empty_handle_table(self, EMPTY_HANDLE_CALLS, EMPTY_HANDLE_AFTER)
        for name, expr, text in results:
            with self.subTest(cls=name, expr=expr):
                self.assertRegex(text, r"^%s\nempty \w+ handle$" % re.escape(CHECK_LINE))
                if expr.startswith("o.") and expr not in ("o.typeKey()", "o.use_count()",
                                                          "o.toString()"):
                    self.assertTrue(text.endswith("empty %s handle" % name), text)


if __name__ == "__main__":
    unittest.main()

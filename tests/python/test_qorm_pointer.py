"""Memory pointers: kinds, arithmetic, orderings, the operator protocol and the
text at a host pointer, bounded by the block it lies in."""
import array
import gc
import unittest

import orvane.qorm as q
import orvane.zemi as z

TOP = 2 ** 64 - 1


class KindsTest(unittest.TestCase):
    def test_kind_of_each_way_to_make_a_pointer(self):
        buf = bytearray(16)
        cases = [
            (lambda: q.MemPtr(buf), q.CPTR, False),
            (lambda: q.MemPtr(b"ab"), q.CPTR, False),
            (lambda: q.MemPtr(4096), q.ADDR, False),
            (lambda: q.MemPtr(buf, 4096), q.BOTH, False),
            (q.MemPtr.Init, q.CPTR, True),
            (q.MemPtr.NullPtr, q.CPTR, True),
            (lambda: q.MemPtr(0), q.ADDR, True),
        ]
        for make, kind, null in cases:
            p = make()
            with self.subTest(p=p):
                self.assertEqual((p.ptype(), p.isNull()), (kind, null))
        self.assertEqual(q.MemPtr(4096).addr(), 4096)
        self.assertEqual(q.MemPtr(buf, TOP).addr(), TOP)
        self.assertFalse(q.MemPtr().defined())

    def test_arguments_that_do_not_convert(self):
        for args in ([-1], [1.5], [[1, 2]], [None], [bytearray(1), -1]):
            with self.subTest(args=args), self.assertRaises(TypeError):
                q.MemPtr(*args)
        self.assertFalse(q.MemPtr(z.ObjectRef()).defined())

    def test_host_pointer_and_address_are_refused_by_the_other_kind(self):
        with self.assertRaisesRegex(z.Error, "ADDR pointer has no host pointer"):
            q.MemPtr(4096).cptr()
        with self.assertRaisesRegex(z.Error, "CPTR pointer has no physical address"):
            q.MemPtr(bytearray(1)).addr()


class ArithmeticTest(unittest.TestCase):
    def test_offsets_and_differences(self):
        buf = bytearray(b"abc\0xyz")
        p = q.MemPtr(buf)
        for result in (p + 16, 16 + p, p - 16):
            self.assertIsInstance(result, q.MemPtr)
        self.assertEqual(((p + 16) - p, p - (p + 16), (p + 5 - 2) - p), (16, -16, 3))
        both = q.MemPtr(buf, 4096) + 1
        self.assertEqual((both.ptype(), both.addr(), both.cptr()), (q.BOTH, 4097, "bc"))
        self.assertEqual((q.MemPtr(4096) + 8).addr(), 4104)
        self.assertEqual(q.MemPtr(0) - q.MemPtr(2 ** 63), -2 ** 63)

    def test_results_outside_the_address_space_raise(self):
        for expr in (lambda: q.MemPtr(TOP) + 1, lambda: q.MemPtr(3) - 4,
                     lambda: q.MemPtr(bytearray(1), TOP) + 1,
                     lambda: q.MemPtr(TOP) - q.MemPtr(0)):
            with self.assertRaises(z.Error):
                expr()

    def test_orderings_compare_one_kind_only(self):
        buf = bytearray(8)
        p = q.MemPtr(buf)
        self.assertEqual((p < p + 1, p + 1 <= p, p + 2 > p + 1, p >= p), (True, False, True, True))
        self.assertTrue(q.MemPtr(1) < q.MemPtr(2))
        with self.assertRaisesRegex(z.Error, "CPTR pointer with a ADDR pointer"):
            p < q.MemPtr(1)
        with self.assertRaisesRegex(z.Error, "BOTH pointer with a CPTR pointer"):
            q.MemPtr(buf, 1) - p
        # == is identity, whatever the orderings say.
        self.assertFalse(q.MemPtr(4096) == q.MemPtr(4096))
        self.assertTrue(q.MemPtr(4096) <= q.MemPtr(4096))

    def test_operands_that_do_not_convert_give_type_error(self):
        p = q.MemPtr(4096)
        for expr in (lambda: p + -1, lambda: p + 1.5, lambda: -1 + p, lambda: p - None,
                     lambda: p < None, lambda: p >= 3, lambda: p - "a"):
            with self.assertRaises(TypeError):
                expr()


class TextTest(unittest.TestCase):
    def test_text_inside_and_outside_the_block(self):
        buf = bytearray(b"abc\0xyz")
        p = q.MemPtr(buf)
        self.assertEqual((p.cptr(), (p + 1).cptr(), (p + 3).cptr()), ("abc", "bc", ""))
        for bad, message in [(p + 4, "no zero byte"), (p + 7, "no zero byte"),
                             (p + 8, "outside its memory block"),
                             (p - 1, "outside its memory block"),
                             (q.MemPtr.Init() + 16, "no known memory block")]:
            with self.subTest(message=message), self.assertRaisesRegex(z.Error, message):
                bad.cptr()
        self.assertIsNone(q.MemPtr.NullPtr().cptr())
        self.assertIsNone(q.MemPtr.Init().cptr())
        with self.assertRaises(UnicodeDecodeError):
            q.MemPtr(b"\xff\0").cptr()
        # A strided view is no run of bytes: its text is not read.
        with self.assertRaises(z.Error):
            q.MemPtr(memoryview(b"a\0b\0")[::2]).cptr()

    def test_pointer_from_a_buffer_keeps_the_buffer(self):
        p = q.MemPtr(bytearray(b"ab\0"))
        gc.collect()
        self.assertEqual(p.cptr(), "ab")
        data = bytearray(b"xy\0")
        p = q.MemPtr(data)
        derived = p + 1
        with self.assertRaises(BufferError):
            data.extend(b"more")  # the memory stays where the pointer says
        del p
        with self.assertRaises(BufferError):
            data.extend(b"more")  # and where a pointer computed from it says
        self.assertEqual(derived.cptr(), "y")
        del derived
        data.extend(b"more")  # the last one let go of it
        a = array.array("b", [104, 105, 0])
        self.assertEqual(q.MemPtr(a).cptr(), "hi")


if __name__ == "__main__":
    unittest.main()

"""Tensor data and Python buffers: the format tables both ways, the contiguity
rule, zero-copy views and their lifetime, copyData, read, write and fill."""
import array
import ctypes
import gc
import re
import struct
import unittest

import orvane.qorm as q
import orvane.zemi as z
from _data_testing import Exporter

import zemi_testing

REGION = q.HostDevice.MemRegion()
NOT_CONTIGUOUS = "The innermost dimension is not stored continuously in memory."


def typed(element, *shape):
    return zemi_testing.tensor(element, shape)


def element_name(t):
    return str(t.dtype().element_dtype)


class ImportTest(unittest.TestCase):
    def test_formats_map_to_element_types_and_back(self):
        I, F = z.IntegerType, z.FloatType
        cases = [("b", I.SInt8(), "b"), ("B", I.UInt8(), "B"), ("h", I.SInt16(), "h"),
                 ("H", I.UInt16(), "H"), ("i", I.SInt32(), "i"), ("I", I.UInt32(), "I"),
                 ("l", I.SInt64(), "q"), ("q", I.SInt64(), "q"), ("L", I.UInt64(), "Q"),
                 ("Q", I.UInt64(), "Q"), ("f", F.FP32(), "f"), ("d", F.FP64(), "d")]
        for code, element, exported in cases:
            with self.subTest(code=code):
                t = q.Tensor(array.array(code, [1, 2, 3]))
                self.assertEqual(str(t.dtype().element_dtype), str(element))
                self.assertTrue(t.isOn(REGION) and t.isReady())
                m = memoryview(t)
                self.assertEqual((m.format, m.shape, m.tolist()), (exported, (3,), [1, 2, 3]))

    def test_shape_layout_and_given_type(self):
        matrix = memoryview(array.array("f", range(6))).cast("B").cast("f", [2, 3])
        t = q.Tensor(matrix, z.Layout.Default(2))
        m = memoryview(t)
        self.assertEqual((m.format, m.itemsize, m.shape, m.strides), ("f", 4, (2, 3), (12, 4)))
        self.assertEqual(list(t.dtype().shape), [2, 3])
        # A given type takes the buffer's first bytes, whatever its format says.
        given = q.Tensor(b"\x01\x02\x03\x04\x05", typed(z.IntegerType.SInt16(), 2))
        self.assertEqual(memoryview(given).tolist(), [0x0201, 0x0403])

    def test_refused_imports(self):
        strided_rows = memoryview(array.array("f", range(12))).cast("B").cast("f", [4, 3])[::2]
        cases = [
            (lambda: q.Tensor(Exporter(bytes(8), "e", 2, [4])), "Unknown scalar format e."),
            (lambda: q.Tensor((ctypes.c_float * 2)()), "Unknown scalar format <f."),
            (lambda: q.Tensor(memoryview(b"\0\1").cast("?")), "Unknown scalar format ?."),
            (lambda: q.Tensor(Exporter(bytes(8), "2f", 8, [1])), "Unknown scalar format 2f."),
            (lambda: q.Tensor(strided_rows), NOT_CONTIGUOUS),
            (lambda: q.Tensor(memoryview(array.array("f", range(6)))[::2]), NOT_CONTIGUOUS),
            (lambda: q.Tensor(Exporter(bytes(24), "f", 4, [3, 2], [4, 12])), NOT_CONTIGUOUS),
            (lambda: q.Tensor(strided_rows, zemi_testing.f32(2)), NOT_CONTIGUOUS),
            (lambda: q.Tensor(b"abc", zemi_testing.f32(1)), short(4, 3)),
        ]
        before = len(REGION.memManager().getAllMemChunk())
        for make, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(z.Error) as caught:
                    make()
                self.assertIn(message, str(caught.exception))
        gc.collect()
        self.assertEqual(len(REGION.memManager().getAllMemChunk()), before)


class ExportTest(unittest.TestCase):
    def test_views_write_through_both_ways(self):
        t = q.Tensor(array.array("f", [1, 2, 3, 4]))
        m = memoryview(t)
        self.assertEqual((m.format, m.shape, m.strides, m.readonly), ("f", (4,), (4,), False))
        m[1] = 20.0
        out = bytearray(4)
        t.read(out, 4, 4)
        self.assertEqual(struct.unpack("f", out)[0], 20.0)
        t.write(8, struct.pack("f", 30.0), 4)
        self.assertEqual(m[2], 30.0)
        self.assertEqual(memoryview(t).obj, t)

    def test_element_types_and_refusals(self):
        I = z.IntegerType
        q8 = z.QuantizedType(z.QuantizedScaleArray([0.5]), I.SInt8())
        cases = [
            (typed(q8, 2), "b", 1),
            (typed(z.BoolType.Init(), 2), "", 1),
            (typed(z.FloatType.FP64()), "d", 8),
        ]
        for tt, fmt, itemsize in cases:
            with self.subTest(element=str(tt.element_dtype)):
                t = q.Tensor(tt).mallocOn(REGION)
                m = memoryview(t)
                self.assertEqual((m.format, m.itemsize), (fmt, itemsize))
        scalar = memoryview(q.Tensor(typed(z.FloatType.FP64())).mallocOn(REGION))
        self.assertEqual((scalar.ndim, scalar.shape, scalar.nbytes), (0, (), 8))
        self.assertEqual(str(q.Tensor(q.Tensor(typed(q8, 2)).mallocOn(REGION)).dtype().element_dtype),
                         str(I.SInt8()))
        fp16 = z.FloatType.FP16()
        s = fp16.semantics()
        refusals = [
            (lambda: q.Tensor(typed(fp16, 2)).mallocOn(REGION),
             "Unsupported FloatType, emax = %d, emin = %d, precision = %d, bits = %d."
             % (s.emax, s.emin, s.precision, s.bits)),
            (lambda: q.Tensor(typed(I.SInt(4), 2)).mallocOn(REGION),
             "Unsupported IntegerType, signed = true, bits = 4."),
            (lambda: q.Tensor(typed(z.FloatType.FP32(), 2)),
             "Check failed: (this->hasData()) is false\nThe tensor has no chunk allocated!"),
            (lambda: q.Tensor(typed(z.FloatType.FP32(), 2), REGION.malloc(q.MemPtr(4096), 8, None)),
             "Check failed: (self.data().ptype() != PtrType::ADDR) is false\n"
             "The Tensor's memchunk is of ADDR type, can't be converted to buffer!"),
        ]
        for make, message in refusals:
            with self.subTest(message=message):
                t = make()
                with self.assertRaises(z.Error) as caught:
                    memoryview(t)
                self.assertIn(message, str(caught.exception))

    def test_views_keep_replaced_and_freed_memory(self):
        t = q.Tensor(array.array("i", [1, 2]))
        views = [memoryview(t)]
        t.mallocOn(REGION)
        views.append(memoryview(t))
        t.setData(REGION.malloc(8, False))
        views.append(memoryview(t))
        t.chunk().free()
        for view, expected in zip(views, ([1, 2], [0, 0], [0, 0])):
            self.assertEqual(view.tolist(), expected)
            view[0] = 5
        with self.assertRaisesRegex(z.Error, "the chunk was freed"):
            memoryview(t)

        freed, mem = [], bytearray(8)
        chunk = REGION.malloc(q.MemPtr(mem), 8, lambda ptr: freed.append(ptr))
        caller = q.Tensor(typed(z.IntegerType.SInt32(), 2), chunk)
        view = memoryview(caller)
        chunk.free()
        self.assertEqual(freed, [])
        view[1] = 7
        self.assertEqual(struct.unpack("2i", mem), (0, 7))
        view.release()
        self.assertEqual(len(freed), 1)


def short(need, have):
    return ("Check failed: (buffer_bytes >= data_bytes) is false\n"
            "Params need %d bytes, but buffer has only %d." % (need, have))


class CopyTest(unittest.TestCase):
    def test_copy_data_takes_the_first_bytes(self):
        t = q.Tensor(zemi_testing.f32(4)).mallocOn(REGION)
        t.copyData(bytes(range(20)))
        self.assertEqual(bytes(memoryview(t).cast("B")), bytes(range(16)))

    def test_every_copy_checks_the_size_first_with_the_words_of_copy_data(self):
        # copyData, the constructor with a given type, read and write of tensors and chunks:
        # a short buffer is refused with one check line and message, before a strided one.
        def strided(n):
            return memoryview(bytearray(2 * n))[::2]

        f32 = zemi_testing.f32(4)
        tensor = q.Tensor(array.array("f", [1, 2, 3, 4]))
        chunk = REGION.malloc(16)
        chunk.write(0, bytes(range(16)), 16)
        copies = [
            ("Tensor.copyData", lambda b: tensor.copyData(b)),
            ("Tensor(b, dtype)", lambda b: q.Tensor(b, f32)),
            ("Tensor.write", lambda b: tensor.write(0, b, 16)),
            ("Tensor.read", lambda b: tensor.read(b, 0, 16)),
            ("MemChunk.write", lambda b: chunk.write(0, b, 16)),
            ("MemChunk.read", lambda b: chunk.read(b, 0, 16)),
        ]
        buffers = [
            ("short", bytearray(10), short(16, 10)),
            ("short and strided", strided(8), short(16, 8)),
            ("strided", strided(16), "The innermost dimension is not stored continuously in memory."),
        ]
        before = (bytes(memoryview(tensor).cast("B")), bytearray(16))
        chunk.read(before[1], 0, 16)
        for name, copy in copies:
            for kind, buffer, message in buffers:
                with self.subTest(copy=name, buffer=kind):
                    with self.assertRaises(z.Error) as caught:
                        copy(buffer)
                    self.assertEqual(str(caught.exception), message)
        after = (bytes(memoryview(tensor).cast("B")), bytearray(16))
        chunk.read(after[1], 0, 16)
        self.assertEqual(after, before)

    def test_read_and_write_refusals(self):
        t = q.Tensor(array.array("f", [1, 2, 3, 4]))
        before = bytes(memoryview(t).cast("B"))
        with self.assertRaisesRegex(z.Error, "pass the end of the tensor's 16"):
            t.write(14, b"abcd", 4)
        self.assertEqual(bytes(memoryview(t).cast("B")), before)
        with self.assertRaises(BufferError):
            t.read(bytes(4), 0, 4)
        with self.assertRaises(TypeError):
            t.write(dest_offset=0, src=b"abcd", byte_size=4)


class FillTest(unittest.TestCase):
    def test_forms_by_element_type(self):
        I = z.IntegerType
        cases = [
            (z.FloatType.FP32(), lambda i: i * 0.5, "f", [0.0, 0.5, 1.0]),
            (z.FloatType.FP32(), lambda i: i, "f", [0.0, 1.0, 2.0]),
            (I.SInt32(), lambda i: -i, "i", [0, -1, -2]),
            (I.SInt32(), lambda i: 2 ** 31 - 1 - i, "i", [2 ** 31 - 1, 2 ** 31 - 2, 2 ** 31 - 3]),
            (I.UInt32(), lambda i: 2 ** 32 - 1 - i, "I", [2 ** 32 - 1, 2 ** 32 - 2, 2 ** 32 - 3]),
            # Every integer width takes ints over the whole range of its element.
            (I.UInt8(), lambda i: 255 - 127 * i, "B", [255, 128, 1]),
            (I.SInt8(), lambda i: 127 - 127 * i, "b", [127, 0, -127]),
            (I.SInt8(), lambda i: -128 + i, "b", [-128, -127, -126]),
            (I.UInt16(), lambda i: 65535 - 300 * i, "H", [65535, 65235, 64935]),
            (I.SInt16(), lambda i: -32768 + 32767 * i, "h", [-32768, -1, 32766]),
            (I.SInt64(), lambda i: -2 ** 63 + (2 ** 62) * i, "q", [-2 ** 63, -2 ** 62, 0]),
            (I.UInt64(), lambda i: 2 ** 64 - 1 - 2 ** 40 * i, "Q",
             [2 ** 64 - 1, 2 ** 64 - 1 - 2 ** 40, 2 ** 64 - 1 - 2 ** 41]),
            (z.QuantizedType(z.QuantizedScaleArray([0.5]), I.UInt8()), lambda i: 200 + i, "B",
             [200, 201, 202]),
        ]
        for element, f, fmt, expected in cases:
            with self.subTest(element=str(element), expected=expected):
                t = q.Tensor(typed(element, 3)).mallocOn(REGION)
                self.assertIs(t.fill(f), t)
                self.assertEqual(memoryview(t).cast("B").cast(fmt).tolist(), expected)

    def test_fill_writes_only_the_tensors_own_bytes(self):
        chunk = REGION.malloc(16)
        chunk.write(0, b"\xee" * 16, 16)
        t = q.Tensor(typed(z.IntegerType.SInt32(), 2), chunk, 4)
        t.fill(lambda i: i + 1)
        out = bytearray(16)
        chunk.read(out, 0, 16)
        self.assertEqual(out, b"\xee" * 4 + struct.pack("2i", 1, 2) + b"\xee" * 4)

    def test_refusals_write_nothing(self):
        I = z.IntegerType
        calls = []

        def counting(i):
            calls.append(i)
            return 0

        def failing(i):
            if i == 1:
                raise KeyError("generator")
            return 1

        cases = [
            (I.SInt32(), lambda i: 1.5, z.Error, "got a float"),
            (I.SInt32(), lambda i: 2 ** 31, z.Error, "outside -2147483648 ... 2147483647"),
            (I.UInt32(), lambda i: -1, z.Error, "outside 0 ... 4294967295"),
            (I.SInt32(), lambda i: "1", z.Error, "got a str"),
            (z.FloatType.FP32(), lambda i: "x", RuntimeError, ""),
            (z.FloatType.FP32(), failing, KeyError, "generator"),
            (z.FloatType.FP64(), counting, z.Error, "sizeof(T) not match element_dtype, 32 vs. 64"),
            (I.UInt8(), lambda i: 256, z.Error, "outside 0 ... 255"),
            (I.UInt8(), lambda i: -1, z.Error, "outside 0 ... 255"),
            (I.SInt8(), lambda i: -129, z.Error, "outside -128 ... 127"),
            (I.SInt16(), lambda i: 2 ** 15, z.Error, "outside -32768 ... 32767"),
            (I.UInt16(), lambda i: 2 ** 16, z.Error, "outside 0 ... 65535"),
            (I.SInt64(), lambda i: 2 ** 63, z.Error, "outside -9223372036854775808 ... "),
            (I.UInt64(), lambda i: 2 ** 64, z.Error, "outside 0 ... 18446744073709551615"),
            (I.UInt64(), lambda i: -1, z.Error, "outside 0 ... 18446744073709551615"),
            (I.SInt16(), lambda i: 0.0, z.Error, "got a float"),
        ]
        for element, f, error, message in cases:
            with self.subTest(element=str(element), message=message):
                t = q.Tensor(typed(element, 2)).mallocOn(REGION)
                with self.assertRaisesRegex(error, re.escape(message)):
                    t.fill(f)
                self.assertEqual(set(bytes(memoryview(t).cast("B"))), {0})
        self.assertEqual(calls, [])
        with self.assertRaises(z.Error) as caught:
            q.Tensor(typed(z.FloatType.FP32(), 2)).fill(counting)
        self.assertIn("The tensor has no chunk allocated!", str(caught.exception))
        self.assertEqual(calls, [])


if __name__ == "__main__":
    unittest.main()

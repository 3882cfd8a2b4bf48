"""Params: constructors, flags and the exchange of data with Python buffers."""
import struct
import unittest
from array import array

import orvane.zemi as z
from _data_testing import Exporter
from zemi_testing import run_python, tensor


def fp32_matrix():
    """A memoryview of floats 0..5, shape (2, 3)."""
    return memoryview(array("f", range(6))).cast("B").cast("f", [2, 3])


class Constructors(unittest.TestCase):
    def test_overloads(self):
        t = tensor(z.FloatType.FP32(), [2, 3])
        self.assertFalse(z.Params().defined())
        p = z.Params(t)
        self.assertEqual((p.name, p.hasData(), p.isSwap()), ("", False, False))
        self.assertTrue(p.tensorType().same_as(t))
        self.assertTrue(z.Params(t, True).isSwap())
        named = z.Params("w", t, swap=True)
        self.assertEqual(named.name, "w")
        self.assertTrue(named.isSwap())
        mem = z.OnChipMem(1)
        self.assertTrue(z.Params("w", t, mem).mtype.same_as(mem))
        self.assertNotEqual(z.Params(t).v_id, z.Params(t).v_id)
        init = z.Params.Init()
        self.assertEqual((init.v_id, init.name, init.hasData()), (-1, "", False))
        for args in [("x",), ("x", z.FloatType.FP32()), (None,), (1.5,)]:
            with self.subTest(args=args), self.assertRaises(TypeError):
                z.Params(*args)

    def test_from_buffer(self):
        p = z.Params(fp32_matrix(), "w", z.Layout.Default(2), swap=True)
        self.assertEqual((p.name, p.isSwap(), p.hasData()), ("w", True, True))
        self.assertEqual(p.tensorType().shape, [2, 3])
        self.assertTrue(p.tensorType().element_dtype.isFP32())
        self.assertEqual(p.tensorType().layout.numAxis(), 2)
        self.assertEqual(z.Params(b"\1\2").tensorType().layout.numAxis(), 0)  # Default(0)
        self.assertEqual(memoryview(p).tolist(), [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]])
        # bytes are accepted as unsigned bytes
        b = z.Params(b"\1\2\3")
        self.assertTrue(b.tensorType().element_dtype.isUInt8())
        self.assertEqual(bytes(b), b"\1\2\3")

    def test_the_parameter_owns_a_copy(self):
        source = array("i", [1, 2, 3])
        p = z.Params(source)
        source[0] = 100
        self.assertEqual(memoryview(p).tolist(), [1, 2, 3])
        # A Params argument is a buffer too: a new node with a copy of the data.
        q = z.Params(p)
        self.assertFalse(q.same_as(p))
        memoryview(q)[0] = 9
        self.assertEqual(memoryview(p).tolist(), [1, 2, 3])
        self.assertEqual((q.name, q.isSwap()), ("", False))
        # A Value over a parameter node takes the downcast constructor.
        self.assertTrue(z.Params(z.Value(p)).same_as(p))
        self.assertFalse(z.Params(z.Value("v", tensor(z.FloatType.FP32(), [1]))).defined())

    def test_flags_and_chaining(self):
        p = z.Params(tensor(z.FloatType.FP32(), [1]))
        self.assertFalse(p.isLazyLoaded() or p.isAllowNoData())
        self.assertIs(p.setLazy(True), p)
        self.assertIs(p.setAllowNoData(True).setLazy(False), p)
        self.assertEqual((p.isLazyLoaded(), p.isAllowNoData()), (False, True))
        other = z.Params(z.Value(p))
        self.assertTrue(other.isAllowNoData(), "flags live in the shared node")
        filled = p.fill(lambda i: 1.0)
        self.assertIsNot(filled, p)
        self.assertIs(type(filled), z.Params)
        self.assertTrue(filled.same_as(p))

    def test_clone_copies_the_bytes(self):
        p = z.Params(array("f", [1, 2]))
        c = p.clone()
        self.assertIs(type(c), z.Params)
        self.assertFalse(c.same_as(p))
        c.copyData(array("f", [5, 6]))
        self.assertEqual(memoryview(p).tolist(), [1.0, 2.0])
        self.assertEqual(memoryview(c).tolist(), [5.0, 6.0])


# import format, element predicate, export format, values
FORMATS = [
    ("b", "isSInt8", "b", [-128, 0, 127]),
    ("B", "isUInt8", "B", [0, 255]),
    ("h", "isSInt16", "h", [-32768, 32767]),
    ("H", "isUInt16", "H", [0, 65535]),
    ("i", "isSInt32", "i", [-2 ** 31, 2 ** 31 - 1]),
    ("I", "isUInt32", "I", [0, 2 ** 32 - 1]),
    ("l", "isSInt64", "q", [-2 ** 63, 2 ** 63 - 1]),
    ("q", "isSInt64", "q", [-2 ** 63, 2 ** 63 - 1]),
    ("L", "isUInt64", "Q", [0, 2 ** 64 - 1]),
    ("Q", "isUInt64", "Q", [0, 2 ** 64 - 1]),
    ("f", "isFP32", "f", [0.5, -1.25]),
    ("d", "isFP64", "d", [0.1, -1e300]),
]


class BufferFormats(unittest.TestCase):
    def test_both_ways(self):
        for fmt, predicate, exported, values in FORMATS:
            with self.subTest(format=fmt):
                p = z.Params(array(fmt, values))
                element = p.tensorType().element_dtype
                self.assertTrue(getattr(element, predicate)())
                m = memoryview(p)
                self.assertEqual(m.format, exported)
                self.assertEqual(m.itemsize, struct.calcsize(fmt))
                self.assertEqual((m.shape, m.strides), ((len(values),), (m.itemsize,)))
                self.assertFalse(m.readonly)
                self.assertEqual(m.tolist(), values)

    def test_export_shapes_and_strides(self):
        cases = [
            ([2, 3, 4], (48, 16, 4)),
            ([5], (4,)),
            ([1, 1], (4, 4)),
            ([0, 3], (12, 4)),
        ]
        for shape, strides in cases:
            with self.subTest(shape=shape):
                p = z.Params(tensor(z.FloatType.FP32(), shape))
                p.fill(lambda i: float(i))
                m = memoryview(p)
                self.assertEqual((m.shape, m.strides, m.format), (tuple(shape), strides, "f"))
                self.assertTrue(m.c_contiguous)

    def test_zero_dimensional(self):
        p = z.Params(Exporter(struct.pack("f", 2.5), "f", 4, []))
        self.assertEqual(p.tensorType().shape, [])
        m = memoryview(p)
        self.assertEqual((m.ndim, m.shape, m.tolist()), (0, (), 2.5))

    def test_quantized_types_export_their_storage_type(self):
        for storage, fmt, raw, values in [
            (z.IntegerType.SInt8(), "b", b"\x01\xff", [1, -1]),
            (z.IntegerType.UInt16(), "H", b"\x01\x00\xff\xff", [1, 65535]),
        ]:
            with self.subTest(format=fmt):
                q = z.QuantizedType(z.QuantizedScaleArray([1.0]), storage)
                p = z.Params(tensor(q, [2]))
                p.copyData(raw)
                self.assertEqual((memoryview(p).format, memoryview(p).tolist()), (fmt, values))

    def test_refused_exports(self):
        def with_data(element, shape, raw):
            p = z.Params(tensor(element, shape))
            p.copyData(raw)
            return p

        cases = [
            (z.Params.Init(), "Params has no TensorType"),
            (z.Params(tensor(z.FloatType.FP32(), [2])), "Params has no data"),
            (with_data(z.FloatType.FP16(), [2], bytes(4)),
             "Unsupported FloatType, emax = 15, emin = -14, precision = 11, bits = 16"),
            (with_data(z.IntegerType(False, 12), [2], bytes(3)),
             "Unsupported IntegerType, signed = false, bits = 12"),
            (with_data(z.BoolType.Init(), [2], bytes(2)), "Unsupported element type bool"),
        ]
        for p, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(z.Error) as caught:
                    memoryview(p)
                self.assertIn(message, str(caught.exception))
                with self.assertRaises(z.Error):
                    array("b").frombytes(p)

    def test_refused_imports(self):
        matrix = fp32_matrix()
        not_contiguous = "The innermost dimension is not stored continuously in memory"
        cases = [
            (matrix[::-1], not_contiguous),  # reversed rows
            (memoryview(array("f", range(12))).cast("B").cast("f", [4, 3])[::2], not_contiguous),
            (memoryview(array("f", range(6)))[::2], not_contiguous),
            (Exporter(bytes(24), "f", 4, [2, 3], [4, 8]), not_contiguous),  # column-major
            (Exporter(bytes(24), "f", 4, [3, 2], [4, 12]), not_contiguous),  # transposed
            (Exporter(bytes(8), "e", 2, [4]), "Unknown scalar format e"),
            (Exporter(bytes(8), "<f", 4, [2]), "Unknown scalar format <f"),
            (Exporter(bytes(8), "2f", 8, [1]), "Unknown scalar format 2f"),
            (memoryview(b"\0\1").cast("?"), "Unknown scalar format ?"),
            (memoryview(b"ab").cast("c"), "Unknown scalar format c"),
            # an exporter whose item size is not its format's: the byte length decides
            (Exporter(bytes(8), "d", 4, [2]), "Params need 16 bytes, but buffer has 8"),
            (Exporter(bytes(8), "f", 8, [1], [8]), "Params need 4 bytes, but buffer has 8"),
            (Exporter(bytes(12), "f", 4, [2], None, 12), not_contiguous),
        ]
        for buffer, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(z.Error) as caught:
                    z.Params(buffer)
                self.assertIn(message, str(caught.exception))

    def test_accepted_imports(self):
        # Strides of extent-1 dimensions address nothing; exporters without strides are row-major.
        cases = [
            (Exporter(struct.pack("3f", 1, 2, 3), "f", 4, [1, 3], [999, 4]), [[1.0, 2.0, 3.0]]),
            (Exporter(struct.pack("2i", 7, 8), "i", 4, [2]), [7, 8]),
            (Exporter(b"", "f", 4, [0, 3], [4, 8]), []),
        ]
        for buffer, values in cases:
            with self.subTest(values=values):
                self.assertEqual(memoryview(z.Params(buffer)).tolist(), values)

    def test_import_releases_the_exporters_buffer(self):
        e = Exporter(bytes(8), "f", 4, [2])
        z.Params(e)
        self.assertEqual(e.exports, 0)
        with self.assertRaises(z.Error):
            z.Params(Exporter(bytes(8), "e", 2, [4]))
        bad = Exporter(bytes(8), "f", 4, [2], [8])
        with self.assertRaises(z.Error):
            z.Params(bad)
        self.assertEqual(bad.exports, 0)


class CopyIntoParams(unittest.TestCase):
    def setUp(self):
        self.p = z.Params(array("f", [1, 2, 3]))

    def test_copy_and_set_write_in_place(self):
        view = memoryview(self.p)
        self.assertEqual(self.p.copyData(array("f", [4, 5, 6])), 12)
        self.assertEqual(view.tolist(), [4.0, 5.0, 6.0])
        self.assertIsNone(self.p.setData(array("f", [7, 8, 9])))
        self.assertEqual(view.tolist(), [7.0, 8.0, 9.0])
        # Raw bytes of any format with the right length.
        self.p.setData(struct.pack("3i", 0, 0, 0x3F800000))
        self.assertEqual(view.tolist(), [0.0, 0.0, 1.0])
        # From its own view.
        self.assertEqual(self.p.copyData(view), 12)
        self.assertEqual(view.tolist(), [0.0, 0.0, 1.0])

    def test_allocates_when_there_is_no_data(self):
        p = z.Params(z.TensorType(z.IntegerType.SInt16(), [2], z.Layout.Default(1)))
        self.assertEqual(p.copyData(b"\1\0\2\0"), 4)
        self.assertTrue(p.hasData())
        self.assertEqual(memoryview(p).tolist(), [1, 2])

    def test_refusals_leave_the_data(self):
        cases = [
            (self.p.setData, b"\0" * 11,
             "Check failed: (buffer_bytes == data_bytes) is false\nParams need 12 bytes, but buffer has 11"),
            (self.p.copyData, b"\0" * 13,
             "Check failed: (buffer_bytes == data_bytes) is false\nParams need 12 bytes, but buffer has 13"),
            (self.p.setData, memoryview(array("f", range(6)))[::2],
             "Check failed: (is_buffer_continuous(b)) is false\n"
             "The innermost dimension is not stored continuously in memory"),
            (self.p.copyData, Exporter(bytes(12), "f", 4, [3], [-4]),
             "Check failed: (is_buffer_continuous(b)) is false\n"
             "The innermost dimension is not stored continuously in memory"),
            (z.Params.Init().setData, b"", "Params has no TensorType"),
            (z.Params.Init().copyData, b"", "Params has no TensorType"),
        ]
        for member, buffer, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(z.Error) as caught:
                    member(buffer)
                self.assertIn(message, str(caught.exception))
                self.assertEqual(memoryview(self.p).tolist(), [1.0, 2.0, 3.0])
        for member in (self.p.setData, self.p.copyData):
            with self.assertRaises(TypeError):
                member("not a buffer")


class Fill(unittest.TestCase):
    def test_float_parameter_gets_floats_in_index_order(self):
        p = z.Params(tensor(z.FloatType.FP32(), [4]))
        asked = []

        def gen(i):
            asked.append(i)
            return i * 0.5

        p.fill(gen)
        self.assertEqual(asked, [0, 1, 2, 3])
        self.assertEqual(memoryview(p).tolist(), [0.0, 0.5, 1.0, 1.5])
        p.fill(lambda i: 3)  # ints convert to floats
        self.assertEqual(memoryview(p).tolist(), [3.0] * 4)

    def test_integer_parameters_get_integers(self):
        cases = [
            (z.IntegerType.SInt32(), lambda i: 2 ** 31 - 1 - i, [2 ** 31 - 1, 2 ** 31 - 2]),
            (z.IntegerType.SInt32(), lambda i: -2 ** 31 + i, [-2 ** 31, -2 ** 31 + 1]),
            (z.IntegerType.UInt32(), lambda i: 2 ** 32 - 1 - i, [2 ** 32 - 1, 2 ** 32 - 2]),
            (z.IntegerType.SInt32(), lambda i: 16777217, [16777217, 16777217]),  # not a float32
        ]
        for element, gen, values in cases:
            with self.subTest(values=values):
                p = z.Params(tensor(element, [2]))
                p.fill(gen)
                self.assertEqual(memoryview(p).tolist(), values)

    def test_refusals_keep_the_old_data(self):
        p = z.Params(array("i", [1, 2, 3]))

        def boom(i):
            if i == 1:
                raise KeyError("stop")
            return 5

        cases = [
            (boom, KeyError),
            (lambda i: 1.5, RuntimeError),  # an int parameter takes no float
            (lambda i: 2 ** 31, RuntimeError),
            (lambda i: "x", RuntimeError),
            (None, RuntimeError),  # an empty callable
        ]
        for gen, error in cases:
            with self.subTest(error=error.__name__):
                with self.assertRaises(error):
                    p.fill(gen)
                self.assertEqual(memoryview(p).tolist(), [1, 2, 3])
        empty = z.Params(tensor(z.FloatType.FP32(), [0]))
        empty.fill(None)  # never called without elements
        self.assertTrue(empty.hasData())

    def test_width_and_type_checks(self):
        cases = [
            (z.Params(tensor(z.IntegerType.SInt8(), [2])),
             "Check failed: (tbits == sbits) is false\nsizeof(T) not match element_dtype, 32 vs. 8"),
            (z.Params(tensor(z.FloatType.FP64(), [2])),
             "Check failed: (tbits == sbits) is false\nsizeof(T) not match element_dtype, 32 vs. 64"),
            (z.Params(tensor(z.BoolType.Init(), [2])), "sizeof(T) not match element_dtype, 32 vs. 8"),
            (z.Params.Init(), "Params has no TensorType"),
        ]
        for p, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(z.Error) as caught:
                    p.fill(lambda i: 0)
                self.assertIn(message, str(caught.exception))
                self.assertFalse(p.hasData())

    def test_a_callable_changing_the_type_never_gets_a_buffer_of_another_size(self):
        # Run in a child interpreter: a write past a buffer would end it.
        result = run_python("""
            import orvane.zemi as z
            f32 = lambda *s: z.TensorType(z.FloatType.FP32(), list(s), z.Layout.Default(len(s)))
            for swap in (True, False):
                for new_shape in ([1], [200000], [100000]):
                    p = z.Params(f32(100000), swap)
                    def gen(i):
                        if i == 0:
                            p.setDType(f32(*new_shape))
                        return 1.0
                    try:
                        p.fill(gen)
                        print(swap, new_shape, "filled", len(memoryview(p).cast("B")))
                    except z.Error as e:
                        print(swap, new_shape, "Error", p.hasData(), str(e).splitlines()[1].split(":")[0])
        """)
        self.assertEqual(result.returncode, 0, result.stdout)
        changed = "Error False the type of Params changed while fill ran"
        self.assertEqual(result.stdout.splitlines(), [
            "True [1] " + changed, "True [200000] " + changed, "True [100000] filled 400000",
            "False [1] " + changed, "False [200000] " + changed, "False [100000] filled 400000",
        ])

    def test_swapped_parameter(self):
        p = z.Params(array("f", [1, 2]), swap=True)
        self.assertTrue(p.isSwap())
        old = memoryview(p)
        p.fill(lambda i: 10.0 + i)
        self.assertEqual(memoryview(p).tolist(), [10.0, 11.0])
        self.assertEqual(old.tolist(), [1.0, 2.0])
        again = memoryview(p)
        p.fill(lambda i: 0.0)
        self.assertEqual(again.tolist(), [10.0, 11.0])


class ViewLifetime(unittest.TestCase):
    """A view keeps the bytes it shows, whatever happens to the parameter."""

    def test_views_outlive_fill_set_data_and_the_parameter(self):
        p = z.Params(fp32_matrix())
        m = memoryview(p)
        m[0, 0] = 9.0
        self.assertEqual(memoryview(p)[0, 0], 9.0)
        old = memoryview(p)
        p.fill(lambda i: float(-i))
        garbage = [bytearray(24) for _ in range(64)]  # reuse freed memory if any
        self.assertEqual(old.tolist(), [[9.0, 1.0, 2.0], [3.0, 4.0, 5.0]])
        old[1, 1] = 7.0  # writes into the old bytes, not the new data
        self.assertEqual(memoryview(p).tolist(), [[0.0, -1.0, -2.0], [-3.0, -4.0, -5.0]])

        # setData with a new size puts in a new buffer; the view keeps the old one.
        shown = memoryview(p)
        p.setDType(tensor(z.FloatType.FP32(), [4]))
        p.setData(array("f", [1, 2, 3, 4]))
        self.assertEqual(shown.tolist()[0], [0.0, -1.0, -2.0])
        self.assertEqual(memoryview(p).tolist(), [1.0, 2.0, 3.0, 4.0])

        last = memoryview(p)
        del p, garbage
        self.assertEqual(last.tolist(), [1.0, 2.0, 3.0, 4.0])
        for view in (m, old, shown, last):
            view.release()

    def test_a_view_whose_tensor_type_grew_is_refused(self):
        p = z.Params(array("f", [1, 2]))
        p.setDType(tensor(z.FloatType.FP32(), [4]))
        with self.assertRaises(z.Error) as caught:
            memoryview(p)
        self.assertIn("Params data holds 8 bytes, but its TensorType needs 16", str(caught.exception))


class DoneWhen(unittest.TestCase):
    def test_issue_example(self):
        t = z.TensorType(z.FloatType.FP32(), [2, 3], z.Layout.Default(2))
        v = z.Value("x", t)
        self.assertTrue(v.setName("y") is v and v.name == "y")
        self.assertTrue(z.Value("a", t).v_id != z.Value("b", t).v_id and v.tensorType().shape == [2, 3])
        p = z.Params(fp32_matrix())
        m = memoryview(p)
        self.assertEqual((m.format, m.shape, m.strides), ("f", (2, 3), (12, 4)))
        old = memoryview(p)
        p.fill(lambda i: float(i))
        self.assertEqual(memoryview(p).tolist(), [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]])
        self.assertEqual(len(old.tolist()), 2)
        for bad in (lambda: memoryview(z.Params.Init()), lambda: z.Value().name):
            with self.assertRaises(z.Error):
                bad()


if __name__ == "__main__":
    unittest.main()

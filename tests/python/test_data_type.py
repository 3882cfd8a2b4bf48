"""Data types: registration, sizes and formats, tensor dims and distributions,
quantized types, conversions of arguments, the downcast constructor, identity of
results, the defaults made at import and empty handles."""
import re
import unittest

import orvane.zemi as z
from zemi_testing import CHECK_LINE, as_f32, run_empty_handle_table, tensor

# The base pybind11 gives a class registered without one (a plain record).
PLAIN_BASE = z.ObjectRef.__base__


def image(layout="NCHW", shape=(1, 3, 224, 224), dtype=None):
    return z.TensorType(dtype if dtype is not None else z.FloatType.FP32(), list(shape),
                        z.Layout(layout))


class RegistrationTest(unittest.TestCase):
    def test_classes_in_order(self):
        cases = [
            # class, base, docstring, type key (None: not a handle class), has Init
            (z.DataType, z.ObjectRef, "表示数据类型的类型", "orvane::zemi::DataTypeNode", False),
            (z.ScalarType, z.DataType, "表示标量数据类型的类型", "orvane::zemi::ScalarTypeNode", False),
            (z.BoolType, z.ScalarType, "表示布尔数据类型的类型", "orvane::zemi::BoolTypeNode", True),
            (z.IntegerType, z.ScalarType, "表示整型数据类型的类型", "orvane::zemi::IntegerTypeNode",
             True),
            (z.Semantics, PLAIN_BASE, "表示浮点语义的结构体", None, False),
            (z.FloatType, z.ScalarType, "表示浮点数据类型的类型", "orvane::zemi::FloatTypeNode", True),
            (z.TensorType, z.DataType, "表示张量数据类型", "orvane::zemi::TensorTypeNode", True),
            (z.BaseQuantizedType, z.ScalarType, "表示基本的量化类型",
             "orvane::zemi::BaseQuantizedTypeNode", False),
            (z.CalibratedType, z.BaseQuantizedType, "表示校准后的数据类型",
             "orvane::zemi::CalibratedTypeNode", True),
            (z.NormalizedType, z.BaseQuantizedType, "表示归一化后的数据类型",
             "orvane::zemi::NormalizedTypeNode", True),
            (z.QuantizedType, z.BaseQuantizedType, "表示量化后的数据类型",
             "orvane::zemi::QuantizedTypeNode", True),
            (z.NormalizedQuantizedType, z.QuantizedType, "表示采用归一化的量化类型",
             "orvane::zemi::NormalizedQuantizedTypeNode", True),
        ]
        names = list(vars(z))
        positions = [names.index(cls.__name__) for cls, *_ in cases]
        self.assertEqual(positions, sorted(positions))
        for cls, base, doc, key, has_init in cases:
            with self.subTest(cls=cls.__name__):
                self.assertEqual(cls.__bases__, (base,))
                self.assertEqual(cls.__doc__, doc)
                self.assertEqual(getattr(cls, "type_key", None), key)
                self.assertEqual(hasattr(cls, "Init"), has_init)
                if has_init:
                    made = cls.Init()
                    self.assertTrue(made.defined())
                    self.assertEqual(made.typeKey(), key)
                    self.assertFalse(made.same_as(cls.Init()))
                    self.assertFalse(cls().defined())
                    with self.assertRaises(TypeError):
                        hash(made)

    def test_abstract_classes_have_no_constructor(self):
        for cls in (z.DataType, z.ScalarType, z.BaseQuantizedType):
            with self.subTest(cls=cls.__name__), self.assertRaises(TypeError):
                cls()

    def test_docstrings(self):
        self.assertTrue(z.DataType.bits.__doc__.endswith("\n获取该数据类型所占位数.\n"))
        self.assertIn("\n\t\t\t\t获取存储类型\n\t\t\t\t:return:  如果该DataType是非量化类型，则返回本身；",
                      z.DataType.getStorageType.__doc__)
        self.assertIn(":param index:\t索引，为负数时表示从后往前", z.TensorType.getDim.__doc__)
        self.assertIn(":param nomalized:\t\t\t归一化类型的对象", z.NormalizedQuantizedType.__init__.__doc__)


class ScalarTypeTest(unittest.TestCase):
    def test_sizes(self):
        cases = [
            (z.IntegerType.SInt8(), 8, 1),
            (z.IntegerType.UInt(4), 4, 1),
            (z.IntegerType(True, 12), 12, 2),
            (z.IntegerType.UInt64(), 64, 8),
            (z.BoolType.Init(), 0, 1),  # no bit width, but a byte of storage
            (z.FloatType.BF16(), 16, 2),
            (z.FloatType.FP32(), 32, 4),
            (z.FloatType.FP64(), 64, 8),
        ]
        for t, bits, nbytes in cases:
            with self.subTest(t=str(t)):
                self.assertEqual((t.bits(), t.bytes(), t.numElements()), (bits, nbytes, 1))

    def test_float_formats(self):
        formats = {
            "BF16": (127, -126, 8, 16), "FPE7M8": (63, -62, 9, 16), "FPE6M9": (31, -30, 10, 16),
            "FP16": (15, -14, 11, 16), "FP32": (127, -126, 24, 32), "FP64": (1023, -1022, 53, 64),
            "TF32": (127, -126, 11, 32),
        }
        for name, numbers in formats.items():
            with self.subTest(fmt=name):
                t = getattr(z.FloatType, name)()
                sem = t.semantics()
                self.assertEqual((sem.emax, sem.emin, sem.precision, sem.bits), numbers)
                self.assertEqual(sem, z.Semantics(*numbers))
                for other in formats:
                    self.assertEqual(getattr(t, "is" + other)(), other == name, other)
                self.assertTrue(getattr(z.FloatType(*numbers), "is" + name)())
                self.assertTrue(getattr(z.FloatType(z.Semantics(*numbers)), "is" + name)())
        self.assertIsNot(z.FloatType.FP32(), z.FloatType.FP32())
        self.assertFalse(z.FloatType.FP32().same_as(z.FloatType.FP32()))

    def test_integer_predicates(self):
        s8, u16 = z.IntegerType.SInt8(), z.IntegerType.UInt16()
        self.assertEqual([s8.isSigned(), s8.isSInt8(), s8.isSInt(8), s8.isUInt8(), s8.isSInt16()],
                         [True, True, True, False, False])
        self.assertEqual([u16.isSigned(), u16.isUInt16(), u16.isUInt(16), u16.isFP16()],
                         [False, True, True, False])
        self.assertTrue(z.IntegerType(sign=False, bits=32).isUInt32())
        self.assertTrue(z.BoolType.Init().isBool())
        self.assertFalse(z.FloatType.FP32().isBool())

    def test_semantics_record(self):
        sem = z.Semantics(8, -7, 3, 12)
        self.assertEqual((sem.emax, sem.emin, sem.precision, sem.bits), (8, -7, 3, 12))
        self.assertIsNone(z.Semantics.__hash__)
        with self.assertRaises(TypeError):
            hash(sem)
        with self.assertRaises(TypeError):
            sem == 1  # noqa: B015
        with self.assertRaises(AttributeError):
            sem.emax = 1
        self.assertFalse(sem == z.Semantics(8, -7, 3, 13))

    def test_semantics_are_truncated_to_32_bits(self):
        # The low 32 bits reach the four-number constructor, which then checks them.
        self.assertEqual(z.FloatType(z.Semantics(2**32 + 127, -126, 24, 32)).semantics().emax, 127)
        with self.assertRaises(z.Error) as raised:
            z.FloatType(z.Semantics(2**31, -126, 24, 32))
        self.assertIn("emax -2147483648", str(raised.exception))
        with self.assertRaises(TypeError):
            z.FloatType(2**31, -126, 24, 32)

    def test_library_checks(self):
        cases = [
            (lambda: z.IntegerType(True, 0), "bits must be in [1, 64], got 0"),
            (lambda: z.IntegerType(False, 65), "got 65"),
            (lambda: z.IntegerType.SInt(0), "got 0"),
            (lambda: z.IntegerType.UInt(2**40), "got 1099511627776"),
            (lambda: z.FloatType(1, 2, 3, 4), "emin <= emax"),
            (lambda: z.FloatType(8, -7, 12, 12), "precision < bits"),
        ]
        for call, needle in cases:
            with self.subTest(needle=needle):
                with self.assertRaises(z.Error) as raised:
                    call()
                self.assertIn(needle, str(raised.exception))

    def test_storage_type(self):
        u8 = z.IntegerType.UInt(8)
        storage = u8.getStorageType()
        self.assertIs(type(storage), z.ScalarType)
        self.assertTrue(storage.same_as(u8))
        narrowed = z.IntegerType(storage)
        self.assertIs(type(narrowed), z.IntegerType)
        self.assertTrue(narrowed.same_as(u8))
        u8.setStorageType(z.IntegerType.UInt8())  # an equal type changes nothing
        with self.assertRaises(z.Error):
            u8.setStorageType(z.IntegerType.SInt8())
        self.assertTrue(u8.isUInt8())
        self.assertIsNone(u8.getScale())
        self.assertIsNone(u8.getZeroPoints())
        self.assertIsNone(u8.getNormratio())
        self.assertFalse(u8.setNormratio([1.0]))
        self.assertFalse(u8.setZeroPoints([1]))
        self.assertFalse(u8.setScale(z.QuantizedScaleArray([1.0])))


class TensorTypeTest(unittest.TestCase):
    def test_done_when(self):
        t = image()
        self.assertEqual(t.shape, [1, 3, 224, 224])
        self.assertEqual(t.getDimByAxis("C"), 3)
        self.assertIs(t.setLayout(z.Layout.NHWC()), t)
        self.assertEqual(t.bytes(), 4 * 3 * 224 * 224)
        self.assertEqual(t.bits(), 32 * 3 * 224 * 224)
        self.assertEqual(t.numElements(), 3 * 224 * 224)

    def test_bytes_cover_the_whole_tensor(self):
        cases = [
            (z.BoolType.Init(), [2, 3], 6),  # one byte per boolean
            (z.IntegerType.UInt(4), [3], 2),  # packed
            (z.FloatType.FP16(), [], 2),
            (z.FloatType.FP16(), [0, 5], 0),
            (z.QuantizedType(z.QuantizedScaleArray([0.5]), z.IntegerType.SInt8()), [4, 5], 20),
        ]
        for dtype, shape, nbytes in cases:
            with self.subTest(dtype=str(dtype), shape=shape):
                t = tensor(dtype, shape)
                self.assertEqual(t.bytes(), nbytes)
        for shape, needle in (([2, -1], "unknown extent"), ([2**40, 2**40], "overflows")):
            with self.assertRaises(z.Error) as raised:
                z.TensorType(z.FloatType.FP32(), shape, z.Layout()).numElements()
            self.assertIn(needle, str(raised.exception))

    def test_dims_by_index_and_axis(self):
        t = image("NCHW16c", (1, 2, 8, 6, 16))
        self.assertEqual([t.dimSize(), t.dimSize(True)], [5, 4])
        self.assertEqual([t.getDim(1), t.getDim(-1), t.getDim(-5)], [2, 16, 1])
        self.assertEqual([t.getDim(i, True) for i in range(4)], [1, 32, 8, 6])
        self.assertEqual(t.getDim(index=-3, combine=True), 32)
        self.assertEqual([t.getDimByAxis("C"), t.getDimByAxis("C", True), t.getDimByAxis("c")],
                         [2, 32, 16])
        self.assertEqual(t.getChannel(), 32)
        self.assertTrue(t.isLayouted())
        self.assertFalse(image().isLayouted())
        self.assertFalse(image().hasNegativeDim())
        self.assertTrue(image(shape=(-1, 3, 2, 2)).hasNegativeDim())
        errors = [
            (lambda: t.getDim(5), "Index 5 out of bounds 5"),
            (lambda: t.getDim(-6), "Index -6 out of bounds 5"),
            (lambda: t.getDim(4, True), "Index 4 out of bounds 4"),
            (lambda: t.getDimByAxis("*"), "'*'"),
            (lambda: t.getDimByAxis("D"), ""),
            (lambda: image("NCH", (1, 3, 4, 4)).getDimByAxis("C"),
             "has 4 dims but its layout NCH has 3 axes"),
            (lambda: z.TensorType(z.FloatType.FP32(), [1], z.Layout()).getChannel(), "no layout"),
        ]
        for call, needle in errors:
            with self.subTest(needle=needle):
                with self.assertRaises(z.Error) as raised:
                    call()
                self.assertIn(needle, str(raised.exception))

    def test_set_dim_by_axis(self):
        t = image()
        self.assertIs(t.setDimByAxis("H", 112), t)
        self.assertEqual(t.shape, [1, 3, 112, 224])
        with self.assertRaises(z.Error):
            t.setDimByAxis("D", 1)
        self.assertEqual(t.shape, [1, 3, 112, 224])

    def test_shape_is_a_copy(self):
        t = image()
        shape = t.shape
        shape.append(5)
        self.assertEqual(t.shape, [1, 3, 224, 224])

    def test_merged_distributions(self):
        t = image(shape=(2, 3, 4, 5))
        self.assertIsNone(t.getMergedDistr([1]))
        d = t.createAddMergedDistr([1, -1])
        self.assertIs(type(d), z.MergedAxisDistr)
        self.assertEqual(d.merged_axis, [1, 3])
        self.assertEqual((d.totalNum(), d.totalValidNum()), (15, 15))
        self.assertTrue(t.getMergedDistr((-3, 3)).same_as(d))
        self.assertIsNone(t.getMergedDistr([3, 1]))
        listed = t.merged_distrs
        self.assertEqual(len(listed), 1)
        self.assertTrue(listed[0].same_as(d))
        result = t.mutateMergedDistr([1, 3], 2, 5, False)
        self.assertIsNot(result, t)
        self.assertTrue(result.same_as(t))
        self.assertEqual(d.validSections(), [(0, 2), (5, 15)])
        errors = [
            (lambda: t.createAddMergedDistr([1, 3]), "already has a distribution"),
            (lambda: t.createAddMergedDistr([4]), "Index 4 out of bounds 4"),
            (lambda: t.createAddMergedDistr([-5]), "Index -5 out of bounds 4"),
            (lambda: t.createAddMergedDistr([0, 0]), "repeats"),
            (lambda: t.getMergedDistr([9]), "out of bounds"),
            (lambda: t.mutateMergedDistr([0], 0, 1, True), "no distribution"),
            (lambda: t.mutateMergedDistr([1, 3], 0, 99, True), ""),
            (lambda: t.setMergedDistrs([z.MergedAxisDistr()]), "empty MergedAxisDistr handle"),
        ]
        for call, needle in errors:
            with self.subTest(needle=needle):
                with self.assertRaises(z.Error) as raised:
                    call()
                self.assertIn(needle, str(raised.exception))
        self.assertEqual(len(t.merged_distrs), 1)

    def test_default_node(self):
        t = z.TensorType.Init()
        self.assertEqual((t.shape, t.merged_distrs), ([], []))
        self.assertIs(type(t.element_dtype), z.ScalarType)
        self.assertFalse(t.element_dtype.defined())
        self.assertIs(type(t.layout), z.Layout)
        self.assertFalse(t.layout.defined())

    def test_element_dtype_comes_back_as_scalar_type(self):
        fp16 = z.FloatType.FP16()
        t = z.TensorType(fp16, [2], z.Layout("C"))
        element = t.element_dtype
        self.assertIs(type(element), z.ScalarType)
        self.assertTrue(element.same_as(fp16))
        self.assertTrue(z.FloatType(element).defined())
        self.assertFalse(z.IntegerType(element).defined())
        self.assertFalse(hasattr(t, "isFP16"))  # no scalar predicates on a tensor type


class QuantizedTypeTest(unittest.TestCase):
    def setUp(self):
        self.scale = z.QuantizedScaleArray([0.5, 0.25])
        self.s8 = z.IntegerType.SInt8()

    def test_calibrated(self):
        c = z.CalibratedType(-1, 2.5, 2, self.s8)  # ints convert in the converting pass
        self.assertEqual((c.min, c.max, c.sat), ([-1.0], [2.5], [2.0]))
        c = z.CalibratedType([0.1, 0.2], [1, 2], [0.9, 1.9], self.s8, z.FloatType.FP16())
        self.assertEqual(c.min, [as_f32(0.1), as_f32(0.2)])
        self.assertTrue(c.expressed_dtype.same_as(c.expressed_dtype))
        self.assertTrue(z.FloatType(c.expressed_dtype).isFP16())
        with self.assertRaises(z.Error) as raised:
            z.CalibratedType([1.0], [1.0, 2.0], [1.0], self.s8)
        self.assertIn("one length, got 1, 2 and 1", str(raised.exception))
        init = z.CalibratedType.Init()
        self.assertEqual((init.min, init.max, init.sat), ([], [], []))
        self.assertIs(type(init.storage_dtype), z.ScalarType)
        self.assertFalse(init.storage_dtype.defined())

    def test_quantized(self):
        q = z.QuantizedType(self.scale, [3, -4], self.s8)
        self.assertEqual(q.zero_points, [3, -4])
        self.assertEqual(q.getZeroPoints(), [3, -4])
        self.assertTrue(q.getScale().same_as(self.scale))
        self.assertIsNone(q.getNormratio())
        self.assertIs(type(q.storage_dtype), z.ScalarType)
        self.assertTrue(z.IntegerType(q.storage_dtype).same_as(self.s8))
        self.assertEqual((q.bits(), q.bytes()), (8, 1))
        self.assertEqual(z.QuantizedType(self.scale, self.s8).zero_points, [])
        self.assertTrue(q.setZeroPoints([]))
        self.assertEqual(q.getZeroPoints(), [])
        other = z.QuantizedScaleArray([2.0])
        self.assertTrue(q.setScale(other))
        self.assertTrue(q.scale.same_as(other))
        q.setStorageType(z.IntegerType.UInt8())
        self.assertTrue(q.getStorageType().isUInt8())
        with self.assertRaises(z.Error):
            q.setStorageType(z.QuantizedType.Init())

    def test_null_arrays_read_empty(self):
        q = z.QuantizedType.Init()
        self.assertEqual(q.zero_points, [])
        self.assertEqual(q.getZeroPoints(), [])
        self.assertTrue(q.scale.defined())
        self.assertEqual(q.scale.size(), 0)
        with self.assertRaises(z.Error):
            q.bits()  # no storage type yet

    def test_tensor_of_quantized_elements(self):
        q = z.QuantizedType(self.scale, self.s8)
        t = z.TensorType(q, [4], z.Layout("C"))
        self.assertTrue(t.getScale().same_as(self.scale))
        self.assertTrue(t.getStorageType().isSInt8())
        t.setStorageType(z.IntegerType.SInt16())
        self.assertTrue(t.element_dtype.same_as(q))
        self.assertTrue(q.getStorageType().isSInt16())
        plain = z.TensorType(z.FloatType.FP32(), [4], z.Layout("C"))
        plain.setStorageType(z.IntegerType.SInt8())
        self.assertTrue(plain.element_dtype.isSInt8())

    def test_normalized(self):
        n = z.NormalizedType([1, 2.5], z.IntegerType.UInt8())
        self.assertIs(type(n.normratio), z.NormratioArray)
        self.assertEqual(n.normratio.data, [1.0, 2.5])
        self.assertTrue(n.getNormratio().same_as(n.normratio))
        self.assertTrue(n.setNormratio([3.0]))
        self.assertEqual(n.normratio.data, [3.0])
        self.assertTrue(z.NormalizedType.Init().normratio.defined())

    def test_normalized_quantized(self):
        nq = z.NormalizedQuantizedType([1.0, 2.0], self.scale, self.s8)
        self.assertEqual(nq.getNormratio().data, [1.0, 2.0])
        self.assertTrue(nq.scale.same_as(self.scale))
        # Passed where a NormalizedType is taken, it becomes a real one.
        again = z.NormalizedQuantizedType(nomalized=nq, scale=z.QuantizedScaleArray([4.0]))
        self.assertTrue(again.defined())
        self.assertTrue(again.getNormratio().same_as(nq.getNormratio()))
        self.assertTrue(again.storage_dtype.same_as(self.s8))
        self.assertTrue(again.expressed_dtype.same_as(nq.expressed_dtype))
        # Called explicitly, NormalizedType narrows, and such a node is not a normalized one.
        self.assertFalse(z.NormalizedType(nq).defined())
        with self.assertRaises(z.Error) as raised:
            z.NormalizedQuantizedType(z.NormalizedType(), self.scale)
        self.assertIn("empty NormalizedType handle", str(raised.exception))


class ConversionTest(unittest.TestCase):
    def test_rejected_arguments(self):
        fp32, s8, scale = z.FloatType.FP32(), z.IntegerType.SInt8(), z.QuantizedScaleArray([1.0])
        t = image()
        type_errors = [
            lambda: z.IntegerType.SInt(-1),
            lambda: z.IntegerType.UInt(8.0),
            lambda: z.IntegerType.SInt(2**64),
            lambda: s8.isSInt(-1),
            lambda: s8.isUInt(1.5),
            lambda: z.IntegerType(True, 2**31),
            lambda: z.IntegerType(True, 8.0),
            lambda: z.FloatType(2**31, 0, 1, 2),
            lambda: z.FloatType(1, 0, 1, 2.0),
            lambda: z.FloatType(None),
            lambda: z.Semantics(1, 1, -1, 2),
            lambda: z.Semantics(1, 1, 1, -2),
            lambda: z.Semantics(1.0, 1, 1, 2),
            lambda: z.Semantics(),
            lambda: s8.setZeroPoints([1.5]),
            lambda: s8.setZeroPoints("12"),
            lambda: s8.setNormratio(None),
            lambda: s8.setScale(None),
            lambda: s8.setStorageType(None),
            lambda: s8.setStorageType(t),
            lambda: z.TensorType(None, [1], z.Layout("C")),
            lambda: z.TensorType(fp32, "12", z.Layout("C")),
            lambda: z.TensorType(fp32, [1.0], z.Layout("C")),
            lambda: z.TensorType(fp32, [1], None),
            lambda: z.TensorType(fp32, [1], z.Layout("C"), [1]),
            lambda: t.setElementDtype(t),
            lambda: t.setShape(["a"]),
            lambda: t.getDim(1.0),
            lambda: z.CalibratedType(1, 2, 3, None),
            lambda: z.QuantizedType(None, s8),
            lambda: z.QuantizedType(scale, [1.5], s8),
            lambda: z.QuantizedType(scale, s8, None),
            lambda: z.NormalizedQuantizedType(normalized=z.NormalizedType.Init(), scale=scale),
            lambda: z.NormalizedType([1.0], fp32, "fp32"),
        ]
        for i, call in enumerate(type_errors):
            with self.subTest(case=i), self.assertRaises(TypeError):
                call()
        for bad in ("CH", "", None):
            with self.subTest(axis=bad), self.assertRaises(ValueError):
                t.getDimByAxis(bad)

    def test_accepted_arguments(self):
        self.assertTrue(z.IntegerType(True, 8).isSInt8())
        self.assertTrue(z.IntegerType(bits=8, sign=True).isSInt8())
        self.assertTrue(z.IntegerType(None, 8).isUInt8())  # None is false in the converting pass
        self.assertEqual(z.TensorType(z.FloatType.FP32(), (2, 3), z.Layout("NC")).shape, [2, 3])
        self.assertEqual(z.TensorType(z.FloatType.FP32(), [], z.Layout()).shape, [])
        s8 = z.IntegerType.SInt8()
        q = z.QuantizedType(z.QuantizedScaleArray([1.0]), (1, 2), s8)
        self.assertEqual(q.zero_points, [1, 2])
        self.assertTrue(q.setNormratio([1, 2.5]) is False)


class DowncastTest(unittest.TestCase):
    def test_downcast_table(self):
        s8 = z.IntegerType.SInt8()
        fp32 = z.FloatType.FP32()
        boolean = z.BoolType.Init()
        t = image()
        scale = z.QuantizedScaleArray([1.0])
        q = z.QuantizedType(scale, s8)
        nq = z.NormalizedQuantizedType([1.0], scale, s8)
        n = z.NormalizedType([1.0], s8)
        c = z.CalibratedType(0, 1, 1, s8)
        cases = [
            # target class, source, shares the node
            (z.DataType, s8, True), (z.DataType, t, True), (z.DataType, nq, True),
            (z.DataType, z.OnChipMem(1), False), (z.DataType, z.ObjectRef(), False),
            (z.ScalarType, fp32, True), (z.ScalarType, t, False), (z.ScalarType, q, True),
            (z.BoolType, boolean, True), (z.BoolType, s8, False),
            (z.IntegerType, s8.getStorageType(), True), (z.IntegerType, fp32, False),
            (z.FloatType, z.ScalarType(fp32), True), (z.FloatType, s8, False),
            (z.TensorType, z.DataType(t), True), (z.TensorType, fp32, False),
            (z.BaseQuantizedType, q, True), (z.BaseQuantizedType, c, True),
            (z.BaseQuantizedType, s8, False),
            (z.CalibratedType, c, True), (z.CalibratedType, nq, False),
            (z.NormalizedType, n, True), (z.NormalizedType, nq, False),
            (z.QuantizedType, nq, True), (z.QuantizedType, n, False),
            (z.NormalizedQuantizedType, z.QuantizedType(nq), True),
            (z.NormalizedQuantizedType, q, False),
        ]
        for cls, source, shares in cases:
            with self.subTest(cls=cls.__name__, source=type(source).__name__):
                result = cls(source)
                self.assertIs(type(result), cls)
                self.assertEqual(result.defined(), shares)
                if source.defined():
                    self.assertEqual(result.same_as(source), shares)


class IdentityTest(unittest.TestCase):
    def test_by_reference_results_are_the_receiver(self):
        t = image()
        self.assertIs(t.setLayout(z.Layout.NHWC()), t)
        self.assertIs(t.setElementDtype(z.FloatType.FP16()), t)
        self.assertIs(t.setDimByAxis("C", 8), t)
        self.assertIs(t.setLayout(z.Layout.NCHW()).setDimByAxis("N", 2), t)

    def test_by_value_results_are_new_objects(self):
        t = image()
        d = t.createAddMergedDistr([1])
        for result in (t.setShape([1, 3, 224, 224]), t.setMergedDistrs([d]),
                       t.mutateMergedDistr([1], 0, 1, False), t.clone()):
            self.assertIsNot(result, t)
            self.assertIs(type(result), z.TensorType)
        self.assertTrue(t.setShape([1, 3, 4, 4]).same_as(t))
        self.assertEqual(t.shape, [1, 3, 4, 4])
        self.assertFalse(t.clone().same_as(t))

    def test_properties_are_new_objects_on_the_same_node(self):
        t = image()
        self.assertIsNot(t.layout, t.layout)
        self.assertTrue(t.layout.same_as(t.layout))
        q = z.QuantizedType(z.QuantizedScaleArray([1.0]), z.IntegerType.SInt8())
        self.assertIsNot(q.scale, q.scale)
        self.assertTrue(q.scale.same_as(q.scale))
        self.assertIsNot(q.getStorageType(), q.getStorageType())


class DefaultsTest(unittest.TestCase):
    def test_expressed_dtype_defaults_are_made_once(self):
        scale, s8 = z.QuantizedScaleArray([1.0]), z.IntegerType.SInt8()
        makers = [
            lambda: z.CalibratedType(0, 1, 1, s8),
            lambda: z.CalibratedType([0], [1], [1], s8),
            lambda: z.NormalizedType([1.0], s8),
            lambda: z.QuantizedType(scale, s8),
            lambda: z.QuantizedType(scale, [0], s8),
            lambda: z.NormalizedQuantizedType([1.0], scale, s8),
        ]
        defaults = []
        for make in makers:
            first, second = make().expressed_dtype, make().expressed_dtype
            self.assertTrue(first.isFP32())
            self.assertTrue(first.same_as(second))  # one object per constructor, shared
            defaults.append(first)
        for i, a in enumerate(defaults):
            for b in defaults[i + 1:]:
                self.assertFalse(a.same_as(b))  # each constructor has its own


EMPTY_HANDLE_CALLS = """
    scale = z.QuantizedScaleArray([1.0])
    data_type = ["o.bits()", "o.bytes()", "o.numElements()", "o.getNormratio()",
                 "o.setNormratio([1.0])", "o.getScale()", "o.setScale(scale)",
                 "o.getZeroPoints()", "o.setZeroPoints([1])", "o.getStorageType()",
                 "o.setStorageType(z.IntegerType.SInt8())", "o.typeKey()"]
    scalar = ["o.isSigned()", "o.isSInt(8)", "o.isUInt(8)", "o.isSInt8()", "o.isUInt64()",
              "o.isBool()", "o.isBF16()", "o.isFPE7M8()", "o.isFPE6M9()", "o.isFP16()",
              "o.isFP32()", "o.isFP64()", "o.isTF32()"]
    base_quantized = ["o.storage_dtype", "o.expressed_dtype"]
    calls = {
        "DataType": (z.DataType(z.ObjectRef()), data_type),
        "ScalarType": (z.ScalarType(z.ObjectRef()), data_type + scalar),
        "BoolType": (z.BoolType(), data_type + scalar),
        "IntegerType": (z.IntegerType(), data_type + scalar),
        "FloatType": (z.FloatType(), data_type + scalar + ["o.semantics()"]),
        "TensorType": (z.TensorType(), data_type + [
            "o.dimSize()", "o.dimSize(True)", "o.getDim(0)", "o.getDimByAxis('C')",
            "o.setDimByAxis('C', 1)", "o.setElementDtype(z.FloatType.FP32())",
            "o.setShape([1])", "o.setLayout(z.Layout.NCHW())", "o.setMergedDistrs([])",
            "o.createAddMergedDistr([0])", "o.getMergedDistr([0])",
            "o.mutateMergedDistr([0], 0, 1, True)", "o.hasNegativeDim()", "o.isLayouted()",
            "o.getChannel()", "o.element_dtype", "o.shape", "o.layout", "o.merged_distrs"]),
        "BaseQuantizedType": (z.BaseQuantizedType(z.ObjectRef()), base_quantized + scalar),
        "CalibratedType": (z.CalibratedType(), data_type + base_quantized + [
            "o.min", "o.max", "o.sat"]),
        "NormalizedType": (z.NormalizedType(), data_type + base_quantized + ["o.normratio"]),
        "QuantizedType": (z.QuantizedType(), data_type + base_quantized + [
            "o.scale", "o.zero_points"]),
        "NormalizedQuantizedType": (z.NormalizedQuantizedType(), data_type + base_quantized + [
            "o.scale", "o.zero_points", "z.NormalizedQuantizedType(o, scale)"]),
    }
"""

EMPTY_HANDLE_AFTER = """
    o = z.TensorType()
    assert not o.clone().defined() and type(o.clone()) is z.TensorType
"""


class EmptyHandleTest(unittest.TestCase):
    def test_every_member_raises_error(self):
        results = run_empty_handle_table(self, EMPTY_HANDLE_CALLS, EMPTY_HANDLE_AFTER)
        pattern = r"^%s\nempty \w+ handle$" % re.escape(CHECK_LINE)
        for name, expr, text in results:
            with self.subTest(cls=name, expr=expr):
                self.assertRegex(text, pattern)

    def test_done_when(self):
        with self.assertRaises(z.Error):
            z.TensorType().shape  # noqa: B018


if __name__ == "__main__":
    unittest.main()

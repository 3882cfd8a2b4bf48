"""Data, the scalar immediates and Value."""
import unittest

import orvane.zemi as z
import _data_testing as dt
from zemi_testing import EMPTY_CHECK, f32

# class, Python base, type key, class doc, has Init
CLASSES = [
    (z.Data, z.ObjectRef, "orvane::zemi::DataNode", "表示数据的类型", False),
    (z.ScalarImm, z.Data, "orvane::zemi::ScalarImmNode", "表示标量立即数", False),
    (z.IntImm, z.ScalarImm, "orvane::zemi::IntImmNode", "表示整型立即数", True),
    (z.Bool, z.ScalarImm, "orvane::zemi::BoolNode", "表示布尔值立即数", True),
    (z.FloatImm, z.ScalarImm, "orvane::zemi::FloatImmNode", "表示浮点立即数", True),
    (z.Value, z.Data, "orvane::zemi::ValueNode", "表示算子输入输出的数据", True),
    (z.Params, z.Value, "orvane::zemi::ParamsNode", "表示参数的类型", True),
]


class ClassTree(unittest.TestCase):
    def test_bases_keys_docs_and_init(self):
        for cls, base, key, doc, has_init in CLASSES:
            with self.subTest(cls=cls.__name__):
                self.assertEqual(cls.__bases__, (base,))
                self.assertEqual(cls.type_key, key)
                self.assertEqual(cls.__doc__, doc)
                self.assertEqual(hasattr(cls, "Init"), has_init)
                self.assertFalse(cls().defined())
                if has_init:
                    self.assertEqual(cls.Init().typeKey(), key)

    def test_init_nodes_hold_zero_values_and_no_types(self):
        for cls, zero in [(z.IntImm, 0), (z.Bool, False), (z.FloatImm, 0.0)]:
            with self.subTest(cls=cls.__name__):
                imm = cls.Init()
                self.assertEqual(imm.value if cls is not z.Bool else bool(imm), zero)
                self.assertFalse(imm.dtype.defined())
                self.assertFalse(imm.mtype.defined())

    def test_properties_are_read_only_and_of_the_declared_class(self):
        imm = z.IntImm(3)
        self.assertIs(type(imm.dtype), z.DataType)
        self.assertIs(type(imm.mtype), z.MemType)
        for name in ("dtype", "mtype", "value"):
            with self.subTest(name=name), self.assertRaises(AttributeError):
                setattr(imm, name, None)

    def test_immediates_and_values_are_unhashable(self):
        for obj in (z.Bool(True), z.IntImm(1), z.Value(f32(2, 3))):
            with self.subTest(cls=type(obj).__name__), self.assertRaises(TypeError):
                hash(obj)


class Conversions(unittest.TestCase):
    def scalar_kind(self, imm):
        st = z.ScalarImm(imm).scalarType()
        for kind in ("isSInt64", "isSInt8", "isFP32", "isFP64", "isBool"):
            if getattr(st, kind)():
                return kind
        return None

    def test_construction_table(self):
        # constructor arguments, expected class, value, kind of data type
        cases = [
            (z.IntImm, (5,), 5, "isSInt64"),
            (z.IntImm, (True,), 1, "isSInt64"),
            (z.IntImm, (-2 ** 63,), -2 ** 63, "isSInt64"),
            (z.IntImm, (2 ** 63 - 1,), 2 ** 63 - 1, "isSInt64"),
            (z.IntImm, (-3, z.IntegerType.SInt8()), -3, "isSInt8"),
            (z.FloatImm, (0.1,), 0.10000000149011612, "isFP64"),
            (z.FloatImm, (3,), 3.0, "isFP64"),  # the converting pass takes the int
            (z.FloatImm, (1e300,), float("inf"), "isFP64"),  # narrowed to single precision
            (z.FloatImm, (0.5, z.FloatType.FP32()), 0.5, "isFP32"),
            (z.ScalarImm, (3,), 3, "isSInt64"),
            (z.ScalarImm, (3.0,), 3.0, "isFP32"),
            (z.ScalarImm, (2 ** 63,), float(2 ** 63), "isFP32"),  # too wide for the int form
            (z.Bool, (True,), True, "isBool"),
            (z.Bool, (1,), True, "isBool"),
            (z.Bool, (None,), False, "isBool"),
        ]
        for cls, args, value, kind in cases:
            with self.subTest(cls=cls.__name__, args=args):
                imm = cls(*args)
                self.assertTrue(imm.defined())
                if cls is z.Bool:
                    self.assertIs(bool(imm), value)
                elif cls is z.ScalarImm:
                    narrowed = z.IntImm(imm) if isinstance(value, int) else z.FloatImm(imm)
                    self.assertTrue(narrowed.defined())
                    self.assertEqual(narrowed.value, value)
                else:
                    self.assertEqual(imm.value, value)
                    self.assertEqual(int(imm) if cls is z.IntImm else float(imm), value)
                self.assertEqual(self.scalar_kind(imm), kind)

    def test_refused_arguments_raise_type_error(self):
        cases = [
            (z.IntImm, (2 ** 63,)),
            (z.IntImm, (-2 ** 63 - 1,)),
            (z.IntImm, (1.5,)),
            (z.IntImm, ("1",)),
            (z.IntImm, (1, None)),
            (z.FloatImm, ("x",)),
            (z.FloatImm, (1.0, None)),
            (z.Bool, ("x",)),
            (z.ScalarImm, ("1",)),
        ]
        for cls, args in cases:
            with self.subTest(cls=cls.__name__, args=args), self.assertRaises(TypeError):
                cls(*args)

    def test_implicit_conversions_apply_to_their_exact_class_only(self):
        # function, argument, accepted value (None: TypeError)
        cases = [
            (dt.take_int_imm, 7, 7),
            (dt.take_int_imm, True, 1),
            (dt.take_int_imm, 2 ** 63, None),
            (dt.take_int_imm, 1.5, None),
            (dt.take_float_imm, 1.5, 1.5),
            (dt.take_float_imm, 2, None),
            (dt.take_scalar_imm, 1, None),
            (dt.take_scalar_imm, 1.5, None),
            (dt.take_data, 1, None),
            (dt.take_bool, True, None),
        ]
        for fn, arg, value in cases:
            with self.subTest(fn=fn.__name__, arg=arg):
                if value is None:
                    with self.assertRaises(TypeError):
                        fn(arg)
                else:
                    self.assertEqual(fn(arg).value, value)
        converted = dt.take_int_imm(5)
        self.assertTrue(converted.scalarType().isSInt64())
        self.assertTrue(converted.mtype.same_as(z.IntImm(6).mtype))

    def test_memory_defaults_are_made_once_per_constructor(self):
        t = f32(2, 3)
        s8 = z.IntegerType.SInt8()
        fp = z.FloatType.FP32()
        # pairs of calls that share the default memory node of one constructor
        defaults = [
            (z.IntImm(5), z.IntImm(7)),
            (z.IntImm(5, s8), z.IntImm(6, s8)),
            (z.FloatImm(1.0), z.FloatImm(2.0)),
            (z.FloatImm(1.0, fp), z.FloatImm(2.0, fp)),
            (z.Value("a", t), z.Value("b", t)),
            (z.Params("a", t), z.Params("b", t, swap=True)),
            (z.Params(b"\0"), z.Params(b"\0\0", name="x")),
        ]
        nodes = []
        for first, second in defaults:
            with self.subTest(first=type(first).__name__):
                self.assertTrue(first.mtype.defined())
                self.assertTrue(first.mtype.same_as(second.mtype))
                self.assertIsInstance(z.HostMem(first.mtype), z.HostMem)
                self.assertTrue(z.HostMem(first.mtype).defined())
                nodes.append(first.mtype)
        for i, a in enumerate(nodes):
            for b in nodes[i + 1:]:
                self.assertFalse(a.same_as(b), "each constructor has a node of its own")
        # The constructors without an mtype argument make a node per call.
        self.assertFalse(z.Value(t).mtype.same_as(z.Value(t).mtype))
        self.assertFalse(z.Params(t).mtype.same_as(z.Params(t).mtype))
        # An explicit empty HostMem is not the default.
        self.assertFalse(z.IntImm(5, z.HostMem()).mtype.defined())
        mem = z.OnChipMem(16)
        self.assertTrue(z.IntImm(5, mem).mtype.same_as(mem))


class BoolOperators(unittest.TestCase):
    def test_operator_table(self):
        T, F = z.Bool(True), z.Bool(False)
        cases = [
            (lambda: T & False, False),
            (lambda: T & True, True),
            (lambda: T & z.Bool(False), False),
            (lambda: F & T, False),
            (lambda: F | True, True),
            (lambda: F | False, False),
            (lambda: F | T, True),
            (lambda: T | F, True),
            (lambda: T & 1, True),
            (lambda: T.__not__(), False),
            (lambda: F.__not__(), True),
        ]
        for i, (op, truth) in enumerate(cases):
            with self.subTest(case=i):
                result = op()
                self.assertIs(type(result), z.Bool)
                self.assertIs(bool(result), truth)
        self.assertTrue(T == True)  # noqa: E712
        self.assertTrue(True == T)  # noqa: E712
        self.assertTrue(T == z.Bool(True))
        self.assertTrue(T != z.Bool(True), "!= compares nodes")
        self.assertIs(not F, True)
        with self.assertRaises(TypeError):
            True & T  # no reflected operator

    def test_a_decided_left_operand_does_not_ask_the_right_one(self):
        T, F, empty = z.Bool(True), z.Bool(False), z.Bool()
        self.assertTrue(bool(T | empty))
        self.assertFalse(bool(F & empty))
        for op in (lambda: F | empty, lambda: T & empty, lambda: empty & True):
            with self.assertRaises(z.Error):
                op()


class DataMembers(unittest.TestCase):
    def test_setters_return_the_receiver_whatever_its_class(self):
        imm = z.IntImm(4)
        self.assertIs(imm.setDType(z.IntegerType.UInt8()), imm)
        self.assertTrue(z.ScalarType(imm.dtype).isUInt8())
        mem = z.OnChipMem(8)
        self.assertIs(imm.setMType(mem), imm)
        self.assertTrue(imm.mtype.same_as(mem))
        p = z.Params(f32(2, 3))
        self.assertIs(p.setName("w"), p)
        self.assertIs(p.setId(12), p)
        self.assertIs(z.Value(p).setMType(mem).setName("q").setId(3).isParams(), True)
        self.assertEqual((p.name, p.v_id), ("q", 3))

    def test_storage_sizes(self):
        cases = [
            (z.IntImm(1), 64, 8),
            (z.Bool(True), 8, 1),
            (z.FloatImm(1.0, z.FloatType.FP32()), 32, 4),
            (z.Value(f32(2, 3)), 192, 24),
            (z.Value(z.TensorType(z.BoolType.Init(), [3], z.Layout.Default(1))), 24, 3),
            (z.Value(z.TensorType(z.IntegerType(True, 12), [3], z.Layout.Default(1))), 36, 5),
        ]
        for data, bits, size in cases:
            with self.subTest(data=str(data)):
                self.assertEqual(data.storageBits(), bits)
                self.assertEqual(data.storageBytes(), size)
        with self.assertRaisesRegex(z.Error, "has no data type"):
            z.Value.Init().storageBits()
        with self.assertRaisesRegex(z.Error, "has no memory type"):
            z.IntImm(1, z.HostMem()).storageBytes()


class ValueClass(unittest.TestCase):
    def test_constructors(self):
        t = f32(2, 3)
        mem = z.OnChipMem(4)
        a = z.Value("a", t)
        self.assertEqual(a.name, "a")
        self.assertTrue(a.tensorType().same_as(t))
        self.assertTrue(a.dtype.same_as(t))
        self.assertEqual(z.Value(t).name, "")
        self.assertTrue(z.Value(t, mem).mtype.same_as(mem))
        self.assertTrue(z.Value(dtype=t).defined())
        self.assertTrue(z.Value(dtype=t, mtype=mem).mtype.same_as(mem))
        self.assertEqual(z.Value(b"raw", t).name, "raw")
        self.assertEqual(z.Value(bytearray(b"ba"), t).name, "ba")
        for args in [("x",), (None,), ("x", None), (t, None), ("x", z.FloatType.FP32())]:
            with self.subTest(args=args), self.assertRaises(TypeError):
                z.Value(*args)
        # A data type that is no tensor type takes the downcast constructor.
        self.assertFalse(z.Value(z.FloatType.FP32()).defined())
        p = z.Params(t)
        self.assertTrue(z.Value(p).same_as(p))
        self.assertIs(type(z.Value(p)), z.Value)

    def test_ids_names_and_links(self):
        t = f32(2, 3)
        a, b = z.Value("a", t), z.Value("b", t)
        self.assertNotEqual(a.v_id, b.v_id)
        self.assertGreaterEqual(a.v_id, 0)
        self.assertIs(a.setName("y").setId(-5), a)
        self.assertEqual((a.name, a.v_id), ("y", -5))
        init = z.Value.Init()
        self.assertEqual((init.v_id, init.name), (-1, ""))
        self.assertFalse(init.dtype.defined())
        self.assertFalse(init.tensorType().defined())
        self.assertFalse(a.isParams())
        self.assertFalse(a.isBoundToOp())
        self.assertFalse(a.isBoundToNetwork())
        self.assertEqual(a.index(), 0)
        for name in ("name", "v_id"):
            with self.assertRaises(AttributeError):
                setattr(a, name, 1)
        a.setName(b"\xff")
        with self.assertRaises(UnicodeDecodeError):
            a.name
        with self.assertRaises(TypeError):
            a.setId(2 ** 63)

    def test_op_is_the_producer_or_an_empty_operation(self):
        i = z.Input([f32(2), f32(3)])
        for index, v in enumerate(i.outputs):
            op = v.op()
            self.assertIs(type(op), z.Operation)
            self.assertTrue(op.same_as(i))
            self.assertEqual(v.index(), index)
        for unbound in (z.Value(f32(2)), z.Params(f32(2)), z.Value.Init()):
            op = unbound.op()
            self.assertIs(type(op), z.Operation)
            self.assertFalse(op.defined())
        self.assertEqual(z.Value.op.__doc__.splitlines()[-1], "获取产生该数据的Op")

    def test_tensor_type_of_a_scalar_typed_value_is_empty(self):
        v = z.Value(f32(2, 3))
        v.setDType(z.FloatType.FP32())
        self.assertIs(type(v.tensorType()), z.TensorType)
        self.assertFalse(v.tensorType().defined())

    def test_clone(self):
        v = z.Value("v", f32(2, 3))
        c = v.clone()
        self.assertIs(type(c), z.Value)
        self.assertFalse(c.same_as(v))
        self.assertEqual((c.name, c.v_id), ("v", v.v_id))
        self.assertTrue(c.dtype.same_as(v.dtype))
        deep = v.clone(2)
        self.assertFalse(deep.dtype.same_as(v.dtype))
        self.assertEqual(deep.tensorType().shape, [2, 3])
        # A copy of a parameter is still a Value.
        p = z.Params("p", f32(2, 3))
        copy = z.Value(p).clone()
        self.assertTrue(copy.defined())
        self.assertTrue(copy.isParams())


class EmptyHandles(unittest.TestCase):
    def test_every_member_raises_error_naming_the_class(self):
        t = f32(2, 3)
        cases = [
            ("Data", lambda: z.Data().dtype),
            ("Data", lambda: z.Data().mtype),
            ("Data", lambda: z.Data().storageBits()),
            ("Data", lambda: z.Data().storageBytes()),
            ("Data", lambda: z.IntImm().setDType(z.FloatType.FP32())),
            ("Data", lambda: z.Value().setMType(z.OnChipMem(1))),
            ("ScalarImm", lambda: z.ScalarImm().scalarType()),
            ("IntImm", lambda: z.IntImm().value),
            ("IntImm", lambda: int(z.IntImm())),
            ("FloatImm", lambda: z.FloatImm().value),
            ("FloatImm", lambda: float(z.FloatImm())),
            ("Bool", lambda: bool(z.Bool())),
            ("Bool", lambda: z.Bool().__not__()),
            ("Bool", lambda: z.Bool() == True),  # noqa: E712
            ("Value", lambda: z.Value().name),
            ("Value", lambda: z.Value().v_id),
            ("Value", lambda: z.Value().tensorType()),
            ("Value", lambda: z.Value().isParams()),
            ("Value", lambda: z.Value().setId(1)),
            ("Value", lambda: z.Value().setName("x")),
            ("Value", lambda: z.Value().isBoundToOp()),
            ("Value", lambda: z.Value().op()),
            ("Value", lambda: z.Value().index()),
            ("Value", lambda: z.Value().isBoundToNetwork()),
            ("Params", lambda: z.Params().setLazy(True)),
            ("Params", lambda: z.Params().isLazyLoaded()),
            ("Params", lambda: z.Params().isSwap()),
            ("Params", lambda: z.Params().setAllowNoData(True)),
            ("Params", lambda: z.Params().isAllowNoData()),
            ("Params", lambda: z.Params().hasData()),
            ("Params", lambda: z.Params().setData(b"")),
            ("Params", lambda: z.Params().copyData(b"")),
            ("Params", lambda: z.Params().fill(lambda i: 0.0)),
            ("Params", lambda: memoryview(z.Params())),
        ]
        for cls, call in cases:
            with self.subTest(cls=cls, call=call.__code__.co_firstlineno):
                with self.assertRaises(z.Error) as caught:
                    call()
                self.assertEqual(str(caught.exception), EMPTY_CHECK + "empty %s handle" % cls)
        # Identity, clone and the downcast keep working.
        self.assertFalse(z.Value().clone().defined())
        self.assertTrue(z.Value() == z.Value())
        self.assertFalse(z.Params(z.Value()).defined())
        self.assertFalse(z.Value("x", t) == z.Value())


if __name__ == "__main__":
    unittest.main()

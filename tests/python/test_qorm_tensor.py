"""Tensors: constructor dispatch and readiness, setters, the fit of the data in
its chunk, bounded copies, regions, waiting for readiness and dumps."""
import array
import datetime
import gc
import io
import math
import struct
import time
import unittest
import weakref

import orvane.qorm as q
import orvane.zemi as z

import zemi_testing

REGION = q.HostDevice.MemRegion()
NO_CHUNK = "Check failed: (this->hasData()) is false\nThe tensor has no chunk allocated!"


def f32(*shape):
    return zemi_testing.f32(*shape)


def ms(n):
    return datetime.timedelta(milliseconds=n)


def host_tensor(values):
    t = q.Tensor(f32(len(values))).mallocOn(REGION)
    t.write(0, struct.pack("%df" % len(values), *values), 4 * len(values))
    return t


class ConstructionTest(unittest.TestCase):
    def test_dispatch_data_and_readiness(self):
        tt, chunk = f32(2), REGION.malloc(16)
        check = lambda dev: True  # noqa: E731
        params = z.Params(array.array("f", [1.5, 2.5]))
        cases = [
            ("type", lambda: q.Tensor(tt), False, False),
            ("type and check", lambda: q.Tensor(tt, check), False, False),
            ("keywords", lambda: q.Tensor(dtype=tt, check_func=check), False, False),
            ("type and chunk", lambda: q.Tensor(tt, chunk), True, True),
            ("chunk at an offset", lambda: q.Tensor(tt, chunk, 8), True, True),
            ("chunk and check", lambda: q.Tensor(tt, chunk, 0, check), True, False),
            ("chunk and None", lambda: q.Tensor(tt, chunk, 0, None), True, True),
            ("params with data", lambda: q.Tensor(params), True, True),
            ("params without data", lambda: q.Tensor(z.Params(tt)), False, False),
            ("buffer", lambda: q.Tensor(bytearray(8)), True, True),
            ("Init", q.Tensor.Init, False, True),
        ]
        for name, make, has_data, ready in cases:
            with self.subTest(name):
                t = make()
                self.assertEqual((t.defined(), t.hasData(), t.isReady()), (True, has_data, ready))
        self.assertFalse(q.Tensor().defined())
        self.assertEqual(q.Tensor(tt, chunk, 8).offset(), 8)
        self.assertEqual(q.Tensor.type_key, "orvane::qorm::TensorNode")
        for bad in ([1, 2], (1,), None, "ab"):
            with self.subTest(bad=bad), self.assertRaises(TypeError):
                q.Tensor(bad)

    def test_params_and_tensors_are_copied(self):
        params = z.Params(array.array("f", [1.5, 2.5]))
        t = q.Tensor(params)
        self.assertTrue(t.isOn(REGION))
        self.assertEqual(struct.unpack("2f", bytes(memoryview(t))), (1.5, 2.5))
        copy = q.Tensor(t)
        memoryview(copy)[0] = 9.0
        self.assertEqual(memoryview(t)[0], 1.5)
        self.assertFalse(copy.same_as(t))
        self.assertFalse(q.Tensor(z.Params(f32(2))).hasData())

    def test_value_gives_its_type_without_data(self):
        value = z.Value(f32(3, 2))
        t = q.Tensor(value)
        self.assertFalse(t.hasData() or t.isReady())
        self.assertEqual(list(t.dtype().shape), [3, 2])


class SetterTest(unittest.TestCase):
    def test_setters_return_the_same_object(self):
        t = q.Tensor(f32(2))
        for result in (t.setDType(f32(4)), t.mallocOn(REGION), t.setData(REGION.malloc(16)),
                       t.setCheckFunc(lambda dev: True), t.setCheckFunc(None),
                       t.setReady(False), t.fill(lambda i: 1.0)):
            self.assertIs(result, t)
        self.assertFalse(t.isReady())

    def test_data_that_would_not_fit_is_refused(self):
        chunk = REGION.malloc(16)
        t = q.Tensor(f32(2), chunk, 8)
        cases = [
            (lambda: t.setData(REGION.malloc(4)), "do not fit in a chunk of 4 bytes"),
            (lambda: t.setData(chunk, 12), "8 bytes at offset 12"),
            (lambda: t.setData(chunk, 2 ** 64 - 1), "do not fit"),
            (lambda: t.setDType(f32(3)), "12 bytes at offset 8"),
            (lambda: q.Tensor(f32(5), chunk), "20 bytes at offset 0"),
        ]
        for call, message in cases:
            with self.subTest(message=message), self.assertRaisesRegex(z.Error, message):
                call()
        self.assertTrue(t.chunk().same_as(chunk))
        self.assertEqual((t.offset(), list(t.dtype().shape)), (8, [2]))

    def test_malloc_on_replaces_the_chunk_and_keeps_ready(self):
        t = q.Tensor(f32(16), REGION.malloc(64))
        old = t.chunk()
        t.setReady(False).mallocOn(REGION)
        self.assertFalse(t.chunk().same_as(old) or t.isReady())
        self.assertEqual((t.offset(), t.chunk().byte_size), (0, 64))
        self.assertEqual((t.data() - q.MemPtr.NullPtr()) % 64, 0)


class DataTest(unittest.TestCase):
    def test_data_pointer_and_offsets_relative_to_the_data(self):
        chunk = REGION.malloc(32)
        chunk.write(0, bytes(range(32)), 32)
        t = q.Tensor(f32(2), chunk, 8)
        self.assertEqual(t.data() - chunk.begin, 8)
        out = bytearray(8)
        t.read(out, 0, 8)
        self.assertEqual(out, bytes(range(8, 16)))
        t.write(4, b"\xff" * 4, 4)
        whole = bytearray(32)
        chunk.read(whole, 0, 32)
        self.assertEqual(whole[12:16], b"\xff" * 4)
        self.assertEqual(whole[16:20], bytes(range(16, 20)))
        src = host_tensor([7.0, 8.0])
        t.copyFrom(0, src, 4, 4)
        self.assertEqual(struct.unpack("2f", bytes(memoryview(t)))[0], 8.0)

    def test_copies_are_bounded_by_the_data(self):
        t, src = q.Tensor(f32(2), REGION.malloc(64), 8), host_tensor([1.0])
        cases = [
            (lambda: t.read(bytearray(16), 0, 12), "12 bytes at offset 0 pass the end of the tensor's 8"),
            (lambda: t.write(8, b"abcd", 4), "pass the end of the tensor's 8"),
            (lambda: t.write(2 ** 64 - 2, b"abcd", 4), "pass the end"),
            (lambda: t.copyFrom(0, src, 2, 4), "pass the end of the tensor's 4"),
            (lambda: t.copyFrom(6, src, 0, 4), "pass the end of the tensor's 8"),
        ]
        for call, message in cases:
            with self.subTest(message=message), self.assertRaisesRegex(z.Error, message):
                call()

    def test_members_that_need_data(self):
        t = q.Tensor(f32(2))
        other = host_tensor([1.0, 2.0])
        for call in (t.data, t.memRegion, lambda: t.to(REGION), lambda: t.dump(io.BytesIO()),
                     lambda: t.read(bytearray(4), 0, 4), lambda: t.write(0, b"abcd", 4),
                     lambda: t.copyFrom(0, other, 0, 4), lambda: other.copyFrom(0, t, 0, 4),
                     lambda: t.copyData(b"12345678"), lambda: t.fill(lambda i: 0.0)):
            with self.assertRaises(z.Error) as caught:
                call()
            self.assertIn(NO_CHUNK, str(caught.exception))
        self.assertFalse(t.isOn(REGION))

    def test_to_and_regions(self):
        t = host_tensor([1.0, 2.0])
        self.assertTrue(t.to(REGION).same_as(t))
        self.assertTrue(t.memRegion().same_as(REGION))
        self.assertIs(type(t.memRegion()), q.MemRegion)
        self.assertTrue(t.chunk().same_as(t.chunk()))


class WaitTest(unittest.TestCase):
    def test_ready_third_check_and_timeout(self):
        calls = []
        t = q.Tensor(f32(1), REGION.malloc(4), 0, lambda dev: calls.append(dev) or len(calls) == 3)
        self.assertTrue(t.waitForReady(ms(200)))
        self.assertEqual(len(calls), 3)
        self.assertIs(type(calls[0]), q.Device)
        self.assertTrue(calls[0].same_as(q.HostDevice.Default()))
        self.assertTrue(t.isReady() and t.waitForReady(ms(0)) and len(calls) == 3)

        never = []
        t = q.Tensor(f32(1), REGION.malloc(4), 0, lambda dev: never.append(1) and False)
        start = time.monotonic()
        self.assertFalse(t.waitForReady(0.02))
        self.assertGreaterEqual(time.monotonic() - start, 0.02)
        self.assertGreaterEqual(len(never), 1)
        self.assertFalse(t.isReady())

    def test_sleep_and_device_wait_time(self):
        calls = []
        t = q.Tensor(f32(1), REGION.malloc(4), 0, lambda dev: calls.append(1) and False)
        # The wait counts on the system clock, which may run apart from the
        # monotonic one while it is being corrected: measured on the same.
        start = time.time()
        self.assertFalse(t.waitForReady(ms(40), ms(15)))
        elapsed = time.time() - start
        self.assertLessEqual(len(calls), 5)  # about 40 / 15 + 1, never a busy loop
        self.assertGreaterEqual(elapsed, 0.04)
        host = q.HostDevice.Default()
        host.setWaitTime(30)
        try:
            start = time.time()
            self.assertFalse(t.waitForReady(ms(0), ms(5)))
            self.assertGreaterEqual(time.time() - start, 0.03)
        finally:
            host.setWaitTime(0)

    def test_errors(self):
        t = q.Tensor(f32(1), REGION.malloc(4)).setReady(False)
        with self.assertRaisesRegex(RuntimeError, "bad_function_call"):
            t.waitForReady(ms(5))

        def raising(dev):
            raise ValueError("device fault")

        t.setCheckFunc(raising)
        with self.assertRaisesRegex(ValueError, "device fault"):
            t.waitForReady(ms(5))
        t.setCheckFunc(lambda dev: "not a truth value")
        with self.assertRaises(RuntimeError):
            t.waitForReady(ms(5))
        self.assertFalse(t.isReady())
        t.setCheckFunc(lambda dev: None)
        self.assertFalse(t.waitForReady(ms(1)))
        for timeout in (5, None, "5"):
            with self.assertRaises(TypeError):
                t.waitForReady(timeout)
        with self.assertRaises(z.Error) as caught:
            q.Tensor.Init().waitForReady(ms(5))
        self.assertIn(NO_CHUNK, str(caught.exception))

    def test_check_function_that_refers_to_its_tensor_is_collected(self):
        class Payload:
            pass

        refs = []
        for _ in range(20):
            payload = Payload()
            payload.tensor = q.Tensor(f32(1), lambda dev, payload=payload: True)
            refs.append(weakref.ref(payload))
            del payload
        gc.collect()
        self.assertTrue(all(r() is None for r in refs))


class DumpTest(unittest.TestCase):
    def dump(self, t, fmt=""):
        out = io.BytesIO()
        t.dump(out, fmt)
        return out.getvalue()

    def test_text_and_binary(self):
        t = q.Tensor(struct.pack("6f", 0.1, 1, -2.5, 3, 1e-7, 5), f32(2, 3))
        self.assertEqual(self.dump(t), b"0.1 1 -2.5\n3 1e-07 5\n")
        self.assertEqual(self.dump(t, "SFT"), self.dump(t))
        self.assertEqual(self.dump(t, "SFB"), struct.pack("<6f", 0.1, 1, -2.5, 3, 1e-7, 5))
        ints = q.Tensor(struct.pack("3i", -1, 0, 7), zemi_testing.tensor(z.IntegerType.SInt32(), [3]))
        self.assertEqual(self.dump(ints), b"-1 0 7\n")
        scalar = q.Tensor(struct.pack("d", 2.25), zemi_testing.tensor(z.FloatType.FP64(), []))
        self.assertEqual(self.dump(scalar), b"2.25\n")

    def test_quantized_values_and_stored_integers(self):
        element = z.QuantizedType(z.QuantizedScaleArray([0.5]), [2], z.IntegerType.SInt8())
        t = q.Tensor(struct.pack("4b", 2, 4, -2, 3), zemi_testing.tensor(element, [2, 2]))
        self.assertEqual(self.dump(t, "SFT"), b"0 1\n-2 0.5\n")
        self.assertEqual(self.dump(t, "SQT"), b"2 4\n-2 3\n")
        self.assertEqual(self.dump(t, "SQB"), struct.pack("4b", 2, 4, -2, 3))
        self.assertEqual(self.dump(t, "SFB"), struct.pack("<4f", 0, 1, -2, 0.5))
        # The exponent form's step m * 2^-exp, not its origin scale (0.1, for reading)
        exp_form = z.QuantizedType(z.ExpQuantizedScaleArray([3], [3], [0.1]), [1], z.IntegerType.SInt32())
        t = q.Tensor(struct.pack("3i", 9, -3, 2 ** 31 - 1), zemi_testing.tensor(exp_form, [3]))
        self.assertEqual(self.dump(t, "SFT"), b"3 -1.5 805306400\n")
        self.assertEqual(self.dump(t, "SFB"), struct.pack("<3f", 3, -1.5, (2 ** 31 - 2) * 3 / 8))

    def test_steps_that_are_not_numbers_are_refused(self):
        """A step that is not a finite number gives no real values: F refuses it, Q
        writes the stored integers."""
        for scale in ([math.nan], [0.5, math.inf], [-math.inf]):
            with self.subTest(scale=scale):
                element = z.QuantizedType(z.QuantizedScaleArray(scale, 0), [0], z.IntegerType.SInt8())
                t = q.Tensor(struct.pack("2b", 2, 4), zemi_testing.tensor(element, [len(scale), 2 // len(scale)]))
                bad = scale.index(next(s for s in scale if not math.isfinite(s)))
                for fmt in ("SFT", "SFB"):
                    with self.assertRaisesRegex(z.Error, "scale %d is %s, not a finite number" % (bad, scale[bad])):
                        self.dump(t, fmt)
                self.assertEqual(self.dump(t, "SQT"), b"2 4\n" if len(scale) == 1 else b"2\n4\n")

    def test_refused_formats(self):
        t = host_tensor([1.0])
        for fmt, message in [("HFT", "no hardware layout"), ("SQT", "Q needs a quantized"),
                             ("XYZ", '"XYZ"'), ("SF", '"SF"'), ("sft", '"sft"')]:
            with self.subTest(fmt=fmt), self.assertRaisesRegex(z.Error, message):
                self.dump(t, fmt)
        with self.assertRaises(TypeError):
            t.dump(object())


class EmptyHandleTest(unittest.TestCase):
    def test_every_member_raises_error(self):
        rows = zemi_testing.run_empty_handle_table(self, """
            import datetime, io
            import orvane.qorm as q
            region = q.HostDevice.MemRegion()
            tt = z.TensorType(z.FloatType.FP32(), [1], z.Layout.Default(1))
            chunk = region.malloc(4)
            other = q.Tensor(tt, chunk)
            calls = {"Tensor": (q.Tensor(), [
                "o.copyData(b'1234')", "o.setDType(tt)", "o.setData(chunk)", "o.setCheckFunc(None)",
                "o.setReady(True)", "o.mallocOn(region)", "o.copyFrom(0, other, 0, 4)",
                "other.copyFrom(0, o, 0, 4)", "o.data()", "o.chunk()", "o.offset()", "o.dtype()",
                "o.isReady()", "o.hasData()", "o.read(bytearray(4), 0, 4)", "o.write(0, b'1234', 4)",
                "o.to(region)", "o.isOn(region)", "o.memRegion()", "o.dump(io.BytesIO())",
                "o.waitForReady(datetime.timedelta(0))", "o.fill(lambda i: 0.0)", "memoryview(o)",
                "q.Tensor(o)"])}
            """)
        for name, expr, outcome in rows:
            with self.subTest(expr=expr):
                self.assertTrue(outcome.startswith(zemi_testing.EMPTY_CHECK), outcome)


if __name__ == "__main__":
    unittest.main()

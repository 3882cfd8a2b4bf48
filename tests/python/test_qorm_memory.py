"""Memory regions, managers and chunks: allocation, bounded copies with Python
buffers, the life of a chunk and its deleter, the manager's lists, and what the
collector's finalizers find of pointers, chunks, tensors and backends."""
import functools
import gc
import sys
import unittest
import weakref

import orvane.fr760backend as fb
import orvane.qorm as q
import orvane.zemi as z

import _zemi_testing

REGION = q.HostDevice.MemRegion()


def listed(chunk):
    return any(x.same_as(chunk) for x in REGION.memManager().getAllMemChunk())


class AllocationTest(unittest.TestCase):
    def test_aligned_zero_filled_memory(self):
        for size, alignment in [(1, 1), (100, 8), (64, 64), (10, 4096), (3 << 20, 1 << 16)]:
            with self.subTest(size=size, alignment=alignment):
                c = REGION.malloc(size, True, alignment)
                self.assertEqual((c.byte_size, c.begin.ptype()), (size, q.CPTR))
                self.assertEqual((c.begin - q.MemPtr.NullPtr()) % alignment, 0)
                out = bytearray(b"\x01" * size)
                c.read(out, 0, size)
                self.assertEqual(out.count(0), size)

    def test_refusals(self):
        for args, message in [((8, True, 3), "alignment 3 is not a power of two"),
                              ((8, True, 0), "alignment 0"),
                              ((2 ** 62,), "cannot allocate")]:
            with self.subTest(args=args), self.assertRaisesRegex(z.Error, message):
                REGION.malloc(*args)
        for args in ((-1,), (8, True, -1), ("8",)):
            with self.subTest(args=args), self.assertRaises(TypeError):
                REGION.malloc(*args)

    def test_empty_chunk(self):
        c = REGION.malloc(0)
        self.assertEqual(c.byte_size, 0)
        c.write(0, b"", 0)
        c.read(bytearray(0), 0, 0)
        with self.assertRaises(z.Error):
            c.write(0, b"a", 1)


class CopyTest(unittest.TestCase):
    def setUp(self):
        self.chunk = REGION.malloc(64, True, 64)
        self.chunk.write(0, bytes(range(64)), 64)

    def assertUnchanged(self):
        out = bytearray(64)
        self.chunk.read(out, 0, 64)
        self.assertEqual(out, bytes(range(64)))

    def test_round_trip_and_overlapping_copy(self):
        c = self.chunk
        c.write(0, b"abcd", 4)
        out = bytearray(4)
        c.read(out, 0, 4)
        self.assertEqual(out, b"abcd")
        c.copyFrom(2, c, 0, 4)
        out = bytearray(6)
        c.read(out, 0, 6)
        self.assertEqual(out, b"ababcd")
        other = REGION.malloc(4)
        other.copyFrom(0, c, 60, 4)
        other.read(out, 0, 4)
        self.assertEqual(out[:4], bytes([60, 61, 62, 63]))

    def test_refused_copies_touch_nothing(self):
        c, small = self.chunk, REGION.malloc(4)
        strided = memoryview(bytearray(8))[::2]
        cases = [
            (lambda: c.write(62, b"abcd", 4), "pass the end of a chunk of 64 bytes"),
            (lambda: c.write(2 ** 64 - 1, b"ab", 2), "pass the end"),
            (lambda: c.write(0, b"ab", 4), "Params need 4 bytes, but buffer has only 2"),
            (lambda: c.write(0, strided, 4), "not stored continuously"),
            (lambda: c.read(bytearray(2), 0, 4), "Params need 4 bytes, but buffer has only 2"),
            (lambda: c.read(bytearray(4), 61, 4), "pass the end"),
            (lambda: c.read(strided, 0, 2), "not stored continuously"),
            (lambda: c.copyFrom(62, small, 0, 4), "pass the end of a chunk of 64"),
            (lambda: small.copyFrom(0, c, 62, 4), "pass the end of a chunk of 64"),
            (lambda: small.copyFrom(1, c, 0, 4), "pass the end of a chunk of 4"),
        ]
        for call, message in cases:
            with self.subTest(message=message), self.assertRaisesRegex(z.Error, message):
                call()
        self.assertUnchanged()
        target = bytes(4)
        with self.assertRaises(BufferError):
            c.read(target, 0, 4)
        self.assertEqual(target, bytes(4))
        with self.assertRaises(TypeError):
            c.read(bytearray(4), -1, 4)

    def test_is_on_takes_its_region_by_position_only(self):
        self.assertTrue(self.chunk.isOn(REGION))
        self.assertTrue(self.chunk.region.same_as(REGION))
        with self.assertRaises(TypeError):
            self.chunk.isOn(region=REGION)


class LifecycleTest(unittest.TestCase):
    """Chunks over caller memory: when the deleter runs, for every way to let go."""

    def run_case(self, auto_free, free_calls, kind):
        mem = bytearray(8)
        calls, seen = [], []

        def deleter(ptr):
            calls.append(ptr)
            if kind == "raising":
                raise ValueError("deleter failed")
            return "ignored"

        old_hook = sys.unraisablehook
        sys.unraisablehook = lambda info: seen.append(info.exc_type)
        try:
            c = REGION.malloc(q.MemPtr(mem), 8, None if kind == "none" else deleter, auto_free)
            begin = c.begin
            for _ in range(free_calls):
                self.assertIsNone(c.free())
            after_free = len(calls)
            still_listed = listed(c)
            del c
            gc.collect()
            after_drop = len(calls)
            kept = REGION.memManager().getMemChunk(begin, 8)
            if kept is not None:
                kept.free()
        finally:
            sys.unraisablehook = old_hook
        if calls:
            self.assertEqual(calls[0] - q.MemPtr(mem), 0)
        return (after_free, after_drop, len(calls), still_listed, kept is not None,
                len(seen) == len(calls) if kind == "raising" else not seen)

    def test_deleter_runs_exactly_once_when_the_chunk_goes(self):
        for auto_free in (True, False):
            for free_calls in (0, 1, 2):
                for kind in ("python", "none", "raising"):
                    with self.subTest(auto_free=auto_free, free_calls=free_calls, kind=kind):
                        runs = 0 if kind == "none" else 1
                        freed = free_calls > 0
                        # (after free(), after the last handle went, in the end, listed
                        # before the drop, listed after it, errors reported as unraisable)
                        expected = (runs if freed else 0,
                                    runs if freed or auto_free else 0,
                                    runs, not freed, not freed and not auto_free, True)
                        self.assertEqual(self.run_case(auto_free, free_calls, kind), expected)

    def test_freed_chunk_and_its_clone(self):
        c = REGION.malloc(16, False)
        clone = c.clone()
        self.assertTrue(listed(c) and not clone.same_as(c))
        clone.free()
        self.assertFalse(listed(c))
        self.assertIsNone(REGION.memManager().getMemChunk(c.begin, 16))
        for call in (lambda: c.read(bytearray(1), 0, 1), lambda: c.write(0, b"a", 1),
                     lambda: c.copyFrom(0, REGION.malloc(1), 0, 1),
                     lambda: REGION.malloc(1).copyFrom(0, c, 0, 1)):
            with self.assertRaisesRegex(z.Error, "the chunk was freed"):
                call()

    def test_default_deleter_and_address_chunks(self):
        mem = bytearray(8)
        c = REGION.malloc(q.MemPtr(mem), 8)
        c.write(0, b"12345678", 8)
        self.assertEqual(mem, b"12345678")
        c.free()
        device_chunk = REGION.malloc(q.MemPtr(4096), 64, None)
        self.assertEqual(device_chunk.begin.addr(), 4096)
        for call in (lambda: device_chunk.write(0, b"a", 1),
                     lambda: device_chunk.read(bytearray(1), 0, 1)):
            with self.assertRaisesRegex(z.Error, "physical address without a host pointer"):
                call()
        with self.assertRaisesRegex(z.Error, "passes the end of the memory at its begin"):
            REGION.malloc(q.MemPtr(mem), 9, None)
        with self.assertRaises(TypeError):
            REGION.malloc(q.MemPtr(mem), 8, "not callable")

    def test_caller_memory_is_counted_from_the_pointer(self):
        mem = bytearray(range(16))
        # (offset of the chunk's begin in the 16-byte buffer, chunk size, accepted)
        cases = [(0, 16, True), (0, 17, False), (8, 8, True), (8, 9, False), (15, 1, True),
                 (15, 2, False), (16, 0, True), (16, 1, False)]
        for offset, size, accepted in cases:
            with self.subTest(offset=offset, size=size):
                begin = q.MemPtr(mem) + offset
                if not accepted:
                    with self.assertRaisesRegex(z.Error, "passes the end of the memory at its "
                                                         "begin \\(%d bytes\\)" % (16 - offset)):
                        REGION.malloc(begin, size, None)
                    continue
                c = REGION.malloc(begin, size, None)
                out = bytearray(size)
                c.read(out, 0, size)
                self.assertEqual(list(out), list(range(offset, offset + size)))
                c.free()

    def test_read_only_buffers_never_get_a_chunk(self):
        shared = b"a"  # the interpreter's one shared one-byte object
        exporters = [("bytes of one byte", shared), ("bytes", b"abcdefgh"),
                     ("read-only view", memoryview(bytearray(b"abcdefgh")).toreadonly())]
        for name, exporter in exporters:
            before = bytes(exporter)
            pointers = [q.MemPtr(exporter), q.MemPtr(exporter) + 1, q.MemPtr(exporter, 4096)]
            for p in pointers:
                with self.subTest(exporter=name, kind=str(p.ptype())):
                    with self.assertRaisesRegex(z.Error, "read-only"):
                        REGION.malloc(p, 1, None)
            self.assertEqual(bytes(exporter), before)
        self.assertEqual(bytes([97]), b"a")
        self.assertEqual(q.MemPtr(b"ab\0").cptr(), "ab")  # reading stays allowed
        writable = bytearray(b"ab")
        REGION.malloc(q.MemPtr(writable), 2, None).write(0, b"yz", 2)
        self.assertEqual(writable, b"yz")

    def test_deleters_that_refer_to_their_chunk_are_collected(self):
        class Payload:
            def __init__(self, freed):
                self.freed = freed

            def release(self, ptr):
                self.freed.append(ptr)

            __call__ = release

        def plain(ptr, payload):
            payload.freed.append(ptr)

        kinds = {
            "function": lambda payload: (lambda ptr, payload=payload: payload.freed.append(ptr)),
            "partial": lambda payload: functools.partial(plain, payload=payload),
            "bound method": lambda payload: payload.release,
            "callable object": lambda payload: payload,
        }
        for kind, make in kinds.items():
            with self.subTest(kind=kind):
                freed, refs = [], []
                for _ in range(20):
                    payload, mem = Payload(freed), bytearray(8)
                    payload.chunk = REGION.malloc(q.MemPtr(mem), 8, make(payload))
                    refs.append(weakref.ref(payload))
                    del payload
                gc.collect()
                self.assertEqual(len(freed), 20)
                self.assertTrue(all(r() is None for r in refs))


def resizable(mem):
    """Whether the bytearray `mem` may change its size (nothing holds its memory in place); it
    keeps its size and bytes either way."""
    try:
        mem.extend(b"+")
    except BufferError:
        return False
    del mem[-1:]
    return True


def bytes_type(n):
    return z.TensorType(z.IntegerType.UInt8(), [n], z.Layout.Default(1))


def found_by_the_manager(p):
    chunk = REGION.malloc(p, 8, None)
    return REGION.memManager().getMemChunk(chunk.begin, 8)


def deleter_argument(p):
    kept = []
    REGION.malloc(p, 8, kept.append).free()
    return kept[0]


# Every way to get a pointer or a chunk (or a tensor or view on one) from a pointer made from a
# buffer of 8 bytes, directly or from what was got so.
DERIVED = [
    ("p + n", lambda p: p + 3),
    ("n + p", lambda p: 3 + p),
    ("p - n", lambda p: (p + 3) - 2),
    ("MemPtr.clone", lambda p: p.clone()),
    ("MemRegion.malloc(begin)", lambda p: REGION.malloc(p, 8, None)),
    ("MemRegion.malloc(p + n)", lambda p: REGION.malloc(p + 2, 6, None)),
    ("MemRegion.malloc(chunk.begin)", lambda p: REGION.malloc(REGION.malloc(p, 8, None).begin, 8, None)),
    ("MemChunk.begin", lambda p: REGION.malloc(p, 8, None).begin),
    ("MemChunk.begin + n", lambda p: REGION.malloc(p, 8, None).begin + 1),
    ("MemChunk.clone", lambda p: REGION.malloc(p, 8, None).clone()),
    ("MemManager.getMemChunk", found_by_the_manager),
    ("the deleter's argument", deleter_argument),
    ("Tensor on a chunk", lambda p: q.Tensor(bytes_type(8), REGION.malloc(p, 8, None))),
    ("Tensor.setData", lambda p: q.Tensor(bytes_type(4)).setData(REGION.malloc(p, 8, None), 4)),
    ("Tensor.data", lambda p: q.Tensor(bytes_type(8), REGION.malloc(p, 8, None)).data()),
    ("Tensor.chunk", lambda p: q.Tensor(bytes_type(8), REGION.malloc(p, 8, None)).chunk()),
    ("Tensor.clone(3)", lambda p: q.Tensor(bytes_type(8), REGION.malloc(p, 8, None)).clone(3)),
    ("a view of a Tensor on a chunk", lambda p: memoryview(q.Tensor(bytes_type(8), REGION.malloc(p, 8, None)))),
]


class LentMemoryTest(unittest.TestCase):
    """A buffer a pointer was made from stays in place for as long as anything made from that
    pointer points into it, and no longer."""

    def test_whatever_is_made_from_a_pointer_holds_its_buffer(self):
        for name, derive in DERIVED:
            with self.subTest(name):
                mem = bytearray(b"abcdefgh")
                held = derive(q.MemPtr(mem))
                gc.collect()
                self.assertFalse(resizable(mem), "held by what was made")
                self.assertEqual(mem, b"abcdefgh")
                del held
                gc.collect()
                self.assertTrue(resizable(mem), "let go with it")

    def test_a_chunk_outliving_its_pointer_writes_into_the_buffer(self):
        mem = bytearray(b"abcdefgh")
        chunk = REGION.malloc(q.MemPtr(mem), 8, None)
        tensor = q.Tensor(bytes_type(4), chunk, 4)
        gc.collect()
        for resize in (lambda: mem.extend(bytes(1 << 16)), mem.clear, lambda: mem.__delitem__(0)):
            with self.assertRaises(BufferError):
                resize()
        chunk.write(0, b"1234", 4)
        tensor.copyData(b"WXYZ")
        self.assertEqual(mem, b"1234WXYZ")
        out = bytearray(8)
        chunk.read(out, 0, 8)
        self.assertEqual(out, b"1234WXYZ")
        self.assertEqual(bytes(memoryview(tensor)), b"WXYZ")

    def test_the_buffer_goes_with_the_last_holder_and_after_the_deleter(self):
        # A chunk without auto-free is kept by the manager until free(); the last holder may go on
        # a thread of the library's own.
        def drop_here(holder):
            holder.clear()
            gc.collect()

        for auto_free in (True, False):
            for drop in (drop_here, _zemi_testing.drop_on_a_thread):
                with self.subTest(auto_free=auto_free, drop=drop.__name__):
                    mem, seen = bytearray(b"abcdefg\0"), []
                    deleter = lambda ptr: seen.append((ptr.cptr(), resizable(mem)))
                    holder = [REGION.malloc(q.MemPtr(mem), 8, deleter, auto_free)]
                    gc.collect()
                    self.assertFalse(resizable(mem))
                    if not auto_free:
                        drop(holder)
                        self.assertEqual((resizable(mem), seen), (False, []), "kept until free()")
                        holder = [REGION.memManager().getMemChunk(q.MemPtr(mem), 8)]
                        holder[0].free()
                        self.assertEqual(seen, [("abcdefg", False)])
                        self.assertFalse(resizable(mem), "a freed chunk still points into it")
                    drop(holder)
                    self.assertEqual(seen, [("abcdefg", False)], "the deleter ran while it was held")
                    self.assertTrue(resizable(mem))


class Lender(bytearray):
    """A buffer that keeps what it is given, as any Python object can."""


def kept_by_the_buffer(make):
    """A buffer of 8 bytes that keeps make(buffer)."""
    def build():
        mem = Lender(b"abcdefgh")
        mem.kept = make(mem)
        return mem
    return build


def own_data(offset=0):
    """A tensor of 8 bytes whose data is a chunk over its own buffer of 16, `offset` bytes in."""
    t = q.Tensor(bytes_type(16))
    t.mallocOn(REGION)
    chunk = REGION.malloc(q.MemPtr(t) + offset, 16 - offset, None)
    t.setDType(bytes_type(8)).setData(chunk)
    return t


def data_kept_by_its_check():
    """A tensor whose check function keeps another tensor with data in the first one's buffer."""
    t = q.Tensor(bytes_type(8))
    t.mallocOn(REGION)
    other = q.Tensor(bytes_type(8), REGION.malloc(q.MemPtr(t), 8, None))
    t.setCheckFunc(lambda device: other.hasData())
    return t


def freed(chunk):
    chunk.free()
    return chunk


def given_to_a_backend(give):
    def make(mem):
        backend = fb.FR760Backend.Init()
        give(backend, REGION.malloc(q.MemPtr(mem), 8, None))
        return backend
    return make


# Every way for what points into a Python buffer to be reachable from the object that lent the
# buffer: each makes such a cycle and gives the lender.
CYCLES = [
    ("Tensor.setData(malloc(MemPtr(tensor)))", own_data),
    ("Tensor.setData(malloc(MemPtr(tensor) + n))", lambda: own_data(4)),
    ("a Tensor in another's buffer, kept by its check function", data_kept_by_its_check),
    ("MemPtr(buffer)", kept_by_the_buffer(q.MemPtr)),
    ("MemPtr(buffer, addr)", kept_by_the_buffer(lambda mem: q.MemPtr(mem, 4096))),
    ("p + n", kept_by_the_buffer(lambda mem: q.MemPtr(mem) + 3)),
    ("MemPtr.clone", kept_by_the_buffer(lambda mem: q.MemPtr(mem).clone())),
    ("MemRegion.malloc(p)", kept_by_the_buffer(lambda mem: REGION.malloc(q.MemPtr(mem), 8, None))),
    ("MemRegion.malloc(p + n)",
     kept_by_the_buffer(lambda mem: REGION.malloc(q.MemPtr(mem) + 2, 6, None))),
    ("MemRegion.malloc(p, deleter)",
     kept_by_the_buffer(lambda mem: REGION.malloc(q.MemPtr(mem), 8, lambda ptr: None))),
    ("a freed chunk without auto-free",
     kept_by_the_buffer(lambda mem: freed(REGION.malloc(q.MemPtr(mem), 8, None, False)))),
    ("MemChunk.clone", kept_by_the_buffer(lambda mem: REGION.malloc(q.MemPtr(mem), 8, None).clone())),
    ("MemChunk.begin", kept_by_the_buffer(lambda mem: REGION.malloc(q.MemPtr(mem), 8, None).begin)),
    ("Tensor on a chunk",
     kept_by_the_buffer(lambda mem: q.Tensor(bytes_type(8), REGION.malloc(q.MemPtr(mem), 8, None)))),
    ("Tensor.data",
     kept_by_the_buffer(lambda mem: q.Tensor(bytes_type(8), REGION.malloc(q.MemPtr(mem), 8, None)).data())),
    ("FR760Backend.userReuseSegment",
     kept_by_the_buffer(given_to_a_backend(lambda b, c: b.userReuseSegment(c, fb.FTMP)))),
    ("FR760Backend.userConnectNetwork",
     kept_by_the_buffer(given_to_a_backend(lambda b, c: b.userConnectNetwork(c, 1)))),
]


def chunk_count():
    return len(REGION.memManager().getAllMemChunk())


def read_chunk(chunk):
    out = bytearray(8)
    chunk.read(out, 0, 8)
    return bytes(out)


def written(chunk):
    chunk.write(0, b"12345678", 8)
    return chunk


# Every way to reach a tensor on its own buffer from outside that cycle: each takes the tensor
# and gives what it keeps, a function that writes b"12345678" through that and reads it back,
# and how to let go (beyond dropping what it keeps).
def through_the_tensor(t):
    return t, lambda: t.copyData(b"12345678") or bytes(memoryview(t)), None


def through_a_cycle_of_lists(t):
    holder = [t]
    holder.append(holder)
    return holder, lambda: holder[0].copyData(b"12345678") or bytes(memoryview(holder[0])), None


def through_its_chunk(t):
    chunk = t.chunk()
    return chunk, lambda: read_chunk(written(chunk)), None


def through_a_pointer_to_its_data(t):
    p = t.data()
    return p, lambda: read_chunk(written(REGION.malloc(p, 8, None))), None


def through_the_begin_of_its_chunk(t):
    p = t.chunk().begin
    return p, lambda: read_chunk(written(REGION.malloc(p, 8, None))), None


def through_its_chunk_beside_a_dead_pointer_to_its_data(t):
    dead = [t.data()]
    dead.append(dead)
    chunk = t.chunk()
    return chunk, lambda: read_chunk(written(chunk)), None


def through_a_view(t):
    view = memoryview(t)
    return view, lambda: view.__setitem__(slice(None), b"12345678") or bytes(view), view.release


def through_a_chunk_without_auto_free(t):
    p = t.data()
    REGION.malloc(p, 8, None, False)
    found = lambda: REGION.memManager().getMemChunk(p, 8)
    return None, lambda: read_chunk(written(found())), lambda: found().free()


REACHED = [through_the_tensor, through_a_cycle_of_lists, through_its_chunk,
           through_a_pointer_to_its_data, through_the_begin_of_its_chunk,
           through_its_chunk_beside_a_dead_pointer_to_its_data, through_a_view,
           through_a_chunk_without_auto_free]


class CollectedCyclesTest(unittest.TestCase):
    """What points into a Python buffer holds it; when the buffer's lender can reach it back, the
    collector frees the cycle whole, and nothing of it while anything outside still reaches it."""

    def test_cycles_through_a_lent_buffer_are_collected(self):
        for name, build in CYCLES:
            with self.subTest(name):
                gc.collect()
                chunks = chunk_count()
                lender = weakref.ref(build())
                gc.collect()
                self.assertIsNone(lender())
                self.assertEqual(chunk_count(), chunks, "its chunks went with it")

    def test_the_deleter_runs_once_before_the_buffer_is_given_back(self):
        seen = []
        mem = Lender(b"abcdefg\0")
        mem.kept = REGION.malloc(q.MemPtr(mem), 8,
                                 lambda ptr, mem=mem: seen.append((ptr.cptr(), resizable(mem))))
        lender = weakref.ref(mem)
        del mem
        gc.collect()
        self.assertEqual((lender(), seen), (None, [("abcdefg", False)]))

    def test_what_is_still_reached_stays_in_place_and_is_written(self):
        for reach in REACHED:
            with self.subTest(reach.__name__):
                gc.collect()
                chunks = chunk_count()
                t = own_data()
                tensor = weakref.ref(t)
                kept, write_and_read, let_go = reach(t)
                del t
                for _ in range(3):
                    gc.collect()
                    self.assertIsNotNone(tensor())
                    self.assertEqual(write_and_read(), b"12345678")
                if let_go is not None:
                    let_go()
                del kept, write_and_read, let_go
                gc.collect()
                self.assertIsNone(tensor(), "collected once nothing reaches it")
                self.assertEqual(chunk_count(), chunks)


def lent_around(n, lend_first):
    """n tensors of 8 bytes in a ring, each one's data a chunk over the next one's buffer: the
    pointers all taken before any data is set, or each taken after the tensor's data was set."""
    ring = []
    for _ in range(n):
        t = q.Tensor(bytes_type(8))
        t.mallocOn(REGION)
        ring.append(t)
    pointers = [q.MemPtr(t) for t in ring] if lend_first else None
    for i, t in enumerate(ring):
        lent = pointers[(i + 1) % n] if lend_first else q.MemPtr(ring[(i + 1) % n])
        t.setData(REGION.malloc(lent, 8, None))
    return ring


def held_by_another(ring):
    """A view of another tensor, taken while its data was the first one's chunk (it has other
    memory since)."""
    other = q.Tensor(bytes_type(8), ring[0].chunk())
    view = memoryview(other)
    other.mallocOn(REGION)
    return view


class LentRingsTest(unittest.TestCase):
    """Tensors whose data lie in each other's buffers go together, and only once nothing outside
    reaches them."""

    def test_rings_of_lent_tensors_are_collected(self):
        for n in (2, 3):
            for lend_first in (True, False):
                with self.subTest(n=n, lend_first=lend_first):
                    gc.collect()
                    chunks = chunk_count()
                    ring = [weakref.ref(t) for t in lent_around(n, lend_first)]
                    gc.collect()
                    self.assertEqual([t() is None for t in ring], [True] * n)
                    self.assertEqual(chunk_count(), chunks)
        with self.subTest("a view of one of the ring left in the garbage with it"):
            # the view holds the tensor's memory past the finalizers: the collector clears
            # nothing the first time, and frees the rest the next
            gc.collect()
            chunks = chunk_count()
            ring = lent_around(2, False)
            garbage = [memoryview(ring[0])]
            garbage.append(garbage)
            refs = [weakref.ref(t) for t in ring]
            del ring, garbage
            gc.collect()
            gc.collect()
            self.assertEqual([t() is None for t in refs], [True, True])
            self.assertEqual(chunk_count(), chunks)

    def test_a_ring_reached_from_outside_stays(self):
        # what keeps the ring from outside, made from the ring
        reached = [
            ("a view of a tensor of the ring", lambda ring: memoryview(ring[0])),
            ("a view of another tensor over the chunk of one of the ring", held_by_another),
        ]
        for name, keep in reached:
            with self.subTest(name):
                gc.collect()
                chunks = chunk_count()
                ring = lent_around(2, False)
                ring[1].copyData(b"12345678")  # what the first one's data lies in
                kept = keep(ring)
                refs = [weakref.ref(t) for t in ring]
                del ring
                gc.collect()
                self.assertEqual([t() is None for t in refs], [False, False])
                self.assertEqual(bytes(memoryview(refs[0]())), b"12345678")
                kept[:] = b"abcdefgh"
                self.assertEqual(bytes(memoryview(refs[1]())), b"abcdefgh")
                kept.release()
                del kept
                gc.collect()
                self.assertEqual([t() is None for t in refs], [True, True])
                self.assertEqual(chunk_count(), chunks)


# A buffer the collector follows (a bytearray subclass), outside every cycle here.
LENT = Lender(b"lent\0\0\0\0")


def with_data(data):
    t = q.Tensor(bytes_type(8))
    t.mallocOn(REGION)
    t.copyData(data)
    return t


def backend_with_a_user_chunk():
    backend = fb.FR760Backend.Init()
    backend.userReuseSegment(REGION.malloc(q.MemPtr(LENT), 8, None), fb.FTMP)
    return backend


# Objects whose release runs no Python code of the garbage they are left in: each a way to make
# one, a way to read it, and what the read gives (None: what it gave before the cycle was left).
WHOLE = [
    ("Tensor with its own memory", lambda: with_data(b"abcdefgh"), lambda t: bytes(memoryview(t)),
     b"abcdefgh"),
    ("Tensor on a buffer outside the cycle",
     lambda: q.Tensor(bytes_type(8), REGION.malloc(q.MemPtr(LENT), 8, None)),
     lambda t: bytes(memoryview(t)), b"lent\0\0\0\0"),
    ("MemPtr over a bytearray", lambda: q.MemPtr(bytearray(b"text\0")), lambda p: p.cptr(), "text"),
    ("MemPtr over a buffer outside the cycle", lambda: q.MemPtr(LENT), lambda p: p.cptr(), "lent"),
    ("FR760Backend", fb.FR760Backend.Init, lambda b: b.fr760backend_id, None),
    ("FR760Backend with a user chunk", backend_with_a_user_chunk, lambda b: b.fr760backend_id,
     None),
]


def read_or_error(read, obj):
    try:
        return read(obj)
    except z.Error as e:
        return e


def in_a_generators_finally(obj, read, seen):
    """A generator suspended in try/finally that reads `obj` there, left in a cycle."""
    def reader():
        try:
            yield
        finally:
            seen.append(read_or_error(read, obj))

    suspended = reader()
    next(suspended)
    box = [suspended]
    box.append(box)


class Reader:
    def __init__(self, obj, read, seen):
        self.obj, self.read, self.seen = obj, read, seen
        self.me = self

    def __del__(self):
        self.seen.append(read_or_error(self.read, self.obj))


def in_a_del(obj, read, seen):
    Reader(obj, read, seen)


FINALIZERS = [in_a_generators_finally, in_a_del]


class Resurrecting:
    saved = []

    def __init__(self, obj):
        self.obj = obj
        self.me = self

    def __del__(self):
        Resurrecting.saved.append(self)


class FinalizersTest(unittest.TestCase):
    """The collector runs every finalizer of a dead cycle before it clears anything: the objects
    there are whole for each finalizer, but for one whose release runs Python code the cycle
    reaches, which is released first and found empty."""

    def setUp(self):
        gc.collect()
        gc.disable()  # the objects made first are finalized first
        self.addCleanup(gc.enable)

    def test_finalizers_find_the_handles_whole_unless_released_for_the_cycle(self):
        for name, make, read, expected in WHOLE:
            for leave in FINALIZERS:
                with self.subTest(name, finalizer=leave.__name__):
                    obj, seen = make(), []
                    before = read(obj)
                    leave(obj, read, seen)
                    del obj
                    gc.collect()
                    self.assertEqual(seen, [before if expected is None else expected])
        # A pointer that alone holds a buffer whose exporter the cycle alone reaches gives the
        # export back first: the other finalizers find it released.
        for leave in FINALIZERS:
            with self.subTest("MemPtr over a buffer only the cycle reaches", finalizer=leave.__name__):
                mem, seen = Lender(b"lent\0"), []
                leave(q.MemPtr(mem), lambda p: p.cptr(), seen)
                del mem
                gc.collect()
                self.assertEqual(len(seen), 1)
                self.assertIsInstance(seen[0], z.Error)
                self.assertIn("empty MemPtr handle", str(seen[0]))

    def test_an_object_brought_back_to_life_stays_whole_and_is_collected_again(self):
        for name, make, read, expected in WHOLE:
            with self.subTest(name):
                obj = make()
                before = read(obj)
                Resurrecting(obj)
                del obj
                gc.collect()
                back = Resurrecting.saved.pop().obj
                self.assertEqual(read(back), before if expected is None else expected)
                gone = weakref.ref(back)
                del back
                gc.collect()
                self.assertIsNone(gone())
        # finalized again when dead again: a deleter it holds by then runs once
        t = with_data(b"abcdefgh")
        Resurrecting(t)
        del t
        gc.collect()
        t, ran = Resurrecting.saved.pop().obj, []
        t.setData(REGION.malloc(q.MemPtr(bytearray(8)), 8, lambda ptr, t=t: ran.append(ptr)))
        del t
        gc.collect()
        self.assertEqual(len(ran), 1)

    def test_a_python_deleter_in_the_cycle_runs_with_its_objects_whole(self):
        objs = [make() for _, make, _, _ in WHOLE]
        expected = [read(obj) for (_, _, read, _), obj in zip(WHOLE, objs)]
        seen = []

        def deleter(ptr, objs=objs):
            seen.append([read_or_error(read, obj) for (_, _, read, _), obj in zip(WHOLE, objs)])

        chunk = REGION.malloc(q.MemPtr(bytearray(8)), 8, deleter)
        objs.append(chunk)  # the deleter reaches the chunk: one cycle
        del chunk, deleter, objs
        gc.collect()
        self.assertEqual(seen, [expected])


class ManagerTest(unittest.TestCase):
    def test_lists_and_lookups(self):
        manager = REGION.memManager()
        before = len(manager.getAllMemChunk())
        bytes_before = z.IntImm(manager.getMemRegionInfo()["chunk_bytes"]).value
        chunks = [REGION.malloc(8), REGION.malloc(24, False), REGION.malloc(0)]
        listed_now = manager.getAllMemChunk()
        self.assertEqual(len(listed_now), before + 3)
        order = [i for x in listed_now for i, c in enumerate(chunks) if x.same_as(c)]
        self.assertEqual(order, [0, 1, 2])
        self.assertTrue(manager.getMemChunk(chunks[1].begin, 24).same_as(chunks[1]))
        self.assertIsNone(manager.getMemChunk(chunks[1].begin, 23))
        self.assertIsNone(manager.getMemChunk(q.MemPtr(4096), 24))
        info = manager.getMemRegionInfo()
        self.assertEqual(list(info), ["chunk_bytes", "chunk_count", "name"])
        self.assertEqual({type(v) for v in info.values()}, {z.ObjectRef})
        self.assertEqual(z.IntImm(info["chunk_count"]).value, before + 3)
        self.assertEqual(z.IntImm(info["chunk_bytes"]).value - bytes_before, 32)
        self.assertIn("host", str(info["name"]))
        chunks[1].free()
        self.assertEqual(len(manager.getAllMemChunk()), before + 2)
        with self.assertRaises(TypeError):
            q.MemManager()
        self.assertFalse(q.MemManager(REGION).defined())
        self.assertTrue(q.MemManager(manager).same_as(manager))


if __name__ == "__main__":
    unittest.main()

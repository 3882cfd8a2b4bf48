"""Python file objects as native streams (through the test module's bindings)."""
import io
import os
import tempfile
import unittest

import _zemi_testing as t

CONTENT = bytes((i * 7 + i // 256) % 256 for i in range(3000))


class Recorder(io.BytesIO):
    """A BytesIO that records the calls made on it."""

    def __init__(self, *args):
        super().__init__(*args)
        self.calls = []

    def read(self, n=-1):
        self.calls.append(("read", n))
        return super().read(n)

    def write(self, data):
        self.calls.append(("write", len(data)))
        return super().write(data)

    def seek(self, offset, whence=0):
        self.calls.append(("seek", offset, whence))
        return super().seek(offset, whence)


class Failure(Exception):
    pass


def bytes_io_at(position):
    bio = io.BytesIO(CONTENT)
    bio.seek(position)
    return bio


def reference_run(bio, script):
    """What the same script does on a BytesIO directly."""
    results = []
    for op in script:
        if op[0] == "read":
            results.append(bio.read(op[1]))
        elif op[0] == "write":
            bio.write(op[1])
            results.append(None)
        elif op[0] == "seek":
            bio.seek(op[1], op[2])
            results.append(None)
        else:
            results.append(bio.tell())
    return results


class RoundTrip(unittest.TestCase):
    def test_more_than_a_chunk_in_both_directions(self):
        for size in (0, 1, 1023, 1024, 1025, 3000):
            with self.subTest(size=size):
                data = CONTENT[:size]
                sink = io.BytesIO()
                self.assertIsNone(t.write_bytes(sink, data))
                self.assertEqual(sink.getvalue(), data)
                self.assertEqual(sink.tell(), size)
                source = io.BytesIO(data)
                self.assertEqual(t.read_all(source), data)
                self.assertEqual(source.tell(), size)

    def test_real_files(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "data.bin")
            with open(path, "wb") as sink:
                sink.write(b"head")
                t.write_bytes(sink, CONTENT)
                self.assertEqual(sink.tell(), 4 + len(CONTENT))
            with open(path, "rb") as source:
                self.assertEqual(source.read(4), b"head")
                self.assertEqual(t.read_bytes(source, 1500), CONTENT[:1500])
                self.assertEqual(source.tell(), 4 + 1500)
                self.assertEqual(t.read_all(source), CONTENT[1500:])

    def test_partial_read_leaves_the_position_right_after_it(self):
        for start, n in ((0, 100), (0, 1024), (0, 1500), (10, 2048), (2990, 5), (5, 0)):
            with self.subTest(start=start, n=n):
                source = bytes_io_at(start)
                self.assertEqual(t.read_bytes(source, n), CONTENT[start:start + n])
                self.assertEqual(source.tell(), start + n)
                self.assertEqual(source.read(10), CONTENT[start + n:start + n + 10])

    def test_reading_stops_at_end_of_file(self):
        source = io.BytesIO(b"abc")
        self.assertEqual(t.read_bytes(source, 10), b"abc")
        self.assertEqual(source.tell(), 3)

    def test_input_is_read_in_chunks_of_1024(self):
        source = Recorder(CONTENT)
        t.read_bytes(source, 1500)
        reads = [c for c in source.calls if c[0] == "read"]
        self.assertEqual(reads, [("read", 1024), ("read", 1024)])
        self.assertEqual(source.calls[-1], ("seek", -548, 1))

    def test_output_goes_out_a_buffer_at_a_time(self):
        sink = Recorder()
        t.write_bytes(sink, CONTENT[:2500])
        self.assertEqual([c for c in sink.calls if c[0] == "write"],
                         [("write", 1024), ("write", 1), ("write", 1024), ("write", 1), ("write", 450)])
        self.assertEqual(sink.getvalue(), CONTENT[:2500])


class Positioning(unittest.TestCase):
    """Scripts of reads or writes, seeks and tells agree with BytesIO itself."""

    INPUT_SCRIPTS = [
        ("tell at the start", [("tell",)]),
        ("partial reads", [("read", 100), ("tell",), ("read", 2000), ("tell",)]),
        ("seek inside the chunk", [("read", 10), ("seek", 500, 0), ("tell",), ("read", 10)]),
        ("seek past the chunk", [("read", 10), ("seek", 2500, 0), ("read", 10), ("tell",)]),
        ("seek back inside", [("read", 10), ("seek", -5, 1), ("read", 5), ("tell",)]),
        ("seek back outside", [("read", 1500), ("seek", -1400, 1), ("read", 5), ("tell",)]),
        ("seek from the end", [("read", 10), ("seek", -100, 2), ("read", 50), ("tell",)]),
    ]
    OUTPUT_SCRIPTS = [
        ("tell before any output", [("tell",)]),
        ("tell before the first write-out", [("write", b"abc"), ("tell",)]),
        ("tell after write-outs", [("write", b"abc"), ("tell",), ("write", CONTENT[:2000]), ("tell",)]),
        ("overwrite inside the buffer", [("write", b"abcdef"), ("seek", -3, 1), ("tell",), ("write", b"X")]),
        ("seek back past the buffer after moving back",
         [("write", b"abcdef"), ("seek", -3, 1), ("seek", -1000, 1), ("tell",), ("write", b"Y")]),
        ("seek from the beginning and the end",
         [("write", CONTENT[:1500]), ("seek", 10, 0), ("tell",), ("write", b"Z"), ("seek", 0, 2),
          ("tell",), ("write", b"tail")]),
    ]

    def test_input_scripts(self):
        for start in (0, 7, 900):
            for name, script in self.INPUT_SCRIPTS:
                with self.subTest(name, start=start):
                    source, reference = bytes_io_at(start), bytes_io_at(start)
                    self.assertEqual(t.input_script(source, script),
                                     reference_run(reference, script))
                    self.assertEqual(source.tell(), reference.tell(), "final position")

    def test_output_scripts(self):
        for start in (1000, 1005, 2000):
            for name, script in self.OUTPUT_SCRIPTS:
                with self.subTest(name, start=start):
                    sink, reference = bytes_io_at(start), bytes_io_at(start)
                    self.assertEqual(t.output_script(sink, script),
                                     reference_run(reference, script))
                    self.assertEqual(sink.getvalue(), reference.getvalue())
                    self.assertEqual(sink.tell(), reference.tell(), "final position")


class Acceptance(unittest.TestCase):
    def test_an_object_needs_read_for_input_and_write_for_output(self):
        class WriteOnly:
            def __init__(self):
                self.data = b""

            def write(self, data):
                self.data += data

        class ReadOnly:
            def __init__(self, data):
                self.source = io.BytesIO(data)

            def read(self, n):
                return self.source.read(n)

        writer = WriteOnly()
        t.write_bytes(writer, CONTENT[:1500])
        self.assertEqual(writer.data, CONTENT[:1500])
        self.assertEqual(t.read_all(ReadOnly(CONTENT)), CONTENT)
        for call in (lambda: t.read_all(WriteOnly()), lambda: t.write_bytes(ReadOnly(b""), b"x"),
                     lambda: t.read_all(None), lambda: t.read_all(b"bytes")):
            with self.assertRaises(TypeError):
                call()
        self.assertEqual(t.consume(io.BytesIO()), "input")
        self.assertEqual(t.consume(WriteOnly()), "other")

    def test_failing_tell_still_allows_sequential_use(self):
        class NoTell(io.BytesIO):
            def tell(self):
                raise OSError("not seekable")

        source = NoTell(CONTENT)
        self.assertEqual(t.read_bytes(source, 1500), CONTENT[:1500])
        self.assertEqual(t.read_all(NoTell(CONTENT)), CONTENT)
        sink = NoTell()
        t.write_bytes(sink, CONTENT)
        self.assertEqual(sink.getvalue(), CONTENT)

    def test_text_mode_files_are_type_errors(self):
        with self.assertRaises(TypeError) as caught:
            t.read_all(io.StringIO("text"))
        self.assertEqual(str(caught.exception), "Object of type 'str' is not an instance of 'bytes'")
        with self.assertRaises(TypeError):
            t.write_bytes(io.StringIO(), b"bytes")


class Errors(unittest.TestCase):
    def test_errors_of_read_and_write_reach_the_caller_unchanged(self):
        error = Failure("disk on fire")

        class BadReader(io.BytesIO):
            def read(self, n=-1):
                raise error

        class BadWriter(io.BytesIO):
            def write(self, data):
                raise error

        cases = [
            ("read", lambda: t.read_bytes(BadReader(CONTENT), 10)),
            ("write during the call", lambda: t.write_bytes(BadWriter(), CONTENT)),
        ]
        for name, call in cases:
            with self.subTest(name):
                with self.assertRaises(Failure) as caught:
                    call()
                self.assertIs(caught.exception, error)

    def test_a_write_failing_in_the_final_flush_reaches_the_caller(self):
        error = Failure("write failed at the end")

        class FailsOnce(io.BytesIO):
            calls = 0

            def write(self, data):
                self.calls += 1
                if self.calls == 1:
                    raise error
                return super().write(data)

        sink = FailsOnce()
        with self.assertRaises(Failure) as caught:
            t.write_bytes(sink, b"short")  # stays in the buffer until the flush
        self.assertIs(caught.exception, error)
        self.assertEqual(sink.calls, 1, "a failed stream is not flushed again")
        self.assertEqual(sink.getvalue(), b"")

    def test_a_seek_failing_in_the_final_sync_reaches_the_caller(self):
        error = Failure("seek failed at the end")

        class SeekFails(io.BytesIO):
            calls = 0

            def seek(self, offset, whence=0):
                self.calls += 1
                raise error

        source = SeekFails(CONTENT)
        with self.assertRaises(Failure) as caught:
            t.read_bytes(source, 100)  # 924 bytes buffered and unread
        self.assertIs(caught.exception, error)
        self.assertEqual(source.calls, 1)

    def test_missing_seek_is_a_value_error_when_positioning(self):
        class NoSeek:
            def read(self, n):
                return b"x" * n

        with self.assertRaises(ValueError) as caught:
            t.input_script(NoSeek(), [("seek", 1, 0)])
        self.assertEqual(str(caught.exception), "That Python file object has no 'seek' attribute")


if __name__ == "__main__":
    unittest.main()

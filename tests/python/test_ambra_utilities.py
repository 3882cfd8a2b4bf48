"""The host utilities of ambra: images, ftmp files, casts and user decoders as tensors."""
import os
import pathlib
import struct
import unittest
import zlib
from array import array

import orvane.ambra as ambra
import orvane.qorm as q
import orvane.zemi as z
from zemi_testing import Scratch, as_f32, error_of, tensor, untyped_value

FP32, FP64 = z.FloatType.FP32(), z.FloatType.FP64()
S8, U8, S32 = z.IntegerType.SInt8(), z.IntegerType.UInt8(), z.IntegerType.SInt32()

# Adam7 passes: x start, y start, x step, y step.
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def chunk(kind, data, crc=None):
    crc = zlib.crc32(kind + data) if crc is None else crc
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)


def png(pixels, ctype, depth=8, interlace=False, palette=None, dims=None):
    """A PNG of rows of pixels, each pixel a tuple of samples as the color type stores them."""
    h, w = len(pixels), len(pixels[0])
    fmt = ">%dH" if depth == 16 else "%dB"

    def row(samples):
        flat = [s for p in samples for s in p]
        return b"\0" + struct.pack(fmt % len(flat), *flat)

    if interlace:
        raw = b""
        for x0, y0, dx, dy in ADAM7:
            sub = [pixels[y][x0::dx] for y in range(y0, h, dy)]
            if sub and sub[0]:
                raw += b"".join(row(r) for r in sub)
    else:
        raw = b"".join(row(r) for r in pixels)
    w, h = dims or (w, h)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, ctype, 0, 0, int(interlace)))
    if palette:
        out += chunk(b"PLTE", bytes(c for rgb in palette for c in rgb))
    return out + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def assert_same_list(test, got, want):
    """Long lists compared by length and first difference: assertEqual's diff of two
    such lists takes minutes before it reports."""
    test.assertEqual(len(got), len(want))
    first = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), None)
    test.assertIsNone(first, None if first is None else "first difference at %d: %r, expected %r"
                      % (first, got[first], want[first]))


def nested(t):
    return memoryview(t).tolist()


def flat(t, code="f"):
    return memoryview(t).cast("B").cast(code).tolist()


def taps(n_in, n_out):
    out = []
    for d in range(n_out):
        s = min(max((d + 0.5) * n_in / n_out - 0.5, 0.0), n_in - 1.0)
        lo = int(s)
        out.append((lo, min(lo + 1, n_in - 1), s - lo))
    return out


def bilinear(plane, h, w):
    """The half-pixel-centre bilinear resize of one channel (a list of rows)."""
    ys, xs = taps(len(plane), h), taps(len(plane[0]), w)
    return [[(plane[y0][x0] * (1 - fx) + plane[y0][x1] * fx) * (1 - fy)
             + (plane[y1][x0] * (1 - fx) + plane[y1][x1] * fx) * fy
             for x0, x1, fx in xs] for y0, y1, fy in ys]


# A 3 x 2 image in R, G, B; the grey image is its R channel.
RGB = [[(10, 20, 30), (40, 50, 60)], [(70, 80, 90), (100, 110, 120)], [(250, 0, 5), (1, 2, 255)]]
GREY = [[(p[0],) for p in r] for r in RGB]


def planes(pixels):
    return [[[p[c] for p in r] for r in pixels] for c in range(len(pixels[0][0]))]


class ImageTest(Scratch):
    def write(self, data, name="img.png"):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assert_image(self, t, expected):
        self.assertEqual(len(nested(t)[0]), len(expected))
        for got, want in zip(nested(t)[0], expected):
            for grow, wrow in zip(got, want):
                for g, e in zip(grow, wrow):
                    self.assertAlmostEqual(g, e, places=3)

    def test_formats_at_own_size_and_resized(self):
        alpha = lambda px: [[p + (200,) for p in r] for r in px]
        palette = [p for r in RGB for p in r]
        indexed = [[(y * 2 + x,) for x in range(2)] for y in range(3)]
        wide = [[tuple(min(s * 257 + 100, 65535) for s in p) for p in r] for r in RGB]
        cases = [
            ("grey", png(GREY, 0), GREY),
            ("grey+alpha", png(alpha(GREY), 4), GREY),
            ("rgb", png(RGB, 2), RGB),
            ("rgba", png(alpha(RGB), 6), RGB),
            ("palette", png(indexed, 3, palette=palette), RGB),
            ("16-bit", png(wide, 2, depth=16), [[tuple(s / 257 for s in p) for p in r] for r in wide]),
            ("interlaced", png(RGB, 2, interlace=True), RGB),
        ]
        for name, data, expected in cases:
            with self.subTest(name):
                path = self.write(data)
                channels = planes(expected)
                t = ambra.Image2Tensor(path, 3, 2)
                self.assertEqual(t.dtype().shape, [1, len(channels), 3, 2])
                self.assertEqual(t.dtype().layout.toString(), "NCHW")
                # At the image's own size the values are the pixels exactly.
                self.assertEqual(nested(t)[0], [[[as_f32(v) for v in r] for r in c] for c in channels])
                for h, w in ((5, 4), (2, 1), (1, 7)):
                    self.assert_image(ambra.Image2Tensor(path, h, w), [bilinear(c, h, w) for c in channels])

    def test_larger_interlaced_image(self):
        px = [[((x * 7 + y * 3) % 256, x, y) for x in range(11)] for y in range(9)]
        self.assertEqual(nested(ambra.Image2Tensor(self.write(png(px, 2, interlace=True)), 9, 11)),
                         nested(ambra.Image2Tensor(self.write(png(px, 2), "b.png"), 9, 11)))

    def test_damaged_files(self):
        good = png(RGB, 2)
        ihdr_end = 8 + 8 + 13 + 4
        bad_crc = good[:ihdr_end - 4] + b"\0\0\0\0" + good[ihdr_end:]
        bad_idat_crc = good[:-12 - 4] + b"\1\2\3\4" + good[-12:]
        cases = [
            ("truncated", good[:45]),
            ("no end", good[:-12]),
            ("bad header crc", bad_crc),
            ("bad data crc", bad_idat_crc),
            ("lying dimensions", png(RGB, 2, dims=(2, 300))),
            ("huge dimensions", png(RGB, 2, dims=(1 << 20, 1 << 20))),
            ("text", b"just some text, not an image\n"),
            ("empty", b""),
            ("jpeg cut short", b"\xff\xd8\xff\xe0\x00\x10JFIF\x00"),
        ]
        for name, data in cases:
            with self.subTest(name):
                path = self.write(data)
                self.assertIn("Image2Tensor", error_of(lambda: ambra.Image2Tensor(path, 2, 2)))
        self.assertIn("cannot open", error_of(lambda: ambra.Image2Tensor(self.path("missing.png"), 2, 2)))

    def test_sizes_and_arguments(self):
        path = self.write(png(RGB, 2))
        for h, w in ((0, 2), (2, -1), (1 << 15, 1 << 14)):
            with self.subTest(h=h, w=w):
                self.assertIn("Image2Tensor", error_of(lambda: ambra.Image2Tensor(path, h, w)))
        ref = nested(ambra.Image2Tensor(path, 3, 2))
        self.assertEqual(nested(ambra.Image2Tensor(path.encode(), 3, 2)), ref)
        self.assertEqual(nested(ambra.Image2Tensor(bytearray(path.encode()), 3, 2)), ref)
        for args in ((pathlib.Path(path), 3, 2), (path, 3.0, 2), (None, 3, 2)):
            with self.subTest(args=args), self.assertRaises(TypeError):
                ambra.Image2Tensor(*args)

    def test_typed_overload(self):
        path = self.write(png(RGB, 2))
        rgb = planes(RGB)
        grey = [[0.299 * r + 0.587 * g + 0.114 * b for r, g, b in row] for row in RGB]
        qt = z.QuantizedType(z.QuantizedScaleArray([2.0]), [-100], S8)
        nchw = lambda c: [[[v for v in r] for r in p] for p in c]
        nhwc = lambda c: [[[c[k][y][x] for k in range(len(c))] for x in range(2)] for y in range(3)]
        cases = [
            # layout, channels, element, bgr, expected [C][H][W] before layout and rounding
            ("NCHW", 3, FP32, False, rgb),
            ("NCHW", 3, FP32, True, rgb[::-1]),
            ("****", 1, FP32, False, [grey]),
            ("NHWC", 3, FP32, True, rgb[::-1]),
            ("NHWC", 1, U8, False, [[[round(v) for v in r] for r in grey]]),
            ("NCHW", 3, U8, False, rgb),
            ("NCHW", 3, qt, False, [[[max(-128, min(127, round(v / 2) - 100)) for v in r] for r in p] for p in rgb]),
        ]
        for layout, c, elem, bgr, expected in cases:
            with self.subTest(layout=layout, c=c, elem=elem, bgr=bgr):
                shape = [1, 3, 2, c] if layout == "NHWC" else [1, c, 3, 2]
                ttype = z.TensorType(elem, shape, z.Layout(layout))
                t = ambra.Image2Tensor(path, z.Value(ttype), bgr)
                self.assertEqual(t.dtype().shape, shape)
                code = "f" if elem is FP32 else ("B" if elem is U8 else "b")
                want = nchw(expected) if layout != "NHWC" else nhwc(expected)
                got = flat(t, code)
                want = [v for p in want for r in p for v in r]
                for g, e in zip(got, want):
                    self.assertAlmostEqual(g, e, places=3)
                self.assertEqual(len(got), len(want))
        # Grey images repeat into three channels.
        grey_path = self.write(png(GREY, 0), "g.png")
        t = ambra.Image2Tensor(grey_path, z.Value(tensor(FP32, [1, 3, 3, 2])), False)
        self.assertEqual(nested(t)[0], [planes(GREY)[0]] * 3)
        # The int 1 takes the typed overload with bgr_order true.
        value = z.Value(tensor(FP32, [1, 3, 3, 2]))
        self.assertEqual(nested(ambra.Image2Tensor(path, value, 1)), nested(ambra.Image2Tensor(path, value, True)))
        self.assertNotEqual(nested(ambra.Image2Tensor(path, value, 1)), nested(ambra.Image2Tensor(path, value, False)))

    def test_typed_overload_refuses_other_types(self):
        path = self.write(png(RGB, 2))
        bad = [
            tensor(FP32, [3, 3, 2]),
            tensor(FP32, [2, 3, 3, 2]),
            tensor(FP32, [1, 2, 3, 2]),
            tensor(S32, [1, 3, 3, 2]),
            tensor(z.FloatType.FP16(), [1, 3, 3, 2]),
            z.TensorType(FP32, [1, 3, 3, 2], z.Layout("NHWC")),
        ]
        for ttype in bad:
            with self.subTest(ttype=str(ttype)):
                self.assertIn("Image2Tensor", error_of(lambda: ambra.Image2Tensor(path, z.Value(ttype), False)))
        self.assertIn("no tensor type", error_of(lambda: ambra.Image2Tensor(path, untyped_value(), False)))


class FtmpTest(Scratch):
    def test_bytes_become_the_value_type(self):
        qt = z.TensorType(z.QuantizedType(z.QuantizedScaleArray([0.5]), S8), [2, 2], z.Layout.Default(2))
        cases = [
            (tensor(FP32, [2, 3]), array("f", [1.5, -2, 3, 4, 5, 6.25]), "f"),
            (tensor(S32, [3]), array("i", [-1, 0, 70000]), "i"),
            (qt, array("b", [-128, 0, 5, 127]), "b"),
        ]
        for ttype, data, code in cases:
            with self.subTest(code=code):
                path = self.path("a.ftmp")
                with open(path, "wb") as f:
                    f.write(data.tobytes())
                t = ambra.Ftmp2Tensor(path, z.Value(ttype))
                self.assertTrue(t.dtype().same_as(ttype) or str(t.dtype()) == str(ttype))
                self.assertEqual(flat(t, code), data.tolist())

    def test_size_must_match(self):
        path = self.path("a.ftmp")
        for size in (0, 23, 25):
            with self.subTest(size=size):
                with open(path, "wb") as f:
                    f.write(b"\1" * size)
                message = error_of(lambda: ambra.Ftmp2Tensor(path, z.Value(tensor(FP32, [2, 3]))))
                self.assertIn("%d bytes" % size, message)
                self.assertIn("24 bytes", message)
        self.assertIn("cannot open", error_of(lambda: ambra.Ftmp2Tensor(self.path("none"), z.Value(tensor(FP32, [1])))))
        self.assertIn("no tensor type", error_of(lambda: ambra.Ftmp2Tensor(path, untyped_value())))
        with self.assertRaises(TypeError):
            ambra.Ftmp2Tensor(pathlib.Path(path), z.Value(tensor(FP32, [1])))


def host(values, code, elem):
    return q.Tensor(memoryview(array(code, values)), tensor(elem, [len(values)]))


class CastTest(unittest.TestCase):
    def setUp(self):
        self.backend = ambra.Ambra.Init()

    def cast(self, values, code, elem, out_elem, out_code, backend=None):
        t = host(values, code, elem)
        out = ambra.Cast(t, tensor(elem, [len(values)]), tensor(out_elem, [1]), backend or self.backend)
        self.assertEqual(out.dtype().shape, [len(values)])
        return flat(out, out_code)

    def test_plain_conversions(self):
        nan, inf = float("nan"), float("inf")
        cases = [
            ([1.9, -1.9, 300, -300, nan, inf, -inf], "f", FP32, S8, "b", [1, -1, 127, -128, 0, 127, -128]),
            ([2.5, -0.5, 255.9, 256, nan], "f", FP32, U8, "B", [2, 0, 255, 255, 0]),
            ([200, -129, 70000], "i", S32, S8, "b", [-56, 127, 112]),
            ([0.0, -0.0, 0.1, nan], "f", FP32, z.BoolType.Init(), "B", [0, 0, 1, 1]),
            ([-3, 7], "b", S8, FP64, "d", [-3.0, 7.0]),
            ([1e40], "d", FP64, FP32, "f", [inf]),
        ]
        for values, code, elem, out_elem, out_code, expected in cases:
            with self.subTest(values=values, out=str(out_elem)):
                self.assertEqual(self.cast(values, code, elem, out_elem, out_code), expected)

    def test_quantize_and_back(self):
        qt = z.QuantizedType(z.QuantizedScaleArray([0.5]), [3], S8)
        # x / 0.5 ties round half to even, then the zero point, then saturation.
        self.assertEqual(self.cast([0.25, 0.75, -0.25, 1.25, 100, -100], "f", FP32, qt, "b"),
                         [3, 5, 3, 5, 127, -128])
        self.assertEqual(self.cast([3, 5, -128], "b", qt, FP32, "f"), [0.0, 1.0, -65.5])
        self.assertEqual(self.cast([3, 5, -128], "b", qt, S32, "i"), [0, 1, -65])
        other = z.QuantizedType(z.QuantizedScaleArray([0.25]), S8)
        self.assertEqual(self.cast([3, 5, 4], "b", qt, other, "b"), [0, 4, 2])

    def test_per_channel(self):
        qt = z.QuantizedType(z.QuantizedScaleArray([1.0, 0.5], 0), [0, 10], S8)
        t = q.Tensor(memoryview(array("f", [1, 2, 3, 1, 2, 3])), tensor(FP32, [2, 3]))
        out = ambra.Cast(t, tensor(FP32, [2, 3]), tensor(qt, [2, 3]), self.backend)
        self.assertEqual(flat(out, "b"), [1, 2, 3, 12, 14, 16])
        back = ambra.Cast(out, tensor(qt, [2, 3]), tensor(FP32, [1]), self.backend)
        self.assertEqual(flat(back), [1, 2, 3, 1, 2, 3])
        # Large enough to be split over threads: channels stay right across the pieces.
        n = 50000
        big = q.Tensor(memoryview(array("f", [i % 100 for i in range(2 * n)])), tensor(FP32, [2, n]))
        qt = z.QuantizedType(z.QuantizedScaleArray([1.0, 2.0], 0), [0, -50], S8)
        codes = flat(ambra.Cast(big, tensor(FP32, [2, n]), tensor(qt, [2, n]), self.backend), "b")
        want = [min(127, i % 100) for i in range(n)] + [round((i % 100) / 2) - 50 for i in range(n)]
        assert_same_list(self, codes, want)

    def test_fake_qf_keeps_exact_codes(self):
        self.backend.setFakeQf(True)
        qt = z.QuantizedType(z.QuantizedScaleArray([0.5]), [3], S8)
        t = host([0.25, 100], "f", FP32)
        out = ambra.Cast(t, tensor(FP32, [2]), tensor(qt, [2]), self.backend)
        self.assertEqual(flat(out), [3.5, 203.0])
        self.assertEqual(str(z.QuantizedType(out.dtype().element_dtype).storage_dtype), str(FP32))

    def test_refusals(self):
        t = host([1, 2], "f", FP32)
        for in_type in (tensor(S32, [2]), tensor(FP32, [3])):
            with self.subTest(in_type=str(in_type)):
                self.assertIn("does not match", error_of(lambda: ambra.Cast(t, in_type, tensor(S8, [2]), self.backend)))
        self.assertIn("cannot cast to",
                      error_of(lambda: ambra.Cast(t, tensor(FP32, [2]), tensor(z.FloatType.FP16(), [2]), self.backend)))
        for backend in (None, q.Backend(self.backend)):
            with self.subTest(backend=backend), self.assertRaises(TypeError):
                ambra.Cast(t, tensor(FP32, [2]), tensor(S8, [2]), backend)
        # Narrowed to Ambra, the same backend is accepted.
        self.assertEqual(flat(ambra.Cast(t, tensor(FP32, [2]), tensor(S8, [2]), ambra.Ambra(q.Backend(self.backend))),
                              "b"), [1, 2])


def plugin(name):
    return os.path.join(os.environ.get("ORVANE_BUILD_DIR", "build"), "tests", "plugins", "lib%s.so" % name)


class DecoderTest(Scratch):
    def setUp(self):
        super().setUp()
        self.lib = plugin("orvane_test_decoder_plugin")
        self.data = self.path("data.bin")
        with open(self.data, "wb") as f:
            f.write(array("f", [1.5, 2.5]).tobytes() + bytes([7, 0xff, 1]))

    def test_tensors_in_order(self):
        types = [tensor(FP32, [2]), tensor(U8, [1, 2]), tensor(z.QuantizedType(z.QuantizedScaleArray([0.5]), S8), [1])]
        for container in (list, tuple):
            with self.subTest(container=container):
                out = ambra.DecodeWithDecoder(self.lib, self.data, container(types))
                self.assertEqual([t.dtype().shape for t in out], [[2], [1, 2], [1]])
                self.assertEqual(flat(out[0]), [1.5, 2.5])
                self.assertEqual(flat(out[1], "B"), [7, 255])
                self.assertEqual(flat(out[2], "b"), [1])
        self.assertEqual(ambra.DecodeWithDecoder(self.lib.encode(), self.data, []), [])

    def test_failures(self):
        message = error_of(lambda: ambra.DecodeWithDecoder(self.lib, self.data, [tensor(FP32, [3])]))
        self.assertIn("too short for tensor 0 (elem 0, ndim 1)", message)
        missing = self.path("missing.bin")
        self.assertIn("cannot open " + missing, error_of(lambda: ambra.DecodeWithDecoder(self.lib, missing, [])))
        self.assertIn("orvane_custom_decode",
                      error_of(lambda: ambra.DecodeWithDecoder(plugin("orvane_test_op_plugin"), self.data, [])))
        self.assertIn("cannot load", error_of(lambda: ambra.DecodeWithDecoder(self.data, self.data, [])))
        self.assertIn("unknown extent", error_of(lambda: ambra.DecodeWithDecoder(self.lib, self.data, [tensor(FP32, [-1])])))
        for bad in ("abc", [None], [tensor(FP32, [1]), 3]):
            with self.subTest(bad=bad), self.assertRaises(TypeError):
                ambra.DecodeWithDecoder(self.lib, self.data, bad)


if __name__ == "__main__":
    unittest.main()

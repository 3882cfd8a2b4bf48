"""Quantizing a small convolutional network: build it, write calibration images, quantize
it for an 8-bit accelerator of the pavo family (saturation by the least squared error,
weights per output channel), run the float and the quantized network on the host backend,
print the quality figures, then save the quantized network and load it back.

    build/orvane-python examples/quantize_cnn.py
"""
import os
import random
import struct
import tempfile
import zlib
from array import array

import orvane.ambra as ambra
import orvane.qorm as q
import orvane.quantizer as qt
import orvane.zemi as z

SIZE = 16  # image side


def params(values, shape):
    return z.Params(memoryview(array("f", values)).cast("B").cast("f", shape))


def build_network():
    """conv 3x3 (3 -> 8) -> ReLU -> max pool -> conv 3x3 (8 -> 8) -> ReLU -> mean pool -> 1x1 conv (8 -> 4)."""
    rng = random.Random(0)
    net = z.Network("cnn", z.ONNX, "1.0")
    x = z.Input([z.TensorType(z.FloatType.FP32(), [1, 3, SIZE, SIZE], z.Layout("NCHW"))])
    net.addOp(x)

    def conv(value, cin, cout, k):
        w = params([rng.gauss(0, (2.0 / (cin * k * k)) ** 0.5) for _ in range(cout * cin * k * k)],
                   [cout, cin, k, k])
        b = params([rng.uniform(-0.1, 0.1) for _ in range(cout)], [cout])
        op = z.Conv2d(value, w, b, 1, k // 2, 1)
        net.addOp(op)
        return op.outputs[0]

    def relu(value):
        op = z.ReLU(value)
        net.addOp(op)
        return op.outputs[0]

    v = relu(conv(x.outputs[0], 3, 8, 3))
    pool = z.MaxPool2d(v, 2, 2, 0, 0, 1)
    net.addOp(pool)
    v = relu(conv(pool.outputs[0], 8, 8, 3))
    mean = z.AvgPool2d(v, SIZE // 2, SIZE // 2, 0, 0) if hasattr(z, "AvgPool2d") else None
    if mean is not None:
        net.addOp(mean)
        v = mean.outputs[0]
    v = conv(v, 8, 4, 1)
    net.addOp(z.Output([v]))
    return net


def png(pixels):
    """An RGB PNG of SIZE x SIZE from rows of (r, g, b) tuples."""
    raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def write_images(folder, count):
    """Smooth colour gradients with a bright spot: something like photographs."""
    rng = random.Random(1)
    os.makedirs(folder)
    for k in range(count):
        cx, cy = rng.randrange(SIZE), rng.randrange(SIZE)
        tint = [rng.randrange(40, 200) for _ in range(3)]
        rows = [[tuple(min(255, t + (4 * (x + y) if c == k % 3 else 0) +
                           (120 if (x - cx) ** 2 + (y - cy) ** 2 < 5 else 0))
                       for c, t in enumerate(tint)) for x in range(SIZE)] for y in range(SIZE)]
        with open(os.path.join(folder, "img%02d.png" % k), "wb") as f:
            f.write(png(rows))


def run(net, images):
    """The network's outputs on the host backend, as real numbers: float images cast to a
    quantized input type, quantized outputs cast back to FP32."""
    session = q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])
    backend = ambra.Ambra(session.backends[0])
    value = net.inputs()[0]
    results = []
    for path in images:
        t = ambra.Image2Tensor(path, value.tensorType().shape[2], value.tensorType().shape[3])
        t = q.Tensor(memoryview(array("f", [p / 255 for p in memoryview(t).cast("B").cast("f")])).cast("B")
                     .cast("f", value.tensorType().shape))
        if not value.tensorType().element_dtype.isFP32():
            t = ambra.Cast(t, t.dtype(), value.tensorType(), backend)  # float -> codes
        out = session.forward([t])[0]
        if not out.dtype().element_dtype.isFP32():
            real = z.TensorType(z.FloatType.FP32(), out.dtype().shape, out.dtype().layout)
            out = ambra.Cast(out, out.dtype(), real, backend)  # codes -> real values
        results.append(list(memoryview(out).cast("B").cast("f")))
    return results


def agreement(a, b):
    ab = sum(x * y for u, v in zip(a, b) for x, y in zip(u, v))
    aa = sum(x * x for u in a for x in u)
    bb = sum(y * y for v in b for y in v)
    return ab / (aa * bb) ** 0.5


def main():
    folder = tempfile.mkdtemp(prefix="quantize_cnn_")
    images_dir = os.path.join(folder, "images")
    write_images(images_dir, 12)
    images = sorted(os.path.join(images_dir, f) for f in os.listdir(images_dir))
    net = build_network()
    float_out = run(net, images)

    # The network's ai_target must name the family it is quantized for. A new network has a
    # PavoTarget, which suits qt.pavo (said here outright); for qt.ferro set a FerroTarget,
    # and for qt.Target(2), the pallas family (Target has no member for it), call
    # net.setAITarget(z.PallasTarget.Init()) before quantizing. A family mismatch is an Error.
    net.setAITarget(z.PavoTarget.Init())
    options = qt.QuantizerOptions(qt.image, images_dir, "", qt.pavo, os.path.join(folder, "log"),
                                  os.path.join(folder, "jr"), qt.ems, qt.channel, z.IntegerType.SInt8(),
                                  n=12, bin_num=1024, normalize=True, before_relu=True,
                                  ftmp_csv=os.path.join(folder, "ftmp.csv"), raw_csv=os.path.join(folder, "raw.csv"))
    qt.run(net, options)
    quant_out = run(net, images)

    print("quantized: output", net.outputs()[0].tensorType().element_dtype.toString())
    with open(os.path.join(folder, "log", "cnn", "cnn_quantize_autotuning.log")) as f:
        print("the quantizer's figures:\n  " + f.read().strip().replace("\n", "\n  "))
    print("cosine measured here: %.6f" % agreement(float_out, quant_out))

    json_path, raw_path = os.path.join(folder, "cnn.json"), os.path.join(folder, "cnn.raw")
    net.dumpJsonAndParams(json_path, raw_path)
    loaded = z.Network.CreateFromJsonFile(json_path)
    loaded.loadParamsFromFile(raw_path)
    same = run(loaded, images) == quant_out
    print("saved and reloaded:", json_path, "- identical outputs:", same)


if __name__ == "__main__":
    main()

"""The whole tool chain on a small convolutional network, from building it to the generated code:

1. build a network of zemi operations (convolutions with batch norms, a depthwise one, pooling,
   a matrix product, softmax), save it as JSON with its parameters and load it back;
2. run it on the host backend (ambra) on an image the example writes;
3. optimise it with the adapter's built-in passes (batch norms folded into the convolutions,
   identities and dead operations removed) and check the outputs did not move;
4. quantize it to 8 bits for the Pavo family, calibrated on images the example writes;
5. run the quantized network and print how well it agrees with the float one;
6. check with the adapter that every operation is served by the host backend and the code
   generator, then generate the instruction stream and print the generator's summary.
"""
import json
import math
import os
import struct
import sys
import tempfile
import time
import zlib
from array import array

import orvane.adapt as adapt
import orvane.ambra as ambra
import orvane.emitra as emitra
import orvane.pavo_emitra as pavo_emitra
import orvane.qorm as qorm
import orvane.quantizer as quantizer
import orvane.zemi as zemi

SIZE = 16  # the images are SIZE x SIZE, RGB


def params(values, shape):
    return zemi.Params(memoryview(array("f", values)).cast("B").cast("f", shape))


def weights(count, seed, scale):
    """Deterministic weights in [-scale, scale]."""
    return [scale * math.sin(seed * 12.9898 + i * 78.233) for i in range(count)]


def build():
    image = zemi.TensorType(zemi.FloatType.FP32(), [1, 3, SIZE, SIZE], zemi.Layout("NCHW"))
    net = zemi.Network("pipeline", zemi.ONNX, "1.0")
    x = zemi.Input([image])
    net.addOp(x)

    def add(op, name):
        op.setName(name)
        net.addOp(op)
        return op.outputs[0]

    def conv_bn_relu(value, c_in, c_out, groups, tag):
        w = params(weights(c_out * (c_in // groups) * 9, tag, 0.02), [c_out, c_in // groups, 3, 3])
        y = add(zemi.Conv2d(value, w, None, 1, 1, 1, 1, 1, 1, 1, 1, groups), "conv%d" % tag)
        scale = params([1.0 + 0.1 * math.cos(tag + c) for c in range(c_out)], [c_out])
        shift = params([0.05 * math.sin(tag * 3 + c) for c in range(c_out)], [c_out])
        y = add(zemi.BatchNorm2d(y, scale, shift), "bn%d" % tag)
        return add(zemi.ReLU(y), "relu%d" % tag)

    y = conv_bn_relu(x.outputs[0], 3, 8, 1, 1)
    y = conv_bn_relu(y, 8, 8, 8, 2)            # depthwise
    y = conv_bn_relu(y, 8, 16, 1, 3)           # pointwise-sized channels, 3x3 window
    y = add(zemi.MaxPool2d(y, 2, 2, 0, 0, 1), "pool")
    y = add(zemi.Copy(y), "copy")              # an identity the optimiser removes
    features = 16 * (SIZE // 2) * (SIZE // 2)
    y = add(zemi.Reshape(y, [1, features], zemi.Layout()), "flatten")
    y = add(zemi.Matmul(y, params(weights(features * 10, 9, 0.01), [features, 10]),
                        params(weights(10, 10, 0.1), [10])), "fc")
    y = add(zemi.Softmax(y, -1), "softmax")
    net.addOp(zemi.Output([y]))
    return net


def write_png(path, pixels):
    """An 8-bit RGB PNG of SIZE x SIZE from a function of (row, column) to (r, g, b)."""
    rows = b"".join(b"\0" + bytes(c for col in range(SIZE) for c in pixels(row, col))
                    for row in range(SIZE))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def picture(k):
    """Image k: stripes and a gradient that differ from image to image."""
    return lambda r, c: ((r * 16 + k * 40) % 256, (c * 16 * (k % 3 + 1)) % 256, ((r + c) * 8 + k * 25) % 256)


def run(net, tensor):
    session = qorm.Session.Create([ambra.Ambra], net.view(0), [qorm.HostDevice.Default()])
    return session.forward([tensor])[0]


def floats(tensor, like):
    """The values of a host tensor as floats (quantized ones dequantized)."""
    t = tensor.dtype()
    if not t.element_dtype.isFP32():
        plain = zemi.TensorType(zemi.FloatType.FP32(), t.shape, t.layout)
        tensor = ambra.Cast(tensor, t, plain, like)
    return memoryview(tensor).cast("B").cast("f").tolist()


def types(net):
    return [op.typeKey().split("::")[-1].replace("Node", "") for op in net.ops]


def step(text):
    print("\n== " + text)


def main():
    start = time.time()
    folder = tempfile.mkdtemp(prefix="orvane-pipeline-")
    images = os.path.join(folder, "calibration")
    os.mkdir(images)
    for k in range(8):
        write_png(os.path.join(images, "image%d.png" % k), picture(k))
    test_image = os.path.join(folder, "test.png")
    write_png(test_image, picture(11))

    step("1. build, save, load")
    net = build()
    print("operations:", " ".join(types(net)))
    json_path, raw_path = os.path.join(folder, "pipeline.json"), os.path.join(folder, "pipeline.raw")
    net.dumpJsonAndParams(json_path, raw_path)
    net = zemi.Network.CreateFromJsonFile(json_path)
    net.loadParamsFromFile(raw_path)
    print("saved and loaded back: %s (%d bytes), %s (%d bytes)" % (
        os.path.basename(json_path), os.path.getsize(json_path),
        os.path.basename(raw_path), os.path.getsize(raw_path)))

    step("2. run on the host backend")
    host = ambra.Ambra.Init()
    x = ambra.Image2Tensor(test_image, net.ops[0].outputs[0], False)
    reference = floats(run(net, x), host)
    print("class scores:", " ".join("%.4f" % v for v in reference))
    print("top class:", reference.index(max(reference)))

    step("3. the adapter's built-in optimisation passes")
    before = len(net.ops)
    adapt.excutePass(net, [], adapt.AdapterOptions(), 0, 0)
    optimised = floats(run(net, x), host)
    worst = max(abs(a - b) for a, b in zip(optimised, reference))
    print("operations: %d -> %d: %s" % (before, len(net.ops), " ".join(types(net))))
    print("largest change of a score: %.1e (float rounding)" % worst)

    step("4. quantize (8 bits, Pavo family, calibrated on %d images)" % len(os.listdir(images)))
    options = quantizer.QuantizerOptions(
        quantizer.image, images, "", quantizer.pavo, os.path.join(folder, "log"),
        os.path.join(folder, "jr"), quantizer.null, quantizer.channel, zemi.IntegerType.SInt8(), n=8)
    quantizer.run(net, options)
    out_type = net.ops[-1].inputs[0].tensorType()
    print("output type:", out_type.element_dtype)
    cuts = [len(zemi.QuantizedScaleArray(op.getAttr("cut_scale")).origin_scale)
            for op, kind in zip(net.ops, types(net)) if kind in ("Conv2d", "Matmul")]
    print("requantization scales per convolution and matrix product:", " ".join(map(str, cuts)))

    step("5. the quantized network against the float one")
    # The input is quantized too: the float image is cast to its codes.
    x_codes = ambra.Cast(x, x.dtype(), net.inputs()[0].tensorType(), host)
    quantized = floats(run(net, x_codes), host)
    dot = sum(a * b for a, b in zip(quantized, optimised))
    norm = math.sqrt(sum(a * a for a in quantized) * sum(b * b for b in optimised))
    print("class scores:", " ".join("%.4f" % v for v in quantized))
    print("cosine similarity %.5f, largest difference %.4f, same top class: %s" % (
        dot / norm if norm else 0.0, max(abs(a - b) for a, b in zip(quantized, optimised)),
        quantized.index(max(quantized)) == optimised.index(max(optimised))))

    step("6. adapter check and code generation")
    check = adapt.AdapterOptions()
    check.function = "adapter"
    try:
        adapt.excutePass(net, [], check, 0, 0)
        print("every operation is served by the host backend and the code generator")
    except zemi.Error as error:
        print("the adapter's check refused the network:\n" + str(error))
    jr = os.path.join(folder, "generated")
    gen = emitra.NetParams("", "", jr, "", 4096, "", "", 4, 4, 1, 3, 3, 1, -1, "", False, -1)
    pavo_emitra.MakeNetworkEmitra(net, gen)
    with open(os.path.join(jr, "pipeline.summary.json")) as f:
        summary = json.load(f)
    print("family %s: %d records, %d instruction bytes, %d weight bytes" % (
        summary["family"], len(summary["ops"]), summary["instr_bytes"], summary["weight_bytes"]))
    for record in summary["ops"]:
        print("  ops %-10s %-40s instr %5d bytes, weights %6d bytes" % (
            record["op_ids"], record["type"], record["instr_size"], record["weight_size"]))
    print("files:", " ".join(sorted(os.listdir(jr))))
    print("\ndone in %.1f s; everything is in %s" % (time.time() - start, folder))
    return 0


if __name__ == "__main__":
    sys.exit(main())

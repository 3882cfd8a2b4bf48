"""A small convolutional network run on the host backend: convolution, max pooling, a matrix
product and softmax, with a callback that prints each operation's output shape."""
from array import array

import orvane.ambra as ambra
import orvane.qorm as q
import orvane.zemi as z


def params(values, shape):
    return z.Params(memoryview(array("f", values)).cast("B").cast("f", shape))


def main():
    image = z.TensorType(z.FloatType.FP32(), [1, 1, 6, 6], z.Layout("NCHW"))
    net = z.Network("cnn", z.ONNX, "1.0")
    x = z.Input([image])
    net.addOp(x)
    conv = z.Conv2d(x.outputs[0], params([0.1 * (i % 5 - 2) for i in range(4 * 9)], [4, 1, 3, 3]),
                    params([0.0, 0.1, 0.2, 0.3], [4]), 1, 1, 1)
    net.addOp(conv)
    pool = z.MaxPool2d(conv.outputs[0], 2, 2, 0, 0, 1)
    net.addOp(pool)
    flat = z.Reshape(pool.outputs[0], [1, 36], z.Layout()) if hasattr(z, "Reshape") else None
    last = pool
    if flat is not None:
        net.addOp(flat)
        fc = z.Matmul(flat.outputs[0], params([((i * 7) % 11 - 5) / 10 for i in range(36 * 3)], [36, 3]),
                      None)
        net.addOp(fc)
        sm = z.Softmax(fc.outputs[0], -1)
        net.addOp(sm)
        last = sm
    net.addOp(z.Output([last.outputs[0]]))

    session = q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])
    session.setPostCallBack(
        lambda s, op, backend, outs: print(op.typeKey(), outs[0].dtype().shape))
    pixels = q.Tensor(array("f", [((i * 3) % 7) / 7 for i in range(36)]), image)
    result = session.forward([pixels])[0]
    print("result:", memoryview(result).tolist())


if __name__ == "__main__":
    main()

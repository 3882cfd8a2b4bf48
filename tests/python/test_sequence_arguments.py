"""Sequence arguments of every module: a sequence whose __len__ claims more items
than it has is declined like any other sequence that does not convert, and
never reserves room for the items it claims."""
import sys
import unittest
from array import array

import orvane.adapt as adapt
import orvane.ambra as ambra
import orvane.qorm as q
import orvane.quantizer as quantizer
import orvane.zemi as z

T = z.TensorType(z.FloatType.FP32(), [1, 1, 3, 3], z.Layout("NCHW"))


class Liar:
    """Claims `length` items, holds `items`."""

    def __init__(self, length, items):
        self.length, self.items = length, items

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        if index < len(self.items):
            return self.items[index]
        raise IndexError(index)


def small_session():
    net = z.Network("n", z.ONNX, "1.0")
    x = z.Input([T])
    net.addOp(x)
    net.addOp(z.Output([x.outputs[0]]))
    return net, q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])


class LyingLengthTest(unittest.TestCase):
    def test_every_module_declines_without_reserving(self):
        net, session = small_session()
        image = q.Tensor(array("f", range(9)), T)
        info = quantizer.FtmpInfo()
        # (module, call given the sequence, one item that converts)
        calls = [
            ("qorm", lambda s: q.Session.Create(s, net.view(0), [q.HostDevice.Default()]),
             ambra.Ambra),
            ("qorm", lambda s: q.Session.Create([ambra.Ambra], net.view(0), s),
             q.HostDevice.Default()),
            ("qorm", session.forward, image),
            ("ambra", lambda s: ambra.DecodeWithDecoder("/nonexistent/decoder.so", "x", s), T),
            ("adapt", lambda s: adapt.excutePass(net, s, adapt.AdapterOptions(), 0, 0), "x"),
            ("quantizer", lambda s: setattr(info, "dims", s), 1),
        ]
        # 2**28: what a script may claim; the others cannot even be reserved.
        for length in (2 ** 28, 2 ** 40, sys.maxsize):
            for module, call, item in calls:
                with self.subTest(module=module, length=length):
                    with self.assertRaises(TypeError):
                        call(Liar(length, [item]))
        # A sequence that holds what it claims converts.
        setattr(info, "dims", Liar(3, [1, 2, 3]))
        self.assertEqual(info.dims, [1, 2, 3])
        self.assertEqual(len(session.forward(Liar(1, [image]))), 1)


if __name__ == "__main__":
    unittest.main()

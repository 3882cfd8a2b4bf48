"""`for` loops over the classes indexed by `__getitem__` end cleanly, and their
`__iter__` refuses a receiver of another class."""
import importlib
import unittest

import orvane.zemi as z

MODULES = ["zemi", "qorm", "quantizer", "fr760backend", "ambra", "emitra", "pavo_emitra", "adapt"]


def iterated_classes():
    """Every class of the eight modules with an `__iter__` of its own."""
    found = []
    for name in MODULES:
        module = importlib.import_module("orvane." + name)
        found += [v for v in vars(module).values() if isinstance(v, type) and "__iter__" in vars(v)]
    return found


class IterationTest(unittest.TestCase):
    def test_loops_end_after_the_last_item(self):
        t = z.TensorType(z.FloatType.FP32(), [1, 4], z.Layout.Default(2))
        net = z.Network.Init()
        inp = z.Input(t)
        net.addOp(inp)
        net.addOp(z.Output(inp.outputs))
        cases = [
            (z.Layout("NCHW16c"), 5),
            (z.Layout.Default(0), 0),
            (z.QuantizedScaleArray([0.5, 2.0, 4.0]), 3),
            (net, 2),
            (z.Network.Init(), 0),
        ]
        for obj, count in cases:
            with self.subTest(obj=type(obj).__name__, count=count):
                items = list(obj)
                self.assertEqual(len(items), count)
                for i, item in enumerate(items):
                    self.assertTrue(item.same_as(obj[i]) or str(item) == str(obj[i]))

    def test_iter_refuses_receivers_of_other_classes(self):
        classes = iterated_classes()
        self.assertGreaterEqual({c.__name__ for c in classes},
                                {"NetworkBase", "Layout", "QuantizedScaleArray"})
        others = [5, None, "NC", [0, 1], object(), z.Network.Init(), z.Network(), z.Layout("NC"),
                  z.QuantizedScaleArray([0.5]), z.String("x")]
        for cls in classes:
            for other in others:
                if isinstance(other, cls):
                    continue
                with self.subTest(cls=cls.__name__, receiver=type(other).__name__), \
                        self.assertRaises(TypeError):
                    cls.__iter__(other)

    def test_empty_handles_still_raise(self):
        for obj in (z.Layout(), z.Network()):
            with self.subTest(obj=type(obj).__name__), self.assertRaises(z.Error):
                list(obj)


if __name__ == "__main__":
    unittest.main()

"""`for` loops over the classes indexed by `__getitem__` end cleanly."""
import unittest

import orvane.zemi as z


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

    def test_empty_handles_still_raise(self):
        for obj in (z.Layout(), z.Network()):
            with self.subTest(obj=type(obj).__name__), self.assertRaises(z.Error):
                list(obj)


if __name__ == "__main__":
    unittest.main()

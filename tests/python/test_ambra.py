"""The host backend: Ambra and Backend members, quantized values, the emulated CUDA device."""
import subprocess
import sys
import unittest
from array import array

import orvane.ambra as ambra
import orvane.qorm as q
import orvane.zemi as z


def f32(*shape):
    return z.TensorType(z.FloatType.FP32(), list(shape), z.Layout.Default(len(shape)))


def values(tensor):
    return memoryview(tensor).cast("B").cast("f").tolist()


def maximum_net(t):
    net = z.Network("m", z.ONNX, "1.0")
    a, b = z.Input([t, t]), None
    net.addOp(a)
    m = z.Maximum(a.outputs[0], a.outputs[1])
    net.addOp(m)
    net.addOp(z.Output([m.outputs[0]]))
    return net, m


class AmbraTest(unittest.TestCase):
    def test_class_surface(self):
        self.assertEqual(ambra.__doc__, "orvane ambra python interface")
        self.assertEqual(ambra.Ambra.type_key, "orvane::qorm::AmbraNode")
        self.assertTrue(issubclass(ambra.Ambra, q.Backend))
        self.assertTrue(issubclass(ambra.CudaDevice, q.Device))
        self.assertTrue(issubclass(ambra.CudaMemRegion, q.MemRegion))
        a = ambra.Ambra.Init()
        self.assertIs(a.getFakeQf(), False)
        a.setFakeQf(True)
        self.assertIs(a.getFakeQf(), True)
        a.setFakeQf(None)
        self.assertIs(a.getFakeQf(), False)
        with self.assertRaises(TypeError):
            a.setFakeQf("yes")
        self.assertFalse(ambra.Ambra(q.Backend()).defined())
        with self.assertRaises(TypeError):
            ambra.Ambra(None)

    def test_thread_count(self):
        ambra.Ambra.setThreadsNum(2)
        self.assertEqual(ambra.Ambra.getThreadsNum(), 2)
        with self.assertRaises(z.Error):
            ambra.Ambra.setThreadsNum(0)
        self.assertEqual(ambra.Ambra.getThreadsNum(), 2)
        with self.assertRaises(TypeError):
            ambra.Ambra.setThreadsNum(2.0)
        ambra.Ambra.setThreadsNum(4)

    def test_backend_members(self):
        t = f32(3)
        net, m = maximum_net(t)
        b = q.Backend.Create(ambra.Ambra, net.view(0), q.HostDevice.Default())
        self.assertIs(type(b), q.Backend)
        self.assertTrue(b.device.same_as(q.HostDevice.Default()))
        self.assertTrue(b.isOpSupported(m))
        self.assertFalse(b.isOpSupported(net.ops[0]))  # Input is never run
        self.assertIsNone(b.getForwardFunc())
        self.assertIsNone(b.getInitFunc(net.ops[0]))
        x, y = q.Tensor(array("f", [1, 5, 3])), q.Tensor(array("f", [4, 2, 3]))
        self.assertEqual(values(b.forwardOp(m, [x, y])[0]), [4, 5, 3])
        fn = b.getForwardFunc(m)
        self.assertEqual(values(fn(m, [x, y], [], b)[0]), [4, 5, 3])
        with self.assertRaises(TypeError):
            fn(m, x, [], b)
        with self.assertRaises(z.Error) as caught:
            b.forwardOp(m, [x, q.Tensor(array("f", [1, 2]))])
        self.assertIn(str(m.op_id), str(caught.exception))
        self.assertTrue(b.fork().defined())
        self.assertEqual(ambra.Ambra(b).getFakeQf(), False)

    def test_quantized_values(self):
        scale = z.QuantizedScaleArray([0.5])
        qt = z.TensorType(z.QuantizedType(scale, [0], z.IntegerType.SInt8()), [3], z.Layout.Default(1))
        net, m = maximum_net(qt)
        codes = lambda v: q.Tensor(memoryview(array("b", v)), qt)
        s = q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])
        out = s.forward([codes([2, -4, 127]), codes([1, 6, -128])])[0]
        self.assertEqual(memoryview(out).cast("B").cast("b").tolist(), [2, 6, 127])
        fake = ambra.Ambra(s.backends[0])
        fake.setFakeQf(True)
        out = s.forward([codes([2, -4, 127]), codes([1, 6, -128])])[0]
        self.assertTrue(out.dtype().element_dtype.getStorageType().isFP32())
        self.assertEqual(values(out), [2.0, 6.0, 127.0])


class CudaTest(unittest.TestCase):
    def test_emulated_device(self):
        d1, d2 = ambra.CudaDevice.Default(), ambra.CudaDevice.Default()
        self.assertIsNot(d1, d2)
        self.assertTrue(d1.same_as(d2))
        self.assertTrue(ambra.CudaDevice.MemRegion().same_as(ambra.CudaDevice.MemRegion()))
        self.assertFalse(d1.check(0))
        self.assertEqual(d1.version()["emulated"], "true")
        self.assertEqual(ambra.CudaDevice.type_key, q.Device.type_key)
        with self.assertRaises(TypeError):
            ambra.CudaDevice(d1)
        host = q.Tensor(array("f", [1, 2]))
        region = ambra.CudaDevice.MemRegion()
        moved = host.to(region)
        self.assertTrue(moved.isOn(region))
        self.assertFalse(moved.isOn(q.HostDevice.MemRegion()))
        self.assertEqual(values(moved), [1, 2])

    def test_backend_on_the_cuda_device_puts_outputs_there(self):
        t = f32(2)
        net, m = maximum_net(t)
        s = q.Session.Create([ambra.Ambra], net.view(0), [ambra.CudaDevice.Default()])
        out = s.forward([q.Tensor(array("f", [1, 4])), q.Tensor(array("f", [3, 2]))])[0]
        self.assertTrue(out.isOn(ambra.CudaDevice.MemRegion()))
        self.assertEqual(values(out), [3, 4])

    def test_plain_name_import(self):
        import orvane
        import os
        script = "import sys; sys.path.insert(0, sys.argv[1]); import ambra, qorm; print(ambra.Ambra.type_key)"
        run = subprocess.run([sys.executable, "-c", script, os.path.dirname(orvane.__file__)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                             env=dict(os.environ, PYTHONPATH=""))
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        self.assertEqual(run.stdout.decode().strip(), "orvane::qorm::AmbraNode")


if __name__ == "__main__":
    unittest.main()

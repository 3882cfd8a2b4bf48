"""Devices: opening by URL, the host device and its memory region, register
members of a device without registers, status and version."""
import subprocess
import sys
import textwrap
import unittest

import orvane.qorm as q
import orvane.zemi as z


class HostDeviceTest(unittest.TestCase):
    def test_open_close_and_the_global_host(self):
        host = q.HostDevice.Default()
        self.assertIsInstance(host, q.HostDevice)
        self.assertIsNot(host, q.HostDevice.Default())
        self.assertTrue(host == q.HostDevice.Default())
        d = q.Device.Open("host")
        self.assertIs(type(d), q.Device)
        self.assertTrue(d.same_as(host))
        q.Device.Close(d)
        self.assertFalse(d.defined())
        self.assertTrue(q.HostDevice.Default().check(0))
        self.assertEqual(q.HostDevice.MemRegion().malloc(4).byte_size, 4)
        with self.assertRaisesRegex(z.Error, '"nowhere://0"'):
            q.Device.Open("nowhere://0")
        with self.assertRaises(TypeError):
            q.Device.Close(None)
        self.assertFalse(q.Device().defined() or q.HostDevice().defined())

    def test_memory_regions(self):
        host, region = q.HostDevice.Default(), q.HostDevice.MemRegion()
        self.assertIsInstance(region, q.HostMemRegion)
        self.assertIs(type(region.device()), q.Device)
        self.assertTrue(region.device().same_as(host))
        for got in (host.defaultMemRegion(), host.getMemRegion("host")):
            self.assertIs(type(got), q.MemRegion)
            self.assertTrue(got.same_as(region))
        chained = host.setDefaultMemRegion("host")
        self.assertTrue(chained.same_as(host))
        with self.assertRaisesRegex(z.Error, 'no memory region "ddr" \\(its memory regions: host\\)'):
            host.getMemRegion("ddr")
        with self.assertRaisesRegex(z.Error, '"ddr"'):
            host.setDefaultMemRegion("ddr")
        with self.assertRaisesRegex(z.Error, '"ddr"'):
            host.malloc("ddr", 8)
        for chunk in (host.malloc(8), host.malloc("host", 8)):
            self.assertTrue(chunk.isOn(region))
        self.assertEqual(q.HostMemRegion.type_key, "orvane::qorm::MemRegionNode")

    def test_register_members_name_the_device(self):
        host = q.HostDevice.Default()
        calls = [lambda: host.defaultRegRegion(), lambda: host.getRegRegion("ctl"),
                 lambda: host.setDefaultRegRegion("ctl"), lambda: host.readReg(0),
                 lambda: host.readReg(0, True), lambda: host.readReg("ctl", 0),
                 lambda: host.readReg(byte_size=4), lambda: host.writeReg(0, 1),
                 lambda: host.writeReg(addr=0, data=1), lambda: host.writeReg("ctl", 0, 1)]
        for call in calls:
            with self.assertRaisesRegex(z.Error, "device host has no register region"):
                call()
        for call in (lambda: host.readReg(addr=4), lambda: host.readReg(-1),
                     lambda: host.writeReg(0, -1)):
            with self.assertRaises(TypeError):
                call()

    def test_levels_version_and_wait_time(self):
        host = q.HostDevice.Default()
        self.assertIs(host.check(3), True)
        self.assertIsNone(host.reset(1))
        self.assertEqual(host.version(), {"device": "host", "runtime": z.FullVersion()})
        self.assertIsNone(host.setWaitTime(0))
        for call in (lambda: host.check(2 ** 31), lambda: host.setWaitTime(-1)):
            with self.assertRaises(TypeError):
                call()

    def test_show_status_prints_regions_and_chunks(self):
        script = textwrap.dedent("""
            import orvane.qorm as q
            host = q.HostDevice.Default()
            kept = [host.malloc(24), host.malloc(40)]
            host.showStatus(0)
            print("--", flush=True)
            host.showStatus(1)
            """)
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        brief, detailed = run.stdout.split("--\n")
        self.assertIn("memory region host: 2 chunks, 64 bytes", brief)
        self.assertNotIn("chunk 24 bytes", brief)
        self.assertIn("chunk 24 bytes", detailed)
        self.assertIn("chunk 40 bytes", detailed)


class RegRegionTest(unittest.TestCase):
    def test_empty_and_downcast(self):
        self.assertEqual(q.RegRegion.type_key, "orvane::qorm::RegRegionNode")
        self.assertFalse(q.RegRegion(q.HostDevice.Default()).defined())
        with self.assertRaises(z.Error):
            q.RegRegion().read(0)


if __name__ == "__main__":
    unittest.main()

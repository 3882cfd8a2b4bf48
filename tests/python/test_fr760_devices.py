"""Simulated accelerator boards: opening, memories, registers, controls,
counters and the timer, and the device classes that narrow them."""
import unittest

import orvane.qorm as q
import orvane.zemi as z
from zemi_testing import run_empty_handle_table

ETM, GIB, OCM = 0x80000000, 1 << 30, 0x10000000


def read(chunk, offset, size):
    out = bytearray(size)
    chunk.read(out, offset, size)
    return bytes(out)


def fr760(n=1):
    d = q.Device.Open("sim-fr760://%d" % n)
    d.reset(0)
    return d, q.FR760Device(d)


def pavo(n=1):
    d = q.Device.Open("sim-pavo://%d" % n)
    d.reset(0)
    return d, q.PavoDevice(d)


class OpeningTest(unittest.TestCase):
    def test_one_board_per_url(self):
        a, b = q.Device.Open("sim-fr760://3"), q.Device.Open("sim-fr760://3")
        self.assertTrue(a.same_as(b))
        self.assertFalse(a.same_as(q.Device.Open("sim-fr760://4")))
        self.assertFalse(a.same_as(q.Device.Open("sim-pavo://3")))
        self.assertEqual(a.version()["simulated"], "true")
        self.assertTrue(a.check(0))
        for url in ("sim-fr760://8", "sim-pavo://-1", "sim-fr760://", "sim-fr760://01",
                    "sim-other://0"):
            with self.assertRaisesRegex(z.Error, '"%s"' % url):
                q.Device.Open(url)

    def test_classes_narrow_by_node(self):
        d, f = fr760()
        p = pavo()[1]
        self.assertTrue(f.defined() and f.same_as(d) and p.defined())
        self.assertFalse(isinstance(f, q.Device) or isinstance(p, q.Device))
        self.assertFalse(hasattr(f, "reset") or hasattr(p, "malloc"))
        self.assertFalse(q.PavoDevice(d).defined())
        self.assertFalse(q.FR760Device(q.HostDevice.Default()).defined())
        self.assertEqual(q.PavoDevice.type_key, "orvane::qorm::PavoDeviceNode")
        self.assertEqual(q.FR760Device.type_key, "orvane::qorm::FR760DeviceNode")
        for cls in (q.PavoDevice, q.FR760Device):
            with self.assertRaises(TypeError):
                cls(None)
        with self.assertRaises(TypeError):
            p.updateBuffer(None)


class MemoryTest(unittest.TestCase):
    def test_regions_first_fit_and_refusal(self):
        d, _ = fr760(2)
        etm, ocm = d.getMemRegion("etm"), d.getMemRegion("ocm")
        self.assertTrue(d.defaultMemRegion().same_as(etm))
        with self.assertRaisesRegex(z.Error, "ocm"):
            q.Device.Open("sim-pavo://2").getMemRegion("ocm")
        a = etm.malloc(100, True, 4096)
        b = etm.malloc(4096)
        self.assertEqual(a.begin.ptype(), q.PtrType.BOTH)
        self.assertEqual(a.begin.addr(), ETM)
        self.assertEqual(b.begin.addr(), ETM + 100)
        self.assertEqual(ocm.malloc(64).begin.addr(), OCM)
        a.write(0, b"abc", 3)
        self.assertEqual(read(a, 0, 3), b"abc")
        a.free()
        c = etm.malloc(64)  # first fit: the freed hole at the start
        self.assertEqual(c.begin.addr(), ETM)
        self.assertEqual(read(c, 0, 3), b"\0\0\0")
        with self.assertRaisesRegex(z.Error, "%d bytes.*%d bytes" % (GIB, GIB)):
            etm.malloc(GIB)
        with self.assertRaisesRegex(z.Error, "ocm"):
            ocm.malloc(3 << 20)
        for chunk in (b, c):
            chunk.free()
        whole = etm.malloc(GIB)  # freed ranges merge back into one block
        self.assertEqual(whole.begin.addr(), ETM)
        whole.free()


class RegisterTest(unittest.TestCase):
    def test_registers_both_ways(self):
        d, f = fr760()
        cases = [  # (cid, rid, offset, data)
            (0, 0, 0, 0xFFFFFFFF),
            (3, 0x12, 0x40, 7),
            (1, 0xFFFE, 0xFFFF, 0x80000000),
        ]
        for cid, rid, offset, data in cases:
            with self.subTest(cid=cid, rid=rid, offset=offset):
                self.assertEqual(f.readReg(cid, rid, offset), 0)
                f.writeReg(cid, rid, offset, data)
                self.assertEqual(f.readReg(cid=cid, rid=rid, offset=offset), data)
                addr = (cid << 32) + (rid << 16) + offset
                self.assertEqual(d.readReg(addr), data)
                d.writeReg(addr, data ^ 1)
                self.assertEqual(f.readReg(cid, rid, offset), data ^ 1)
        with self.assertRaisesRegex(z.Error, "32 bits"):
            d.writeReg(0, 1 << 32)
        for bad in ((-1, 0, 0, 0), (0, 0, 0, 1 << 32), (0.0, 0, 0, 0)):
            with self.assertRaises(TypeError):
                f.writeReg(*bad)
        d.reset(0)
        self.assertEqual(f.readReg(3, 0x12, 0x40), 0)


class ControlsTest(unittest.TestCase):
    def test_mpe_dtype_master_mmu(self):
        d, p = pavo()
        f = fr760()[1]
        self.assertEqual(p.getRowsCols(), (4, 4))
        self.assertEqual(f.getRowsCols(), (4, 4))
        p.setEnabledMPE(2, 3)
        self.assertEqual(p.getRowsCols(), (2, 3))
        for rows, cols in ((0, 1), (1, 0), (5, 4), (4, 5)):
            with self.assertRaises(z.Error):
                p.setEnabledMPE(rows, cols)
        self.assertEqual(p.getRowsCols(), (2, 3))
        p.setEnabledMPE(4, 4)
        for ok in (8, 16):
            p.setDType(ok)
        for bad in (0, 4, 32, -8):
            with self.assertRaises(z.Error):
                p.setDType(bad)
        for ok in range(4):
            f.setMasterCID(ok)
        for bad in (-1, 4):
            with self.assertRaises(z.Error):
                f.setMasterCID(bad)
        f.setMasterCID(0)
        self.assertEqual(p.modeInfo(), 0)
        p.mmuModeSwitch(True)
        self.assertEqual(p.modeInfo(), 1)
        p.mmuModeSwitch(None)
        self.assertEqual(p.modeInfo(), 0)

    def test_clocks_and_counters(self):
        d, p = pavo()
        p.setClkFreq(500)
        self.assertEqual(p.clkFreq(), 500.0)
        with self.assertRaises(z.Error):
            p.setClkFreq(0.0)
        p.arvoCalc(ETM, 64 * 1000)
        self.assertEqual(p.layerCount(), 1)
        self.assertAlmostEqual(p.calcTime(), 1000 / 500.0, places=4)  # cycles / MHz
        for addr, size in ((ETM - 1, 2), (ETM + GIB, 0), (ETM + GIB - 4, 8), (0, 64),
                           (2**64 - 1, 2)):
            with self.assertRaisesRegex(z.Error, "ETM"):
                p.arvoCalc(addr, size)
        self.assertEqual(p.layerCount(), 1)
        p.arvoCalc(ETM + GIB - 64, 64)
        self.assertEqual(p.layerCount(), 2)

        d, f = fr760()
        f.setArvoClkFreq(2 * 10**9)
        f.setDDRClkFreq(5 * 10**9)  # above 32 bits
        f.setMasterCID(2)
        f.arvoCalc(ETM, 4096 * 3 + 1)
        self.assertEqual((f.rTileCount(2), f.wTileCount(2), f.rTileCount(0)), (4, 1, 0))
        self.assertAlmostEqual(f.calcTime(), (4096 * 3 + 1) // 64 / 2000.0, places=4)
        # counters are documented registers
        self.assertEqual(f.readReg(0, 0xFFFF, 0), 1)
        self.assertEqual(f.readReg(2, 0xFFFF, 0x14), 4)
        with self.assertRaises(z.Error):
            f.rTileCount(4)
        d.reset(0)
        self.assertEqual((f.layerCount(), f.rTileCount(2)), (0, 0))
        f.setMasterCID(0)

    def test_timer_and_profiler(self):
        d, f = fr760(5)
        with self.assertRaisesRegex(z.Error, "timer"):
            f.showLayerTime(0, 1)
        other = q.Device.Open("sim-fr760://6")
        for chunk in (q.HostDevice.MemRegion().malloc(64), other.malloc(64),
                      d.getMemRegion("ocm").malloc(64)):
            with self.assertRaisesRegex(z.Error, "ETM"):
                f.configTimer(chunk)
            with self.assertRaisesRegex(z.Error, "ETM"):
                f.configProfiler(chunk)
        timer, profiler = d.malloc(16), d.malloc(64)
        f.configTimer(timer)
        f.configProfiler(profiler)
        for size in (640, 128, 64 * 7):
            f.arvoCalc(ETM + 4096, size)
        self.assertEqual(read(timer, 0, 16),
                         (10).to_bytes(8, "little") + (2).to_bytes(8, "little"))
        self.assertEqual(read(profiler, 16, 16),
                         (ETM + 4096).to_bytes(8, "little") + (128).to_bytes(8, "little"))
        f.showLayerTime(0, 2)
        for bad in ((0, 3), (-1, 1), (1, -1)):
            with self.assertRaises(z.Error):
                f.showLayerTime(*bad)


class EmptyHandleTest(unittest.TestCase):
    def test_members_raise(self):
        rows = run_empty_handle_table(self, """
            import orvane.qorm as q
            calls = {
                "PavoDevice": (q.PavoDevice(), ["o.readReg(0, 0, 0)", "o.getRowsCols()",
                                                "o.arvoCalc(0, 0)", "o.modeInfo()"]),
                "FR760Device": (q.FR760Device(), ["o.writeReg(0, 0, 0, 0)", "o.wTileCount(0)",
                                                  "o.showLayerTime(0, 0)", "o.calcTime()"]),
            }
            """)
        for name, expr, outcome in rows:
            self.assertIn("empty %s handle" % name, outcome, expr)


if __name__ == "__main__":
    unittest.main()

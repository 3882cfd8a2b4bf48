"""The code generator: NetParams, emitra on a copy, the generated files read back."""
import array
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import orvane
import orvane.emitra as em
import orvane.zemi as z

from zemi_testing import f32

PACKAGE_DIR = os.path.dirname(orvane.__file__)
INT_FIELDS = ["rows", "cols", "cores", "xlmopt", "klmopt", "icropt", "ocmopt", "etmopt"]
TEXT_FIELDS = ["json", "raw", "path", "network", "device_info"]


def params(jr="", log="", json_path="", raw="", ddr=4096, path="", network="", rows=4, cols=4,
           cores=1, merge=True):
    return em.NetParams(json_path, raw, jr, log, ddr, path, network, rows, cols, cores, 3, 3, 1,
                        -1, "", not merge, -1)


def f32_params(values, shape):
    return z.Params(memoryview(array.array("f", values)).cast("B").cast("f", shape))


def chain_network(name="g", target=None):
    """Input -> Maximum(x, w) -> Tanhshrink -> Maximum(y, y) -> Output."""
    n = z.Network(name, z.ONNX, "1.0")
    if target is not None:
        n.setAITarget(target)
    i = z.Input([f32(1, 4)])
    n.addOp(i)
    m = z.Maximum(i.outputs[0], f32_params([0, 1, 2, 3], [1, 4]))
    n.addOp(m)
    t = z.Tanhshrink(m.outputs[0])
    n.addOp(t)
    m2 = z.Maximum(t.outputs[0], t.outputs[0])
    n.addOp(m2)
    n.addOp(z.Output([m2.outputs[0]]))
    return n


class Reader:
    """Reads the generator's binary files (little-endian, version 1)."""

    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.data, self.pos)
        self.pos += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    def text(self):
        n = self.take("I")
        s = self.data[self.pos:self.pos + n].decode()
        self.pos += n
        return s

    def header(self):
        return self.data[:4], struct.unpack_from("<HHII", self.data, 4)

    def tensor(self):
        vid, ndim = self.take("q"), self.take("I")
        shape = [self.take("q") for _ in range(ndim)]
        return {"id": vid, "shape": shape, "dtype": self.text(), "addr": self.take("Q")}

    def records(self):
        magic, (version, flags, count, zero) = self.header()
        self.pos = 16
        out = []
        for _ in range(count):
            start = self.pos
            size = self.take("I")
            ops = [(self.take("q"), self.text()) for _ in range(self.take("I"))]
            ins = [self.tensor() for _ in range(self.take("I"))]
            outs = [self.tensor() for _ in range(self.take("I"))]
            attrs = json.loads(self.text())
            woff, wsize = self.take("QQ")
            self.assertEnd(start + size)
            out.append({"ops": ops, "inputs": ins, "outputs": outs, "attrs": attrs,
                        "weight_offset": woff, "weight_size": wsize,
                        "bytes": self.data[start:start + size]})
        self.assertEnd(len(self.data))
        return magic, version, flags, out

    def assertEnd(self, end):
        if self.pos != end:
            raise AssertionError("record ends at %d, expected %d" % (self.pos, end))


class NetParamsTest(unittest.TestCase):
    def test_fields_read_back(self):
        p = em.NetParams("a.json", b"a.raw", "jr", bytearray(b"log"), -1, "p", "n", 1, 2, 3, 4, 5,
                         6, 7, "dev", None, -2)
        self.assertEqual((p.json, p.raw, p.jr_path, p.log_path, p.path, p.network, p.device_info),
                         ("a.json", "a.raw", "jr", "log", "p", "n", "dev"))
        self.assertEqual(p.ddr_base, 2**64 - 1)
        self.assertEqual([getattr(p, f) for f in INT_FIELDS], [1, 2, 3, 4, 5, 6, 7, -2])
        self.assertIs(p.no_mergeops, False)

    def test_refusals(self):
        good = ["", "", "", "", 0, "", "", 4, 4, 1, 3, 3, 1, -1, "", False, -1]
        for index, bad in [(4, 2**31), (7, 4.0), (16, 4.0), (0, 1), (15, "x")]:
            with self.subTest(index=index, bad=bad):
                args = list(good)
                args[index] = bad
                with self.assertRaises(TypeError):
                    em.NetParams(*args)
        with self.assertRaises(TypeError):
            em.NetParams(*good[:16])
        with self.assertRaises(TypeError):
            em.NetParams(*good[:16], etmopt=-1)

    def test_setters(self):
        p = params()
        p.ddr_base = 2**64 - 1
        self.assertEqual(p.ddr_base, 2**64 - 1)
        for bad in (-1, 2**64, 1.0):
            with self.assertRaises(TypeError):
                p.ddr_base = bad
        p.no_mergeops = 1
        self.assertIs(p.no_mergeops, True)
        p.no_mergeops = None
        self.assertIs(p.no_mergeops, False)
        p.network = "网络".encode()
        self.assertEqual(p.network, "网络")
        p.jr_path = b"/tmp/x"
        p.log_path = bytearray(b"/tmp/y")
        self.assertEqual((p.jr_path, p.log_path), ("/tmp/x", "/tmp/y"))
        p.raw = b"\xff"
        with self.assertRaises(UnicodeDecodeError):
            p.raw
        with self.assertRaises(TypeError):
            p.rows = 2**31
        with self.assertRaises(AttributeError):
            p.nothing = 1

    def test_emitra_refuses_other_arguments(self):
        for bad in (None, "x", 1):
            with self.assertRaises(TypeError):
                em.emitra(bad)


class GeneratorTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def save(self, n):
        j, r = os.path.join(self.dir, n.name + ".json"), os.path.join(self.dir, n.name + ".raw")
        n.dumpJsonAndParams(j, r)
        return j, r

    def generate(self, n, **kw):
        j, r = self.save(n)
        p = params(jr=os.path.join(self.dir, "jr"), json_path=j, raw=r, **kw)
        em.emitra(p)
        return p

    def read(self, name, ext):
        with open(os.path.join(self.dir, "jr", name + ext), "rb") as f:
            return f.read()

    def test_output_reads_back(self):
        n = chain_network()
        self.generate(n, ddr=4096)
        magic, version, flags, records = Reader(self.read("g", ".instr")).records()
        self.assertEqual((magic, version, flags), (b"OVIS", 1, 1))
        # the activation joins the Maximum before it; the second Maximum stands alone
        self.assertEqual([[k for _, k in r["ops"]] for r in records],
                         [["orvane::zemi::MaximumNode", "orvane::zemi::TanhshrinkNode"],
                          ["orvane::zemi::MaximumNode"]])
        first, second = records
        self.assertEqual([t["addr"] for t in first["inputs"]], [4096])
        self.assertEqual([t["addr"] for t in first["outputs"]], [4160])
        self.assertEqual(first["inputs"][0]["shape"], [1, 4])
        self.assertEqual(second["inputs"][0]["id"], first["outputs"][0]["id"])
        self.assertEqual(len(first["attrs"]), 2)

        weights = self.read("g", ".weights")
        self.assertEqual(weights[:4], b"OVWB")
        self.assertEqual(struct.unpack_from("<HHII", weights, 4), (1, 1, 1, 0))
        self.assertEqual(first["weight_offset"] % 64, 0)
        blob = weights[first["weight_offset"]:first["weight_offset"] + first["weight_size"]]
        self.assertEqual(array.array("f", blob).tolist(), [0, 1, 2, 3])
        self.assertEqual(second["weight_size"], 0)

        summary = json.loads(self.read("g", ".summary.json"))
        self.assertEqual((summary["format_version"], summary["network"], summary["family"]),
                         (1, "g", "pavo"))
        self.assertEqual(summary["instr_bytes"], len(self.read("g", ".instr")))
        self.assertEqual(summary["weight_bytes"], len(weights))
        self.assertEqual(summary["options"]["rows"], 4)
        self.assertEqual([(o["instr_offset"], o["instr_size"]) for o in summary["ops"]],
                         [(16, len(first["bytes"])), (16 + len(first["bytes"]), len(second["bytes"]))])

        gen = z.Network.CreateFromJsonFile(os.path.join(self.dir, "jr", "g_gen.json"))
        gen.loadParamsFromFile(os.path.join(self.dir, "jr", "g_gen.raw"))
        hard = [z.HardOp(op) for op in gen.ops if z.HardOp(op).defined()]
        self.assertEqual(len(hard), 2)
        self.assertEqual(bytes(memoryview(hard[0].instr[0])), first["bytes"])
        self.assertEqual(list(hard[0].origin_ops_id), [op_id for op_id, _ in first["ops"]])
        self.assertEqual(array.array("f", bytes(memoryview(hard[0].params[0]))).tolist(), [0, 1, 2, 3])
        self.assertEqual(hard[1].outputs[0].tensorType().shape, [1, 4])

    def test_merging_off(self):
        self.generate(chain_network(), merge=False)
        magic, version, flags, records = Reader(self.read("g", ".instr")).records()
        self.assertEqual((flags, len(records)), (0, 3))

    def test_argument_left_unchanged(self):
        n = chain_network()
        j, r = self.save(n)
        p = params(jr=os.path.join(self.dir, "jr"), json_path=j, raw=r)
        before = {k: getattr(p, k) for k in INT_FIELDS + TEXT_FIELDS + ["jr_path", "log_path"]}
        em.emitra(p)
        self.assertEqual(before, {k: getattr(p, k) for k in before})

    def test_path_and_network_pair(self):
        n = chain_network("net")
        self.save(n)
        em.emitra(params(jr=os.path.join(self.dir, "jr"), path=self.dir, network="net"))
        self.assertTrue(os.path.exists(os.path.join(self.dir, "jr", "net.instr")))

    def test_refused_runs_write_nothing(self):
        good = chain_network()
        j, r = self.save(good)
        jr = os.path.join(self.dir, "out")
        cases = {
            "both pairs": dict(json_path=j, raw=r, path=self.dir, network="g"),
            "no pair": dict(),
            "half a pair": dict(json_path=j),
            "rows": dict(json_path=j, raw=r, rows=65),
            "cols": dict(json_path=j, raw=r, cols=0),
            "cores": dict(json_path=j, raw=r, cores=5),
            "ddr_base": dict(json_path=j, raw=r, ddr=-64),
            "network escapes": dict(path=self.dir, network="../g"),
        }
        for name, kw in cases.items():
            with self.subTest(name):
                with self.assertRaises(z.Error) as caught:
                    em.emitra(params(jr=jr, **kw))
                if name in ("rows", "cols", "cores", "ddr_base"):
                    self.assertIn(name, str(caught.exception))
                self.assertFalse(os.path.exists(jr))
        with self.assertRaises(z.Error):
            em.emitra(params(jr="", json_path=j, raw=r))

    def test_network_names_refused(self):
        for name in ("../x", "/abs", "a\\b", ".", ".."):
            with self.subTest(name=name):
                n = chain_network()
                n.setName(name)
                j, r = os.path.join(self.dir, "x.json"), os.path.join(self.dir, "x.raw")
                n.dumpJsonAndParams(j, r)
                with self.assertRaises(z.Error):
                    em.emitra(params(jr=os.path.join(self.dir, "jr"), json_path=j, raw=r))
                self.assertFalse(os.path.exists(os.path.join(self.dir, "jr")))

    def test_target_family(self):
        for target, family in [(z.FerroTarget.Init(), "ferro"), (z.PallasTarget.Init(), "pallas")]:
            with self.subTest(family):
                self.generate(chain_network("t_" + family, target))
                summary = json.loads(self.read("t_" + family, ".summary.json"))
                self.assertEqual(summary["family"], family)
        with self.assertRaises(z.Error):
            self.generate(chain_network("host", z.HostTarget.Init()))

    def test_log(self):
        n = chain_network()
        j, r = self.save(n)
        log = os.path.join(self.dir, "log")
        em.emitra(params(jr=os.path.join(self.dir, "jr"), log=log, json_path=j, raw=r))
        with open(os.path.join(log, "g_emitra.log")) as f:
            text = f.read()
        self.assertIn("rows=4", text)
        self.assertEqual(text.count("record "), 2)


class PavoEntryTest(unittest.TestCase):
    def test_make_network_emitra_writes_back_the_generated_files(self):
        import orvane.pavo_emitra as pe
        d = tempfile.mkdtemp()
        n = chain_network("p")
        p = params(jr=os.path.join(d, "jr"))
        pe.MakeNetworkEmitra(network=n, options=p)
        self.assertEqual((p.json, p.raw, p.network),
                         (os.path.join(d, "jr", "p_gen.json"), os.path.join(d, "jr", "p_gen.raw"), "p"))
        z.Network.CreateFromJsonFile(p.json)
        n.setAITarget(z.FerroTarget.Init())
        with self.assertRaises(z.Error):
            pe.MakeNetworkEmitra(n, p)
        with self.assertRaises(TypeError):
            pe.MakeNetworkEmitra(None, p)


class ImportTest(unittest.TestCase):
    def test_side_by_side(self):
        script = ("import sys; sys.path.insert(0, sys.argv[1]); import emitra, zemi; "
                  "print(emitra.__doc__); print(zemi.__name__)")
        run = subprocess.run([sys.executable, "-c", script, PACKAGE_DIR], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=60, env=dict(os.environ, PYTHONPATH=""))
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        self.assertEqual(run.stdout.decode().split("\n")[:2],
                         ["orvane emitra python interface", "zemi"])


if __name__ == "__main__":
    unittest.main()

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

from emitra_reader import Reader, f32_params, params, read_outputs
from zemi_testing import Scratch, f32

PACKAGE_DIR = os.path.dirname(orvane.__file__)
INT_FIELDS = ["rows", "cols", "cores", "xlmopt", "klmopt", "icropt", "ocmopt", "etmopt"]
TEXT_FIELDS = ["json", "raw", "path", "network", "device_info"]


def input_and_maximum(name, target=None):
    """A network of Input -> Maximum(x, w), and its two operations."""
    n = z.Network(name, z.ONNX, "1.0")
    if target is not None:
        n.setAITarget(target)
    i = z.Input([f32(1, 4)])
    n.addOp(i)
    m = z.Maximum(i.outputs[0], f32_params([0, 1, 2, 3], [1, 4]))
    n.addOp(m)
    return n, i, m


def chain_network(name="g", target=None):
    """Input -> Maximum(x, w) -> Tanhshrink -> Maximum(y, y) -> Output."""
    n, i, m = input_and_maximum(name, target)
    t = z.Tanhshrink(m.outputs[0])
    n.addOp(t)
    m2 = z.Maximum(t.outputs[0], t.outputs[0])
    n.addOp(m2)
    n.addOp(z.Output([m2.outputs[0]]))
    return n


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
        self.generate(n, ddr=4096, ocm=0, etm=0, device="reg0=1")
        reader = Reader(self.read("g", ".instr"))
        magic, version, flags, records = reader.records()
        self.assertEqual((magic, version, flags, reader.device_info), (b"OVIS", 2, 1, "reg0=1"))
        # the activation joins the Maximum before it; the second Maximum stands alone
        self.assertEqual([[k for _, k in r["ops"]] for r in records],
                         [["orvane::zemi::MaximumNode", "orvane::zemi::TanhshrinkNode"],
                          ["orvane::zemi::MaximumNode"]])
        first, second = records
        # one after another from ddr_base, each at a multiple of 64
        self.assertEqual([t["addr"] for t in first["inputs"]], [4096])
        self.assertEqual([t["addr"] for t in first["outputs"]], [4160])
        self.assertEqual([t["addr"] for t in second["outputs"]], [4224])
        self.assertEqual(first["inputs"][0]["shape"], [1, 4])
        self.assertEqual(second["inputs"][0]["id"], first["outputs"][0]["id"])
        self.assertEqual(len(first["attrs"]), 2)
        self.assertEqual([(p["shape"], p["storage"], p["kind"]) for p in first["params"]],
                         [([1, 4], "fp32", 0)])

        weights = self.read("g", ".weights")
        self.assertEqual(weights[:4], b"OVWB")
        self.assertEqual(struct.unpack_from("<HHII", weights, 4), (2, 1, 1, 0))
        self.assertEqual(first["weight_offset"] % 64, 0)
        blob = weights[first["weight_offset"]:first["weight_offset"] + first["weight_size"]]
        self.assertEqual(array.array("f", blob).tolist(), [0, 1, 2, 3])
        self.assertEqual(second["weight_size"], 0)

        summary = json.loads(self.read("g", ".summary.json"))
        self.assertEqual((summary["format_version"], summary["network"], summary["family"]),
                         (2, "g", "pavo"))
        self.assertEqual(summary["ddr_bytes"], 4224 + 16 - 4096)
        self.assertEqual(summary["options"]["device_info"], "reg0=1")
        self.assertEqual(summary["instr_bytes"], len(self.read("g", ".instr")))
        self.assertEqual(summary["weight_bytes"], len(weights))
        self.assertEqual(summary["options"]["rows"], 4)
        self.assertEqual([(o["instr_offset"], o["instr_size"]) for o in summary["ops"]],
                         [(26, len(first["bytes"])), (26 + len(first["bytes"]), len(second["bytes"]))])

        gen = z.Network.CreateFromJsonFile(os.path.join(self.dir, "jr", "g_gen.json"))
        gen.loadParamsFromFile(os.path.join(self.dir, "jr", "g_gen.raw"))
        hard = [z.HardOp(op) for op in gen.ops if z.HardOp(op).defined()]
        self.assertEqual(len(hard), 2)
        self.assertEqual(bytes(memoryview(hard[0].instr[0])), first["bytes"])
        self.assertEqual(list(hard[0].origin_ops_id), [op_id for op_id, _ in first["ops"]])
        self.assertEqual(array.array("f", bytes(memoryview(hard[0].params[0]))).tolist(), [0, 1, 2, 3])
        self.assertEqual(hard[1].outputs[0].tensorType().shape, [1, 4])

    def test_summary_layout(self):
        # keys in order, a tab per level, lists one item a line, texts escaped only where JSON
        # needs it: what Python's json module writes with those settings
        n = chain_network("g\u00e9")
        self.generate(n, device='say "hi"\n\u00e9')
        text = self.read("g\u00e9", ".summary.json").decode()
        summary = json.loads(text)
        self.assertEqual([o["op_ids"] for o in summary["ops"]], [[1, 2], [3]])
        self.assertEqual(summary["options"]["device_info"], 'say "hi"\n\u00e9')
        self.assertEqual(text, json.dumps(summary, indent="\t", sort_keys=True, ensure_ascii=False))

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
        # Saved unchecked: its first Maximum's output declared [1, 2], inferred [1, 4].
        bad = chain_network("bad")
        bad.ops[1].outputs[0].setDType(f32(1, 2))
        bj, br = os.path.join(self.dir, "bad.json"), os.path.join(self.dir, "bad.raw")
        bad.dumpJsonAndParams(bj, br, validate=False)
        cases = {
            "both pairs": dict(json_path=j, raw=r, path=self.dir, network="g"),
            "no pair": dict(),
            "half a pair": dict(json_path=j),
            "rows": dict(json_path=j, raw=r, rows=65),
            "cols": dict(json_path=j, raw=r, cols=0),
            "cores": dict(json_path=j, raw=r, cores=5),
            "ddr_base": dict(json_path=j, raw=r, ddr=-16),
            "xlmopt": dict(json_path=j, raw=r, xlm=4),
            "klmopt": dict(json_path=j, raw=r, klm=-1),
            "icropt": dict(json_path=j, raw=r, icr=2),
            "ocmopt": dict(json_path=j, raw=r, ocm=-2),
            "etmopt": dict(json_path=j, raw=r, etm=1),
            "network escapes": dict(path=self.dir, network="../g"),
            "declared types": dict(json_path=bj, raw=br),
        }
        for name, kw in cases.items():
            with self.subTest(name):
                with self.assertRaises(z.Error) as caught:
                    em.emitra(params(jr=jr, **kw))
                if name in ("rows", "cols", "cores", "ddr_base", "xlmopt", "klmopt", "icropt",
                            "ocmopt", "etmopt"):
                    self.assertIn(name, str(caught.exception))
                if name == "declared types":
                    self.assertIn("MaximumNode(id=%d) does not agree with type inference: output 0 is "
                                  "tensor<fp32, [1, 2], **>, but tensor<fp32, [1, 4], **> is inferred"
                                  % bad.ops[1].op_id, str(caught.exception))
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
        # a log that cannot be written fails the run, which then replaces nothing
        with open(os.path.join(self.dir, "jr", "g.instr"), "rb") as f:
            instr = f.read()
        os.remove(os.path.join(log, "g_emitra.log"))
        os.symlink("/dev/full", os.path.join(log, "g_emitra.log"))
        with self.assertRaisesRegex(z.Error, "cannot write the log .*g_emitra.log"):
            em.emitra(params(jr=os.path.join(self.dir, "jr"), log=log, json_path=j, raw=r, etm=0))
        with open(os.path.join(self.dir, "jr", "g.instr"), "rb") as f:
            self.assertEqual(f.read(), instr)


class GroupingTest(Scratch):
    """Which operations share a record, and where a record's parameters lie."""

    def test_activation_joins_only_a_sole_use(self):
        # Input -> Maximum(x, w) -> m; Tanhshrink(m) and Relu(m) both read m (a fork):
        # neither activation may join the Maximum, whose output is read twice.
        n, i, m = input_and_maximum("fork")
        t = z.Tanhshrink(m.outputs[0])
        n.addOp(t)
        a = z.Relu(m.outputs[0])
        n.addOp(a)
        r = z.Relu(a.outputs[0])  # the only reader of a: joins it
        n.addOp(r)
        n.addOp(z.Output([t.outputs[0], r.outputs[0]]))
        out = read_outputs_of(self.dir, n)
        self.assertEqual([[op_id for op_id, _ in rec["ops"]] for rec in out["records"]],
                         [[m.op_id], [t.op_id], [a.op_id, r.op_id]])
        self.assertEqual([[v["id"] for v in rec["inputs"]] for rec in out["records"]],
                         [[i.outputs[0].v_id], [m.outputs[0].v_id], [m.outputs[0].v_id]])

    def test_parameters_padded_to_64_bytes(self):
        # A convolution with weights of 3 * 4 = 12 bytes and a bias of 4 bytes: the bias
        # starts at the next multiple of 64 after the weights, zero bytes between.
        n = z.Network("pad", z.ONNX, "1.0")
        i = z.Input([f32(1, 3, 2, 2)])
        n.addOp(i)
        w = f32_params([1.5, -2.0, 0.25], [1, 3, 1, 1])
        b = f32_params([7.0], [1])
        c = z.Conv2d(i.outputs[0], w, b, 1, 0, 1)
        n.addOp(c)
        n.addOp(z.Output([c.outputs[0]]))
        out = read_outputs_of(self.dir, n)
        (rec,) = out["records"]
        self.assertEqual([(p["id"], p["offset"], p["bytes"]) for p in rec["params"]],
                         [(w.v_id, 64, 12), (b.v_id, 128, 4)])
        self.assertEqual((rec["weight_offset"], rec["weight_size"]), (64, 68))
        blob = out["weights"]
        self.assertEqual(len(blob), 132)
        self.assertEqual(struct.unpack_from("<3f", blob, 64), (1.5, -2.0, 0.25))
        self.assertEqual(blob[76:128], bytes(52))
        self.assertEqual(struct.unpack_from("<f", blob, 128), (7.0,))
        self.assertEqual(struct.unpack_from("<HHII", blob, 4), (2, 1, 2, 0))


def read_outputs_of(folder, n, **kw):
    from emitra_reader import generate
    return generate(folder, n, **kw)


class OutputSetTest(Scratch):
    """The generator's files are replaced together or not at all."""

    FILES = [".instr", ".weights", ".summary.json", "_gen.json", "_gen.raw"]

    def contents(self, names):
        result = {}
        for name in names:
            with open(os.path.join(self.dir, "jr", "g" + name), "rb") as f:
                result[name] = f.read()
        return result

    def test_failure_on_the_last_file_keeps_the_old_set(self):
        read_outputs_of(self.dir, chain_network())
        before = self.contents(self.FILES[:-1])
        # A folder where the last file of the set goes; the new set differs in every file.
        last = os.path.join(self.dir, "jr", "g_gen.raw")
        os.remove(last)
        os.mkdir(last)
        changed = chain_network()
        changed.addOp(z.Relu(changed.ops[-2].outputs[0]))  # one more record
        with self.assertRaises(z.Error) as caught:
            read_outputs_of(self.dir, changed, etm=0)
        self.assertIn("g_gen.raw", str(caught.exception))
        self.assertEqual(self.contents(self.FILES[:-1]), before)
        self.assertEqual(sorted(os.listdir(os.path.join(self.dir, "jr"))),
                         sorted("g" + name for name in self.FILES))


class PavoEntryTest(unittest.TestCase):
    def test_make_network_emitra_writes_back_the_generated_files(self):
        import orvane.pavo_emitra as pe
        d = tempfile.mkdtemp()
        n = chain_network("p")
        p = params(jr=os.path.join(d, "jr"))
        pe.MakeNetworkEmitra(network=n, options=p)
        # the network handed over is not saved, so nothing it records about its files changes
        self.assertEqual(n.params_bytes, 0)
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

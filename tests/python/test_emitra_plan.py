"""The code generator's memory plan: DDR layouts by etmopt, on-chip placement by ocmopt."""
import unittest

import orvane.zemi as z

from emitra_reader import filled_params as weights, generate, live_ranges
from zemi_testing import Scratch, f32

BASE = 4096


def residual_network():
    """x -> c1 -> c2; s = c1 + c2 (c1 read twice); c4 = conv3x3(s) (8 bytes);
    c5 = conv(c4) (12 bytes); outputs c5 and c2. Returns the network and its
    values by name."""
    n = z.Network("res", z.ONNX, "1.0")
    i = z.Input([f32(1, 5, 3, 3)])
    n.addOp(i)
    v = {"x": i.outputs[0]}

    def conv(name, src, shape):
        op = z.Conv2d(v[src], weights(shape), None, 1, 0, 1)
        n.addOp(op)
        v[name] = op.outputs[0]

    conv("c1", "x", [5, 5, 1, 1])
    conv("c2", "c1", [5, 5, 1, 1])
    add = z.Add(v["c1"], v["c2"])
    n.addOp(add)
    v["s"] = add.outputs[0]
    conv("c4", "s", [2, 5, 3, 3])
    conv("c5", "c4", [3, 2, 1, 1])
    n.addOp(z.Output([v["c5"], v["c2"]]))
    return n, v


# Bytes: x, c1, c2, s 180 each; c4 8; c5 12. Live (positions: input 0, record k
# at k + 1, outputs to 6): x 0-1, c1 1-3, c2 2-6, s 3-4, c4 4-5, c5 5-6.
# Offsets from the first address, worked out by hand from docs/codegen-format.md.
DDR_ONLY = {
    # one after another at multiples of 64
    0: ({"x": 0, "c1": 192, "c2": 384, "s": 576, "c4": 768, "c5": 832}, 844),
    # no sharing; c4 (8 bytes, aligned to 8) fills the room after x
    -2: ({"x": 0, "c1": 192, "c2": 384, "s": 576, "c4": 184, "c5": 768}, 780),
    # c2 takes x's place once x is dead; c4 and c5 fit between c2 and c1
    -1: ({"x": 0, "c1": 192, "c2": 0, "s": 384, "c4": 184, "c5": 192}, 564),
}
LOWER_BOUND = 540  # c1 + c2 + s at position 3


def placed_tensors(records):
    """Value id -> (memory, address, bytes) of every activation in the records."""
    result = {}
    for record in records:
        for t in record["inputs"] + record["outputs"]:
            n = 4
            for d in t["shape"]:
                n *= d
            result[t["id"]] = (t["memory"], t["addr"], n)
    return result


class PlanTest(Scratch):
    def plan(self, n, **kw):
        out = generate(self.dir, n, ddr=BASE, **kw)
        return out, placed_tensors(out["records"])

    def assert_live_values_apart(self, out, placed, outputs, share=True):
        """Values alive together never share a byte; without `share` no two DDR values do."""
        live = live_ranges(out["records"], outputs)
        items = sorted(placed.items())
        for a, (mem_a, addr_a, size_a) in items:
            for b, (mem_b, addr_b, size_b) in items:
                if a >= b or mem_a != mem_b:
                    continue
                alive_together = live[a][0] <= live[b][1] and live[b][0] <= live[a][1]
                if alive_together or (not share and mem_a == 0):  # on chip, always by liveness
                    self.assertTrue(addr_a + size_a <= addr_b or addr_b + size_b <= addr_a,
                                    "values %d and %d overlap in memory %d" % (a, b, mem_a))

    def test_ddr_layouts(self):
        for etm, (offsets, ddr_bytes) in DDR_ONLY.items():
            with self.subTest(etmopt=etm):
                n, v = residual_network()
                out, placed = self.plan(n, etm=etm, ocm=0)
                got = {name: placed[value.v_id] for name, value in v.items()}
                self.assertEqual({name: p[1] - BASE for name, p in got.items()}, offsets)
                self.assertEqual({p[0] for p in got.values()}, {0})
                self.assertEqual(out["summary"]["ddr_bytes"], ddr_bytes)
                self.assertGreaterEqual(ddr_bytes, LOWER_BOUND)
                self.assert_live_values_apart(out, placed, [v["c5"].v_id, v["c2"].v_id],
                                              share=etm == -1)

    def test_first_address_rounded_up_to_64(self):
        for base, first in [(4096, 4096), (4097, 4160), (4159, 4160), (0, 0)]:
            with self.subTest(ddr_base=base):
                n, v = residual_network()
                out = generate(self.dir, n, ddr=base, etm=0, ocm=0)
                placed = placed_tensors(out["records"])
                self.assertEqual(placed[v["x"].v_id][1], first)
                self.assertEqual(placed[v["c1"].v_id][1], first + 192)

    def test_on_chip_schemes(self):
        # Candidates: c1 (score 180 * 3), s (180 * 2), c4 (8 * 2); all fit, so every
        # scheme takes all three and -1 keeps scheme 1 (the first of the best).
        on_chip = {"c1": 0, "s": 192, "c4": 0}
        for ocm, scheme in [(-1, 1), (1, 1), (2, 2), (3, 3)]:
            with self.subTest(ocmopt=ocm):
                n, v = residual_network()
                out, placed = self.plan(n, etm=-1, ocm=ocm)
                self.assertEqual({name: placed[v[name].v_id][:2] for name in on_chip},
                                 {name: (1, off) for name, off in on_chip.items()})
                self.assertEqual({name: placed[v[name].v_id][:2] for name in ("x", "c2", "c5")},
                                 {"x": (0, BASE), "c2": (0, BASE), "c5": (0, BASE + 192)})
                summary = out["summary"]
                self.assertEqual((summary["ocm_scheme"], summary["ocm_bytes"], summary["ddr_bytes"]),
                                 (scheme, 372, 204))
                self.assert_live_values_apart(out, placed, [v["c5"].v_id, v["c2"].v_id])

    def test_many_branches_never_overlap(self):
        # Twelve residual blocks of changing width; every output of a block is
        # read by the next and by the block after it.
        n = z.Network("blocks", z.ONNX, "1.0")
        i = z.Input([f32(1, 4, 4, 4)])
        n.addOp(i)
        prev, cur, width = None, i.outputs[0], 4
        for k in range(12):
            new_width = 2 + (k * 5) % 7
            c = z.Conv2d(cur, weights([new_width, width, 1, 1]), None, 1, 0, 1)
            n.addOp(c)
            out = c.outputs[0]
            if prev is not None and prev.tensorType().shape == out.tensorType().shape:
                a = z.Add(out, prev)
                n.addOp(a)
                out = a.outputs[0]
            relu = z.Relu(out)
            n.addOp(relu)
            prev, cur, width = cur, relu.outputs[0], new_width
        n.addOp(z.Output([cur]))
        for etm in (-1, -2, 0):
            for ocm in (0, -1, 3):
                with self.subTest(etmopt=etm, ocmopt=ocm):
                    out, placed = self.plan(n, etm=etm, ocm=ocm)
                    self.assert_live_values_apart(out, placed, [cur.v_id], share=etm == -1)
                    ends = [addr + size - BASE for mem, addr, size in placed.values() if mem == 0]
                    self.assertEqual(out["summary"]["ddr_bytes"], max(ends))


if __name__ == "__main__":
    unittest.main()

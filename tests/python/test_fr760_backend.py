"""The FR760 backend: the memory plan of generated networks (no two values live
at once share a byte), OCM schemes, merged hardware operators, host values,
user chunks, upload and precheck, the log, and the module's classes."""
import os
import random
import unittest

import orvane.ambra as ambra
import orvane.fr760backend as fb
import orvane.qorm as q
import orvane.zemi as z
from zemi_testing import Scratch, run_empty_handle_table

OCM_SIZE = 2 << 20
SEGMENTS = [fb.WEIGHT, fb.INSTR, fb.FTMP, fb.INPUT, fb.OUTPUT]
OPTIONS = [fb.OPTION1, fb.OPTION2, fb.OPTION3]


def board(n=7):
    return q.Device.Open("sim-fr760://%d" % n)


def ttype(width):
    return z.TensorType(z.FloatType.FP32(), [1, width], z.Layout.Default(2))


def hardop(inputs, widths, tag=0):
    h = z.HardOp(inputs, [z.Params(bytearray(bytes([65 + tag % 26]) * 32))],
                 [z.Params(bytearray(bytes([tag % 256]) * (64 + 32 * (tag % 3))))], [tag], {})
    h.inferResults([ttype(w) for w in widths])
    return h


def chain(length, width=256):
    n = z.Network("chain", z.ONNX, "1.0")
    i = z.Input(ttype(width))
    n.addOp(i)
    v = i.outputs[0]
    for k in range(length):
        h = hardop([v], [width], k)
        n.addOp(h)
        v = h.outputs[0]
    n.addOp(z.Output([v]))
    return n


def generated(seed, ops=40):
    """Hardware operators reading one or two earlier values (recent ones
    mostly, sometimes far back: branches and fan-out), some with two outputs,
    and a few host operations in between."""
    rng = random.Random(seed)
    n = z.Network("gen%d" % seed, z.ONNX, "1.0")
    i = z.Input([ttype(64), ttype(128)])
    n.addOp(i)
    pool = list(i.outputs)
    for k in range(ops):
        if rng.random() < 0.1 and len(pool) >= 2:
            a, b = pool[-1], pool[-2]
            if a.tensorType().shape == b.tensorType().shape:
                m = z.Maximum(a, b)
                n.addOp(m)
                pool.append(m.outputs[0])
                continue
        picks = [pool[-1]] if rng.random() < 0.7 else [rng.choice(pool), pool[-1]]
        widths = [rng.choice([16, 64, 256, 4096, 65536])
                  for _ in range(1 if rng.random() < 0.8 else 2)]
        h = hardop(picks, widths, k)
        n.addOp(h)
        pool.extend(h.outputs)
    n.addOp(z.Output([pool[-1], pool[len(pool) // 2]]))
    return n


def live_ranges(net):
    """Value id -> [producer position, last consumer position] (ops of the
    whole network, outputs of Output ops live to the end)."""
    ranges = {}
    for p, op in enumerate(net.ops):
        for v in op.inputs:
            r = ranges.setdefault(v.v_id, [0, p])
            r[1] = max(r[1], p)
        for v in op.outputs:
            ranges[v.v_id] = [p, p]
    return ranges


def consumers(net):
    count = {}
    for op in net.ops:
        for v in op.inputs:
            count[v.v_id] = count.get(v.v_id, 0) + 1
    return count


def ocm_score(b, net):
    uses = consumers(net)
    return sum(v.byte_size * (1 + uses.get(vid, 0))
               for vid, v in b.value_info.items() if v.is_ocm and v.real)


def host_maximum(value_type=ttype):
    """Input -> hardware operator -> host Maximum -> hardware operator -> Output, every value
    of `value_type(256)`; the network and the Maximum."""
    n = z.Network("m", z.ONNX, "1.0")
    i = z.Input(value_type(256))
    n.addOp(i)
    h1 = hardop([i.outputs[0]], [256], 0)
    h1.outputs[0].setDType(value_type(256))
    n.addOp(h1)
    m = z.Maximum(h1.outputs[0], h1.outputs[0])
    n.addOp(m)
    h2 = hardop([m.outputs[0]], [256], 1)
    n.addOp(h2)
    n.addOp(z.Output([h2.outputs[0]]))
    return n, m


def make(net, device=None, configure=lambda b: None, apply=True):
    bo = q.Backend.Create(fb.FR760Backend, net.view(0), device or board())
    b = fb.FR760Backend(bo)
    configure(b)
    if apply:
        bo.apply()
    return bo, b


class PlanChecks(unittest.TestCase):
    def assertSoundPlan(self, b, net):
        ranges = live_ranges(net)
        segs = b.logic_segment_map
        self.assertEqual(sorted(segs, key=int), SEGMENTS)
        prev_end = 0
        for s in SEGMENTS:
            seg = segs[s]
            self.assertEqual(seg.segment_type, s)
            self.assertEqual(seg.logic_addr % 4096, 0)
            self.assertGreaterEqual(seg.logic_addr, prev_end)
            prev_end = seg.logic_addr + seg.byte_size
        placed = {"etm": [], "ocm": []}
        for vid, v in b.value_info.items():
            self.assertEqual(v.value.v_id, vid)
            if v.is_host or not v.real:
                continue
            self.assertIn(vid, segs[v.segment].info_map)
            if v.is_ocm:
                self.assertEqual(v.segment, fb.FTMP)
                self.assertLessEqual(v.logic_addr + v.byte_size, OCM_SIZE)
            else:
                seg = segs[v.segment]
                self.assertEqual((v.logic_addr - seg.logic_addr) % 64, 0)
                self.assertGreaterEqual(v.logic_addr, seg.logic_addr)
                self.assertLessEqual(v.logic_addr + v.byte_size, seg.logic_addr + seg.byte_size)
            live = [0, 10 ** 9] if v.segment in (fb.WEIGHT, fb.INSTR) else list(ranges[vid])
            for alias in v.real_to:  # a group lives over its members' ranges
                live = [min(live[0], ranges[alias.v_id][0]), max(live[1], ranges[alias.v_id][1])]
            placed["ocm" if v.is_ocm else "etm"].append((vid, live, v.logic_addr, v.byte_size))
        for memory, items in placed.items():
            items.sort(key=lambda x: x[2])
            for a in range(len(items)):
                for c in range(a + 1, len(items)):
                    va, la, oa, sa = items[a]
                    vc, lc, oc, sc = items[c]
                    if oc >= oa + sa:
                        break
                    if sa and sc and la[0] <= lc[1] and lc[0] <= la[1]:
                        self.fail("values %d and %d share %s bytes while both live" % (va, vc, memory))
        if b.is_applied:
            self.assertPhysicalAgrees(b)

    def assertPhysicalAgrees(self, b):
        chunks = b.forward_info.memchunk_map
        for vid, v in b.value_info.items():
            if v.is_host:
                continue
            chunk = chunks[vid].memChunk
            staged = chunks[vid].staged_chunk
            base = staged[vid].begin.addr() if vid in staged else chunk.begin.addr()
            if v.segment in (fb.INPUT, fb.OUTPUT) and not v.is_ocm:
                self.assertEqual(v.phy_addr, base, vid)
                self.assertGreaterEqual(chunk.byte_size, v.byte_size)
            elif v.is_ocm:
                self.assertEqual(v.phy_addr - base, v.logic_addr)
                self.assertTrue(chunk.isOn(board().getMemRegion("ocm")))
            else:
                seg = b.logic_segment_map[v.segment]
                phy = b.phy_segment_map[v.segment]
                self.assertEqual(phy.phy_addr, base)
                self.assertEqual(v.phy_addr - phy.phy_addr, v.logic_addr - seg.logic_addr)
                self.assertLessEqual(v.phy_addr + v.byte_size, base + chunk.byte_size)


class InvariantTest(PlanChecks):
    def test_generated_networks_every_setting(self):
        settings = [("reuse", lambda b: None), ("no reuse", lambda b: b.disableEtmOptimize())]
        settings += [(str(o), lambda b, o=o: b.ocmOptimize(o)) for o in [fb.NONE] + OPTIONS]
        settings.append(("no merge", lambda b: b.disableMergeHardOp()))
        nets = [chain(12), generated(1), generated(2, 60), generated(3, 25)]
        for net in nets:
            for name, configure in settings:
                with self.subTest(net=net.name, setting=name):
                    bo, b = make(net, configure=configure)
                    self.assertSoundPlan(b, net)
                    self.assertTrue(b.precheck())
                    bo.deinit()

    def test_reuse_shrinks_ftmp_to_the_live_values(self):
        net = chain(8)
        _, on = make(net, configure=lambda b: b.ocmOptimize(fb.NONE), apply=False)
        _, off = make(net, configure=lambda b: (b.ocmOptimize(fb.NONE), b.disableEtmOptimize()),
                      apply=False)
        self.assertFalse(off.is_etmOptimize)
        self.assertEqual(on.logic_segment_map[fb.FTMP].byte_size, 2 * 1024)
        self.assertEqual(off.logic_segment_map[fb.FTMP].byte_size, 7 * 1024)

    def test_best_score_keeps_the_best_scheme(self):
        for net in (generated(4, 50), generated(5, 30), chain(6, 65536)):
            scores = {}
            for option in OPTIONS:
                bo, b = make(net, configure=lambda b, o=option: b.ocmOptimize(o))
                self.assertEqual(b.ocmopt, option)
                scores[option] = ocm_score(b, net)
                bo.deinit()  # the chip memory is the board's: one plan holds it at a time
            bo, best = make(net)
            self.assertIn(best.ocmopt, OPTIONS)
            top = max(scores.values())
            self.assertEqual(ocm_score(best, net), top)
            self.assertEqual(best.ocmopt, min((o for o in OPTIONS if scores[o] == top), key=int))
            bo.deinit()
            bo, none = make(net, configure=lambda b: b.ocmOptimize(fb.NONE))
            self.assertFalse(any(v.is_ocm for v in none.value_info.values()))
            bo.deinit()

    def test_ocm_values_fill_the_whole_chip_memory_at_most(self):
        # 768 KiB values, three live at once at the fan-out: not all fit in 2 MiB.
        n = z.Network("wide", z.ONNX, "1.0")
        i = z.Input(ttype(64))
        n.addOp(i)
        a = hardop([i.outputs[0]], [196608, 196608, 196608])
        n.addOp(a)
        c = hardop(list(a.outputs), [64], 1)
        n.addOp(c)
        n.addOp(z.Output([c.outputs[0]]))
        for option in OPTIONS:
            bo, b = make(n, configure=lambda b, o=option: b.ocmOptimize(o))
            self.assertSoundPlan(b, n)
            self.assertEqual(sum(b.value_info[v.v_id].is_ocm for v in a.outputs), 2, option)
            bo.deinit()


class PlanShapeTest(PlanChecks):
    def test_segments_and_roles(self):
        n = z.Network("roles", z.ONNX, "1.0")
        i = z.Input([ttype(64), ttype(64)])
        n.addOp(i)
        host = z.Maximum(i.outputs[0], i.outputs[1])  # only host operations touch it
        n.addOp(host)
        h1 = hardop([i.outputs[0]], [64, 64], 0)
        n.addOp(h1)
        m = z.Maximum(h1.outputs[0], h1.outputs[0])  # a host operation reads a hardware output
        n.addOp(m)
        h2 = hardop([m.outputs[0], h1.outputs[1]], [64], 1)
        n.addOp(h2)
        n.addOp(z.Output([h2.outputs[0], host.outputs[0]]))
        _, b = make(n, apply=False)
        info = b.value_info
        role = {v.v_id: (info[v.v_id].segment, info[v.v_id].is_host) for v in
                [i.outputs[0], i.outputs[1], host.outputs[0], h1.outputs[0], h1.outputs[1],
                 m.outputs[0], h2.outputs[0]]}
        self.assertEqual(list(role.values()), [
            (fb.INPUT, False), (role[i.outputs[1].v_id][0], True), (role[host.outputs[0].v_id][0], True),
            (fb.OUTPUT, False), (fb.FTMP, False), (fb.INPUT, False), (fb.OUTPUT, False)])
        self.assertTrue(all(v.real and not v.real_to and not v.fake_from.defined()
                            for v in info.values()))
        for h in (h1, h2):
            hi = b.forward_info.hardop_map[h.op_id]
            self.assertTrue(hi.net_hardop.same_as(h))
            w = info[h.params[0].v_id]
            self.assertEqual((w.segment, hi.weights_logic_addr, hi.weights_size),
                             (fb.WEIGHT, w.logic_addr, w.byte_size))
            s = info[h.instr[0].v_id]
            self.assertEqual((s.segment, hi.instr_logic_addr, hi.instr_size),
                             (fb.INSTR, s.logic_addr, 32))
        self.assertEqual(b.logic_segment_map[fb.WEIGHT].logic_addr, 0)
        self.assertNotIn(host.outputs[0].v_id, b.logic_segment_map[fb.INPUT].info_map)
        self.assertSoundPlan(b, n)

    def test_aliases_share_their_root(self):
        for read_outside in (False, True):
            n = z.Network("alias", z.ONNX, "1.0")
            i = z.Input(ttype(256))
            n.addOp(i)
            h0 = hardop([i.outputs[0]], [256], 0)
            n.addOp(h0)
            r = z.Reshape(h0.outputs[0], [1, 1, 256], z.Layout.Default(3))
            n.addOp(r)
            s = z.Squeeze(r.outputs[0], [0])
            n.addOp(s)
            h1 = hardop([s.outputs[0]], [256], 1)
            n.addOp(h1)
            h2 = hardop([h1.outputs[0]], [256], 2)
            n.addOp(h2)
            n.addOp(z.Output([h2.outputs[0]] + ([r.outputs[0]] if read_outside else [])))
            with self.subTest(read_outside=read_outside):
                _, b = make(n, configure=lambda b: b.ocmOptimize(fb.NONE))
                info = b.value_info
                root, aliases = h0.outputs[0].v_id, [r.outputs[0].v_id, s.outputs[0].v_id]
                self.assertTrue(info[root].real)
                self.assertEqual([v.v_id for v in info[root].real_to], aliases)
                for a in aliases:
                    self.assertFalse(info[a].real)
                    self.assertEqual(info[a].fake_from.v_id, root)
                    self.assertEqual((info[a].logic_addr, info[a].phy_addr, info[a].segment),
                                     (info[root].logic_addr, info[root].phy_addr, info[root].segment))
                    self.assertEqual(info[a].byte_size, 1024)
                    self.assertTrue(b.forward_info.memchunk_map[a].same_as(
                        b.forward_info.memchunk_map[root]))
                self.assertEqual(info[root].segment, fb.OUTPUT if read_outside else fb.FTMP)
                # h1's output must not land on the group, which h1 still reads.
                self.assertSoundPlan(b, n)

    def test_merging_and_sync_points(self):
        # h0 -> h1 -> h2 chain, a host op, then h3 -> h4 where h3 also feeds the output.
        n = z.Network("merge", z.ONNX, "1.0")
        i = z.Input(ttype(64))
        n.addOp(i)
        hs, v = [], i.outputs[0]
        for k in range(3):
            hs.append(hardop([v], [64], k))
            n.addOp(hs[-1])
            v = hs[-1].outputs[0]
        m = z.Maximum(v, v)
        n.addOp(m)
        h3 = hardop([m.outputs[0]], [64], 3)
        n.addOp(h3)
        h4 = hardop([h3.outputs[0]], [64], 4)
        n.addOp(h4)
        out = z.Output([h4.outputs[0], h3.outputs[0]])
        n.addOp(out)
        _, b = make(n, apply=False)
        hop = b.forward_info.hardop_map
        self.assertEqual([hop[h.op_id].sync_idx for h in hs + [h3, h4]],
                         [(3, 3)] * 3 + [(5, 4), (6, 5)])
        self.assertEqual([hop[h.op_id].merge_from for h in hs + [h3, h4]],
                         [[], [], [h.op_id for h in hs], [], []])
        idx = b.forward_info.idx_map
        self.assertEqual((idx[i.op_id], idx[m.op_id], idx[out.op_id]), ((-1, 0), (3, 3), (6, 5)))

        _, off = make(n, configure=lambda b: b.disableMergeHardOp(), apply=False)
        self.assertFalse(off.is_mergeHardop)
        hop = off.forward_info.hardop_map
        self.assertEqual([hop[h.op_id].sync_idx for h in hs + [h3, h4]],
                         [(1, 1), (2, 2), (3, 3), (5, 4), (6, 5)])
        self.assertTrue(all(hop[h.op_id].merge_from == [] for h in hs + [h3, h4]))

    def test_apply_replans_after_a_switch(self):
        net = chain(5)
        bo, b = make(net, apply=False)
        self.assertEqual(b.forward_info.hardop_map[net.ops[5].op_id].merge_from, [net.ops[k].op_id for k in range(1, 6)])
        b.disableMergeHardOp()
        b.ocmOptimize(fb.NONE)
        bo.apply()
        self.assertEqual(b.forward_info.hardop_map[net.ops[5].op_id].merge_from, [])
        self.assertEqual(b.ocmopt, fb.NONE)
        self.assertSoundPlan(b, net)


class ApplyTest(PlanChecks):
    def test_upload_precheck_and_lifecycle(self):
        net = chain(3)
        bo, b = make(net, apply=False)
        self.assertFalse(b.precheck())
        self.assertEqual(b.phy_segment_map, {})
        bo.apply()
        phy = b.phy_segment_map
        chunks = [phy[s].single_chunk.memChunk for s in (fb.WEIGHT, fb.INSTR, fb.FTMP)]
        bo.apply()  # a second apply changes nothing
        self.assertTrue(all(c.same_as(phy2.single_chunk.memChunk) for c, phy2 in
                            zip(chunks, [b.phy_segment_map[s] for s in (fb.WEIGHT, fb.INSTR, fb.FTMP)])))
        self.assertEqual(phy[fb.INPUT].multi_chunk.keys(), {net.ops[0].outputs[0].v_id})
        self.assertFalse(phy[fb.INPUT].single_chunk.defined())
        self.assertEqual(phy[fb.FTMP].multi_chunk, {})
        h = net.ops[2]
        hi = b.forward_info.hardop_map[h.op_id]
        weights = phy[fb.WEIGHT].single_chunk.memChunk
        got = bytearray(hi.weights_size)
        weights.read(got, hi.weight_phy_addr - weights.begin.addr(), hi.weights_size)
        self.assertEqual(bytes(got), bytes([1]) * 96)
        self.assertTrue(b.precheck())
        weights.write(hi.weight_phy_addr - weights.begin.addr() + 5, b"\xff", 1)
        self.assertFalse(b.precheck())
        for configure in (lambda: b.disableMergeHardOp(), lambda: b.disableEtmOptimize(),
                          lambda: b.ocmOptimize(fb.NONE),
                          lambda: b.userReuseSegment(board().malloc(64), fb.FTMP),
                          lambda: b.userConnectNetwork(board().malloc(64), 0)):
            with self.assertRaisesRegex(z.Error, "apply"):
                configure()
        with self.assertRaisesRegex(z.Error, "FR760 hardware not available"):
            bo.forwardOp(net.ops[1], [q.Tensor(bytearray(1024), ttype(256))])
        weights.write(hi.weight_phy_addr - weights.begin.addr() + 5, bytes([1]), 1)
        copy = b.clone()  # shares the chunks without owning them
        self.assertTrue(copy.defined() and not copy.same_as(b) and copy.is_applied)
        q.Backend(copy).deinit()
        self.assertTrue(b.precheck())
        bo.deinit()
        self.assertFalse(b.is_applied)
        for c in chunks:
            with self.assertRaises(z.Error):
                c.read(bytearray(1), 0, 1)

    def test_user_segment_chunks(self):
        net = chain(4)
        dev = board()
        _, plain = make(net, apply=False)
        size = plain.logic_segment_map[fb.FTMP].byte_size
        mine = dev.malloc(size + 4096)
        bo, b = make(net, configure=lambda b: (b.ocmOptimize(fb.NONE), b.userReuseSegment(mine, fb.FTMP)))
        single = b.phy_segment_map[fb.FTMP].single_chunk
        self.assertTrue(single.user_used and single.memChunk.same_as(mine))
        self.assertEqual(b.phy_segment_map[fb.FTMP].phy_addr, mine.begin.addr())
        self.assertSoundPlan(b, net)
        self.assertFalse(b.phy_segment_map[fb.WEIGHT].single_chunk.user_used)
        for s in (fb.INPUT, fb.OUTPUT):
            with self.assertRaisesRegex(z.Error, "userConnectNetwork"):
                b2 = fb.FR760Backend(q.Backend.Create(fb.FR760Backend, net.view(0), dev))
                b2.userReuseSegment(mine, s)
        bad = [("another board", board(6).malloc(size)), ("too small", dev.malloc(64)),
               ("host", q.HostDevice.MemRegion().malloc(size))]
        for name, chunk in bad:
            with self.subTest(name):
                bo2, b2 = make(net, configure=lambda b: (b.ocmOptimize(fb.NONE),
                                                         b.userReuseSegment(chunk, fb.FTMP)),
                               apply=False)
                with self.assertRaises(z.Error):
                    bo2.apply()
                self.assertFalse(b2.is_applied)

    def test_user_connections_and_staging(self):
        # The last operator reads the input and writes the output: both live at once.
        n = z.Network("io", z.ONNX, "1.0")
        i = z.Input(ttype(256))
        n.addOp(i)
        h1 = hardop([i.outputs[0]], [256], 0)
        n.addOp(h1)
        h2 = hardop([h1.outputs[0], i.outputs[0]], [256], 1)
        n.addOp(h2)
        n.addOp(z.Output([h2.outputs[0]]))
        vin, vout, vmid = i.outputs[0].v_id, h2.outputs[0].v_id, h1.outputs[0].v_id
        dev = board()
        shared = dev.malloc(1024)

        def connect(b):
            b.userConnectNetwork(shared, vin)
            b.userConnectNetwork(shared, vout)

        _, b = make(n, configure=connect)
        self.assertSoundPlan(b, n)
        info = b.forward_info.memchunk_map[vin]
        self.assertTrue(info.user_used and info.memChunk.same_as(shared))
        self.assertTrue(b.forward_info.memchunk_map[vout].same_as(info))
        self.assertEqual(b.value_info[vin].phy_addr, shared.begin.addr())
        self.assertEqual(list(info.staged_chunk), [vout])
        self.assertEqual(b.value_info[vout].phy_addr, info.staged_chunk[vout].begin.addr())

        # Without the overlap both values use the chunk itself.
        c = chain(3)
        _, b = make(c, configure=lambda b: (b.userConnectNetwork(shared, c.ops[0].outputs[0].v_id),
                                            b.userConnectNetwork(shared, c.ops[3].outputs[0].v_id)))
        self.assertEqual(b.forward_info.memchunk_map[c.ops[3].outputs[0].v_id].staged_chunk, {})
        self.assertEqual(b.value_info[c.ops[3].outputs[0].v_id].phy_addr, shared.begin.addr())

        _, b = make(n, apply=False)
        with self.assertRaisesRegex(z.Error, "FTMP"):
            b.userConnectNetwork(shared, vmid)
        fb.FR760Backend.Init().userConnectNetwork(shared, 2 ** 63 - 1)
        with self.assertRaises(TypeError):
            b.userConnectNetwork(shared, 2 ** 63)
        with self.assertRaises(TypeError):
            b.userConnectNetwork(shared, 1.0)
        with self.assertRaises(TypeError):
            b.userConnectNetwork(None, vin)

    def test_declared_types_that_disagree_with_inference_are_refused(self):
        """A host Maximum between two hardware operators: its output declared wider than
        inferred, before the plan or after it, sizes no memory."""
        network = host_maximum
        expected = ("MaximumNode(id=%d) does not agree with type inference: output 0 is "
                    "tensor<fp32, [1, 4096], **>, but tensor<fp32, [1, 256], **> is inferred")
        n, m = network()
        m.outputs[0].setDType(ttype(4096))
        with self.assertRaises(z.Error) as caught:
            make(n, apply=False)
        self.assertIn(expected % m.op_id, str(caught.exception))
        n, m = network()
        bo, b = make(n, apply=False)
        m.outputs[0].setDType(ttype(4096))
        with self.assertRaises(z.Error) as caught:
            bo.apply()
        self.assertIn(expected % m.op_id, str(caught.exception))
        self.assertFalse(b.is_applied)
        self.assertEqual(b.phy_segment_map, {})
        m.outputs[0].setDType(ttype(256))
        bo.apply()
        self.assertTrue(b.precheck())

    def test_applied_backend_refuses_at_init_op_what_a_session_refuses(self):
        """After apply, a host Maximum's output declared otherwise than inferred (its layout
        alone, or its size): a session's forward refuses the view, and so does initOp of
        every operation handed to the applied backend directly."""
        def nc(width, layout="NC"):
            return z.TensorType(z.FloatType.FP32(), [1, width], z.Layout(layout))

        declared = [nc(256, "CN"), nc(256, "NCH"), z.TensorType(z.FloatType.FP32(), [1, 256], z.Layout.Default(2)),
                    nc(4096)]
        for edited in declared:
            with self.subTest(declared=str(edited)):
                n, m = host_maximum(nc)
                expected = ("MaximumNode(id=%d) does not agree with type inference: output 0 is %s, but "
                            "tensor<fp32, [1, 256], NC> is inferred" % (m.op_id, edited))
                s = q.Session.Create([fb.FR760Backend, ambra.Ambra], n.view(0), [board(), q.HostDevice.Default()])
                s.apply()
                bo, b = make(n)
                self.assertTrue(b.is_applied)
                m.outputs[0].setDType(edited)
                with self.assertRaises(z.Error) as caught:
                    s.forward([q.Tensor(bytearray(1024), nc(256))])
                self.assertIn(expected, str(caught.exception))
                for op in n.ops:
                    with self.assertRaises(z.Error) as caught:
                        bo.initOp(op)
                    self.assertIn(expected, str(caught.exception), op.typeKey())

    def test_edits_are_planned_again_until_apply_and_refused_after(self):
        # Hardware operators have no type inference: any type of their values agrees.
        net = chain(3)
        v = net.ops[2].outputs[0]
        bo, b = make(net, apply=False)
        self.assertEqual(b.value_info[v.v_id].byte_size, 1024)
        v.setDType(ttype(512))
        bo.apply()
        self.assertEqual(b.value_info[v.v_id].byte_size, 2048)
        self.assertSoundPlan(b, net)

        s = q.Session.Create([fb.FR760Backend], net.view(0), [board()])
        s.apply()
        image = [q.Tensor(bytearray(1024), ttype(256))]
        with self.assertRaisesRegex(z.Error, "FR760 hardware not available"):
            s.forward(image)
        v.setDType(ttype(1024))
        with self.assertRaisesRegex(z.Error, "no longer fits operation %d" % net.ops[2].op_id):
            s.forward(image)
        s.backends[0].deinit()
        s.apply()
        self.assertEqual(fb.FR760Backend(s.backends[0]).value_info[v.v_id].byte_size, 4096)
        with self.assertRaisesRegex(z.Error, "FR760 hardware not available"):
            s.forward(image)

    def test_other_device_refused(self):
        with self.assertRaisesRegex(z.Error, "orvane::qorm::HostDeviceNode"):
            q.Backend.Create(fb.FR760Backend, chain(2).view(0), q.HostDevice.Default())
        with self.assertRaisesRegex(z.Error, "orvane::qorm::PavoDeviceNode"):
            q.Backend.Create(fb.FR760Backend, chain(2).view(0), q.Device.Open("sim-pavo://7"))


class LogTest(Scratch):
    def in_scratch_folder(self):
        """The backend's log goes under the working directory: work in the scratch folder."""
        cwd = os.getcwd()
        os.chdir(self.dir)
        self.addCleanup(os.chdir, cwd)
        bo, b = make(chain(2))
        return b, os.path.join(".orvane", "logs", "fr760backend_%d.log" % b.fr760backend_id)

    def test_log_replaces_its_file(self):
        b, path = self.in_scratch_folder()
        for _ in range(2):
            b.log()
            with open(path) as f:
                lines = f.read().splitlines()
            kinds = [line.split("\t")[0] for line in lines]
            self.assertEqual(kinds.count("segment"), 5)
            self.assertEqual(kinds.count("hardop"), 2)
            self.assertEqual(kinds.count("value"), len(b.value_info))
            self.assertEqual([line.split("\t")[1] for line in lines[:5]],
                             ["WEIGHT", "INSTR", "FTMP", "INPUT", "OUTPUT"])

    def test_failed_write_is_an_error(self):
        b, path = self.in_scratch_folder()
        b.log()
        with open(path, "rb") as f:
            old = f.read()
        # A device that refuses every byte, then a folder, where the log goes.
        os.remove(path)
        os.symlink("/dev/full", path)
        with self.assertRaisesRegex(z.Error, "cannot write the log /dev/full: not a regular"):
            b.log()
        self.assertTrue(os.path.islink(path))
        os.remove(path)
        os.mkdir(path)
        with self.assertRaisesRegex(z.Error, "cannot write the log .*fr760backend_%d.log"
                                    % b.fr760backend_id):
            b.log()
        self.assertEqual(os.listdir(path), [])
        os.rmdir(path)
        b.log()
        with open(path, "rb") as f:
            self.assertEqual(f.read(), old)
        self.assertEqual(os.listdir(os.path.dirname(path)), [os.path.basename(path)])


class SurfaceTest(unittest.TestCase):
    def test_enums_and_classes(self):
        self.assertEqual(fb.__doc__, "orvane fr760backend python interface")
        self.assertIs(fb.BEST_SCORE, fb.OcmOpt.BEST_SCORE)
        self.assertEqual(fb.BEST_SCORE.value, -1)
        self.assertNotEqual(fb.NONE, 0)
        self.assertEqual((fb.INPUT, fb.INPUT.value), (fb.SegmentType.INPUT, 3))
        with self.assertRaises(TypeError):
            fb.FR760Backend.Init().ocmOptimize(1)
        keys = {fb.FR760Backend: "FR760BackendNode", fb.ValueInfo: "ValueInfoNode",
                fb.HardOpInfo: "HardOpInfoNode", fb.LogicSegment: "LogicSegmentNode",
                fb.MemChunkInfo: "MemChunkInfoNode", fb.PhySegment: "PhySegmentNode",
                fb.ForwardInfo: "ForwardInfoNode"}
        for cls, key in keys.items():
            self.assertEqual(cls.type_key, "orvane::qorm::fr760::" + key)
            self.assertFalse(issubclass(cls, q.Backend))
            if cls is not fb.FR760Backend:
                with self.assertRaises(TypeError):
                    cls()

    def test_downcasts_and_ids(self):
        a, b = fb.FR760Backend.Init(), fb.FR760Backend.Init()
        self.assertTrue(a.defined() and not fb.FR760Backend().defined())
        self.assertEqual(b.fr760backend_id, a.fr760backend_id + 1)
        self.assertEqual((a.is_applied, a.is_mergeHardop, a.is_etmOptimize, a.ocmopt),
                         (False, True, True, fb.BEST_SCORE))
        self.assertFalse(a.forward_info.value_map)
        self.assertEqual(a.logic_segment_map, {})
        bo, plan = make(chain(2), apply=False)
        self.assertTrue(plan.same_as(bo))
        self.assertFalse(fb.FR760Backend(q.Backend()).defined())
        first = plan.logic_segment_map
        again = plan.logic_segment_map
        self.assertIsNot(first, again)
        self.assertTrue(all(first[k].same_as(again[k]) and first[k] is not again[k] for k in first))
        vi = next(iter(plan.value_info.values()))
        self.assertTrue(fb.ValueInfo(vi).same_as(vi))
        self.assertFalse(fb.ValueInfo(plan.forward_info).defined())

    def test_empty_handles(self):
        rows = run_empty_handle_table(self, """
            import orvane.fr760backend as fb
            import orvane.qorm as q
            calls = {
                "FR760Backend": (fb.FR760Backend(), ["o.log()", "o.precheck()", "o.value_info",
                                                     "o.ocmopt", "o.disableMergeHardOp()",
                                                     "o.userConnectNetwork(q.MemChunk(), 1)"]),
                "ValueInfo": (fb.ValueInfo(fb.HardOpInfo(fb.FR760Backend())), ["o.value", "o.real_to"]),
                "PhySegment": (fb.PhySegment(fb.FR760Backend()), ["o.single_chunk", "o.info_map"]),
                "ForwardInfo": (fb.ForwardInfo(fb.FR760Backend()), ["o.idx_map"]),
            }
            """)
        for name, expr, outcome in rows:
            self.assertIn("empty %s handle" % name, outcome, expr)


if __name__ == "__main__":
    unittest.main()

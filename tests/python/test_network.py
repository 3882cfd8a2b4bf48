"""Networks from Python: construction, queries, insertion rules, editing, views."""
import json
import os
import random
import subprocess
import sys
import unittest

import orvane.zemi as z
from zemi_testing import CHECK_LINE, GrowthChecks, Scratch, f32


def chain():
    """Input -> Maximum -> Maximum -> Output, in a new network."""
    n = z.Network("chain", z.ONNX, "1.0")
    i = z.Input(f32(1, 4))
    a = z.Maximum(i.outputs[0], i.outputs[0])
    b = z.Maximum(a.outputs[0], i.outputs[0])
    o = z.Output([b.outputs[0]])
    for op in (i, a, b, o):
        n.addOp(op)
    return n, i, a, b, o


class ModelTest(unittest.TestCase):
    def test_classes_enum_and_docs(self):
        self.assertEqual(z.NetworkBase.__bases__, (z.ObjectRef,))
        self.assertEqual(z.Network.__bases__, (z.NetworkBase,))
        self.assertEqual(z.NetworkView.__bases__, (z.NetworkBase,))
        self.assertEqual((z.NetworkBase.type_key, z.Network.type_key, z.NetworkView.type_key),
                         ("orvane::zemi::NetworkBaseNode", "orvane::zemi::NetworkNode",
                          "orvane::zemi::NetworkViewNode"))
        self.assertEqual(z.Network.__doc__, "表示网络的类")
        self.assertIn("list[tuple(Operation, uint64_t)]", z.ValueUsesInfo.__doc__)
        self.assertEqual([(m.name, int(m)) for m in z.Framework.__members__.values()],
                         [("PYTORCH", 0), ("CAFFE", 1), ("TENSORFLOW", 2), ("DARKNET", 3), ("ONNX", 4)])
        self.assertEqual(z.ONNX, z.Framework.ONNX)
        with self.assertRaises(TypeError):
            z.Network("n", 4, "1.0")  # an int is no Framework

    def test_constructors_and_default_targets(self):
        plain = z.Network("a", z.ONNX, "1")
        self.assertEqual((plain.name, plain.framework_kind, plain.framework_version,
                          plain.swap_mode, plain.llm_mode), ("a", z.ONNX, "1", False, False))
        self.assertTrue(plain.ai_target.same_as(z.Network("b", z.CAFFE, "").ai_target))
        swap = z.Network("c", z.ONNX, "1", True)
        self.assertEqual((swap.swap_mode, swap.llm_mode), (True, False))
        self.assertFalse(swap.ai_target.same_as(plain.ai_target))
        both = z.Network("d", z.ONNX, "1", True, True)
        self.assertEqual((both.swap_mode, both.llm_mode), (True, True))
        target = z.FerroTarget(z.FerroTarget_Chips.FR770)
        self.assertTrue(z.Network("e", z.ONNX, "1", target).ai_target.same_as(target))
        self.assertTrue(z.PavoTarget(plain.ai_target).defined())
        self.assertEqual(type(plain.ai_target), z.CompileTarget)
        with self.assertRaises(TypeError):
            z.Network("n", None, "1")
        with self.assertRaises(TypeError):
            z.Network("n", z.ONNX, "1", ai_target=None)
        with self.assertRaises(TypeError):
            z.NetworkBase()

    def test_init_and_empty_handles(self):
        a, b = z.Network.Init(), z.Network.Init()
        self.assertEqual((a.name, a.framework_kind, a.framework_version, a.swap_mode, a.llm_mode,
                          a.params_bytes, a.params_md5, a.tags, a.ops),
                         ("", z.PYTORCH, "", False, False, 0, "d41d8cd98f00b204e9800998ecf8427e", {}, []))
        self.assertFalse(a.same_as(b))
        self.assertFalse(a.ai_target.same_as(b.ai_target))
        self.assertEqual(z.NetworkView.Init().ops, [])
        self.assertTrue(z.NetworkBase(a).same_as(a))
        self.assertFalse(z.NetworkView(a).defined())  # called directly: narrowing, not a view
        self.assertFalse(z.Network(z.NetworkView.Init()).defined())
        empty = z.Network()
        for call in (lambda: empty.ops, lambda: empty.name, lambda: empty.addOp(z.Input(f32(1))),
                     lambda: empty.getOpById(0), lambda: empty.view(0), lambda: z.NetworkView().toNetwork()):
            with self.subTest(call=call), self.assertRaises(z.Error) as caught:
                call()
            self.assertTrue(str(caught.exception).startswith(CHECK_LINE + "\nempty "))


class InsertionTest(unittest.TestCase):
    def test_the_eight_refusals(self):
        def other_network_op(n, i, a, b, o):
            self.other, *_ = chain()
            return self.other.ops[1]

        def taken_id(n, i, a, b, o):
            op = z.Maximum(b.outputs[0], b.outputs[0])
            op.setId(a.op_id)
            return op

        def taken_value_id(n, i, a, b, o):
            op = z.Maximum(b.outputs[0], b.outputs[0])
            op.outputs[0].setId(a.outputs[0].v_id)
            return op

        cases = [
            ("Input into a non-empty network", lambda *c: z.Input(f32(1)), False,
             "an Input must be the first operation"),
            ("another operation into an empty network",
             lambda *c: z.Maximum(c[1].outputs[0], c[1].outputs[0]), True,
             "the first operation of a network must be an Input"),
            ("an empty operation", lambda *c: z.Maximum(), False, "cannot add an empty operation"),
            ("an operation of another network", other_network_op, False, "belongs to another network"),
            ("an operation already there", lambda *c: c[2], False, "is already in"),
            ("a taken operation id", taken_id, False, "operation id"),
            ("an operation without inputs", lambda *c: z.Maximum.Init(), False, "has no inputs"),
            ("a taken output value id", taken_value_id, False, "is already taken"),
        ]
        for name, make, into_empty, message in cases:
            with self.subTest(name):
                n, i, a, b, o = chain()
                target = z.Network("e", z.ONNX, "") if into_empty else n
                op = make(n, i, a, b, o)
                with self.assertRaisesRegex(z.Error, message):
                    target.addOp(op)
                self.assertEqual(len(n.ops), 4)
                self.assertEqual(len(target.ops), 0 if into_empty else 4)
        with self.assertRaises(TypeError):
            chain()[0].addOp(None)

    def test_ids_positions_and_returned_objects(self):
        n, i, a, b, o = chain()
        self.assertEqual([op.op_id for op in n.ops], [0, 1, 2, 3])
        c = z.Maximum(a.outputs[0], a.outputs[0])
        self.assertIs(n.insertOpById(b.op_id, c), n)
        self.assertEqual(n.getOpIndexById(c.op_id), 2)
        self.assertEqual(n.getOpIndexById(o.op_id), 4)
        self.assertEqual(n.getOpIndexById(99), -1)
        self.assertTrue(n[2].same_as(c))
        self.assertEqual(type(n[2]), z.Operation)
        self.assertTrue(n[-1].same_as(o))
        with self.assertRaisesRegex(z.Error, "out of bounds"):
            n[9]
        with self.assertRaisesRegex(z.Error, "before the Input"):
            n.insertOp(0, z.Maximum(i.outputs[0], i.outputs[0]))


class QueryTest(unittest.TestCase):
    def test_values_uses_producers_consumers(self):
        n, i, a, b, o = chain()
        x = i.outputs[0]
        self.assertEqual([v.v_id for v in n.inputs()], [x.v_id])
        self.assertTrue(n.outputs()[0].same_as(b.outputs[0]))
        self.assertIsNot(n.outputs(), n.outputs())
        self.assertTrue(n.getValueById(x.v_id).same_as(x))
        self.assertEqual([v.v_id for v in n.getValuesById([x.v_id, a.outputs[0].v_id])],
                         [x.v_id, a.outputs[0].v_id])
        self.assertEqual(n.getValuesById([]), [])
        self.assertTrue(n.containsValueById(x.v_id))
        self.assertFalse(n.containsValueById(-5))
        users = n.getUsesOpByValueId(x.v_id)
        self.assertEqual([type(op) for op in users], [z.Operation, z.Operation])
        self.assertEqual([op.op_id for op in users], [a.op_id, b.op_id])
        self.assertEqual(n.getUsesNumByValueId(x.v_id), 2)
        self.assertEqual([op.op_id for op in n.getProducersByOpId(b.op_id, False)], [a.op_id, i.op_id])
        self.assertEqual([op.op_id for op in n.getProducersByOpId(b.op_id, True)], [i.op_id, a.op_id])
        self.assertEqual([op.op_id for op in n.getConsumersByOpId(i.op_id, True)], [a.op_id, b.op_id])
        self.assertEqual([op.op_id for op in n.getOpsById([3, 1])], [3, 1])
        self.assertTrue(n.getPreOpById(a.op_id).same_as(i))
        self.assertTrue(n.getNextOpById(a.op_id).same_as(b))
        self.assertFalse(n.getPreOpById(i.op_id).defined())
        self.assertFalse(n.getNextOpById(o.op_id).defined())
        for call in (lambda: n.getOpById(42), lambda: n.getValueById(42), lambda: n.getOpsById([0, 42]),
                     lambda: n.getPreOpById(42)):
            with self.subTest(call=call), self.assertRaises(z.Error):
                call()
        for bad in (lambda: n.getOpById(1.0), lambda: n.getOpsById("ab"), lambda: n.getProducersByOpId(1)):
            with self.assertRaises(TypeError):
                bad()

    def test_links_of_operations_and_values(self):
        n, i, a, b, o = chain()
        self.assertTrue(a.network().same_as(n))
        self.assertEqual(type(a.network()), z.Network)
        self.assertTrue(a.preOp().same_as(i) and a.nextOp().same_as(b))
        self.assertFalse(o.nextOp().defined())
        self.assertEqual([op.op_id for op in i.consumers()], [a.op_id, b.op_id])
        self.assertTrue(i.outputs[0].network().same_as(n))
        self.assertEqual([op.op_id for op in i.outputs[0].getUsesOp()], [a.op_id, b.op_id])
        self.assertEqual(i.outputs[0].getUsesNum(), 2)
        loose = z.Maximum(i.outputs[0], i.outputs[0])
        self.assertFalse(loose.network().defined())
        self.assertFalse(loose.preOp().defined())
        self.assertEqual(loose.consumers(), [])
        self.assertEqual(loose.outputs[0].getUsesOp(), [])

    def test_direct_edits_of_bound_operations_are_seen(self):
        n, i, a, b, o = chain()
        b.setInput(0, i.outputs[0])  # behind the network's back
        self.assertEqual(n.getUsesNumByValueId(a.outputs[0].v_id), 0)
        b.setId(77)
        self.assertTrue(n.getOpById(77).same_as(b))

    def test_ai_target_setter_returns_the_receiver(self):
        n, *_ = chain()
        target = z.HostTarget.Init()
        self.assertIs(n.setAITarget(target), n)
        self.assertTrue(n.ai_target.same_as(target))
        view = n.view(0)
        self.assertIs(view.setAITarget(target), view)
        with self.assertRaises(TypeError):
            n.setAITarget(None)


class EditingTest(unittest.TestCase):
    def test_remove_by_predicate(self):
        n, i, a, b, o = chain()
        asked = []

        def f(op):
            asked.append(op.op_id)
            return op.op_id in (a.op_id, b.op_id)

        result = n.removeOp(f)
        self.assertIsNot(result, n)
        self.assertTrue(result.same_as(n))
        self.assertEqual(asked, [0, 1, 2, 3])
        self.assertEqual([op.op_id for op in n.ops], [i.op_id, o.op_id])
        self.assertFalse(a.network().defined() or a.isBoundToNetwork())
        self.assertFalse(a.outputs[0].isBoundToNetwork())
        self.assertEqual(len(n.removeOp(lambda op: False).ops), 2)
        with self.assertRaises(RuntimeError):
            n.removeOp(None)
        self.assertEqual(len(n.ops), 2)
        self.assertTrue(z.Network.Init().removeOp(None).defined())
        with self.assertRaises(ZeroDivisionError):
            n.removeOp(lambda op: 1 / 0)
        with self.assertRaisesRegex(z.Error, "no operation"):
            n.removeOpById(a.op_id)

    def test_replace_plain_and_keeping_uses(self):
        n, i, a, b, o = chain()
        new_b = z.Maximum(a.outputs[0], a.outputs[0])
        self.assertIs(n.replaceOpKeepUses(b, new_b), n)
        self.assertTrue(o.inputs[0].same_as(new_b.outputs[0]))
        self.assertFalse(b.isBoundToNetwork())
        new_a = z.Maximum(i.outputs[0], i.outputs[0])
        n.replaceOpByIdKeepUses(a.op_id, new_a)
        self.assertTrue(new_b.inputs[0].same_as(new_a.outputs[0]))
        plain = z.Maximum(i.outputs[0], i.outputs[0])
        n.replaceOp(new_b, plain)
        self.assertTrue(o.inputs[0].same_as(new_b.outputs[0]))  # the plain form moves no use
        n.replaceOpById(plain.op_id, z.Maximum(i.outputs[0], i.outputs[0]))
        self.assertEqual(len(n.ops), 4)
        with self.assertRaisesRegex(z.Error, "not in"):
            n.replaceOpKeepUses(b, z.Maximum(i.outputs[0], i.outputs[0]))
        with self.assertRaisesRegex(z.Error, "no operation"):
            n.replaceOpByIdKeepUses(42, z.Maximum(i.outputs[0], i.outputs[0]))

    def test_connect_three_forms(self):
        n, i, a, b, o = chain()
        x, y = i.outputs[0], a.outputs[0]
        self.assertIs(n.connect(x, b, 0), n)
        self.assertTrue(b.inputs[0].same_as(x))
        n.connect(y, o)
        self.assertEqual(len(o.inputs), 2)
        n.connect(x, [(o, {0, 1}), (b, frozenset({1}))])
        self.assertTrue(all(v.same_as(x) for v in o.inputs))
        self.assertEqual(n.getUsesNumByValueId(y.v_id), 0)
        for bad in ((x, b, -1), (x, b, 1.0), (x, [(o, [0, 1])]), (x, None), (None, b)):
            with self.subTest(args=bad), self.assertRaises(TypeError):
                n.connect(*bad)
        with self.assertRaisesRegex(z.Error, "out of range"):
            n.connect(x, b, 5)
        with self.assertRaisesRegex(z.Error, "out of range"):
            n.connect(x, [(b, {7})])

    def test_tags_and_metadata(self):
        n, *_ = chain()
        self.assertEqual(n.tags, {})
        self.assertIs(n.setTag("k", z.String("v")), n)
        tags = n.tags
        self.assertEqual(list(tags), ["k"])
        self.assertEqual(type(tags["k"]), z.ObjectRef)
        tags["other"] = z.ObjectRef()
        self.assertEqual(list(n.tags), ["k"])
        self.assertTrue(n.getTag("k").same_as(tags["k"]))
        self.assertIsNone(n.getTag("missing"))
        self.assertEqual((n.removeTag("k"), n.removeTag("k")), (True, False))
        with self.assertRaises(TypeError):
            n.setTag("k", None)
        self.assertIs(n.setName("renamed"), n)
        self.assertIs(n.setLLMMode(True), n)
        self.assertEqual((n.name, n.llm_mode), ("renamed", True))


def readers_of_one_value(count, reader=lambda v: z.Output([v])):
    """An Input and `count` operations reader(v) reading its value v."""
    n = z.Network("shared", z.ONNX, "1")
    i = z.Input(f32(1, 4))
    n.addOp(i)
    for _ in range(count):
        n.addOp(reader(i.outputs[0]))
    return n


def chain_of(count):
    """An Input and a chain of `count` Maximum operations."""
    n = z.Network("chain", z.ONNX, "1")
    i = z.Input(f32(1, 4))
    n.addOp(i)
    v = i.outputs[0]
    for _ in range(count):
        op = z.Maximum(v, v)
        n.addOp(op)
        v = op.outputs[0]
    return n


class RemovalCostTest(GrowthChecks):
    """Removing operations costs O(log n) each, wherever they stand: removing every
    operation but the Input, front first or back first by id, or by a predicate, in a chain
    and among many readers of one value, grows with the network as building it does."""

    def test_removals_grow_as_building_the_network(self):
        def by_id(make, front_first):
            def prepare(count):
                n = make(count)
                ids = [op.op_id for op in n.ops][1:]
                order = ids if front_first else ids[::-1]

                def remove():
                    for op_id in order:
                        n.removeOpById(op_id)
                    self.assertEqual(len(n.ops), 1)  # the list read: every removal done
                return remove
            return prepare

        def by_predicate(make):
            def prepare(count):
                n = make(count)
                input_id = n[0].op_id

                def remove():
                    n.removeOp(lambda op: op.op_id != input_id)
                    self.assertEqual(len(n.ops), 1)
                return remove
            return prepare

        for shape, make in (("Outputs reading one value", readers_of_one_value), ("a chain", chain_of)):
            for road, remove in (("front first", by_id(make, True)), ("back first", by_id(make, False)),
                                 ("removeOp", by_predicate(make))):
                with self.subTest(shape=shape, road=road):
                    self.assertGrowsAsBaseline(remove, lambda count: lambda: make(count), 2500, 20000)

    def test_a_position_read_after_each_removal_or_replacement_of_a_reader_grows_as_building(self):
        """Up to 40,000 ReLUs read one Input; each step removes the first of them, or
        replaces the next one by a new ReLU of the Input, and then reads a position with
        getOpIndexById: a read walks none of the Input's uses, however many of them the edits
        before it left gone. The baseline builds the network. (The reads are checked after
        the steps, so that a step is the edit and the read.)"""
        def relus(count):
            n = readers_of_one_value(count, z.ReLU)
            return n, n[0].outputs[0], [op.op_id for op in n.ops]

        def remove_first(count):
            n, _, listed = relus(count)
            steps = list(zip(listed[1:], listed[2:]))  # (the first ReLU, the one after it)

            def run():
                remove, index = n.removeOpById, n.getOpIndexById
                read = [(remove(gone), index(after))[1] for gone, after in steps]
                self.assertEqual(read, [1] * len(steps))
            return run

        def replace_each(count):
            n, v, listed = relus(count)
            steps = [(old, z.ReLU(v)) for old in listed[1:]]

            def run():
                replace, index = n.replaceOpById, n.getOpIndexById
                read = [(replace(old, by), index(by.op_id))[1] for old, by in steps]
                self.assertEqual(read, list(range(1, count + 1)))
            return run

        for road in (remove_first, replace_each):
            with self.subTest(road.__name__):
                self.assertGrowsAsBaseline(road, lambda count: lambda: relus(count), 5000, 40000)


class InsertionTest(GrowthChecks):
    """Inserting an operation anywhere costs O(log n), as removing one does, and so does
    reading a position between the edits (net[i], getOpIndexById, the neighbours, an
    insertion before an operation inserted just before): no operation moves until the list
    is read whole, and then all at once."""

    @staticmethod
    def start(count):
        """A network of an Input, and `count` Outputs of its value to put in."""
        n = z.Network("n", z.ONNX, "1")
        i = z.Input(f32(1))
        n.addOp(i)
        return n, [z.Output([i.outputs[0]]) for _ in range(count)]

    def test_front_insertions_grow_as_appends_and_go_where_a_list_has_them(self):
        def at(position):
            def prepare(count):
                n, ops = self.start(count)

                def insert():
                    for k, op in enumerate(ops):
                        n.insertOp(position(k), op)
                    self.assertEqual(len(n.ops), count + 1)  # the list read: every insertion done
                return insert
            return prepare

        self.assertGrowsAsBaseline(at(lambda k: 1), at(lambda k: k + 1), 2500, 20000)
        n, ops = self.start(100)
        for op in ops:
            n.insertOp(1, op)
        self.assertEqual([op.op_id for op in n.ops[1:]], [op.op_id for op in reversed(ops)])

    def test_reads_between_edits_grow_as_appends(self):
        """Each road puts one operation into the network a step (the last also removes or
        replaces one anywhere) and reads a position after every step; the baseline appends as
        many operations and reads the whole list once."""
        def appends(count):
            n, ops = self.start(count)

            def run():
                for op in ops:
                    n.addOp(op)
                self.assertEqual(len(n.ops), count + 1)
            return run

        def front_then_first(count):
            n, ops = self.start(count)

            def run():
                for op in ops:
                    n.insertOp(1, op)
                    self.assertTrue(n[1].same_as(op))
            return run

        def before_the_last_inserted(count):
            n, ops = self.start(count)
            n.addOp(ops[0])

            def run():
                for last, op in zip(ops, ops[1:]):
                    n.insertOpById(last.op_id, op)
                self.assertTrue(n.getNextOpById(ops[-1].op_id).same_as(ops[-2]))
            return run

        def random_then_index(count):
            n, ops = self.start(count)
            rng = random.Random(count)
            positions = [rng.randint(1, k + 1) for k in range(count)]

            def run():
                for op, pos in zip(ops, positions):
                    n.insertOp(pos, op)
                    self.assertEqual(n.getOpIndexById(op.op_id), pos)
            return run

        def any_edit_then_a_read(count):
            n, ops = self.start(count)
            rng = random.Random(count)
            draws = [(rng.random(), rng.random(), rng.random()) for _ in range(count)]
            listed = [n[0].op_id]  # ids by position, kept alongside

            def run():
                for op, (edit, where, read) in zip(ops, draws):
                    pos = 1 + int(where * len(listed))
                    if edit < 0.6 or len(listed) == 1:
                        n.insertOp(pos, op)
                        listed.insert(pos, op.op_id)
                    elif edit < 0.8:
                        n.removeOpById(listed.pop(min(pos, len(listed) - 1)))
                    else:
                        at = min(pos, len(listed) - 1)
                        n.replaceOpById(listed[at], op)
                        listed[at] = op.op_id
                    at = int(read * len(listed))
                    if read < 0.5:
                        self.assertEqual(n[at].op_id, listed[at])
                    else:
                        self.assertEqual(n.getOpIndexById(listed[at]), at)
            return run

        for road in (front_then_first, before_the_last_inserted, random_then_index, any_edit_then_a_read):
            with self.subTest(road.__name__):
                self.assertGrowsAsBaseline(road, appends, 1250, 10000)

    def test_any_mix_of_edits_and_reads_orders_the_operations_as_a_list_would(self):
        """Inserts by position and by id, removals, replacements, appends and reads of
        positions (now and then a run of them long enough to put the list in order) and of
        the whole list in random order, against a plain list of the ids: 40 short runs, and 4
        of 20,000 steps whose networks grow to thousands of operations and then shrink to a
        few hundred."""
        rng = random.Random(11)
        for trial in range(44):
            long = trial >= 40
            n = z.Network("n", z.ONNX, "1")
            i = z.Input(f32(1))
            n.addOp(i)
            expected = [i.op_id]
            for step in range(20000 if long else rng.randint(1, 200)):
                with self.subTest(trial=trial, step=step):
                    # (insert, remove): the share of each; the long runs shrink after 12,000 steps
                    insert, remove = (0.08, 0.45) if long and step >= 12000 else (0.4, 0.2)
                    draw = rng.random()
                    if draw < insert or len(expected) == 1:
                        op = z.Output([i.outputs[0]])
                        pos = rng.randint(1, len(expected))
                        if pos < len(expected) and rng.random() < 0.5:
                            n.insertOpById(expected[pos], op)
                        else:
                            n.insertOp(pos, op)
                        expected.insert(pos, op.op_id)
                        continue
                    draw -= insert
                    if draw < remove:
                        k = rng.randint(1, len(expected) - 1)
                        n.removeOpById(expected.pop(k))
                    elif draw < remove + 0.05:
                        k = rng.randint(1, len(expected) - 1)
                        op = z.Output([i.outputs[0]])
                        n.replaceOpById(expected[k], op)
                        expected[k] = op.op_id
                    elif draw < remove + 0.1:
                        op = z.Output([i.outputs[0]])
                        n.addOp(op)
                        expected.append(op.op_id)
                    elif draw < remove + 0.2:
                        k = rng.randint(-len(expected), len(expected) - 1)
                        self.assertEqual(n[k].op_id, expected[k])
                    elif draw < remove + 0.3:
                        reads = len(expected) // 4 + 80 if rng.random() < 0.02 else 1
                        for k in (rng.randint(0, len(expected) - 1) for _ in range(reads)):
                            self.assertEqual(n.getOpIndexById(expected[k]), k)
                            before, after = n.getPreOpById(expected[k]), n.getNextOpById(expected[k])
                            self.assertEqual(before.op_id if before.defined() else None,
                                             expected[k - 1] if k > 0 else None)
                            self.assertEqual(after.op_id if after.defined() else None,
                                             expected[k + 1] if k + 1 < len(expected) else None)
                    elif not long or rng.random() < 0.002:
                        self.assertEqual([op.op_id for op in n.ops], expected)
            if long:
                self.assertLess(len(expected), 1000)
            self.assertEqual([op.op_id for op in n.ops], expected)
            self.assertEqual([op.op_id for op in n.getUsesOpByValueId(i.outputs[0].v_id)], expected[1:])


# Writes the network of the JSON file argv[1] as JSON to argv[2] and as a flat
# file to argv[3], in a process of its own.
REWRITE = """
import sys
import orvane.zemi as z
n = z.Network.CreateFromJsonFile(sys.argv[1])
n.dumpJsonToFile(sys.argv[2])
n.dumpFlatToFile(sys.argv[3])
"""


class MapOrderTest(Scratch):
    """Maps keep their keys in the order they came: what Python reads and what
    files hold never depend on hashes or addresses."""

    NAMES = ["k%02d" % k for k in random.Random(3).sample(range(40), 40)]

    def test_python_reads_keys_in_the_order_they_were_set(self):
        n, *_ = chain()
        for name in self.NAMES:
            n.setTag(name, z.String(name))
        self.assertEqual(list(n.tags), self.NAMES)
        n.setTag(self.NAMES[0], z.String("again"))  # keeps its place
        n.removeTag(self.NAMES[1])
        n.setTag(self.NAMES[1], z.String("back"))  # comes last
        for name in self.NAMES[2:30]:
            n.removeTag(name)
        self.assertEqual(list(n.tags), [self.NAMES[0]] + self.NAMES[30:] + [self.NAMES[1]])
        host = z.HostTarget.Init()
        ctx = z.PassContext(1, [], [], {name: host for name in self.NAMES})
        ctx.setConfig("last", host)
        self.assertEqual(list(ctx.config), self.NAMES + ["last"])

    def test_files_are_the_same_bytes_in_every_process(self):
        # A map whose keys are objects (no texts to sort them by), in an
        # order of the file that neither addresses nor hashes would give.
        n, *_ = chain()
        n.setTag("m", z.String("placeholder"))
        source = os.path.join(self.dir, "source.json")
        n.dumpJsonToFile(source)
        with open(source) as f:
            doc = json.load(f)
        dtype = {"$type": "orvane::zemi::IntegerTypeNode", "sign": True, "bits": 64}
        key = lambda k: {"$type": "orvane::zemi::IntImmNode", "dtype": dtype, "mtype": None,
                         "value": k}
        order = random.Random(5).sample(range(200), 200)
        doc["tags"]["m"] = {"$map": [[key(k), "v%d" % k] for k in order]}
        doc["tags"].update({name: name for name in self.NAMES})
        with open(source, "w") as f:
            json.dump(doc, f)
        written = []
        for run in range(2):
            paths = [os.path.join(self.dir, "%d.%s" % (run, kind)) for kind in ("json", "flat")]
            done = subprocess.run([sys.executable, "-c", REWRITE, source] + paths,
                                  stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
            written.append([open(path, "rb").read() for path in paths])
        self.assertEqual(written[0][0], written[1][0], "JSON")
        self.assertEqual(written[0][1], written[1][1], "flat")
        with open(os.path.join(self.dir, "0.json")) as f:
            again = json.load(f)
        self.assertEqual([pair[0]["value"] for pair in again["tags"]["m"]["$map"]], order)
        self.assertEqual(list(again["tags"]), sorted(["m"] + self.NAMES))  # texts sorted


class ViewTest(unittest.TestCase):
    def test_overloads(self):
        n, i, a, b, o = chain()
        cases = [
            ((0, 2), [0, 1]), ((-2,), [2, 3]), (([2, 1],), [1, 2]), (([],), []),
            ((lambda op: op.op_id != 1,), [0, 2, 3]), (([b, a],), [1, 2]),
        ]
        for args, ids in cases:
            with self.subTest(args=args):
                view = n.view(*args)
                self.assertEqual(type(view), z.NetworkView)
                self.assertEqual([op.op_id for op in view.ops], ids)
        self.assertEqual([op.op_id for op in n.viewByOpId(1, 3).ops], [1, 2, 3])
        self.assertEqual([op.op_id for op in n.viewExcept([0, 3]).ops], [1, 2])
        self.assertIsNot(n.view(0).view(0), n.view(0))
        for bad in ((1.5,), ("ab",), (None, 1)):
            with self.subTest(bad=bad), self.assertRaises(TypeError):
                n.view(*bad)
        with self.assertRaisesRegex(z.Error, "predicate"):
            n.view(None)
        with self.assertRaises(ZeroDivisionError):
            n.view(lambda op: 1 / 0)

    def test_queries_on_views_and_to_network(self):
        n, i, a, b, o = chain()
        middle = n.view(1, 3)
        self.assertTrue(middle.network().same_as(n))
        self.assertEqual([v.v_id for v in middle.inputs()], [i.outputs[0].v_id])
        self.assertEqual([v.v_id for v in middle.outputs()], [b.outputs[0].v_id])
        self.assertTrue(middle.getOpById(a.op_id).same_as(a))
        with self.assertRaises(TypeError):
            middle.getConsumersByOpId(a.op_id, False)  # a Network receiver only
        alone = middle.toNetwork()
        self.assertEqual([op.typeKey() for op in alone.ops],
                         ["orvane::zemi::InputNode", "orvane::zemi::MaximumNode",
                          "orvane::zemi::MaximumNode", "orvane::zemi::OutputNode"])
        self.assertFalse(alone.ops[1].same_as(a))
        self.assertTrue(a.network().same_as(n))
        self.assertEqual(len(n.view(lambda op: True).toNetwork().ops), 4)

    def test_outputs_order(self):
        n, i, a, b, o = chain()
        n.connect(a.outputs[0], o)
        view = n.view(1, 3)
        ids = [v.v_id for v in view.outputs()]
        self.assertEqual(len(ids), 2)
        self.assertIs(view.setOutputsOrderByValueIds(ids[::-1]), view)
        self.assertEqual([v.v_id for v in view.outputs()], ids[::-1])
        with self.assertRaisesRegex(z.Error, "not an output"):
            view.setOutputsOrderByValueIds([-3])
        with self.assertRaises(TypeError):
            view.setOutputsOrderByValueIds(value_ids=ids)

    def test_network_where_a_view_is_expected(self):
        n, *_ = chain()
        whole = z.NetworkView.toNetwork(n)  # the network stands for a view of all of it
        self.assertEqual(len(whole.ops), 4)
        self.assertTrue(z.NetworkView.network(n).same_as(n))


if __name__ == "__main__":
    unittest.main()

"""Network files from Python: JSON, flat and parameter round trips, streams, damaged files."""
import io
import json
import os
import pathlib
import re
import unittest

import orvane.zemi as z
import _network_testing as nt
from zemi_testing import Scratch, error_of, f32

EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e"


def params(count, start):
    p = z.Params(f32(count))
    p.fill(lambda k: float(start + k))
    return p


def rich_network():
    """Input -> Probe (every attribute kind) -> Maximum -> Unstack -> Output, with parameters."""
    n = z.Network("rich", z.TENSORFLOW, "2.1", False, True, z.FerroTarget(z.FerroTarget_Chips.FR750))
    i = z.Input(f32(2, 4))
    p = nt.Probe(i.outputs[0])
    nt.fill_probe(p)
    p.setTag("note", z.String("kept"))
    p.setName("probe")
    m = z.Maximum(p.outputs[0], i.outputs[0])
    m.setCompileTarget(z.PallasTarget(z.PallasTarget_Chips.PA520))
    u = z.Unstack(m.outputs[0], 1)
    hard = z.HardOp([u.outputs[0]], [params(3, 10)], [params(2, 20)], [1, 2], {"lanes": 8})
    hard.inferResults([f32(2)])
    o = z.Output([u.outputs[1], hard.outputs[0]])
    for op in (i, p, m, u, hard, o):
        n.addOp(op)
    n.setTag("origin", z.String("test"))
    return n


class DoneWhenTest(Scratch):
    def test_a_chain_in_both_formats_and_a_truncated_flat_file(self):
        t = z.TensorType(z.FloatType.FP32(), [1, 8], z.Layout.Default(2))
        i = z.Input(t)
        n = z.Network("n", z.ONNX, "1.0")
        n.addOp(i)
        v = i.outputs[0]
        for _ in range(50):
            m = z.Maximum(v, v)
            n.addOp(m)
            v = m.outputs[0]
        n.addOp(z.Output([v]))
        f, j = self.path("n.flat"), self.path("n.json")
        n.dumpFlatToFile(f)
        n.dumpJsonToFile(j)
        a, b = z.Network.CreateFromFlatFile(f), z.Network.CreateFromJsonFile(j)
        self.assertEqual(len(a.ops), 52)
        self.assertEqual(len(b.ops), 52)
        self.assertEqual(list(a.ops[10].outputs[0].tensorType().shape), [1, 8])
        # The flat file stores the one tensor type once: far smaller than the text.
        self.assertLess(os.path.getsize(f) * 3, os.path.getsize(j))
        with open(f, "rb") as stream:
            data = stream.read()
        with open(f, "wb") as stream:
            stream.write(data[: len(data) // 2])
        with self.assertRaises(z.Error):
            z.Network.CreateFromFlatFile(f)

    def test_the_issue_example(self):
        t = z.TensorType(z.FloatType.FP32(), [1, 4], z.Layout.Default(2))
        n = z.Network("n", z.ONNX, "1.0")
        i = z.Input(t)
        n.addOp(i)
        m = z.Maximum(i.outputs[0], i.outputs[0])
        n.addOp(m)
        n.addOp(z.Output([m.outputs[0]]))
        self.assertEqual([op.typeKey() for op in n.ops][1], "orvane::zemi::MaximumNode")
        self.assertEqual(len(n.getConsumersByOpId(i.op_id, False)), 1)
        n.dumpJsonAndParams(self.path("a.json"), self.path("a.raw"))
        k = z.Network.CreateFromJsonFile(self.path("a.json"))
        self.assertEqual(len(k.ops), 3)
        self.assertEqual(k.ops[1].typeKey(), "orvane::zemi::MaximumNode")
        n.dumpFlatToFile(self.path("a.flat"))
        self.assertEqual(len(z.Network.CreateFromFlatFile(self.path("a.flat")).ops), 3)
        self.assertEqual(len(n.view(0, 2).ops), 2)
        self.assertEqual(len(n.view(lambda op: True).toNetwork().ops), 3)
        self.assertEqual(z.Network.Init().params_md5, EMPTY_MD5)


def operator_classes():
    """Every operator class the module registers, once each (aliases share a class)."""
    seen, classes = set(), []
    for name in sorted(dir(z)):
        cls = getattr(z, name)
        if (isinstance(cls, type) and issubclass(cls, z.Operation) and cls not in (z.Operation, z.Input, z.Output)
                and hasattr(cls, "Init") and cls.type_key not in seen):
            seen.add(cls.type_key)
            classes.append(cls)
    return classes


def inputs_taken(cls):
    """The fewest untyped inputs the type inference of `cls` takes (untyped, nothing but
    their number is weighed), as its constructors give them; 1 for a class without one."""
    for count in range(1, 4):
        op = cls.Init()
        op.setInputs(list(z.Input(*[z.TensorType()] * count).outputs))
        try:
            op.inferResults(True)
            return count
        except z.Error:
            pass
    return 1


class EveryOperatorClassTest(Scratch):
    def test_each_class_round_trips_through_both_formats(self):
        t = f32(2, 4)
        classes = operator_classes() + [nt.Probe]
        self.assertIn(z.Maximum, classes)
        for cls in classes:
            with self.subTest(cls=cls.__name__):
                n = z.Network("every", z.ONNX, "1.0")
                # Untyped inputs, as many as the class takes: a file is refused what the
                # constructors refuse of the attributes only where the inputs are typed.
                i = z.Input(*[z.TensorType()] * inputs_taken(cls))
                n.addOp(i)
                op = cls.Init()
                nt.perturb_attrs(op)  # a dropped field would read back as its default
                if cls is z.Einsum:
                    op.equation = "ab->ba"  # one its constructor parses, whatever the inputs
                op.setInputs(list(i.outputs))
                op.inferResults([t], True)
                n.addOp(op)
                n.addOp(z.Output([op.outputs[0]]))
                n.dumpJsonToFile(self.path("n.json"), True, False)
                n.dumpFlatToFile(self.path("n.flat"), True, False)
                a = z.Network.CreateFromJsonFile(self.path("n.json"))
                b = z.Network.CreateFromFlatFile(self.path("n.flat"))
                self.assertTrue(nt.same_network(n, a))
                self.assertTrue(nt.same_network(n, b))
                self.assertTrue(nt.structural_equal(a, b))


BOUND_RE = r"%s\.%s: vaule (\S+) is smaller than the lower bound (\S+)$"


def bounded_attributes(cls):
    """The attributes of `cls` with a lower bound, found from its objects: {name: bound} (an int
    or a float, as the attribute's values), and the attributes to set on a new object so that it
    is within every bound (a new pooling operation has a window of 0, say)."""
    lowest = {int: -2 ** 62, float: float("-inf")}

    def broken(op):
        """The attribute and the bound `op` is below, or None."""
        try:
            op.checkBound()
        except z.Error as e:
            found = re.search(BOUND_RE % (re.escape(cls.type_key), r"(\w+)"), str(e))
            return found.group(1), found.group(3)
        return None

    within, bounds = {}, {}
    op = cls.Init()
    while broken(op) is not None:
        name, bound = broken(op)
        kind = type(op.getAttr(name))
        within[name] = bounds[name] = kind(float(bound))
        op.setAttr(name, within[name])
    for name, value in sorted(op.attrs().items()):
        if type(value) not in lowest or name in bounds:
            continue
        probe = cls.Init()
        probe.setAttrs(within)
        try:
            probe.setAttr(name, lowest[type(value)])
        except z.Error:  # not a 64-bit integer or a float: no bound is declared on it
            continue
        if broken(probe) is not None:
            bounds[name] = type(value)(float(broken(probe)[1]))
    return bounds, within


class WhatIsSavedLoadsBackTest(Scratch):
    """Constructors and setters leave an attribute below its lower bound be; a reader refuses it
    (checkBound), so the writers' validation does too: the file is not written. Without
    validation it is written as it is, and a reader refuses it."""

    def writers(self):
        """(what, write(validate), the files it writes)."""
        json_path, flat_path, raw_path = self.path("n.json"), self.path("n.flat"), self.path("n.raw")
        return [
            ("dumpJsonToFile", lambda n, validate: n.dumpJsonToFile(json_path, True, validate), [json_path]),
            ("dumpFlatToFile", lambda n, validate: n.dumpFlatToFile(flat_path, True, validate), [flat_path]),
            ("dumpJsonAndParams", lambda n, validate: n.dumpJsonAndParams(json_path, raw_path, False, True, validate),
             [json_path, raw_path]),
        ]

    def check_refused_and_written(self, n, op, what):
        with self.assertRaises(z.Error) as raised:
            op.checkBound()
        bound_message = str(raised.exception).splitlines()[-1]
        self.assertRegex(bound_message, BOUND_RE % (re.escape(op.type_key), re.escape(what)))
        for name, write, paths in self.writers():
            with self.subTest(writer=name):
                message = error_of(lambda: write(n, True))
                self.assertIn(bound_message, message)
                self.assertEqual([p for p in paths if os.path.exists(p)], [])
                write(n, False)
                loaded = (z.Network.CreateFromFlatFile if paths[0].endswith(".flat")
                          else z.Network.CreateFromJsonFile)
                self.assertIn(bound_message, error_of(lambda: loaded(paths[0])))
                for path in paths:
                    os.remove(path)

    def test_every_attribute_below_its_bound_is_refused_by_validation(self):
        found = set()
        for cls in operator_classes() + [nt.Probe]:
            bounds, within = bounded_attributes(cls)
            for name, bound in sorted(bounds.items()):
                found.add((cls.__name__, name))
                below = ([bound - 1, -2 ** 40] if isinstance(bound, int)
                         else [bound - 0.5, float("nan"), float("-inf")])
                for value in below:
                    with self.subTest(cls=cls.__name__, attr=name, value=value):
                        n = z.Network("n", z.ONNX, "1.0")
                        i = z.Input(*[z.TensorType()] * inputs_taken(cls))
                        n.addOp(i)
                        op = cls.Init()
                        op.setAttrs(within)
                        op.setAttr(name, value)  # a setter checks no bound
                        op.setInputs(list(i.outputs))
                        op.inferResults([f32(2, 4)], True)
                        n.addOp(op)
                        n.addOp(z.Output([op.outputs[0]]))
                        self.check_refused_and_written(n, op, name)
        self.assertLessEqual({("Softmax", "axis"), ("Hardshrink", "lambda"), ("Softshrink", "lambda"),
                              ("Conv2d", "groups"), ("MaxPool2d", "pool_width")}, found)

    def test_the_operations_users_build_and_run(self):
        """Built on typed inputs by their constructors, or set below the bound afterwards, as
        before (and run); saving them with validation is refused."""
        nan, inf = float("nan"), float("inf")
        rows = [
            ("Softmax(x, -2)", lambda v: z.Softmax(v, -2), "axis", None),
            ("Hardshrink(x, -1.0)", lambda v: z.Hardshrink(v, -1.0), "lambda", None),
            ("Softshrink(x, -0.5)", lambda v: z.Softshrink(v, -0.5), "lambda", None),
            ("Softmax axis set to -3", lambda v: z.Softmax(v, 1), "axis", -3),
            ("Hardshrink lambda set to NaN", lambda v: z.Hardshrink(v, 0.5), "lambda", nan),
            ("Softshrink lambda set to -inf", lambda v: z.Softshrink(v, 0.5), "lambda", -inf),
        ]
        for what, make, name, value in rows:
            with self.subTest(what):
                n = z.Network("n", z.ONNX, "1.0")
                i = z.Input(f32(2, 4))
                n.addOp(i)
                op = make(i.outputs[0])
                if value is not None:
                    op.setAttr(name, value)
                n.addOp(op)
                n.addOp(z.Output([op.outputs[0]]))
                self.check_refused_and_written(n, op, name)

    def test_an_operation_held_elsewhere_than_in_the_list(self):
        """Wherever a network holds an operation a reader refuses (a tag of the network or of an
        operation), validation refuses to write it."""
        places = {
            "a tag of the network": lambda n, op: n.setTag("held", op),
            "a tag of an operation": lambda n, op: n.ops[1].setTag("held", op),
        }
        for place, put in places.items():
            with self.subTest(place):
                n = z.Network("n", z.ONNX, "1.0")
                i = z.Input(f32(2, 4))
                n.addOp(i)
                relu = z.ReLU(i.outputs[0])
                n.addOp(relu)
                put(n, z.Softmax(z.Value(f32(2, 4)), -2))
                self.check_refused_and_written(n, z.Softmax(z.Value(f32(2, 4)), -2), "axis")

    def test_validation_refuses_exactly_the_nesting_the_readers_refuse(self):
        """Operations held inside each other through tags, `levels` of them, the innermost
        reading the network's input: a reader counts how deep the file nests through the values
        and the objects it names again (a value's types below the place that names it), and a
        validating writer counts the same, so for every depth around the bound each writer
        refuses exactly what both readers refuse of the file written without validation, naming
        the place the flat reader names."""

        def nested(levels):
            """The operations, each but the first holding the one before in its tag "t"."""
            i = z.Input(f32(2, 4))
            chain = [z.ReLU(i.outputs[0])]
            for _ in range(levels - 1):
                chain.append(z.ReLU(z.Value(f32(2, 4))))
                chain[-1].setTag("t", chain[-2])
            return i, chain

        def network(levels, hold):
            n = z.Network("n", z.ONNX, "1.0")
            i, chain = nested(levels)
            n.addOp(i)
            relu = z.ReLU(i.outputs[0])
            n.addOp(relu)
            n.addOp(z.Output([relu.outputs[0]]))
            hold(n, chain)
            return n

        # (where the network holds them, what the depths give: files that load, files that
        # a walk writes but no reader loads, and files too deep to walk)
        holds = [
            ("inside each other in a tag of an operation", lambda n, chain: n.ops[1].setTag("t", chain[-1]),
             {"loads", "refused", "not written"}),
            ("inside each other in a tag of the network", lambda n, chain: n.setTag("t", chain[-1]),
             {"loads", "refused", "not written"}),
            # Each written once (tags in the order of their names), then named again inside the
            # next one: never deeper than a walk goes.
            ("each in a tag of the network",
             lambda n, chain: [n.setTag("t%02d" % k, op) for k, op in enumerate(chain)], {"loads", "refused"}),
        ]
        deeper = re.compile(r"^(.*?): (.*) is nested deeper than 64 levels$", re.M)

        def refusal(load, path):
            """None when the file loads, else the reader's report that it nests too deep."""
            try:
                load(path)
            except z.Error as e:
                self.assertRegex(str(e), deeper)
                return deeper.search(str(e))
            return None

        json_path, flat_path = self.path("n.json"), self.path("n.flat")
        for hold_name, hold, verdicts in holds:
            seen = set()
            for levels in range(25, 36):
                with self.subTest(hold_name, levels=levels):
                    n = network(levels, hold)
                    try:
                        n.dumpJsonToFile(json_path, True, False)
                        n.dumpFlatToFile(flat_path, True, False)
                    except z.Error as e:
                        # Deeper than a walk goes: no reader meets it.
                        self.assertRegex(str(e), deeper)
                        verdict, place = "not written", None
                    else:
                        refusals = [refusal(z.Network.CreateFromJsonFile, json_path),
                                    refusal(z.Network.CreateFromFlatFile, flat_path)]
                        self.assertEqual(refusals[0] is None, refusals[1] is None)
                        verdict = "loads" if refusals[1] is None else "refused"
                        place = refusals[1] and refusals[1].group(2)
                    seen.add(verdict)
                    for name, write, paths in self.writers():
                        with self.subTest(writer=name):
                            for path in (json_path, flat_path, self.path("n.raw")):
                                if os.path.exists(path):
                                    os.remove(path)
                            if verdict == "loads":
                                write(n, True)
                                load = (z.Network.CreateFromFlatFile if paths[0] == flat_path
                                        else z.Network.CreateFromJsonFile)
                                self.assertEqual(len(load(paths[0]).ops), 3)
                                continue
                            message = error_of(lambda: write(n, True))
                            self.assertRegex(message, deeper)
                            found = deeper.search(message)
                            self.assertEqual(found.group(1), 'network "n"')
                            if place is not None:
                                self.assertEqual(found.group(2), place)
                            self.assertEqual([p for p in paths if os.path.exists(p)], [])
            with self.subTest(hold_name):
                self.assertEqual(seen, verdicts)

    def test_only_what_writes_a_network_asks_it_to_load_back(self):
        """The adapter's save of its result is refused, writing nothing; the quantizer, which
        writes no network, quantizes it as before."""
        import array
        import orvane.adapt as ad
        import orvane.quantizer as qt

        def network():
            n = z.Network("net", z.ONNX, "1.0")
            i = z.Input(f32(1, 2, 4))
            n.addOp(i)
            s = z.Softmax(i.outputs[0], -2)
            n.addOp(s)
            n.addOp(z.Output([s.outputs[0]]))
            return n

        a = ad.AdapterOptions()
        a.jr_path, a.log_path = self.path("jr"), self.path("log")
        self.assertIn("SoftmaxNode.axis: vaule -2 is smaller than the lower bound -1",
                      error_of(lambda: ad.excutePass(network(), [], a, 0, 0)))
        self.assertFalse(os.path.exists(a.jr_path) and os.listdir(a.jr_path))
        os.mkdir(self.path("data"))
        with open(self.path("data/x.bin"), "wb") as f:
            f.write(array.array("f", [-1, 0.5, 2, -4, 1, 2, 3, 4]).tobytes())
        o = qt.QuantizerOptions(qt.ftmp, self.path("data"), "", qt.pavo, self.path("qlog"), self.path("qjr"),
                                qt.null, qt.tensor, z.IntegerType.SInt8())
        n = network()
        self.assertTrue(qt.run(n, o).same_as(n))
        self.assertTrue(z.QuantizedType(n.ops[1].outputs[0].tensorType().element_dtype).defined())


class RoundTripTest(Scratch):
    def test_json_and_flat_keep_every_attribute(self):
        n = rich_network()
        n.dumpJsonToFile(self.path("n.json"))
        n.dumpFlatToFile(self.path("n.flat"))
        for load in (z.Network.CreateFromJsonFile, z.Network.CreateFromFlatFile):
            with self.subTest(load=load.__name__):
                k = load(self.path("n.json" if load is z.Network.CreateFromJsonFile else "n.flat"))
                self.assertTrue(nt.same_network(n, k))
                self.assertEqual((k.name, k.framework_kind, k.framework_version, k.llm_mode),
                                 ("rich", z.TENSORFLOW, "2.1", True))
                self.assertEqual(z.FerroTarget(k.ai_target).Core, z.FerroTarget_Chips.FR750)
                probe = k.ops[1]
                self.assertEqual((probe.name, probe.getAttr("count"), probe.getAttr("label")),
                                 ("probe", 7, 'é "quoted"\n'))
                self.assertTrue(nt.same_object(probe.getTag("note"), z.String("kept")))
                self.assertEqual(z.Unstack(k.ops[3]).getAttr("dim"), 1)
                hard = z.HardOp(k.ops[4])
                self.assertEqual(list(hard.origin_ops_id), [1, 2])
                self.assertEqual(k.params_bytes, n.params_bytes)
                self.assertEqual(len(k.params_md5), 32)
                self.assertEqual(sorted(k.tags), ["origin"])
        self.assertTrue(nt.structural_equal(z.Network.CreateFromJsonFile(self.path("n.json")),
                                            z.Network.CreateFromFlatFile(self.path("n.flat"))))

    def test_empty_input_slots_and_shared_objects(self):
        n = z.Network("gaps", z.ONNX, "1.0")
        i = z.Input(f32(2, 4))
        n.addOp(i)
        m = z.Maximum(i.outputs[0], i.outputs[0])
        n.addOp(m)
        o = z.Output([m.outputs[0]])
        n.addOp(o)
        o.connectInput(3, i.outputs[0])  # slots 1 and 2 stay empty: an Output reads any places
        n.dumpJsonToFile(self.path("n.json"), True, False)
        n.dumpFlatToFile(self.path("n.flat"), True, False)
        for k in (z.Network.CreateFromJsonFile(self.path("n.json")),
                  z.Network.CreateFromFlatFile(self.path("n.flat"))):
            inputs = k.ops[2].inputs
            self.assertEqual(len(inputs), 4)
            self.assertFalse(inputs[2].defined())
            self.assertEqual(inputs[3].v_id, i.outputs[0].v_id)
            self.assertTrue(nt.same_network(n, k))
            # Values of one type each get their own type object back.
            a, b = k.ops[0].outputs[0].tensorType(), k.ops[1].outputs[0].tensorType()
            self.assertFalse(a.same_as(b))

    def test_files_keep_which_type_nodes_are_shared(self):
        """A type node two values share before a save is one node after a load
        (a by-reference setter on one is seen through the other); equal but
        separate nodes stay separate, at every level of the type. JSON files of
        earlier writers, which wrote every reference in full, give each its own."""
        def nchw():
            return z.TensorType(z.FloatType.FP32(), [1, 3, 4, 4], z.Layout("NCHW"))

        def unshared(doc):
            """The same JSON with each reference written in full and no ids."""
            named = {}

            def walk(x):
                if isinstance(x, list):
                    return [walk(e) for e in x]
                if not isinstance(x, dict):
                    return x
                if "$ref" in x:
                    return walk(named[x["$ref"]])
                out = {k: walk(v) for k, v in x.items() if k != "$id"}
                if "$id" in x:
                    named[x["$id"]] = out
                return out
            return walk(doc)

        shared, layout = nchw(), z.Layout("NCHW")
        types = [shared, shared, nchw(),
                 z.TensorType(z.FloatType.FP32(), [1, 3, 4, 4], layout),
                 z.TensorType(z.FloatType.FP32(), [1, 3, 4, 4], layout)]
        n = z.Network("shared", z.ONNX, "1.0")
        i = z.Input(*types)
        n.addOp(i)
        n.addOp(z.Output(list(i.outputs)))
        n.dumpFlatToFile(self.path("s.flat"))
        n.dumpJsonToFile(self.path("s.json"))
        with open(self.path("s.json"), encoding="utf-8") as f:
            doc = json.load(f)
        with open(self.path("old.json"), "w", encoding="utf-8") as f:
            json.dump(unshared(doc), f)
        # (a, b, the type nodes are one, the layout nodes are one)
        as_saved = [(0, 1, True, True), (0, 2, False, False), (2, 3, False, False),
                    (3, 4, False, True), (0, 3, False, False)]
        separate = [(a, b, False, False) for a, b, _, _ in as_saved]
        loads = [("flat", z.Network.CreateFromFlatFile, "s.flat", as_saved),
                 ("JSON", z.Network.CreateFromJsonFile, "s.json", as_saved),
                 ("JSON of earlier writers", z.Network.CreateFromJsonFile, "old.json", separate)]
        for name, load, path, cases in loads:
            with self.subTest(load=name):
                k = load(self.path(path))
                t = [v.tensorType() for v in k.ops[0].outputs]
                for a, b, same_type, same_layout in cases:
                    self.assertEqual(t[a].same_as(t[b]), same_type, (a, b))
                    self.assertEqual(t[a].layout.same_as(t[b].layout), same_layout, (a, b))
                    self.assertTrue(nt.structural_equal(t[a], t[b]))
                # Saved again, the file is the same.
                if path == "s.json":
                    k.dumpJsonToFile(self.path("again.json"))
                    with open(self.path("again.json"), encoding="utf-8") as f:
                        self.assertEqual(json.load(f), doc)
                t[0].setDimByAxis("H", 8)
                t[3].layout.swapAxis(0, 1)
                shapes = [list(x.shape) for x in t]
                names = [x.layout.getAxisCharName(0) for x in t]
                if cases is as_saved:
                    self.assertEqual(shapes, [[1, 3, 8, 4], [1, 3, 8, 4], [1, 3, 4, 4], [1, 3, 4, 4],
                                              [1, 3, 4, 4]])
                    self.assertEqual(names, ["N", "N", "N", "C", "C"])
                else:
                    self.assertEqual(shapes, [[1, 3, 8, 4]] + [[1, 3, 4, 4]] * 4)
                    self.assertEqual(names, ["N", "N", "N", "C", "N"])

    def test_an_object_many_places_share_is_written_once(self):
        """JSON writes an object that several places share in full once, where a reader meets it
        first (values, then operations, then the network's target and tags), and as a "$ref"
        everywhere else; the load shares it again, and flat -> JSON -> flat is the same file. A
        flat file whose tag lists one object of 4,096 floats 8,800 times (190 KB) gives JSON of
        about its size (written in full at each place, it was 280 MB)."""
        n = z.Network("n", z.ONNX, "1.0")
        i = z.Input(f32(1, 4))
        n.addOp(i)
        n.addOp(z.Output([i.outputs[0]]))
        n.dumpJsonToFile(self.path("n.json"))
        with open(self.path("n.json"), encoding="utf-8") as f:
            doc = json.load(f)
        floats = [k / 4096 for k in range(4096)]
        listed = [{"$type": "orvane::zemi::NormratioArrayNode", "$id": 0, "axis": 1, "data": floats}]
        doc["tags"] = {"k": listed + [{"$ref": 0}] * 8799}
        with open(self.path("made.json"), "w", encoding="utf-8") as f:
            json.dump(doc, f)

        def flat_of(network, name):
            network.dumpFlatToFile(self.path(name))
            with open(self.path(name), "rb") as f:
                return f.read()

        flat = flat_of(z.Network.CreateFromJsonFile(self.path("made.json")), "k.flat")
        self.assertLess(len(flat), 200000)
        from_flat = z.Network.CreateFromFlatFile(self.path("k.flat"))
        from_flat.dumpJsonToFile(self.path("k.json"))
        size = os.path.getsize(self.path("k.json"))
        self.assertLess(size, 2 * len(flat))
        with open(self.path("k.json"), encoding="utf-8") as f:
            written = json.load(f)
        self.assertEqual(written["tags"]["k"][0]["data"], floats)
        self.assertEqual(written["tags"]["k"][1:], [{"$ref": 0}] * 8799)
        self.assertEqual(flat_of(z.Network.CreateFromJsonFile(self.path("k.json")), "again.flat"), flat)

        # One type node: a value's type, an attribute of the Cast and a network tag.
        t = f32(2, 3)
        n = z.Network("cast", z.ONNX, "1.0")
        i = z.Input(t)
        n.addOp(i)
        c = z.Cast(i.outputs[0], t)
        n.addOp(c)
        n.addOp(z.Output([c.outputs[0]]))
        n.setTag("t", t)
        self.assertTrue(nt.same_object(c.getAttr("target_dtype"), i.outputs[0].dtype))
        n.dumpJsonToFile(self.path("c.json"))
        with open(self.path("c.json"), encoding="utf-8") as f:
            written = json.load(f)
        self.assertEqual(written["values"][0]["dtype"]["$id"], 0)
        self.assertEqual((written["ops"][1]["attrs"]["target_dtype"], written["tags"]["t"]),
                         ({"$ref": 0}, {"$ref": 0}))
        k = z.Network.CreateFromJsonFile(self.path("c.json"))
        kept = k.ops[0].outputs[0].dtype
        self.assertTrue(nt.same_object(k.ops[1].getAttr("target_dtype"), kept))
        self.assertTrue(nt.same_object(k.getTag("t"), kept))
        self.assertEqual(flat_of(k, "c2.flat"), flat_of(n, "c1.flat"))

    def test_json_is_plain_json_and_stable(self):
        n = rich_network()
        n.dumpJsonToFile(self.path("n.json"))
        with open(self.path("n.json"), encoding="utf-8") as f:
            doc = json.load(f)
        self.assertEqual(doc["format"], "orvane-zemi-network")
        self.assertEqual([op["type"] for op in doc["ops"]][2], "orvane::zemi::MaximumNode")
        self.assertEqual(doc["ops"][1]["attrs"]["shade"], "DARK")
        k = z.Network.CreateFromJsonFile(self.path("n.json"))
        k.dumpJsonToFile(self.path("k.json"))
        with open(self.path("k.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), doc)

    def test_parameters_file_directory_lazy_and_auto(self):
        n = rich_network()
        self.assertEqual(n.params_md5, EMPTY_MD5)  # recorded, not yet computed
        n.dumpJsonAndParams(self.path("n.json"), self.path("n.raw"))
        self.assertEqual(os.path.getsize(self.path("n.raw")), n.params_bytes)
        self.assertNotEqual(n.params_md5, EMPTY_MD5)
        weight = nt.Probe(n.ops[1]).getAttr("weight")
        for load in ("loadParamsFromFile", "lazyLoadParamsFromFile", "autoLoadParams"):
            with self.subTest(load=load):
                k = z.Network.CreateFromJsonFile(self.path("n.json"))
                getattr(k, load)(self.path("n.raw"))
                self.assertEqual(k.params_md5, n.params_md5)
        k = z.Network.CreateFromJsonFile(bytes(self.path("n.json"), "utf-8"))
        k.loadParamsFromFile(self.path("n.raw"))
        loaded = z.Params(k.ops[1].getAttr("weight"))
        self.assertEqual(list(memoryview(loaded).cast("B")), list(memoryview(z.Params(weight)).cast("B")))

        n.dumpSwapParamsToDir(self.path("swap"))
        names = sorted(os.listdir(self.path("swap")))
        self.assertEqual(len(names), 4)
        self.assertTrue(all(name.lstrip("-").isdigit() for name in names))
        d = z.Network.CreateFromJsonFile(self.path("n.json"))
        d.autoLoadParams(self.path("swap"))
        d.dumpParamsToFile(self.path("again.raw"))
        with open(self.path("n.raw"), "rb") as a, open(self.path("again.raw"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_streams_leave_what_follows(self):
        n = rich_network()
        text, data = io.BytesIO(), io.BytesIO()
        n.dumpJson(text)
        n.dumpParams(data)
        data.write(b"TAIL")
        with open(self.path("s.json"), "wb") as f:
            f.write(text.getvalue())
        k = z.Network.CreateFromJsonFile(self.path("s.json"))
        data.seek(0)
        k.loadParams(data)
        self.assertEqual(data.read(), b"TAIL")
        self.assertEqual(k.params_md5, n.params_md5)
        with self.assertRaises(TypeError):
            n.dumpParams(object())
        with self.assertRaises(TypeError):
            n.dumpJsonToFile(pathlib.Path(self.path("p.json")))
        with open(self.path("s.json"), "r") as text_mode, self.assertRaises(Exception):
            k.loadParams(text_mode)


class DamagedFilesTest(Scratch):
    def setUp(self):
        super().setUp()
        self.net = rich_network()
        self.net.dumpJsonAndParams(self.path("n.json"), self.path("n.raw"))
        self.net.dumpFlatToFile(self.path("n.flat"))
        with open(self.path("n.json"), encoding="utf-8") as f:
            self.json = f.read()
        with open(self.path("n.raw"), "rb") as f:
            self.raw = f.read()
        with open(self.path("n.flat"), "rb") as f:
            self.flat = f.read()

    def write(self, name, content):
        with open(self.path(name), "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode("utf-8"))
        return self.path(name)

    def edited(self, change):
        doc = json.loads(self.json)
        change(doc)
        return json.dumps(doc)

    def load_params(self, name, content, calc_md5=True):
        k = z.Network.CreateFromJsonFile(self.path("n.json"))
        k.loadParamsFromFile(self.write(name, content), calc_md5)

    def test_each_damage_gives_error(self):
        out_id = self.net.ops[1].outputs[0].v_id
        flipped = bytearray(self.raw)
        flipped[3] ^= 0x10

        def dangle(doc):
            doc["ops"][2]["inputs"][0] = out_id + 10 ** 6

        def unknown_key(doc):
            doc["ops"][2]["type"] = "orvane::zemi::NoSuchNode"

        def out_of_range(doc):
            doc["values"][0]["id"] = 2 ** 63

        def wrong_class(doc):
            doc["ops"][0]["compile_target"] = {"$type": "orvane::zemi::HostMemNode"}

        def wrong_size(doc):
            doc["params_bytes"] += 1

        def without(key):
            def edit(doc):
                del doc[key]
            return edit

        def scalar_target(doc):
            doc["ai_target"] = 7

        def ref(first, second=None):
            """values[0] gets the dtype `first`; with `second`, values[1] gets it
            (a dict) or has its dtype named by it (a number)."""
            def edit(doc):
                doc["values"][0]["dtype"] = first
                if isinstance(second, dict):
                    doc["values"][1]["dtype"] = second
                elif second is not None:
                    doc["values"][1]["dtype"] = {"$type": "orvane::zemi::BoolTypeNode", "$id": second}
            return edit

        bool_type = {"$type": "orvane::zemi::BoolTypeNode", "$id": 3}

        def dtype_text(text):
            """The file with the last value's dtype written as `text` (JSON that json.dumps
            cannot write: a key twice)."""
            doc = json.loads(self.json)
            doc["values"][-1]["dtype"] = "@"
            return json.dumps(doc).replace('"@"', text)

        cases = [
            ("truncated JSON", lambda: z.Network.CreateFromJsonFile(
                self.write("t.json", self.json[: len(self.json) // 2])), "cannot parse"),
            ("unknown type key", lambda: z.Network.CreateFromJsonFile(
                self.write("k.json", self.edited(unknown_key))), "unknown operation type"),
            ("dangling value id", lambda: z.Network.CreateFromJsonFile(
                self.write("d.json", self.edited(dangle))), "does not list"),
            ("id out of range", lambda: z.Network.CreateFromJsonFile(
                self.write("r.json", self.edited(out_of_range))), "out of range"),
            ("wrong object class", lambda: z.Network.CreateFromJsonFile(
                self.write("c.json", self.edited(wrong_class))), "is expected"),
            ("parameter size disagrees", lambda: z.Network.CreateFromJsonFile(
                self.write("s.json", self.edited(wrong_size))), "parameter data"),
            ("no ai_target", lambda: z.Network.CreateFromJsonFile(
                self.write("a.json", self.edited(without("ai_target")))), 'network has no "ai_target"'),
            ("no values", lambda: z.Network.CreateFromJsonFile(
                self.write("v.json", self.edited(without("values")))), 'network has no "values"'),
            ("no format", lambda: z.Network.CreateFromJsonFile(
                self.write("f.json", self.edited(without("format")))), 'network has no "format"'),
            ("ai_target a number", lambda: z.Network.CreateFromJsonFile(
                self.write("p.json", self.edited(scalar_target))), "ai_target: a number is no object"),
            ("$ref that no $id names", lambda: z.Network.CreateFromJsonFile(
                self.write("e.json", self.edited(ref({"$ref": 99})))), "no object read before it"),
            ("$ref to a later $id", lambda: z.Network.CreateFromJsonFile(
                self.write("e.json", self.edited(ref({"$ref": 7}, 7)))), "no object read before it"),
            ("$ref with another key", lambda: z.Network.CreateFromJsonFile(
                self.write("e.json", self.edited(ref({"$ref": 0, "x": 1})))), 'holds only "\\$ref"'),
            ("two objects with one $id", lambda: z.Network.CreateFromJsonFile(
                self.write("e.json", self.edited(ref(bool_type, bool_type)))),
             "two objects of the file have the \\$id 3"),
            ("$type twice", lambda: z.Network.CreateFromJsonFile(self.write("e.json", dtype_text(
                '{"$type": "orvane::zemi::BoolTypeNode", "$type": "orvane::zemi::HostMemNode"}'))),
             'values\\[\\d+\\]\\.dtype has the field "\\$type" twice'),
            ("$id twice", lambda: z.Network.CreateFromJsonFile(self.write("e.json", dtype_text(
                '{"$type": "orvane::zemi::BoolTypeNode", "$id": 5, "$id": 6}'))),
             'values\\[\\d+\\]\\.dtype has the field "\\$id" twice'),
            ("flipped parameter byte with MD5 on", lambda: self.load_params("f.raw", bytes(flipped)), "MD5"),
            ("short parameter file", lambda: self.load_params("s.raw", self.raw[:-1]), "bytes, but"),
            ("oversized parameter file", lambda: self.load_params("o.raw", self.raw + b"\0"), "bytes, but"),
            ("short parameter stream", lambda: z.Network.CreateFromJsonFile(self.path("n.json")).loadParams(
                io.BytesIO(self.raw[:5])), "ends after 5"),
            ("garbage flat file", lambda: z.Network.CreateFromFlatFile(
                self.write("g.flat", bytes(range(256)) * 4)), "no flat network file"),
            ("truncated flat file", lambda: z.Network.CreateFromFlatFile(
                self.write("t.flat", self.flat[:200])), "damaged"),
            ("missing file", lambda: z.Network.CreateFromJsonFile(self.path("none.json")), "cannot open"),
        ]
        cases += self.flat_cases()
        for name, call, message in cases:
            with self.subTest(name), self.assertRaisesRegex(z.Error, message):
                call()

    def flat_cases(self):
        """Damage to the flat file at known places: ids, counts, enumeration members, the root."""
        import struct
        out_id = self.net.ops[1].outputs[0].v_id
        packed = struct.pack("<q", out_id)
        at = self.flat.rfind(packed)  # in an operation's list of value ids
        self.assertGreater(at, 0)

        def patched(offset, raw):
            data = bytearray(self.flat)
            data[offset:offset + len(raw)] = raw
            return bytes(data)

        def load(name, data):
            return lambda: z.Network.CreateFromFlatFile(self.write(name, data))

        self.assertEqual(self.flat.count(b"DARK"), 1)
        return [
            ("flat: value id changed", load("i.flat", patched(at, struct.pack("<q", out_id + 10 ** 6))),
             "does not list"),
            ("flat: id list count too large", load("c.flat", patched(at - 4, struct.pack("<I", 0x10000000))),
             "damaged"),
            ("flat: enumeration member changed", load("e.flat", self.flat.replace(b"DARK", b"DORK")), "DORK"),
            ("flat: root offset out of the buffer", load("r.flat", patched(0, struct.pack("<I", 0x7ffffff0))),
             "damaged"),
            ("flat: truncated in the middle", load("h.flat", self.flat[: len(self.flat) // 2]), "damaged"),
            ("flat: empty", load("z.flat", b""), "no flat network file"),
        ]

    def test_a_failed_load_changes_nothing(self):
        k = z.Network.CreateFromJsonFile(self.path("n.json"))
        k.loadParamsFromFile(self.path("n.raw"))
        md5 = k.params_md5
        flipped = bytearray(self.raw)
        flipped[0] ^= 1
        with self.assertRaises(z.Error):
            k.loadParamsFromFile(self.write("f.raw", bytes(flipped)))
        self.assertEqual(k.params_md5, md5)
        k.dumpParamsToFile(self.path("same.raw"))
        with open(self.path("same.raw"), "rb") as f:
            self.assertEqual(f.read(), self.raw)
        k.loadParamsFromFile(self.path("f.raw"), False)  # without the MD5 the bytes are taken


if __name__ == "__main__":
    unittest.main()

"""Files from outside: only regular files are read, small files cannot claim large memory,
network files build only what the constructors build, nest within a bound and name each member
once, operations cannot claim huge output counts, and a decoder library is named by a path."""
import io
import json
import os
import random
import struct
import unittest
import zlib

import orvane.adapt as ad
import orvane.ambra as ambra
import orvane.fr760backend as fr760
import orvane.qorm as q
import orvane.quantizer as qt
import orvane.zemi as z
import _network_testing as nt
from zemi_testing import GrowthChecks, Scratch, error_of, tensor

FP32, U8 = z.FloatType.FP32(), z.IntegerType.UInt8()
MAX_OUTPUTS = 65536


def chunk(kind, data, length=None):
    length = len(data) if length is None else length
    return struct.pack(">I", length) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def decoder_plugin():
    return os.path.join(os.environ.get("ORVANE_BUILD_DIR", "build"), "tests", "plugins",
                        "liborvane_test_decoder_plugin.so")


def adapter_config(field):
    def read(path):
        options = ad.AdapterOptions()
        setattr(options, field, path)
        n = z.Network("n", z.ONNX, "1.0")
        i = z.Input([tensor(FP32, [1])])
        n.addOp(i)
        n.addOp(z.Output([i.outputs[0]]))
        ad.excutePass(n, [], options, 0, 0)
    return read


def quantizer_file(field, scratch):
    """qt.run on a one-input network calibrated on one 4-byte sample, with `field` set to the
    path; mix_precision names a file by ".csv" in its text, so the path gets a "/." suffix."""
    def read(path):
        data = os.path.join(scratch, "samples")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "x.bin"), "wb") as f:
            f.write(bytes(4))
        n = z.Network("n", z.ONNX, "1.0")
        i = z.Input([tensor(FP32, [1])])
        n.addOp(i)
        n.addOp(z.Output([i.outputs[0]]))
        listed = path if field == "forward_list" else ""
        extra = {"mix_precision": path} if field == "mix_precision" else {}
        options = qt.QuantizerOptions(qt.ftmp, data, listed, qt.pavo, os.path.join(scratch, "log"),
                                      os.path.join(scratch, "jr"), qt.null, qt.tensor,
                                      z.IntegerType.SInt8(), **extra)
        qt.run(n, options)
    return read


class WithDataFile(Scratch):
    """A scratch folder holding `self.data`, a regular file of 8 zero bytes."""

    def setUp(self):
        super().setUp()
        self.data = self.path("data.bin")
        with open(self.data, "wb") as f:
            f.write(bytes(8))


class OnlyRegularFilesTest(WithDataFile):

    def test_folders_and_devices_are_refused_naming_the_path(self):
        value = z.Value("", tensor(FP32, [1, 3, 2, 2]))
        readers = [
            ("Image2Tensor", lambda p: ambra.Image2Tensor(p, 2, 2)),
            ("Image2Tensor of a value", lambda p: ambra.Image2Tensor(p, value, False)),
            ("Ftmp2Tensor", lambda p: ambra.Ftmp2Tensor(p, z.Value("", tensor(U8, [0])))),
            ("decoder data file", lambda p: ambra.DecodeWithDecoder(decoder_plugin(), p, [])),
            ("decoder library", lambda p: ambra.DecodeWithDecoder(p, self.data, [])),
            ("snapshot", lambda p: q.Session.CreateWithSnapshot(p, [ambra.Ambra], [q.HostDevice.Default()])),
            ("adapter default_config", adapter_config("default_config")),
            ("adapter custom_config", adapter_config("custom_config")),
            ("network JSON file", z.Network.CreateFromJsonFile),
            ("flat network file", z.Network.CreateFromFlatFile),
            ("quantizer forward_list", quantizer_file("forward_list", self.dir)),
        ]
        csv_folder = self.path("folder.csv")
        os.mkdir(csv_folder)
        readers.append(("quantizer mix_precision file", quantizer_file("mix_precision", self.dir)))
        for name, read in readers:
            for path in ((csv_folder,) if "mix_precision" in name else (self.dir, "/dev/null")):
                with self.subTest(reader=name, path=path):
                    with self.assertRaises(z.Error) as caught:
                        read(path)
                    self.assertIn(path + " is not a regular file", str(caught.exception))

    def test_a_folder_is_not_read_as_an_empty_config(self):
        # An empty config file is fine; the folder used to read as one.
        empty = self.path("empty.txt")
        open(empty, "w").close()
        adapter_config("custom_config")(empty)
        with self.assertRaises(z.Error):
            adapter_config("custom_config")(self.dir)


class BoundedImageMemoryTest(Scratch):
    def test_png_chunk_longer_than_the_file_could_hold_is_refused_before_it_is_read(self):
        ihdr = chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 0, 0, 0, 0))
        cases = [
            ("text chunk", b"tEXt", b"k\0v"),
            ("unknown ancillary chunk", b"teSt", b"abc"),
        ]
        for name, kind, data in cases:
            with self.subTest(name):
                path = self.path("big.png")
                with open(path, "wb") as f:
                    f.write(b"\x89PNG\r\n\x1a\n" + ihdr + chunk(kind, data, length=0x7F000000))
                message = error_of(lambda: ambra.Image2Tensor(path, 2, 2))
                self.assertIn(path, message)
                self.assertIn("too large", message)


class BoundedNetworkMemoryTest(Scratch):
    def test_json_that_would_take_more_than_thirty_two_times_its_size_is_refused(self):
        """What a load takes is counted against 32 times the file's size and 64 KiB: the text and
        its parser take about 6.7 times the text, an input that names a value 72 bytes (its handle,
        its place among the value's uses, the reader's list of the ids), an object whose fields are
        left out what a new object of its class holds (a HardOp its lists, maps and target: over
        1,000 bytes). Written tightly they pass the bound and the file is refused, naming it; the
        same text with room after it (white space, five times its length) loads. Empty lists, 64
        bytes each (a node and its handle in the list that holds it), take no more than the
        densest files the writers write, three bytes apiece as well: they load."""
        n = z.Network("n", z.ONNX, "1.0")
        i = z.Input([tensor(FP32, [1])])
        n.addOp(i)
        n.addOp(z.Output([i.outputs[0]]))
        n.dumpJsonToFile(self.path("n.json"))

        def empty_lists(doc):
            doc["tags"] = {"k": [[] for _ in range(30000)]}

        def one_input_read_often(doc):
            output = doc["ops"][-1]
            output["inputs"] = output["inputs"] * 100000

        def bare_hard_ops(doc):
            doc["tags"] = {"k": [{"$type": z.HardOp.type_key} for _ in range(20000)]}

        def hard_ops(doc):  # as written again: each with every field, those left out as made
            return [(o["$type"], o.get("layer_count", 0), o.get("sub_hard_ops", []), o.get("origin_ops_id", []))
                    for o in doc["tags"]["k"]]

        tags, output_inputs = (lambda doc: doc["tags"]), (lambda doc: doc["ops"][-1]["inputs"])
        cases = [
            # (what, the edit, the part it changes, whether it is refused written tightly)
            ("30,000 empty lists, three bytes apiece", empty_lists, tags, False),
            ("an operation reading one value 100,000 times, two bytes apiece", one_input_read_often,
             output_inputs, True),
            ("20,000 HardOps of no fields, 38 bytes apiece", bare_hard_ops, hard_ops, True),
        ]
        for what, edit, part, refused in cases:
            with self.subTest(what):
                with open(self.path("n.json"), encoding="utf-8") as f:
                    doc = json.load(f)
                edit(doc)
                text = json.dumps(doc, separators=(",", ":"))
                tight, roomy = self.path("tight.json"), self.path("roomy.json")
                with open(tight, "w", encoding="utf-8") as f:
                    f.write(text)
                with open(roomy, "w", encoding="utf-8") as f:
                    f.write(text + " " * (5 * len(text)))
                if refused:
                    message = error_of(lambda: z.Network.CreateFromJsonFile(tight))
                    self.assertIn("the network JSON file %s is refused" % tight, message)
                    self.assertIn("more than 32 times its %d bytes" % os.path.getsize(tight), message)
                else:
                    z.Network.CreateFromJsonFile(tight)
                z.Network.CreateFromJsonFile(roomy).dumpJsonToFile(self.path("again.json"))
                with open(self.path("again.json"), encoding="utf-8") as f:
                    self.assertEqual(part(json.load(f)), part(doc))


def network_document():
    """The JSON of a network of an Input and an Output, as a dict to edit."""
    n = z.Network("n", z.ONNX, "1.0")
    i = z.Input([tensor(FP32, [1])])
    n.addOp(i)
    n.addOp(z.Output([i.outputs[0]]))
    stream = io.BytesIO()
    n.dumpJson(stream)
    return json.loads(stream.getvalue().decode("utf-8"))


SINT8 = {"$type": "orvane::zemi::IntegerTypeNode", "sign": True, "bits": 8}
QUANTIZED_CLASSES = sorted((c for c in vars(z).values() if isinstance(c, type) and issubclass(c, z.BaseQuantizedType)
                            and c is not z.BaseQuantizedType), key=lambda c: c.__name__)


def values_of_types(types):
    """A network document whose values (ids 0, 1, ...) have the types `types`, without operations."""
    doc = network_document()
    doc["values"] = [{"id": k, "kind": "value", "dtype": t} for k, t in enumerate(types)]
    doc["ops"] = []
    return doc


def quantized_chain(levels, twice):
    """The text of a network whose values' types nest: value 0 a signed 8-bit integer type with
    "$id" 0, value k a QuantizedType with "$id" k whose storage type is that of value k - 1 (a
    "$ref"), and its expressed type too (`twice`: 2 ** levels nodes in all) or value 0's."""
    tight = {"separators": (",", ":")}
    level = '{"id":%%d,"kind":"value","dtype":{"$type":"%s","$id":%%d,"storage_dtype":{"$ref":%%d},' \
            '"expressed_dtype":%%s}}' % z.QuantizedType.type_key
    values = [json.dumps({"id": 0, "kind": "value", "dtype": dict(SINT8, **{"$id": 0})}, **tight)]
    for k in range(1, levels):
        values.append(level % (k, k, k - 1, '{"$ref":%d}' % (k - 1 if twice else 0)))
    return json.dumps(values_of_types([]), **tight).replace('"values":[]', '"values":[%s]' % ",".join(values))


def hard_op_chain(levels, twice):
    """A network document whose tag "k" lists `levels` HardOp objects, each with "$id", each
    but the first naming the one before in its sub_hard_ops (once, or `twice`)."""
    doc = network_document()
    ops = [{"$type": z.HardOp.type_key, "$id": 0}]
    for k in range(1, levels):
        ops.append({"$type": z.HardOp.type_key, "$id": k, "sub_hard_ops": [{"$ref": k - 1}] * (2 if twice else 1)})
    doc["tags"] = {"k": ops}
    return doc


def hard_op_nest(levels, twice):
    """A network document whose tag "k" is a HardOp holding the one before in its sub_hard_ops
    (once, or `twice`: in full with an "$id", then as a "$ref"), `levels` HardOps in all."""
    doc = network_document()
    op = {"$type": z.HardOp.type_key}
    for k in range(1, levels):
        if twice:
            op["$id"] = k
            op = {"$type": z.HardOp.type_key, "sub_hard_ops": [op, {"$ref": k}]}
        else:
            op = {"$type": z.HardOp.type_key, "sub_hard_ops": [op]}
    doc["tags"] = {"k": op}
    return doc


class NestedObjectsTest(Scratch):
    """A file builds only what the constructors build, and what it builds nests within a bound,
    so every walk over it (text, dumps, equality, copies, freeing) ends."""

    def write(self, doc, name="n.json"):
        """`doc` (a dict, or its text) written to the scratch file `name`."""
        with open(self.path(name), "w", encoding="utf-8") as f:
            f.write(doc if isinstance(doc, str) else json.dumps(doc, separators=(",", ":")))
        return self.path(name)

    def test_a_quantized_type_inside_another_is_refused_as_its_constructors_refuse_it(self):
        scale = z.QuantizedScaleArray()
        inner = z.QuantizedType(scale, z.IntegerType.SInt8(), z.IntegerType.SInt8())
        for role, make in (("storage_dtype", lambda: z.QuantizedType(scale, inner, FP32)),
                           ("expressed_dtype", lambda: z.QuantizedType(scale, U8, inner))):
            self.assertIn("%s must be a plain scalar type, not the quantized type %s" % (role, inner),
                          error_of(make))
        plain = {"$type": z.QuantizedType.type_key, "storage_dtype": SINT8, "expressed_dtype": SINT8}
        self.assertEqual(len(QUANTIZED_CLASSES), 4)
        for cls in QUANTIZED_CLASSES:
            for role in ("storage_dtype", "expressed_dtype"):
                with self.subTest(cls=cls.__name__, role=role):
                    outer = {"$type": cls.type_key, "storage_dtype": SINT8, "expressed_dtype": SINT8}
                    outer[role] = plain
                    path = self.write(values_of_types([outer]))
                    message = error_of(lambda: z.Network.CreateFromJsonFile(path))
                    self.assertIn("the network JSON file %s: values[0].dtype (%s): %s must be a plain scalar "
                                  "type, not the quantized type %s" % (path, cls.type_key, role, inner), message)
                    outer[role] = SINT8  # plain types in it load
                    z.Network.CreateFromJsonFile(self.write(values_of_types([outer, plain])))

    def test_nested_quantized_types_exponential_or_deep_are_refused(self):
        """60 levels each naming the one below twice would be 2 ** 60 nodes to a walk; 100,000
        levels would end a walk (the text of the deepest, or its freeing) by its stack."""
        for what, levels, twice in (("exponential", 60, True), ("deep", 100000, False)):
            with self.subTest(what):
                path = self.write(quantized_chain(levels, twice))
                message = error_of(lambda: z.Network.CreateFromJsonFile(path))
                self.assertIn("the network JSON file %s: values[2].dtype (%s): storage_dtype must be a plain "
                              "scalar type" % (path, z.QuantizedType.type_key), message)

    def test_objects_nested_past_the_bound_are_refused_and_what_loads_every_walk_takes(self):
        """HardOps listed in a tag, each naming the one before in its sub_hard_ops: an object and
        a list are a level each, the tag's list at level 1, so the 32nd HardOp reaches the first
        at level 64 and its empty lists (left out of the file: kept as made) at 65. A tag that is
        itself the last of 32 HardOps nests exactly as deep as the bound (the tag at level 1, the
        first HardOp at 63, its empty lists at 64): every writer writes it and every reader reads
        it back; with 33 it is refused."""
        for levels, twice in ((32, False), (32, True), (1000, False)):
            with self.subTest(levels=levels, twice=twice):
                path = self.write(hard_op_chain(levels, twice))
                message = error_of(lambda: z.Network.CreateFromJsonFile(path))
                self.assertIn("the network JSON file %s: tags.k[31].sub_hard_ops[0] is nested deeper than 64 "
                              "levels" % path, message)
        for twice in (False, True):
            with self.subTest("the tag a HardOp 33 levels deep", twice=twice):
                path = self.write(hard_op_nest(33, twice))
                self.assertIn("the network JSON file %s: tags.k%s is nested deeper than 64 levels" % (
                    path, ".sub_hard_ops[0]" * 32), error_of(lambda: z.Network.CreateFromJsonFile(path)))
            loaded = z.Network.CreateFromJsonFile(self.write(hard_op_nest(32, twice)))
            stream = io.BytesIO()
            loaded.dumpJson(stream)
            json_path, flat_path = self.path("w.json"), self.path("w.flat")
            writers = [
                ("dumpJson", lambda: self.write(stream.getvalue().decode("utf-8"), "w.json")),
                ("dumpJsonToFile", lambda: loaded.dumpJsonToFile(json_path)),
                ("dumpFlatToFile", lambda: loaded.dumpFlatToFile(flat_path)),
                ("dumpJsonAndParams", lambda: loaded.dumpJsonAndParams(json_path, self.path("w.raw"))),
            ]
            for writer, write in writers:
                with self.subTest("the tag a HardOp 32 levels deep", twice=twice, writer=writer):
                    for path in (json_path, flat_path):
                        if os.path.exists(path):
                            os.remove(path)
                    write()
                    back = (z.Network.CreateFromFlatFile(flat_path) if os.path.exists(flat_path)
                            else z.Network.CreateFromJsonFile(json_path))
                    self.assertTrue(nt.structural_equal(back.getTag("k"), loaded.getTag("k")))
        for twice in (False, True):
            with self.subTest(levels=31, twice=twice):
                path = self.write(hard_op_chain(31, twice))
                loaded = z.Network.CreateFromJsonFile(path)
                stream = io.BytesIO()
                loaded.dumpJson(stream)
                text = stream.getvalue()
                # Each HardOp in full once (2 ** 31 of them if each place wrote it), with an $id
                # when a later one names it, and a $ref at each place that names it.
                listed = json.dumps(json.loads(text.decode("utf-8"))["tags"]["k"])
                self.assertEqual(listed.count('"$type": "%s"' % z.HardOp.type_key), 31)
                self.assertEqual(listed.count('"$id"'), 30)
                self.assertEqual(listed.count('"$ref"'), 60 if twice else 30)
                with open(self.path("again.json"), "wb") as f:
                    f.write(text)
                again = z.Network.CreateFromJsonFile(self.path("again.json"))
                stream = io.BytesIO()
                again.dumpJson(stream)
                self.assertEqual(stream.getvalue(), text)
                loaded.dumpFlatToFile(self.path("n.flat"))
                flat = z.Network.CreateFromFlatFile(self.path("n.flat"))
                # Equality takes each pair of HardOps once and a copy each HardOp once (twice,
                # 2 ** 30 paths lead to the first one).
                tag = flat.getTag("k")
                self.assertTrue(nt.structural_equal(tag, again.getTag("k")))
                self.assertTrue(nt.structural_equal(flat, loaded) and nt.same_network(flat, again))
                other = hard_op_chain(31, twice)
                other["tags"]["k"][0]["layer_count"] = 1  # the first HardOp differs
                other = z.Network.CreateFromJsonFile(self.write(other, "other.json"))
                self.assertFalse(nt.structural_equal(tag, other.getTag("k")))
                self.assertFalse(nt.structural_equal(flat, other) or nt.same_network(flat, other))
                for net in (loaded, flat):
                    original = net.getTag("k")
                    copy = original.clone(100)
                    self.assertTrue(nt.structural_equal(copy, original) and not copy.same_as(original))
                    # Beside the original in one network, the copy is written in full once more
                    # (its HardOps are new) with as many $ids: its HardOps share as the original's.
                    net.setTag("l", copy)
                    stream = io.BytesIO()
                    net.dumpJson(stream)
                    both = stream.getvalue()
                    self.assertEqual(both.count(b'"$id"'), 2 * text.count(b'"$id"'))
                    self.assertEqual(both.count(b'"$ref"'), 2 * text.count(b'"$ref"'))
                del loaded, again, flat, tag, other, net, original, copy


class RepeatedMembersTest(Scratch, GrowthChecks):
    def test_a_member_named_twice_or_text_after_the_network_is_refused(self):
        """The reader takes each member at its first place; a second one was taken silently
        (an empty "ops" before the real one loaded an empty network)."""
        text = json.dumps(network_document())
        once = {
            "top level": ('"format"', '"orvane-zemi-network"'),
            "an operation": ('"type"', '"%s"' % z.Input.type_key),
            "a value": ('"kind"', '"value"'),
        }

        def repeat(where, key, value):
            """The text with `"key": value` put before the first member of `where`."""
            first, its = once[where]
            at = text.index("%s: %s" % (first, its))
            return text[:at] + "%s: %s, " % (key, value) + text[at:]

        cases = [
            ("top level", '"ops"', "[]", 'network has the member "ops" twice'),
            ("top level", '"tags"', '{"a": "b"}', 'network has the member "tags" twice'),
            ("top level", '"name"', '"other"', 'network has the member "name" twice'),
            ("top level", '"format"', '"orvane-zemi-network"', 'network has the member "format" twice'),
            ("an operation", '"name"', '"other"', 'ops[0] has the member "name" twice'),
            ("an operation", '"attrs"', "{}", 'ops[0] has the member "attrs" twice'),
            ("an operation", '"type"', '"%s"' % z.Input.type_key, 'ops[0] has the member "type" twice'),
            ("a value", '"name"', '"other"', 'values[0] has the member "name" twice'),
            ("a value", '"dtype"', "null", 'values[0] has the member "dtype" twice'),
        ]
        for where, key, value, expected in cases:
            with self.subTest(where=where, key=key):
                path = self.path("r.json")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(repeat(where, key, value))
                self.assertIn(expected, error_of(lambda: z.Network.CreateFromJsonFile(path)))

        def second(t, old, new):
            """`t` with the second `old` (the first operation's) made `new`."""
            at = t.index(old, t.index(old) + 1)
            return t[:at] + new + t[at + len(old):]

        doc = network_document()
        nested = [
            ("a tag twice", lambda t: t.replace('"tags": {}', '"tags": {"a": "x", "a": "y"}', 1),
             'tags has the tag "a" twice'),
            ("an operation's tag twice", lambda t: second(t, '"tags": {}', '"tags": {"a": "x", "a": "y"}'),
             'ops[0] (%s).tags has the tag "a" twice' % z.Input.type_key),
            ("a map's key twice", lambda t: t.replace('"tags": {}', '"tags": {"m": {"$map": [["k", "x"], ["k", "y"]]}}', 1),
             'tags.m.$map[1] repeats the key "k" of its map'),
            ("a field twice", lambda t: t.replace('"$type": "orvane::zemi::FloatTypeNode"',
                                                  '"$type": "orvane::zemi::FloatTypeNode", "bits": 32', 1),
             'has the field "bits" twice'),
            # The reader finds members by their names as written: one written with escapes
            # was left out silently (a value without its type).
            ("a value's member written with escapes", lambda t: t.replace('"dtype":', '"dt\\u0079pe":', 1),
             'values[0] writes the name of its member "dtype" with escapes'),
            ("an operation's member written with escapes",
             lambda t: t.replace('"compile_target":', '"compile_t\\u0061rget":', 1),
             'ops[0] writes the name of its member "compile_target" with escapes'),
            ("an object's field written with escapes", lambda t: t.replace('"bits":', '"b\\u0069ts":', 1),
             'values[0].dtype.element_dtype writes the name of its field "bits" with escapes'),
            ("a second network after the first", lambda t: t + t, "trailing content"),
            ("a brace after the network", lambda t: t.rstrip() + "}", "trailing content"),
            ("a word after the network", lambda t: t + " xyz", "trailing content"),
        ]
        text = json.dumps(doc, indent=1)
        self.assertEqual(text.count('"tags": {}'), 3)
        for name, edit, expected in nested:
            with self.subTest(name):
                path = self.path("r.json")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(edit(text))
                self.assertIn(expected, error_of(lambda: z.Network.CreateFromJsonFile(path)))
        # Members the reader does not know are let be, each once; a tag and a map key once each load.
        doc["comment"] = "made by hand"
        doc["tags"] = {"a": "x", "m": {"$map": [["k", "x"], ["j", "y"]]}}
        doc["values"][0]["note"] = 1
        path = self.path("fine.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f)
        self.assertEqual(str(z.Network.CreateFromJsonFile(path).getTag("a")), "x")


    def test_every_member_of_the_network_named_twice_is_refused(self):
        """Each member of the network's object comes once, whatever its name: every member a
        written file has, and members the reader lets be ("x" twice was taken silently when the
        check came after the reader passed over a member it does not know), next to each other or
        apart. (A flat file's network is a table of fixed fields: nothing in it can come twice.)"""
        doc = network_document()
        text = json.dumps(doc, separators=(",", ":"))
        self.assertTrue(text.startswith("{") and text.endswith("}"))
        for name in list(doc) + ["x", "comment", ""]:
            key = json.dumps(name)
            first = "%s:%s" % (key, json.dumps(doc[name]) if name in doc else "1")
            texts = {"apart": "{%s,%s,%s:2}" % (first, text[1:-1], key)}
            if name not in doc:
                texts["next to each other"] = "{%s,%s:2,%s" % (first, key, text[1:])
            for how, twice in texts.items():
                with self.subTest(name=name, how=how):
                    path = self.path("twice.json")
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(twice)
                    self.assertIn('network has the member %s twice' % key,
                                  error_of(lambda: z.Network.CreateFromJsonFile(path)))

    def test_many_unknown_members_are_checked_in_linear_time(self):
        """Members the reader does not know, each once, at the top level, in an operation or a
        value, load in time that grows with their number (3,750 to 30,000) as the same names
        read as tags do (a map hashed with the process's secret); a list of the names met,
        searched for each, took 20 to 50 times as long at 30,000. An object refuses its first
        unknown member."""
        cases = [  # (where, the edit putting the names there, the names as tags of the same place)
            ("top level", lambda doc, names: doc.update(names), lambda doc, names: doc.update(tags=names)),
            ("an operation", lambda doc, names: doc["ops"][0].update(names),
             lambda doc, names: doc["ops"][0].update(tags=names)),
            ("a value", lambda doc, names: doc["values"][0].update(names),
             lambda doc, names: doc.update(tags=names)),
            ("an object", lambda doc, names: doc.update(tags={"k": dict(names, **{"$type": z.HardOp.type_key})}),
             lambda doc, names: doc.update(tags=names)),
        ]
        for where, edit, as_tags in cases:
            with self.subTest(where):
                written = {}

                def files(count):  # (members, tags), written once for each count
                    if count not in written:
                        names = {"u%d" % k: "" for k in range(count)}
                        paths = []
                        for name, change in (("members", edit), ("tags", as_tags)):
                            doc = network_document()
                            change(doc, names)
                            paths.append(self.path("%s%d.json" % (name, count)))
                            text = json.dumps(doc, separators=(",", ":"))
                            if name == "tags":  # a load takes more for tags: room after the text
                                text += " " * (2 * len(text))
                            with open(paths[-1], "w", encoding="utf-8") as f:
                                f.write(text)
                        written[count] = paths
                    return written[count]

                def load_members(count):
                    members = files(count)[0]
                    if where == "an object":
                        return lambda: self.assertIn('tags.k has no field "u0"', error_of(
                            lambda: z.Network.CreateFromJsonFile(members)))
                    return lambda: z.Network.CreateFromJsonFile(members)

                def load_tags(count):
                    tags = files(count)[1]
                    return lambda: z.Network.CreateFromJsonFile(tags)

                self.assertGrowsAsBaseline(load_members, load_tags, 3750, 30000)


class FileIdsTest(Scratch, GrowthChecks):
    def test_ids_chosen_to_share_a_bucket_are_read_and_used_as_fast_as_others(self):
        """20,000 value ids that are multiples of 20,753 would share one bucket if ids were
        hashed as they are: a standard table of 20,000 entries has 20,753 buckets (the standard
        library's prime after 10,273) from its 10,274th entry on. Ids hashed with the process's
        secret take time growing from 2,500 such ids to 20,000 as for ids spread over the
        buckets, where the loader's table of values holds them, where an adapter pass keeps the
        readers of each value by its id (the pass took 100 times as long hashed as they are)
        and where the FR760 backend's plan keeps its values (10 times as long). The values make
        a chain: an Input makes the first, a Maximum of each the next, an Output reads the
        last."""
        buckets = 20753
        written = {}

        def files(count):  # {"chosen": path, "spread": path}, written once for each count
            if count in written:
                return written[count]
            rng = random.Random(count)
            written[count] = {}
            for name, ids in (("chosen", [k * buckets for k in range(count)]),
                              ("spread", [k * buckets + rng.randrange(1, buckets) for k in range(count)])):
                doc = network_document()
                value, (first, last) = doc["values"][0], doc["ops"]
                types = {"dtype": dict(value["dtype"], **{"$id": 0}), "mtype": dict(value["mtype"], **{"$id": 1})}
                doc["values"] = [dict(value, id=i, **types) for i in ids[:1]]
                doc["values"] += [dict(value, id=i, dtype={"$ref": 0}, mtype={"$ref": 1}) for i in ids[1:]]
                doc["ops"] = [dict(first, outputs=[ids[0]])]
                doc["ops"] += [{"type": z.Maximum.type_key, "id": k, "inputs": [ids[k - 1]] * 2,
                                "outputs": [ids[k]]} for k in range(1, count)]
                doc["ops"].append(dict(last, id=count, inputs=[ids[-1]]))
                written[count][name] = self.path("%s%d.json" % (name, count))
                with open(written[count][name], "w", encoding="utf-8") as f:
                    f.write(json.dumps(doc, separators=(",", ":")))
            return written[count]

        def loading(path, count):
            return lambda: z.Network.CreateFromJsonFile(path)

        def removing_identities(path, count):  # of which the chain has none: the pass only looks
            net, identities = z.Network.CreateFromJsonFile(path), z.Pass.Create("orvane.opt.remove_identities")
            self.assertEqual(len(identities(net).ops), count + 1)
            return lambda: identities(net)

        def planning_for_fr760(path, count):  # the backend's tables of values, by id
            net = z.Network.CreateFromJsonFile(path)

            def plan():
                backend = q.Backend.Create(fr760.FR760Backend, net.view(0), q.Device.Open("sim-fr760://7"))
                backend.apply()
                self.assertEqual(len(fr760.FR760Backend(backend).forward_info.value_map), count)
            return plan

        for road in (loading, removing_identities, planning_for_fr760):
            with self.subTest(road.__name__):
                self.assertGrowsAsBaseline(lambda count: road(files(count)["chosen"], count),
                                           lambda count: road(files(count)["spread"], count), 2500, 20000)


class LibraryPathTest(WithDataFile):
    def test_a_library_is_named_by_a_path(self):
        """Every loader of a library at run time takes it by a path: a bare name, which the
        loader would look up through the search path (the package's run path finds a sibling
        library there), is refused before anything is loaded."""
        loaders = {
            "DecodeWithDecoder": lambda dll: ambra.DecodeWithDecoder(dll, self.data, []),
            "Operation.Create": lambda dll: z.Operation.Create("no.such.operation", dll),
            "Pass.Create": lambda dll: z.Pass.Create("no.such.pass", dll),
        }
        cases = [
            ("liborvane_qorm.so", "must be named by a path"),
            ("liborvane_test_decoder_plugin.so", "must be named by a path"),
            ("libc.so.6", "must be named by a path"),
            ("/no/such/folder/libx.so", "cannot open /no/such/folder/libx.so"),
        ]
        for loader, load in loaders.items():
            for dll, expected in cases:
                with self.subTest(loader=loader, dll=dll):
                    self.assertIn(expected, error_of(lambda: load(dll)))
        self.assertIn("path is empty", error_of(lambda: loaders["DecodeWithDecoder"]("")))

    def test_sizes_are_checked_before_the_library_is_loaded(self):
        # The data file is no library: loading it would fail, but the tensor of 2^58 bytes
        # is refused first.
        message = error_of(lambda: ambra.DecodeWithDecoder(self.data, self.data, [tensor(U8, [2 ** 58])]))
        self.assertIn("cannot allocate", message)
        self.assertNotIn("cannot load", message)


def maximum_network(declared, layout=None):
    """Input [1, 4] (of `layout`, default the unnamed one) -> Maximum(x, parameter [4]) -> Output,
    the Maximum's output declared of type `declared`; and the Maximum."""
    n = z.Network("m", z.ONNX, "1.0")
    i = z.Input([z.TensorType(FP32, [1, 4], layout or z.Layout.Default(2))])
    n.addOp(i)
    w = z.Params(memoryview(bytearray(struct.pack("4f", 0.5, 0.5, 0.5, 0.5))).cast("f", [4]))
    m = z.Maximum(i.outputs[0], w)
    n.addOp(m)
    n.addOp(z.Output([m.outputs[0]]))
    m.outputs[0].setDType(declared)
    return n, m


class DeclaredTypesTest(Scratch):
    def test_files_whose_types_disagree_with_inference_load_and_no_session_runs_them(self):
        cases = [  # the input's layout, the type declared, the one inferred (as texts show them)
            (None, tensor(FP32, [1]), "tensor<fp32, [1, 4], **>"),
            (None, tensor(FP32, [1, 2]), "tensor<fp32, [1, 4], **>"),
            (None, tensor(FP32, [1, 4, 5]), "tensor<fp32, [1, 4], **>"),
            (z.Layout("NC"), z.TensorType(FP32, [1, 4], z.Layout("CN")), "tensor<fp32, [1, 4], NC>"),
            (z.Layout("NC"), z.TensorType(FP32, [1, 4], z.Layout("NCH")), "tensor<fp32, [1, 4], NC>"),
            (z.Layout("NC"), z.TensorType(FP32, [1, 4], z.Layout.Default(2)), "tensor<fp32, [1, 4], NC>"),
        ]
        for layout, declared, inferred in cases:
            for form in ("json", "flat"):
                with self.subTest(declared=str(declared), form=form):
                    n, m = maximum_network(declared, layout)
                    path = self.path("n." + form)
                    if form == "json":
                        n.dumpJsonToFile(path, True, False)
                        loaded = z.Network.CreateFromJsonFile(path)
                    else:
                        n.dumpFlatToFile(path, True, False)
                        loaded = z.Network.CreateFromFlatFile(path)
                    n.dumpParamsToFile(self.path("n.raw"))
                    loaded.loadParamsFromFile(self.path("n.raw"))
                    self.assertEqual(str(loaded.ops[1].outputs[0].tensorType()), str(declared))
                    text = error_of(lambda: q.Session.Create([ambra.Ambra], loaded, [q.HostDevice.Default()]))
                    self.assertIn("orvane::zemi::MaximumNode(id=%d) does not agree with type inference" % m.op_id,
                                  text)
                    self.assertIn("output 0 is %s, but %s is inferred" % (declared, inferred), text)


class OutputCountBoundTest(unittest.TestCase):
    def test_unstack_and_split_beyond_the_bound_are_refused(self):
        x = z.Value("x", tensor(FP32, [MAX_OUTPUTS + 1, 2]))
        huge = z.Value("h", tensor(FP32, [435677128819, 2]))
        for name, make in [
            ("Unstack", lambda: z.Unstack(x, 0).inferResults(True)),
            ("Unstack of a huge extent", lambda: z.Unstack(huge, 0).inferResults(True)),
            ("Split", lambda: z.Split(x, [1] * (MAX_OUTPUTS + 1), 0).inferResults(True)),
        ]:
            with self.subTest(name):
                message = error_of(make)
                self.assertIn("more than %d outputs" % MAX_OUTPUTS, message)

    def test_at_the_bound_the_outputs_are_made(self):
        x = z.Value("x", tensor(FP32, [MAX_OUTPUTS, 1]))
        outputs = z.Unstack(x, 0).inferResults(True)
        self.assertEqual(len(outputs), MAX_OUTPUTS)
        self.assertEqual(list(outputs[MAX_OUTPUTS - 1].tensorType().shape), [1])


if __name__ == "__main__":
    unittest.main()

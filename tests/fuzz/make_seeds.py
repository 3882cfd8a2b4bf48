"""Writes the seed corpora of the fuzz targets (all but jpeg, whose seeds were written with
libjpeg: grey and colour baseline files, a progressive one, and the progressive one with its
frame header claiming 16000 x 16000 pixels; and network_flat/ops_on_one_input_list.flat, an
Input and 200 Output operations whose tables all name one stored list of 500 inputs, written
with the FlatBuffers C++ builder, since flatc stores each list apart). Run with the built
package on the path and the FlatBuffers compiler (flatc) on PATH:
    build/orvane-python tests/fuzz/make_seeds.py
"""
import json
import os
import struct
import subprocess
import tempfile
import zlib
from array import array

import orvane.ambra as ambra
import orvane.qorm as q
import orvane.zemi as z

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
FP32 = z.FloatType.FP32()


def save(target, name, data):
    os.makedirs(os.path.join(HERE, target), exist_ok=True)
    with open(os.path.join(HERE, target, name), "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def buf(values, shape):
    return memoryview(array("f", values)).cast("B").cast("f", shape)


def conv_net():
    t = z.TensorType(FP32, [1, 1, 3, 3], z.Layout("NCHW"))
    net = z.Network("conv", z.ONNX, "1.0")
    x = z.Input([t])
    net.addOp(x)
    c = z.Conv2d(x.outputs[0], z.Params(buf([1, 0, 0, 1], [1, 1, 2, 2])), None, 1, 0, 1)
    net.addOp(c)
    m = z.Maximum(c.outputs[0], c.outputs[0])
    net.addOp(m)
    net.addOp(z.Output([m.outputs[0]]))
    return net


def shape_net(extent):
    net = z.Network("shapes", z.PYTORCH, "2.0")
    x = z.Input([z.TensorType(FP32, [extent, 4], z.Layout.Default(2))])
    net.addOp(x)
    u = z.Unstack(x.outputs[0], 0)
    net.addOp(u)
    s = z.Split(u.outputs[0], [1, 3], 0)
    net.addOp(s)
    net.addOp(z.Output([s.outputs[0], s.outputs[1]]))
    return net


def shared_types_net():
    """Values that share a type node and a layout node, and one with equal but
    separate nodes: the files name the shared nodes once and refer back to them."""
    def nchw(layout):
        return z.TensorType(FP32, [1, 3, 4, 4], layout)
    shared, layout = nchw(z.Layout("NCHW")), z.Layout("NCHW")
    net = z.Network("shared", z.ONNX, "1.0")
    x = z.Input(shared, shared, nchw(z.Layout("NCHW")), nchw(layout), nchw(layout))
    net.addOp(x)
    net.addOp(z.Output(list(x.outputs)))
    return net


def flat_file(tmp, doc):
    """The flat file that flatc writes from `doc`, the JSON form of the schema's tables: for
    files the library's writer never writes."""
    doc = dict({"format": "orvane-zemi-network", "format_version": 2, "name": "made",
                "framework_kind": "ONNX", "framework_version": "1.0"}, **doc)
    source = os.path.join(tmp, "made.json")
    with open(source, "w") as f:
        json.dump(doc, f)
    schema = os.path.join(os.path.dirname(HERE), "..", "..", "zemi", "schema", "network.fbs")
    subprocess.run(["flatc", "-b", "-o", tmp, schema, source], check=True)
    with open(os.path.join(tmp, "made.flat"), "rb") as f:
        return f.read()


def slots_on_one_content(tmp, count, floats):
    """A flat file whose network tag "k" lists `count` objects, each with a slot of its own, all
    naming one content that holds `floats` floats: a load would build far more than the file
    holds."""
    return flat_file(tmp, {
        "ai_target": count,
        "objects": [
            {"type": "orvane::zemi::NormratioArrayNode",
             "fields": [{"name": "data", "kind": "FloatList", "floats": [0.25] * floats}]},
            {"type": "orvane::zemi::PavoTargetNode"}],
        "slots": [0] * count + [1],
        "tags": [{"name": "k", "kind": "List",
                  "items": [{"kind": "Object", "i": k} for k in range(count)]}],
    })


def chained_slots(tmp, levels, first, level, as_values):
    """A flat file of `levels` slots: slot 0 the object `first`, each later one the content
    `level`, in which an Object item 1 names the slot before; named by the values' dtypes
    (`as_values`) or listed by the network tag "k"."""
    doc = {
        "ai_target": levels,
        "objects": [first, level, {"type": "orvane::zemi::PavoTargetNode"}],
        "slots": [0] + [1] * (levels - 1) + [2],
    }
    if as_values:
        doc["values"] = [{"id": k, "dtype": k} for k in range(levels)]
    else:
        doc["tags"] = [{"name": "k", "kind": "List", "items": [{"kind": "Object", "i": k} for k in range(levels)]}]
    return flat_file(tmp, doc)


def nested_seeds(tmp, base):
    """Objects nested through the objects a file names again, in both forms (`base`: the JSON
    of a network of one Input and one Output, as a dict): quantized types 60 levels deep, each
    naming the one below twice (2 ** 60 nodes to a walk; refused), HardOps 31 levels deep so
    named (within the bound: a load and a dump take each once), and one object of 512 floats
    that a tag lists 2,000 times (JSON once wrote it at every place)."""
    sint8 = {"type": "orvane::zemi::IntegerTypeNode",
             "fields": [{"name": "sign", "kind": "Bool", "i": 1}, {"name": "bits", "kind": "Int", "i": 8}]}
    twice = [{"kind": "Object", "i": 1}] * 2
    quantized = {"type": "orvane::zemi::QuantizedTypeNode",
                 "fields": [{"name": "storage_dtype", "kind": "Object", "i": 1},
                            {"name": "expressed_dtype", "kind": "Object", "i": 1}]}
    hard_op = {"type": "orvane::zemi::HardOpNode", "fields": [{"name": "sub_hard_ops", "kind": "List", "items": twice}]}
    save("network_flat", "quantized_types_nested_twice.flat", chained_slots(tmp, 60, sint8, quantized, True))
    save("network_flat", "hard_ops_nested_twice.flat",
         chained_slots(tmp, 31, {"type": "orvane::zemi::HardOpNode"}, hard_op, False))
    save("network_flat", "one_object_listed_often.flat", flat_file(tmp, {
        "ai_target": 1,
        "objects": [{"type": "orvane::zemi::NormratioArrayNode",
                     "fields": [{"name": "data", "kind": "FloatList", "floats": [k / 512 for k in range(512)]}]},
                    {"type": "orvane::zemi::PavoTargetNode"}],
        "slots": [0, 1],
        "tags": [{"name": "k", "kind": "List", "items": [{"kind": "Object", "i": 0}] * 2000}],
    }))

    def with_values(types):
        doc = dict(base, values=[{"id": k, "kind": "value", "dtype": t} for k, t in enumerate(types)], ops=[])
        return json.dumps(doc, separators=(",", ":"))

    def with_tag(listed):
        return json.dumps(dict(base, tags={"k": listed}), separators=(",", ":"))

    types = [{"$type": "orvane::zemi::IntegerTypeNode", "$id": 0, "sign": True, "bits": 8}]
    types += [{"$type": "orvane::zemi::QuantizedTypeNode", "$id": k, "storage_dtype": {"$ref": k - 1},
               "expressed_dtype": {"$ref": k - 1}} for k in range(1, 60)]
    save("network_json", "quantized_types_nested_twice.json", with_values(types))
    hard_ops = [{"$type": "orvane::zemi::HardOpNode", "$id": 0}]
    hard_ops += [{"$type": "orvane::zemi::HardOpNode", "$id": k, "sub_hard_ops": [{"$ref": k - 1}] * 2}
                 for k in range(1, 31)]
    save("network_json", "hard_ops_nested_twice.json", with_tag(hard_ops))
    listed = [{"$type": "orvane::zemi::NormratioArrayNode", "$id": 0, "data": [k / 512 for k in range(512)]}]
    save("network_json", "one_object_listed_often.json", with_tag(listed + [{"$ref": 0}] * 1999))


def bare_seeds(tmp, base):
    """What a file leaves out (`base` as in nested_seeds): 2,000 slots naming one HardOp content
    without fields (each builds the lists and maps a HardOp holds, which the load counts), and a
    value whose type is given under an escaped member name (refused, never taken as absent)."""
    count = 2000
    save("network_flat", "bare_hard_ops_on_one_content.flat", flat_file(tmp, {
        "ai_target": count,
        "objects": [{"type": "orvane::zemi::HardOpNode"}, {"type": "orvane::zemi::PavoTargetNode"}],
        "slots": [0] * count + [1],
        "tags": [{"name": "k", "kind": "List", "items": [{"kind": "Object", "i": k} for k in range(count)]}],
    }))
    text = json.dumps(base, separators=(",", ":"))
    save("network_json", "escaped_member_name.json", text.replace('"dtype"', '"dt\\u0079pe"', 1))


def small_object_seeds(tmp, base):
    """Files of very many small objects (`base` as in nested_seeds): tags of empty lists written
    without spaces (a load would take about 20 times the text: refused), and a network of 3,000
    tags of empty texts as its writer writes it, with white space after the network's object so
    that a load stays within the bound."""
    tags = {"t%d" % k: [] for k in range(3000)}
    save("network_json", "empty_list_tags.json", json.dumps(dict(base, tags=tags), separators=(",", ":")))
    net = z.Network("small", z.ONNX, "1.0")
    for k in range(3000):
        net.setTag("t%d" % k, z.String(""))
    path = os.path.join(tmp, "small.json")
    net.dumpJsonToFile(path)
    with open(path, "rb") as f:
        text = f.read()
    assert text.endswith(b" "), "the writer leaves room after the network's object"
    save("network_json", "small_objects_with_room.json", text)


def disagreeing_net():
    """Input [1, 4] -> Maximum(x, parameter [4]) -> Output with the Maximum's output declared
    [1] (inference gives [1, 4]): files saved unchecked load it, and its check refuses it."""
    net = z.Network("disagreeing", z.ONNX, "1.0")
    x = z.Input([z.TensorType(FP32, [1, 4], z.Layout.Default(2))])
    net.addOp(x)
    m = z.Maximum(x.outputs[0], z.Params(buf([0.5] * 4, [4])))
    net.addOp(m)
    net.addOp(z.Output([m.outputs[0]]))
    m.outputs[0].setDType(z.TensorType(FP32, [1], z.Layout.Default(1)))
    return net


def reading_one_value_often(text, reads):
    """The network JSON `text` with its last operation reading its inputs `reads` times over,
    written without spaces: two bytes an input, of which a load would take over 30 times."""
    doc = json.loads(text)
    output = doc["ops"][-1]
    output["inputs"] = output["inputs"] * reads
    return json.dumps(doc, separators=(",", ":"))


def png_chunk(kind, data, length=None):
    length = len(data) if length is None else length
    return struct.pack(">I", length) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, ctype, rows, extra=b"", interlace=0):
    ihdr = png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, ctype, 0, 0, interlace))
    idat = png_chunk(b"IDAT", zlib.compress(b"".join(b"\0" + r for r in rows)))
    return b"\x89PNG\r\n\x1a\n" + ihdr + extra + idat + png_chunk(b"IEND", b"")


def snapshot_seeds(data, steps):
    """A snapshot's damaged forms that only a check of its entries finds: a binding listed
    twice, one of an operation its network does not have, an operation its view lists twice."""
    tail = 4 + 12 * steps + 1
    bindings = data[-tail + 4:-1]

    def bound(extra):
        return data[:-tail] + struct.pack("<I", steps + 1) + bindings + extra + data[-1:]

    pos = 8
    for _ in range(2):
        pos += 8 + struct.unpack_from("<Q", data, pos)[0]
    n, first = struct.unpack_from("<Iq", data, pos)
    listed = pos + 4 + 8 * n
    return {"binding_twice": bound(bindings[:12]),
            "binding_of_no_operation": bound(struct.pack("<qI", 1 << 40, 0)),
            "operation_listed_twice": data[:pos] + struct.pack("<I", n + 1) + data[pos + 4:listed]
            + struct.pack("<q", first) + data[listed:]}


def main():
    with tempfile.TemporaryDirectory() as tmp:
        def through_file(dump, name):
            path = os.path.join(tmp, name)
            dump(path)
            with open(path, "rb") as f:
                return f.read()

        nets = {"conv": conv_net(), "shapes": shape_net(3), "shared_types": shared_types_net()}
        for name, net in nets.items():
            text = through_file(net.dumpJsonToFile, name + ".json")
            save("network_json", name + ".json", text)
            save("network_flat", name + ".flat", through_file(net.dumpFlatToFile, name + ".flat"))
            params = through_file(net.dumpParamsToFile, name + ".raw")
            save("params", name + ".bin", struct.pack("<I", len(text)) + text + params)
        # Declared types that disagree with inference, saved unchecked.
        disagreeing = disagreeing_net()
        save("network_json", "declared_types_disagree.json",
             through_file(lambda path: disagreeing.dumpJsonToFile(path, True, False), "d.json"))
        save("network_flat", "declared_types_disagree.flat",
             through_file(lambda path: disagreeing.dumpFlatToFile(path, True, False), "d.flat"))
        # An Unstack over a huge extent, in both forms.
        huge = shape_net(3)
        text = through_file(huge.dumpJsonToFile, "huge.json").replace(b"[3, 4]", b"[435677128819, 4]")
        save("network_json", "unstack_huge_extent.json", text)
        # "$type" and "$id" twice in one object.
        conv = through_file(nets["conv"].dumpJsonToFile, "conv.json")
        kind = b'"$type": "orvane::zemi::FloatTypeNode"'
        save("network_json", "repeated_type.json",
             conv.replace(kind, kind + b', "$type": "orvane::zemi::BoolTypeNode"', 1))
        save("network_json", "repeated_id.json", conv.replace(b'"$id": 0', b'"$id": 0, "$id": 7', 1))
        save("network_json", "output_reading_one_value_often.json",
             reading_one_value_often(conv, 16000))
        save("network_flat", "slots_on_one_content.flat", slots_on_one_content(tmp, 200, 512))
        base = json.loads(through_file(nets["shapes"].dumpJsonToFile, "base.json"))
        nested_seeds(tmp, base)
        bare_seeds(tmp, base)
        small_object_seeds(tmp, base)

        session = q.Session.Create([ambra.Ambra], nets["conv"].view(0), [q.HostDevice.Default()])
        snapshot = through_file(session.dumpSnapshot, "conv.snapshot")
        save("snapshot", "conv.snapshot", snapshot)
        for name, data in snapshot_seeds(snapshot, len(session.getForwards())).items():
            save("snapshot", name + ".snapshot", data)

    grey = [bytes([x * 40 + y for x in range(3)]) for y in range(2)]
    rgb = [bytes([(x * 50 + c * 20 + y) % 256 for x in range(4) for c in range(3)]) for y in range(3)]
    save("png", "grey.png", png(3, 2, 0, grey))
    save("png", "rgb_interlaced.png", png(4, 3, 2, rgb, interlace=1))
    save("png", "rgb_with_text.png", png(4, 3, 2, rgb, extra=png_chunk(b"tEXt", b"key\0value")))
    save("png", "text_chunk_claims_2gb.png",
         png(2, 2, 0, [b"\0\0", b"\0\0"], extra=png_chunk(b"tEXt", b"k\0v", length=0x7F000000))[:102])

    save("ftmp", "fp32_2x2x2.ftmp", array("f", range(8)).tobytes())
    save("ftmp", "u8_3x5.ftmp", bytes(range(15)))
    save("ftmp", "empty.ftmp", b"")

    save("decoder", "success.bin", b"\0" + b"m" * 8 + array("f", range(6)).tobytes() + bytes(5))
    save("decoder", "failure.bin", b"\x02no terminating NUL here")
    save("decoder", "empty.bin", b"")

    save("adapter_config", "passes.txt", "# built-in passes\nt.b\n\n  t.c  # trailing\n")
    save("adapter_config", "key_values.txt", "a = 1\nb=two # comment\n\n")
    save("adapter_config", "no_equals.txt", "just a line\n")
    save("adapter_config", "key_twice.txt", "a = 1\nb=2\n a=1 # again\n")

    save("quantizer_samples", "relative.txt", "x.bin\n\ny.bin\n")
    save("quantizer_samples", "two_names_on_a_line.txt", "x.bin\r\ny.bin,x.bin\n")
    save("quantizer_samples", "not_regular_files.txt", "/dev/zero\nsamples\n../list.txt\n")

    save("quantizer_options", "indices.txt", "0,1,2\n3,4\nauto\n")
    save("quantizer_options", "words.txt", "true\nfalse\nvariance,cosimilarity,lstm\n")
    save("quantizer_options", "bad_index.txt", "1,x\n\nmix.csv\n")


if __name__ == "__main__":
    main()

"""A reader of the code generator's files, written from docs/codegen-format.md."""
import array
import json
import os
import struct
from fractions import Fraction

import orvane.emitra as em
import orvane.zemi as z


def params(jr="", log="", json_path="", raw="", ddr=4096, path="", network="", rows=4, cols=4,
           cores=1, xlm=3, klm=3, icr=1, ocm=-1, device="", merge=True, etm=-1):
    return em.NetParams(json_path, raw, jr, log, ddr, path, network, rows, cols, cores, xlm, klm,
                        icr, ocm, device, not merge, etm)


def f32_params(values, shape):
    return z.Params(memoryview(array.array("f", values)).cast("B").cast("f", shape))


def filled_params(shape, fill=0.5):
    n = 1
    for d in shape:
        n *= d
    return f32_params([fill] * n, shape)


class Reader:
    """Reads N.instr (version 2, little-endian)."""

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

    def shape_and_quantization(self):
        t = {"id": self.take("q")}
        t["shape"] = [self.take("q") for _ in range(self.take("I"))]
        t["dtype"] = self.text()
        t["storage"] = self.text()
        t["kind"] = self.take("B")
        t["axis"] = self.take("i")
        n = self.take("I")
        # "steps" as floats; "exact_steps" as the fractions they stand for
        if t["kind"] == 2:
            pairs = [self.take("qq") for _ in range(n)]
            t["steps"] = [m * 2.0 ** -e for m, e in pairs]
            t["exact_steps"] = [m * Fraction(2) ** -e for m, e in pairs]
        else:
            t["steps"] = [self.take("f") for _ in range(n)]
            t["exact_steps"] = [Fraction(s) for s in t["steps"]]
        t["zero_points"] = [self.take("q") for _ in range(self.take("I"))]
        return t

    def activation(self):
        t = self.shape_and_quantization()
        t["memory"], t["addr"] = self.take("B"), self.take("Q")
        return t

    def parameter(self):
        t = self.shape_and_quantization()
        t["offset"], t["bytes"] = self.take("QQ")
        return t

    def records(self):
        magic = self.data[:4]
        version, flags, count, zero = struct.unpack_from("<HHII", self.data, 4)
        self.pos = 16
        self.device_info = self.text()
        out = []
        for _ in range(count):
            start = self.pos
            size = self.take("I")
            r = {"ops": [(self.take("q"), self.text()) for _ in range(self.take("I"))]}
            r["inputs"] = [self.activation() for _ in range(self.take("I"))]
            r["outputs"] = [self.activation() for _ in range(self.take("I"))]
            r["params"] = [self.parameter() for _ in range(self.take("I"))]
            r["attrs_text"] = self.text()
            r["attrs"] = json.loads(r["attrs_text"])
            r["weight_offset"], r["weight_size"] = self.take("QQ")
            r["tiling"] = None
            if self.take("B"):
                keys = ["rows", "cols", "oc", "ic", "oc_tiles", "ic_tiles", "oc_last", "ic_last"]
                tiling = dict(zip(keys, self.take("II6Q")))
                tiling["cores"] = [self.take("QQ") for _ in range(self.take("I"))]
                r["tiling"] = tiling
            r["ifm_loads"], r["kernel_loads"], r["instr_count"] = self.take("QQQ")
            self.assert_end(start + size)
            r["bytes"] = self.data[start:start + size]
            out.append(r)
        self.assert_end(len(self.data))
        return magic, version, flags, out

    def assert_end(self, end):
        if self.pos != end:
            raise AssertionError("record ends at %d, expected %d" % (self.pos, end))


def live_ranges(records, outputs):
    """Value id -> (first, last) position of every activation, from the records alone:
    network inputs from 0, record k at k, the network's `outputs` to the end."""
    live = {}
    for k, record in enumerate(records, start=1):
        for t in record["inputs"]:
            first, last = live.get(t["id"], (0, 0))
            live[t["id"]] = (first, max(last, k))
        for t in record["outputs"]:
            live[t["id"]] = (k, max(live.get(t["id"], (k, k))[1], k))
    end = len(records) + 1
    for vid in outputs:
        if vid in live:
            live[vid] = (live[vid][0], end)
    return live


STORAGE = {"sint8": "b", "uint8": "B", "sint16": "h", "uint16": "H", "sint32": "i",
           "uint32": "I", "fp32": "f", "fp64": "d"}


def codes_of(t, blob):
    """The stored numbers of tensor `t` (as read above) whose bytes are `blob`."""
    fmt = STORAGE[t["storage"]]
    return list(struct.unpack("<%d%s" % (len(blob) // struct.calcsize(fmt), fmt), blob))


def code_range(t):
    """The least and greatest code of an integer storage."""
    bits = 8 * struct.calcsize(STORAGE[t["storage"]])
    signed = STORAGE[t["storage"]].islower()
    return (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)


def quantization(t, exact=False):
    """(step, zero point) of element i of `t`: one of each serves every element, n > 1
    of them are per channel along the axis. No steps mean step 1, no zero points 0."""
    steps = (t["exact_steps"] if exact else t["steps"]) or [1]
    zps = t["zero_points"] or [0]
    shape, inner, extent = t["shape"], 1, 1
    if max(len(steps), len(zps)) > 1:
        axis = t["axis"] % len(shape)
        extent = shape[axis]
        for d in shape[axis + 1:]:
            inner *= d

    def of(i):
        ch = (i // inner) % extent
        return steps[ch % len(steps)], zps[ch % len(zps)]
    return of


def dequantize(t, blob, exact=False):
    """The numbers of tensor `t` whose bytes are `blob`: (code - zero point) x step,
    as fractions when `exact`."""
    codes = codes_of(t, blob)
    if t["kind"] == 0:
        return [Fraction(c) for c in codes] if exact else codes
    of = quantization(t, exact)
    return [(c - of(i)[1]) * of(i)[0] for i, c in enumerate(codes)]


def cut_scales(attrs):
    """The requantization scales of an operation's attribute object, as fractions: m x
    2^-exp, else the origin scales (32-bit floats)."""
    cut = attrs.get("cut_scale") or {}
    if cut.get("exp"):
        ms = cut.get("m") or [1] * len(cut["exp"])
        return [m * Fraction(2) ** -e for m, e in zip(ms, cut["exp"])]
    return [Fraction(s) for s in cut.get("origin_scale", [])]


def generate(folder, network, **kw):
    """Saves `network` in `folder`, generates it into folder/jr and reads the outputs back."""
    j, r = os.path.join(folder, network.name + ".json"), os.path.join(folder, network.name + ".raw")
    network.dumpJsonAndParams(j, r)
    em.emitra(params(jr=os.path.join(folder, "jr"), json_path=j, raw=r, **kw))
    return read_outputs(folder, network.name)


def read_outputs(folder, name):
    def read(ext):
        with open(os.path.join(folder, "jr", name + ext), "rb") as f:
            return f.read()
    magic, version, flags, records = Reader(read(".instr")).records()
    return {"records": records, "flags": flags, "version": version, "weights": read(".weights"),
            "summary": json.loads(read(".summary.json"))}

"""Sessions after an edit: a session computes the network as it is at each forward. Every
editing member of the networks, operations, values and parameters, and of what their types and
memory types hold (taken from the classes themselves, so that a new member joins the table or
fails it), is applied after a session exists, and the old session's next forward is compared
with a new session's."""
import os
import shutil
import tempfile
import unittest
from array import array

import orvane.ambra as ambra
import orvane.fr760backend as fb
import orvane.qorm as q
import orvane.quantizer as qt
import orvane.zemi as z

from _network_testing import edit_count, structural_equal
from zemi_testing import error_of

FP32 = z.FloatType.FP32()
X = [-2.0, -0.5, 0.5, 3.0]


def buf(values, shape, code="f"):
    return memoryview(array(code, values)).cast("B").cast(code, shape)


def row(n):
    return z.TensorType(FP32, [1, n], z.Layout.Default(2))


def nchw(*shape):
    return z.TensorType(FP32, list(shape), z.Layout("NCHW"))


def quantized_s8(scale):
    return z.QuantizedType(z.QuantizedScaleArray([scale]), [0], z.IntegerType.SInt8(), FP32)


def s8_row(scale, n=4):
    return z.TensorType(quantized_s8(scale), [1, n], z.Layout.Default(2))


def host_session(target):
    """A session on the host; `target` a network (which stands for its whole view) or a view."""
    return q.Session.Create([ambra.Ambra], target, [q.HostDevice.Default()])


def raw(tensors):
    return [bytes(memoryview(t).cast("B")) for t in tensors]


def values(tensor):
    return memoryview(tensor).cast("B").cast("f").tolist()


class Case:
    """A network, the input tensors of its forward and an edit; `outcome` is what a session
    made before the edit gives at its next forward:
      FOLLOWS  what a new session gives, which differs from what it gave before;
      SAME     what it gave before, as a new session does (the edit changes no result);
      KEPT     what it gave before, while a new session differs (parameter data written into a
               Params the session copied when it was made).
      REFUSED  an Error, as a new session made then gives (the edit leaves a network no session runs).
    `prepare(session)` runs on the old session before the edit, and on the new one."""

    def __init__(self, net, inputs, edit, outcome="follows", prepare=None):
        self.net, self.inputs, self.edit, self.outcome, self.prepare = net, inputs, edit, outcome, prepare


FOLLOWS, SAME, KEPT, REFUSED = "follows", "same", "kept", "refused"


def chain(*makers, t=None, data=None, code="f"):
    """Input -> make(previous value) for each maker -> Output; the network, its operations
    (Input first, Output last) and the input tensors."""
    t = t or row(4)
    net = z.Network("e", z.ONNX, "1.0")
    ops = [z.Input([t])]
    net.addOp(ops[0])
    v = ops[0].outputs[0]
    for make in makers:
        op = make(v)
        net.addOp(op)
        ops.append(op)
        v = op.outputs[0]
    ops.append(z.Output([v]))
    net.addOp(ops[-1])
    count = 1
    for d in t.shape:
        count *= d
    data = data if data is not None else (X if count == 4 else [(i - count // 2) / 2 for i in range(count)])
    return net, ops, [q.Tensor(buf(data, list(t.shape), code), t)]


def relu_neg():
    """Input [1, 4] -> ReLU -> Neg -> Output."""
    return chain(z.ReLU, z.Neg)


W = [(i * 7) % 5 - 2 for i in range(36)]  # 2 x 2 x 3 x 3
W2 = [(i * 3) % 5 - 2 for i in range(36)]
B, B2 = [0.5, -0.25], [-1.0, 2.0]
IMAGE = [(i * 3) % 7 - 3 for i in range(50)]  # 1 x 2 x 5 x 5


def conv_net(then=()):
    """Input [1, 2, 5, 5] -> Conv2d (3 x 3 weights W, bias B; the kernels hold them) -> `then`
    -> Output."""
    w, b = z.Params(buf(W, [2, 2, 3, 3])), z.Params(buf(B, [2]))
    return chain(lambda v: z.Conv2d(v, w, b, 1, 0, 1), *then, t=nchw(1, 2, 5, 5), data=IMAGE)


def conv_by_hand(w, b):
    """The convolution of IMAGE by w and b, computed here."""
    return [b[o] + sum(w[((o * 2 + c) * 3 + i) * 3 + j] * IMAGE[(c * 5 + y + i) * 5 + x + j]
                       for c in range(2) for i in range(3) for j in range(3))
            for o in range(2) for y in range(3) for x in range(3)]


def setattrs(op, **attrs):
    for name, value in attrs.items():
        setattr(op, name, value)


# --------------------------------------------------------------------------
# The rows: (class, member) -> list of (variant, case maker).

def attribute_row(t, make, **attrs):
    def case():
        net, ops, inputs = chain(make, t=t)
        return Case(net, inputs, lambda: setattrs(ops[1], **attrs))
    return case


def replaced_keeping_uses(make_net, position, by_id=False):
    """Operation `position` of the network replaced by a Sigmoid of its first input, its uses kept."""
    def case():
        net, ops, inputs = make_net()
        old = ops[position]

        def edit():
            new = z.Sigmoid(old.inputs[0])
            if by_id:
                net.replaceOpByIdKeepUses(old.op_id, new)
            else:
                net.replaceOpKeepUses(old, new)
        return Case(net, inputs, edit)
    return case


def sigmoid_placed(place, reader):
    """relu_neg with a Sigmoid of the ReLU put in by place(network, operations, sigmoid);
    operation `reader` (the Neg or the Output) then reads it."""
    def case():
        net, ops, inputs = relu_neg()

        def edit():
            sig = z.Sigmoid(ops[1].outputs[0])
            place(net, ops, sig)
            ops[reader].setInput(0, sig.outputs[0])
        return Case(net, inputs, edit)
    return case


INSERTED_BY_ID = sigmoid_placed(lambda net, ops, sig: net.insertOpById(ops[2].op_id, sig), 2)


def callback_set(session):
    session.setPreCallBack(lambda *args: None)


def with_prepare(make, prepare):
    def case():
        c = make()
        c.prepare = prepare
        return c
    return case


def conv_input_replaced(index, data, shape):
    def case():
        net, ops, inputs = conv_net()
        return Case(net, inputs, lambda: ops[1].setInput(index, z.Params(buf(data, shape))))
    return case


def conv_weights_of_the_same_id():
    net, ops, inputs = conv_net()

    def edit():
        old = ops[1].inputs[1]
        new = z.Params(buf(W2, [2, 2, 3, 3]))
        ops[1].setInput(1, new)
        new.setId(old.v_id)
    return Case(net, inputs, edit)


def params_data(write):
    """The conv's weights written in place by `write(weights, net)`."""
    def case():
        net, ops, inputs = conv_net()
        w = ops[1].inputs[1]
        return Case(net, inputs, lambda: write(z.Params(w), net), KEPT)
    return case


class Files:
    """A folder for the parameter files of the rows, removed at the end of the module."""
    dir = None

    @classmethod
    def path(cls, name):
        if cls.dir is None:
            cls.dir = tempfile.mkdtemp()
        return os.path.join(cls.dir, name)


def other_params_file(net, name, swap=False):
    """The parameter file (a folder in swap mode) of a copy of `net` whose conv weights are
    W2; loaded into `net`, it writes new data into its Params."""
    copy = net.clone()
    conv = [op for op in copy.ops if op.typeKey() == z.Conv2d.type_key][0]
    z.Params(conv.inputs[1]).setData(array("f", W2).tobytes())
    path = Files.path(name)
    if swap:
        copy.dumpSwapParamsToDir(path)
    else:
        copy.dumpParamsToFile(path)
    return path


def loading(member):
    """The data of a parameter file (a folder) of other weights read into the network by
    `member`, their digest not checked (the network has none recorded)."""
    def write(p, net):
        if member == "loadParams":
            with open(other_params_file(net, "stream.raw"), "rb") as f:
                net.loadParams(f, False)
        elif member == "lazyLoadParamsFromDir":
            net.lazyLoadParamsFromDir(other_params_file(net, "swap", swap=True))
        else:
            getattr(net, member)(other_params_file(net, member + ".raw"), False)
    return write


def quantized_relu(out_scale=0.5):
    """Input (sint8, step 0.5) [1, 4] -> ReLU (output step `out_scale`) -> Output."""
    def make(v):
        r = z.ReLU(v)
        r.outputs[0].setDType(s8_row(out_scale))
        return r
    return chain(make, t=s8_row(0.5), data=[-6, -1, 3, 100], code="b")


def quantized_output_replaced(single):
    def case():
        net, ops, inputs = quantized_relu()

        def edit():
            v = z.Value("y", s8_row(0.25))
            if single:
                ops[1].setOutput(0, v)
            else:
                ops[1].setOutputs([v])
            ops[2].setInput(0, v)
        return Case(net, inputs, edit)
    return case


def reinferred():
    net, ops, inputs = quantized_relu(0.25)
    return Case(net, inputs, lambda: ops[1].inferResults(True))


def connected(overload):
    def case():
        net, ops, inputs = relu_neg()
        x, out = ops[0].outputs[0], ops[3]
        edits = {"index": lambda: net.connect(x, out, 0),
                 "appended": lambda: net.connect(x, out),
                 "uses": lambda: net.connect(x, [(out, {0})])}
        return Case(net, inputs, edits[overload])
    return case


def output_edit(change):
    """relu_neg, edited by change(its operations)."""
    def case():
        net, ops, inputs = relu_neg()
        return Case(net, inputs, lambda: change(ops))
    return case


def two_output_case(change):
    """relu_neg whose Output reads the ReLU's result too, edited by change(network, operations)."""
    def case():
        net, ops, inputs = relu_neg()
        ops[3].addInput(ops[1].outputs[0])
        return Case(net, inputs, lambda: change(net, ops))
    return case


def rewritten():
    net, ops, inputs = relu_neg()
    pattern = z.IsOp(z.Neg)

    def callback(n, group):
        n.replaceOpKeepUses(group[pattern], z.Sigmoid(group[pattern].inputs[0]))
        n.rewriter().Break()
    return Case(net, inputs, lambda: net.rewrite(pattern, callback))


def group_replaced():
    net, ops, inputs = relu_neg()
    pattern = z.IsOp(z.Neg)
    return Case(net, inputs, lambda: net.replaceGroup(net.searchOnce(pattern), z.Sigmoid(ops[1].outputs[0])))


def metadata(change, make_net=relu_neg):
    def case():
        net, ops, inputs = make_net()
        return Case(net, inputs, lambda: change(net, ops), SAME)
    return case


def conv_weights_retyped():
    """A quantized convolution whose weights' step is edited in place."""
    net, ops, inputs = quantized_conv(cut=None)
    w = ops[1].inputs[1]
    return Case(net, inputs, lambda: w.setDType(s8_weights(0.5)))


def s8_weights(step):
    return z.TensorType(quantized_s8(step), [2, 2, 1, 1], z.Layout("OIHW"))


def quantized_conv(cut=0.25, weights=(3, -1, 2, 5)):
    """x (sint8, step 0.5) [1, 2, 2, 2] -> Conv2d of sint8 weights (step 0.25) [2, 2, 1, 1] with
    the requantization scale `cut` (None: computed on real values) -> y (sint8, step 0.5) ->
    Output."""
    t = z.TensorType(quantized_s8(0.5), [1, 2, 2, 2], z.Layout("NCHW"))
    w = z.Params(s8_weights(0.25))
    w.setData(array("b", weights).tobytes())

    def make(v):
        c = z.Conv2d(v, w, None, 1, 0, 1)
        if cut is not None:
            c.setAttr("cut_scale", z.QuantizedScaleArray([cut]))
        return c
    return chain(make, t=t, data=[4, -3, 2, 1, -8, 6, 0, 2], code="b")


def prelu_net():
    """Input [2, 2] -> PReLU whose alpha (an attribute, not an input) is [0.5, 0.25] of shape [2]:
    one per column -> Output."""
    alpha = z.Params(buf([0.5, 0.25], [2]))
    t = z.TensorType(FP32, [2, 2], z.Layout.Default(2))
    net, ops, inputs = chain(lambda v: z.PReLU(v, alpha), t=t, data=[-1, -2, -4, -8])
    return net, ops, inputs, alpha


def alpha_edited(edit):
    """prelu_net with edit(alpha): its alpha made [2, 1] (one per row), its data kept."""
    def case():
        net, ops, inputs, alpha = prelu_net()
        return Case(net, inputs, lambda: edit(alpha))
    return case


def value_id_changed():
    net, ops, inputs = relu_neg()
    return Case(net, inputs, lambda: ops[1].outputs[0].setId(ops[1].outputs[0].v_id + 1000), SAME)


EDITS = {
    ("Network", "addOp"): [("an Output of the input", two_output_case(
        lambda net, ops: net.addOp(z.Output([ops[0].outputs[0]]))))],
    ("Network", "insertOp"): [("a Sigmoid in the middle", sigmoid_placed(
        lambda net, ops, sig: net.insertOp(2, sig), 2))],
    ("Network", "insertOpById"): [("a Sigmoid in the middle", INSERTED_BY_ID)],
    ("Network", "removeOpById"): [("the Neg, the Output reading the ReLU", two_output_case(
        lambda net, ops: (ops[3].setInputs([ops[1].outputs[0]]), net.removeOpById(ops[2].op_id))))],
    ("Network", "removeOp"): [("the Neg, the Output reading the ReLU", two_output_case(
        lambda net, ops: (ops[3].setInputs([ops[1].outputs[0]]),
                          net.removeOp(lambda op: op.typeKey() == z.Neg.type_key))))],
    ("Network", "replaceOp"): [("the Neg, the Output connected anew", sigmoid_placed(
        lambda net, ops, sig: net.replaceOp(ops[2], sig), 3))],
    ("Network", "replaceOpById"): [("the Neg, the Output connected anew", sigmoid_placed(
        lambda net, ops, sig: net.replaceOpById(ops[2].op_id, sig), 3))],
    ("Network", "replaceOpKeepUses"): [
        ("the last, alone", replaced_keeping_uses(lambda: chain(z.ReLU), 1)),
        ("the last, after a fused convolution", replaced_keeping_uses(lambda: conv_net(then=[z.ReLU]), 2)),
        ("the last, with a callback set", with_prepare(replaced_keeping_uses(lambda: conv_net(then=[z.ReLU]), 2),
                                                       callback_set)),
        ("the last, after a Transpose", replaced_keeping_uses(
            lambda: chain(lambda v: z.Transpose(v, [1, 0]), z.ReLU), 2)),
        ("one in the middle", replaced_keeping_uses(relu_neg, 1)),
    ],
    ("Network", "replaceOpByIdKeepUses"): [
        ("the last", replaced_keeping_uses(lambda: chain(z.ReLU), 1, by_id=True)),
        ("one in the middle", replaced_keeping_uses(relu_neg, 1, by_id=True)),
    ],
    ("Network", "connect"): [(name, connected(name)) for name in ("index", "appended", "uses")],
    ("Network", "rewrite"): [("the Neg by a Sigmoid", rewritten)],
    ("Network", "replaceGroup"): [("the Neg by a Sigmoid", group_replaced)],
    ("Network", "setName"): [("", metadata(lambda net, ops: net.setName("other")))],
    ("Network", "setLLMMode"): [("", metadata(lambda net, ops: net.setLLMMode(True)))],
    ("Network", "setTag"): [("", metadata(lambda net, ops: net.setTag("k", z.String("v"))))],
    ("Network", "removeTag"): [("", metadata(lambda net, ops: (net.setTag("k", z.String("v")),
                                                               net.removeTag("k"))))],
    ("Network", "setAITarget"): [("", metadata(lambda net, ops: net.setAITarget(z.FerroTarget(z.FR760))))],
    ("Network", "loadParams"): [("", params_data(loading("loadParams")))],
    ("Network", "loadParamsFromFile"): [("", params_data(loading("loadParamsFromFile")))],
    ("Network", "lazyLoadParamsFromFile"): [("", params_data(loading("lazyLoadParamsFromFile")))],
    ("Network", "lazyLoadParamsFromDir"): [("", params_data(loading("lazyLoadParamsFromDir")))],
    ("Network", "autoLoadParams"): [("", params_data(loading("autoLoadParams")))],

    ("Operation", "addInput"): [("the Output reads the input too", output_edit(
        lambda ops: ops[3].addInput(ops[0].outputs[0])))],
    ("Operation", "removeInputById"): [("the Output's second", two_output_case(
        lambda net, ops: ops[3].removeInputById(ops[1].outputs[0].v_id)))],
    ("Operation", "setInput"): [
        ("a convolution's weights: a new Params of the same shape", conv_input_replaced(1, W2, [2, 2, 3, 3])),
        ("a convolution's bias: a new Params of the same shape", conv_input_replaced(2, B2, [2])),
        ("a convolution's weights: a new Params given the old one's id", conv_weights_of_the_same_id),
        ("the Neg reads the input", output_edit(lambda ops: ops[2].setInput(0, ops[0].outputs[0]))),
    ],
    ("Operation", "insertInput"): [("the Output's first", output_edit(
        lambda ops: ops[3].insertInput(0, ops[0].outputs[0])))],
    ("Operation", "replaceInput"): [("the Output's", output_edit(
        lambda ops: ops[3].replaceInput(ops[2].outputs[0], ops[1].outputs[0])))],
    ("Operation", "connectInput"): [("the Output's", output_edit(
        lambda ops: ops[3].connectInput(0, ops[0].outputs[0])))],
    ("Operation", "setInputs"): [("the Output's", output_edit(lambda ops: ops[3].setInputs([ops[1].outputs[0]])))],
    ("Operation", "clearInputs"): [("the Output's", output_edit(lambda ops: ops[3].clearInputs()))],
    ("Operation", "inferResults"): [("a quantized ReLU's output step back to its input's", reinferred)],
    ("Operation", "setOutputs"): [("a quantized output of another step", quantized_output_replaced(False))],
    ("Operation", "setOutput"): [("a quantized output of another step", quantized_output_replaced(True))],
    ("Operation", "setAttr"): [("ReLU alpha", attribute_row(row(4), z.ReLU, alpha=0.5)),
                               ("a quantized convolution's requantization scale", lambda: (lambda c: Case(
                                   c[0], c[2], lambda: c[1][1].setAttr("cut_scale", z.QuantizedScaleArray([0.5]))))(
                                   quantized_conv()))],
    ("Operation", "setAttrs"): [("ReLU alpha and threshold", lambda: (lambda c: Case(
        c[0], c[2], lambda: c[1][1].setAttrs({"alpha": 0.25, "threshold": 0.75})))(chain(z.ReLU)))],
    ("Operation", "setId"): [("the ReLU's", metadata(lambda net, ops: ops[1].setId(ops[2].op_id + 100)))],
    ("Operation", "setName"): [("", metadata(lambda net, ops: ops[1].setName("r")))],
    ("Operation", "setTag"): [("", metadata(lambda net, ops: ops[1].setTag("k", z.String("v"))))],
    ("Operation", "removeTag"): [("", metadata(lambda net, ops: (ops[1].setTag("k", z.String("v")),
                                                                 ops[1].removeTag("k"))))],
    ("Operation", "setCompileTarget"): [("", metadata(lambda net, ops: ops[1].setCompileTarget(
        z.FerroTarget(z.FR760))))],

    ("Value", "setDType"): [("a quantized output's step", lambda: (lambda c: Case(
        c[0], c[2], lambda: c[1][1].outputs[0].setDType(s8_row(0.25))))(quantized_relu()))],
    ("Value", "setId"): [("the ReLU's output", value_id_changed)],
    ("Value", "setName"): [("", metadata(lambda net, ops: ops[1].outputs[0].setName("y")))],
    ("Value", "setMType"): [("", metadata(lambda net, ops: ops[1].outputs[0].setMType(z.HostMem.Init())))],

    ("Params", "setDType"): [("a quantized convolution's weights' step", conv_weights_retyped),
                             ("a PReLU's alpha (an attribute), [2] to [2, 1]", alpha_edited(
                                 lambda p: p.setDType(z.TensorType(FP32, [2, 1], z.Layout.Default(2)))))],
    ("Params", "setData"): [("", params_data(lambda p, net: p.setData(array("f", W2).tobytes())))],
    ("Params", "copyData"): [("", params_data(lambda p, net: p.copyData(array("f", W2))))],
    ("Params", "fill"): [("", params_data(lambda p, net: p.fill(lambda i: float(i))))],
    ("Params", "setLazy"): [("", params_data(lambda p, net: (p.setLazy(True), p.setData(
        array("f", W2).tobytes()))))],
    ("Params", "setAllowNoData"): [("", params_data(lambda p, net: (p.setAllowNoData(True), p.setData(
        array("f", W2).tobytes()))))],

    # on a view of its own: test_the_members_of_a_view, test_the_target_of_a_view and
    # test_the_outputs_of_a_whole_view_reordered_after_an_edit
    ("NetworkView", "setOutputsOrderByValueIds"): [],
    ("NetworkView", "setAITarget"): [],
    ("Params", "setId"): [("the weights'", metadata(lambda net, ops: ops[1].inputs[1].setId(
        ops[1].inputs[1].v_id + 1000), conv_net))],
    ("Params", "setName"): [("", metadata(lambda net, ops: ops[1].inputs[1].setName("w"), conv_net))],
    ("Params", "setMType"): [("", metadata(lambda net, ops: ops[1].inputs[1].setMType(z.HostMem.Init()),
                                           conv_net))],

    ("operator property", "Conv2d stride and pads, the shape kept"): [("", lambda: (lambda c: Case(
        c[0], c[2], lambda: setattrs(c[1][1], stride_height=2, stride_width=2, pad_top=1, pad_bottom=1,
                                     pad_left=1, pad_right=1)))(
        chain(lambda v: z.Conv2d(v, z.Params(buf([1, 1, 1, 1], [1, 1, 2, 2])), None, 1, 0, 1),
              t=nchw(1, 1, 4, 4))))],
    ("operator property", "Softmax axis"): [("", attribute_row(z.TensorType(FP32, [1, 2, 3], z.Layout.Default(3)),
                                                               z.Softmax, axis=1))],
    ("operator property", "DivideScalar rounding mode"): [("", attribute_row(
        row(6), lambda v: z.DivideScalar(v, 2.0), rounding_mode=z.RoundingMode.FLOOR))],
    ("operator property", "ReLU alpha"): [("", attribute_row(row(6), z.ReLU, alpha=0.5))],
    ("operator property", "Transpose dims"): [("", attribute_row(z.TensorType(FP32, [2, 2], z.Layout.Default(2)),
                                                                 lambda v: z.Transpose(v, [1, 0]), dims=[0, 1]))],
    ("operator property", "Multiply cut_scale"): [("", lambda: quantized_multiply())],
    ("operator property", "LayerNorm gamma, a new Params in its place"): [("", lambda: (lambda c: Case(
        c[0], c[2], lambda: setattr(c[1][1], "gamma", z.Params(buf([2, -1, 0.5, 3], [4])))))(
        chain(lambda v: z.LayerNorm(v, [1], 1e-5, z.Params(buf([1, 1, 1, 1], [4])), None))))],
}


def quantized_multiply():
    t = s8_row(0.5)
    net, ops, inputs = chain(lambda v: z.Multiply(v, v), t=t, data=[-6, -1, 3, 7], code="b")
    ops[1].outputs[0].setDType(s8_row(0.5))
    ops[1].cut_scale = z.QuantizedScaleArray([0.5])
    return Case(net, inputs, lambda: setattr(ops[1], "cut_scale", z.QuantizedScaleArray([0.25])))


# What the members of each class that are no rows above do: none edits a network in place.
QUERIES = {
    "Network": {
        "__getitem__", "__iter__", "__module__", "CreateFromFlatFile", "CreateFromJsonFile", "Init", "ai_target",
        "clone", "containsValueById", "defined", "dumpFlatToFile", "dumpJson", "dumpJsonAndParams",
        "dumpJsonToFile", "dumpParams", "dumpParamsToFile", "dumpSwapParamsToDir", "framework_kind",
        "framework_version", "getConsumersByOpId", "getNextOpById", "getOpById", "getOpIndexById", "getOpsById",
        "getPreOpById", "getProducersByOpId", "getTag", "getUsesInfo", "getUsesInfoExceptMatch",
        "getUsesNumByValueId", "getUsesOpByValueId", "getValueById", "getValuesById", "inputs", "llm_mode", "name",
        "ops", "orvane_version", "orvane_zemi_version", "outputs", "params_bytes", "params_md5", "rewriter",
        "same_as", "search", "searchOnce", "swap_mode", "tags", "toString", "typeKey", "type_is", "type_key",
        "unique", "use_count", "view", "viewByOpId", "viewExcept"},
    "NetworkView": {
        "__getitem__", "__iter__", "__module__", "Init", "ai_target", "clone", "containsValueById", "defined",
        "getConsumersByOpId", "getNextOpById", "getOpById", "getOpIndexById", "getOpsById", "getPreOpById",
        "getProducersByOpId", "getUsesNumByValueId", "getUsesOpByValueId", "getValueById", "getValuesById",
        "inputs", "network", "ops", "outputs", "same_as", "toNetwork", "toString", "typeKey", "type_is",
        "type_key", "unique", "use_count", "view", "viewByOpId", "viewExcept"},
    "Operation": {
        "Create", "__getitem__", "__module__", "attrs", "checkBound", "checkNull", "clone", "compile_target",
        "consumers", "defined", "getAttr", "getInputIndex", "getTag", "hasAttr", "inputs", "isActivate",
        "isBoundToNetwork", "name", "network", "nextOp", "nonParamsInputs", "op_id", "outputs", "paramsAttrs",
        "paramsInputs", "preOp", "producers", "same_as", "tags", "toString", "typeKey", "type_is", "type_key",
        "unique", "use_count"},
    "Value": {
        "Init", "__module__", "clone", "defined", "dtype", "getUsesNum", "getUsesOp", "index", "isBoundToNetwork",
        "isBoundToOp", "isParams", "mtype", "name", "network", "op", "same_as", "storageBits", "storageBytes",
        "tensorType", "toString", "typeKey", "type_is", "type_key", "unique", "use_count", "v_id"},
}
QUERIES["Params"] = QUERIES["Value"] | {"hasData", "isAllowNoData", "isLazyLoaded", "isSwap"}
CLASSES = {"Network": z.Network, "NetworkView": z.NetworkView, "Operation": z.Operation, "Value": z.Value,
           "Params": z.Params}


def operator_classes():
    for name in sorted(dir(z)):
        cls = getattr(z, name)
        if isinstance(cls, type) and issubclass(cls, z.Operation) and cls is not z.Operation and cls.__name__ == name:
            yield cls


def setters(cls):
    return sorted(k for k, v in vars(cls).items() if isinstance(v, property) and v.fset is not None)


def view_reads(ops, sig):
    """What each member of a view that reads it gives, as plain data (or the Error's text), on
    relu_neg's operations `ops` with `sig` put between the ReLU and the Neg."""
    relu, neg = ops[1], ops[2]
    y = relu.outputs[0]

    def op_ids(items):
        return [op.op_id for op in items]

    def v_ids(items):
        return [v.v_id for v in items]

    def safely(read):
        def call(view):
            try:
                return read(view)
            except z.Error as e:
                return str(e)
        return call
    reads = {
        "ops": lambda v: op_ids(v.ops),
        "__getitem__": lambda v: v[2].op_id,
        "__iter__": lambda v: op_ids(iter(v)),
        "ai_target": lambda v: v.ai_target.toString(),
        "clone": lambda v: op_ids(v.clone().ops),
        "containsValueById": lambda v: v.containsValueById(sig.outputs[0].v_id),
        "getNextOpById": lambda v: v.getNextOpById(relu.op_id).op_id,
        "getOpById": lambda v: v.getOpById(sig.op_id).op_id,
        "getOpIndexById": lambda v: v.getOpIndexById(neg.op_id),
        "getPreOpById": lambda v: v.getPreOpById(neg.op_id).op_id,
        "getUsesNumByValueId": lambda v: v.getUsesNumByValueId(sig.outputs[0].v_id),
        "getUsesOpByValueId": lambda v: op_ids(v.getUsesOpByValueId(y.v_id)),
        "getValueById": lambda v: v.getValueById(sig.outputs[0].v_id).v_id,
        "inputs": lambda v: v_ids(v.inputs()),
        "outputs": lambda v: v_ids(v.outputs()),
        "network": lambda v: v.network().name,
        "toNetwork": lambda v: [op.typeKey() for op in v.toNetwork().ops],
        "toString": lambda v: v.toString(),
        "view": lambda v: op_ids(v.view(1).ops),
        "viewByOpId": lambda v: op_ids(v.viewByOpId(relu.op_id, neg.op_id).ops),
        "viewExcept": lambda v: op_ids(v.viewExcept([relu.op_id]).ops),
    }
    return {member: safely(read) for member, read in reads.items()}


# Members every handle has, which read no network.
HANDLE_MEMBERS = {"Init", "__module__", "defined", "same_as", "type_is", "type_key", "typeKey", "unique",
                  "use_count"}
# Members of the networks whose receiver must be a Network: a view is refused with TypeError.
NETWORK_RECEIVER = {"getConsumersByOpId", "getOpsById", "getProducersByOpId", "getValuesById"}


# --------------------------------------------------------------------------
# Edits in place of what a network's types and memory types hold: the members of every class
# of them that edit the object they are called on, each applied to an object a small network
# holds after a session exists.

def prune_net():
    """Input [1, 4] whose type holds one distribution over axis 1, its entries 0 and 1 valid ->
    PruneAxis of that distribution -> Output [1, 2]."""
    t = row(4)
    t.createAddMergedDistr([1]).setUnvalid(2, 4)
    return chain(lambda v: z.PruneAxis(v, [0]), t=t)


def distr_edited(edit, outcome=FOLLOWS):
    """prune_net with edit(the input's type, its distribution)."""
    def case():
        net, ops, inputs = prune_net()
        t = ops[0].outputs[0].tensorType()
        return Case(net, inputs, lambda: edit(t, t.merged_distrs[0]), outcome)
    return case


def mask(valid):
    d = z.MergedAxisDistr([1], 4, False)
    for i in valid:
        d.setValid(i, i + 1)
    return d


def per_channel_relu(scale):
    """Input (sint8, step 0.5) [2, 2] -> ReLU whose output's steps, scale(axis 1), are per
    column -> Output."""
    def case():
        out = z.TensorType(z.QuantizedType(scale(1), [0, 0], z.IntegerType.SInt8(), FP32), [2, 2],
                           z.Layout.Default(2))

        def make(v):
            r = z.ReLU(v)
            r.outputs[0].setDType(out)
            return r
        net, ops, inputs = chain(make, t=z.TensorType(quantized_s8(0.5), [2, 2], z.Layout.Default(2)),
                                 data=[8, 4, 6, 2], code="b")
        return Case(net, inputs, lambda: z.QuantizedType(out.element_dtype).scale.setAxis(0))
    return case


def relu_typed(edit, outcome=FOLLOWS):
    """quantized_relu with edit(its ReLU's output type)."""
    def case():
        net, ops, inputs = quantized_relu()
        return Case(net, inputs, lambda: edit(ops[1].outputs[0].tensorType()), outcome)
    return case


def normalized_input(edit):
    """Input (normalized quantized sint8, step 0.5, ratio 1) [1, 4] -> ReLU -> Output, with
    edit(the input's type); the host computes on the steps alone."""
    def case():
        t = z.TensorType(z.NormalizedQuantizedType([1.0], z.QuantizedScaleArray([0.5]), z.IntegerType.SInt8()),
                         [1, 4], z.Layout.Default(2))
        net, ops, inputs = chain(z.ReLU, t=t, data=[-6, -1, 3, 100], code="b")
        return Case(net, inputs, lambda: edit(t), SAME)
    return case


def layout_edited(edit, layout=lambda: z.Layout.Default(2), outcome=REFUSED):
    """Input [1, 4] of `layout` -> ReLU -> Output, with edit(the ReLU's output's layout)."""
    def case():
        net, ops, inputs = chain(z.ReLU, t=z.TensorType(FP32, [1, 4], layout()))
        return Case(net, inputs, lambda: edit(ops[1].outputs[0].tensorType().layout), outcome)
    return case


def memory_placed(mem, edit):
    """relu_neg with its ReLU's output in memory `mem`, with edit(that memory type): no result
    depends on where a host value lives."""
    def case():
        net, ops, inputs = relu_neg()
        m = mem()
        ops[1].outputs[0].setMType(m)
        return Case(net, inputs, lambda: edit(m), SAME)
    return case


LAYOUT_BUILDERS = ["N", "H", "W", "D", "C", "I", "O", "X", "n", "h", "w", "d", "c", "i", "o"]

TYPE_EDITS = {
    ("DataType", "setScale"): [("a quantized output's step", relu_typed(
        lambda t: t.setScale(z.QuantizedScaleArray([0.25]))))],
    ("DataType", "setZeroPoints"): [("a quantized output's", relu_typed(lambda t: t.setZeroPoints([3])))],
    ("DataType", "setStorageType"): [("a quantized output's to sint16", relu_typed(
        lambda t: t.setStorageType(z.IntegerType.SInt16())))],
    ("DataType", "setNormratio"): [("the input's", normalized_input(lambda t: t.setNormratio([2.0])))],
    ("TensorType", "setShape"): [
        ("a PReLU's alpha (an attribute), [2] to [2, 1]", alpha_edited(lambda p: p.tensorType().setShape([2, 1]))),
        ("a ReLU's output", relu_typed(lambda t: t.setShape([1, 8]), REFUSED))],
    ("TensorType", "setDimByAxis"): [("a ReLU's output", lambda: (lambda c: Case(
        c[0], c[2], lambda: c[1][1].outputs[0].tensorType().setDimByAxis("C", 8), REFUSED))(
        chain(z.ReLU, t=z.TensorType(FP32, [1, 4], z.Layout("NC")))))],
    ("TensorType", "setElementDtype"): [("a quantized output's", relu_typed(
        lambda t: t.setElementDtype(quantized_s8(0.25))))],
    ("TensorType", "setLayout"): [("a ReLU's output, named axes where the input's have none", relu_typed(
        lambda t: t.setLayout(z.Layout("NC")), SAME))],
    ("TensorType", "setMergedDistrs"): [("entries 2 and 3 valid", distr_edited(
        lambda t, d: t.setMergedDistrs([mask([2, 3])])))],
    ("TensorType", "createAddMergedDistr"): [("over axis 0, which the PruneAxis does not name", distr_edited(
        lambda t, d: t.createAddMergedDistr([0]), SAME))],
    ("TensorType", "mutateMergedDistr"): [("entries 2 and 3 valid, 0 and 1 not", distr_edited(
        lambda t, d: (t.mutateMergedDistr([1], 2, 4, True), t.mutateMergedDistr([1], 0, 2, False))))],
    ("MergedAxisDistr", "setValid"): [("entries 2 and 3, 0 and 1 no longer", distr_edited(
        lambda t, d: (d.setValid(2, 4), d.setUnvalid(0, 2))))],
    ("MergedAxisDistr", "setUnvalid"): [("entry 0, 2 valid", distr_edited(
        lambda t, d: (d.setUnvalid(0, 1), d.setValid(2, 3))))],
    ("MergedAxisDistr", "append"): [("a fifth entry", distr_edited(lambda t, d: d.append(1, True), REFUSED))],
    ("MergedAxisDistr", "setMergedAxis"): [("axis 0", distr_edited(lambda t, d: d.setMergedAxis([0]), REFUSED))],
    ("MergedAxisDistr", "setUValue"): [("", distr_edited(lambda t, d: d.setUValue(z.DistrUnvalidValue.NONE), SAME))],
    ("QuantizedScaleArray", "setAxis"): [("per row", per_channel_relu(
        lambda axis: z.QuantizedScaleArray([0.5, 0.25], axis)))],
    ("ExpQuantizedScaleArray", "setAxis"): [("per row", per_channel_relu(
        lambda axis: z.ExpQuantizedScaleArray([1, 1], [1, 2], [0.5, 0.25], axis)))],
    ("NormratioArray", "setAxis"): [("the input's", normalized_input(lambda t: t.getNormratio().setAxis(0)))],
    ("AxisUnit", "setUnit"): [("of a ReLU's output", layout_edited(
        lambda l: z.AxisUnit(l.get("c")).setUnit(2), lambda: z.Layout.Init().N().c(4), SAME))],
    ("Layout", "swapAxis"): [("a ReLU's output's", layout_edited(lambda l: l.swapAxis(0, 1), lambda: z.Layout("NC")))],
    ("Layout", "insertAxis"): [("a ReLU's output's", layout_edited(lambda l: l.insertAxis(0, z.AxisName("H"))))],
    ("Layout", "eraseAxis"): [("a ReLU's output's", layout_edited(lambda l: l.eraseAxis(0)))],
    ("OnChipMem", "setAddr"): [("", memory_placed(lambda: z.OnChipMem(0), lambda m: m.setAddr(64)))],
    ("ExternalMem", "setAddr"): [("", memory_placed(lambda: z.ExternalMem(0), lambda m: m.setAddr(64)))],
    ("ChunkMem", "setAddr"): [("", memory_placed(lambda: z.ChunkMem(0, 0), lambda m: m.setAddr(1, 64)))],
}
for letter in LAYOUT_BUILDERS:  # each adds an axis
    TYPE_EDITS[("Layout", letter)] = [("a ReLU's output's", layout_edited(
        lambda l, letter=letter: getattr(l, letter)(4) if letter.islower() else getattr(l, letter)()))]

# The members of the classes above, and of the others whose objects a type holds, that edit
# nothing in place (factories and reads).
TYPE_QUERIES = {
    "DataType": "bits bytes getNormratio getScale getStorageType getZeroPoints numElements",
    "ScalarType": "isBF16 isBool isFP16 isFP32 isFP64 isFPE6M9 isFPE7M8 isSInt isSInt16 isSInt32 isSInt64 "
                  "isSInt8 isSigned isTF32 isUInt isUInt16 isUInt32 isUInt64 isUInt8",
    "BoolType": "",
    "IntegerType": "SInt SInt16 SInt32 SInt64 SInt8 UInt UInt16 UInt32 UInt64 UInt8",
    "FloatType": "BF16 FP16 FP32 FP64 FPE6M9 FPE7M8 TF32 semantics",
    "BaseQuantizedType": "expressed_dtype storage_dtype",
    "QuantizedType": "scale zero_points",
    "CalibratedType": "max min sat",
    "NormalizedType": "normratio",
    "NormalizedQuantizedType": "",
    "TensorType": "dimSize element_dtype getChannel getDim getDimByAxis getMergedDistr hasNegativeDim isLayouted "
                  "layout merged_distrs shape",
    "Layout": "CheckAxisNameUpper Default HWIO NCHW NHWC OIHW axis_names get getAxisCharName getIndexOf has "
              "isDefault numAxis toString",
    "AxisName": "name",
    "AxisUnit": "unit",
    "MergedAxisDistr": "allSections isValid merged_axis totalNum totalUnvalidNum totalValidNum unvalidSections "
                       "uvalue validSections valid_mask",
    "QuantizedScale": "origin_scale",
    "ExpQuantizedScale": "exp m",
    "QuantizedScaleArray": "back empty front origin_scale size split",
    "ExpQuantizedScaleArray": "exp m",
    "NormratioArray": "axis data",
    "MemType": "",
    "HostMem": "",
    "OnChipMem": "addr",
    "ExternalMem": "addr",
    "ChunkMem": "chunk_id offset",
}
TYPE_BASES = (z.DataType, z.Layout, z.AxisName, z.MergedAxisDistr, z.QuantizedScale, z.QuantizedScaleArray,
              z.NormratioArray, z.MemType)


def type_classes():
    """Every class of the module whose objects a type or a memory type holds."""
    for name in sorted(dir(z)):
        cls = getattr(z, name)
        if isinstance(cls, type) and issubclass(cls, TYPE_BASES) and cls.__name__ == name:
            yield cls


def tearDownModule():
    if Files.dir is not None:
        shutil.rmtree(Files.dir)


class EditsAfterASessionTest(unittest.TestCase):
    """After any edit, a session's next forward gives what a new session made then gives (or
    an Error), never the results of the network as it was."""

    def test_every_member_is_a_row_or_edits_nothing(self):
        for name, cls in CLASSES.items():
            members = set(dir(cls)) - set(dir(object))
            for member in sorted(members):
                with self.subTest(cls=name, member=member):
                    self.assertTrue((name, member) in EDITS or member in QUERIES[name],
                                    "%s.%s is neither a row of EDITS nor listed as editing nothing" % (name, member))
                    attribute = getattr(cls, member)
                    if isinstance(attribute, property) and attribute.fset is not None:
                        self.assertIn((name, member), EDITS, "a settable property edits")
            for key in EDITS:
                if key[0] == name:
                    self.assertIn(key[1], members, "a row of a member %s does not have" % name)

    def test_operator_properties_are_counted_attributes(self):
        # Every settable property of an operator class stores an attribute of its class through
        # the IR library's attribute editor (Operation.setAttr), which the rows of setAttr and of
        # operator properties exercise: a property that is none of its class's attributes, or
        # one that stores past the editor (the edit count standing still), fails.
        for cls in operator_classes():
            op = cls.Init()
            for prop in setters(cls):
                with self.subTest(cls=cls.__name__, property=prop):
                    self.assertTrue(op.hasAttr(prop), "%s.%s is no attribute" % (cls.__name__, prop))
                    count = edit_count()
                    setattr(op, prop, getattr(op, prop))
                    self.assertGreater(edit_count(), count, "%s.%s is not counted" % (cls.__name__, prop))

    def forward_or_error(self, session, inputs):
        try:
            return raw(session.forward(inputs)), None
        except z.Error as e:
            return None, str(e)

    def check_row(self, make, view_of):
        """Runs one row with the session made on `view_of(net)`; the old session's results
        after the edit, or its Error."""
        case = make()
        target = view_of(case.net)
        old = host_session(target)
        if case.prepare:
            case.prepare(old)
        before = raw(old.forward(case.inputs))
        count = edit_count()
        case.edit()
        if case.outcome != KEPT:  # (a loader's row copies the network, which counts)
            self.assertGreater(edit_count(), count, "the edit is not counted")
        after, error = self.forward_or_error(old, case.inputs)
        if case.outcome == REFUSED:
            self.assertIsNotNone(error, "the old session ran what a new session refuses")
            view = case.net.view(0) if target is case.net else old.network_view
            error_of(lambda: host_session(view).forward(case.inputs))
            return
        # A new session on the same view, or on the network as it is now.
        new = host_session(case.net if target is case.net else old.network_view)
        if case.prepare:
            case.prepare(new)  # run as the old one runs (a callback: each operation on its own)
        now = raw(new.forward(case.inputs))
        self.assertIsNone(error, "the old session refused what a new session runs")
        if case.outcome == KEPT:
            self.assertEqual(after, before)
            self.assertNotEqual(now, before, "the row's edit changes nothing")
            return
        self.assertEqual(after, now)
        if case.outcome == FOLLOWS:
            self.assertNotEqual(now, before, "the row's edit changes nothing")
        else:
            self.assertEqual(now, before)
        self.assertEqual(raw(old.forward(case.inputs)), now)  # and again, current

    def check_rows(self, table):
        """Every row of `table`, on a session made from the network and on one from its view."""
        for (cls, member), variants in table.items():
            for variant, make in variants:
                for kind, view_of in [("the network", lambda net: net), ("net.view(0)", lambda net: net.view(0))]:
                    with self.subTest(member="%s.%s" % (cls, member), variant=variant, session=kind):
                        self.check_row(make, view_of)

    def test_rows_on_sessions_made_from_the_network_and_from_its_view(self):
        self.check_rows(EDITS)

    def test_every_member_of_a_type_is_a_row_or_edits_nothing(self):
        # The classes' own members (those they inherit are their bases' rows).
        for cls in type_classes():
            name = cls.__name__
            members = set(vars(cls)) - HANDLE_MEMBERS - {"clone", "__init__", "__doc__"}
            members = {m for m in members if not (m.startswith("__") and m.endswith("__"))}
            with self.subTest(cls=name):
                self.assertIn(name, TYPE_QUERIES, "a class no table here lists")
            for member in sorted(members):
                with self.subTest(cls=name, member=member):
                    self.assertTrue((name, member) in TYPE_EDITS or member in TYPE_QUERIES[name].split(),
                                    "%s.%s is neither a row of TYPE_EDITS nor listed as editing nothing"
                                    % (name, member))
                    attribute = vars(cls)[member]
                    if isinstance(attribute, property) and attribute.fset is not None:
                        self.assertIn((name, member), TYPE_EDITS, "a settable property edits")
        for cls, member in TYPE_EDITS:
            self.assertIn(member, vars(getattr(z, cls)), "a row of a member %s does not have" % cls)

    def test_type_rows_on_sessions_made_from_the_network_and_from_its_view(self):
        self.check_rows(TYPE_EDITS)

    def test_the_members_of_a_view(self):
        # The session's own view edited: its outputs in another order.
        for view_of in (lambda net: net.view(0), lambda net: net.view(1)):
            net, ops, inputs = relu_neg()
            ops[3].addInput(ops[1].outputs[0])
            view = view_of(net)
            s = host_session(view)
            first = raw(s.forward(inputs))
            count = edit_count()
            view.setOutputsOrderByValueIds([ops[1].outputs[0].v_id])
            self.assertGreater(edit_count(), count)
            self.assertEqual(raw(s.forward(inputs)), first[::-1])
            self.assertEqual(raw(s.forward(inputs)), raw(host_session(view).forward(inputs)))

    def test_the_outputs_of_a_whole_view_reordered_after_an_edit(self):
        # The outputs put in order are those of the network as it is (an Output added since the
        # view was made included); the view keeps them, and that order, from then on.
        net, ops, inputs = relu_neg()
        view = net.view(0)
        s = host_session(view)
        neg = raw(s.forward(inputs))
        net.addOp(z.Output([ops[1].outputs[0]]))
        view.setOutputsOrderByValueIds([ops[1].outputs[0].v_id])
        self.assertEqual([v.v_id for v in view.outputs()], [ops[1].outputs[0].v_id, ops[2].outputs[0].v_id])
        relu = [max(x, 0.0) for x in X]
        self.assertEqual(raw(s.forward(inputs)), [array("f", relu).tobytes()] + neg)
        net.addOp(z.Output([ops[0].outputs[0]]))
        self.assertEqual(len(view.outputs()), 2)

    def test_the_target_of_a_view(self):
        # A view's own target holds (reads, forwards and edits of the network's operations leave
        # it); a view of the whole network takes the network's when that changes, a view of part
        # of it keeps its own. No session computes with a target: its results stay.
        for kind, view_of, follows in (("net.view(0)", lambda net: net.view(0), True),
                                       ("net.view(1)", lambda net: net.view(1), False)):
            with self.subTest(kind):
                net, ops, inputs = relu_neg()
                view = view_of(net)
                s = host_session(view)
                first = raw(s.forward(inputs))
                pavo = net.ai_target
                self.assertTrue(view.ai_target.same_as(pavo))
                ferro = z.FerroTarget(z.FR760)
                count = edit_count()
                view.setAITarget(ferro)
                self.assertGreater(edit_count(), count)
                for edit in (lambda: None, lambda: ops[2].setName("n"),
                             lambda: net.addOp(z.Output([ops[1].outputs[0]]))):
                    edit()
                    self.assertTrue(view.ai_target.same_as(ferro))
                    self.assertTrue(net.ai_target.same_as(pavo))
                    self.assertEqual(raw(s.forward(inputs))[0], first[0])
                pallas = z.PallasTarget(z.PA540)
                net.setAITarget(pallas)
                self.assertTrue(view.ai_target.same_as(pallas if follows else ferro))
                self.assertTrue(view.toNetwork().ai_target.same_as(pallas if follows else ferro))
                # The network's changed, then the view's, with no read between: the view's holds.
                net.setAITarget(z.FerroTarget(z.FR770))
                other = z.PallasTarget(z.PA520)
                view.setAITarget(other)
                self.assertTrue(view.ai_target.same_as(other))
                self.assertEqual(raw(s.forward(inputs))[0], first[0])

    def test_a_view_of_part_of_the_network_is_refused_once_it_no_longer_holds(self):
        # A view of some operations keeps them: an edit that takes one of them out of the
        # network, or puts an operation between them, leaves a view no session can run.
        rows = [("replaceOpKeepUses of one in the middle", replaced_keeping_uses(relu_neg, 1),
                 "is no operation of its network any more"),
                ("replaceOpByIdKeepUses of the last", replaced_keeping_uses(relu_neg, 2, by_id=True),
                 "is no operation of its network any more"),
                ("insertOpById", INSERTED_BY_ID, "is made by no operation of the view and is none of its inputs"),
                ("removeOpById", lambda: (lambda c: Case(c[0], c[2], lambda: (c[1][3].setInput(0, c[1][1].outputs[0]),
                                                                                c[0].removeOpById(c[1][2].op_id))))(
                    relu_neg()), "is no operation of its network any more")]
        for name, make, reason in rows:
            with self.subTest(name):
                case = make()
                view = case.net.view(1)  # the operations after the Input
                s = host_session(view)
                x = case.inputs
                s.forward(x)
                case.edit()
                for text in (error_of(lambda: s.forward(x)), error_of(lambda: host_session(view))):
                    self.assertIn(reason, text)
                    self.assertIn("make the view (and a session on it) again", text)
                # A view made now runs, as a session made from it.
                self.assertEqual(raw(s.sub(1).forward(x)), raw(host_session(case.net.view(1)).forward(x)))

    def test_every_member_of_a_whole_view_reads_the_network_as_it_is(self):
        # Each reading member first on a view that has read the network as it was, then after
        # a Sigmoid is put in: what a view made now gives.
        members = QUERIES["NetworkView"] - HANDLE_MEMBERS - NETWORK_RECEIVER
        ops = relu_neg()[1]
        self.assertEqual(set(view_reads(ops, z.Sigmoid(ops[1].outputs[0]))), members)
        for member in sorted(members):
            with self.subTest(member):
                net, ops, inputs = relu_neg()
                sig = z.Sigmoid(ops[1].outputs[0])
                read = view_reads(ops, sig)[member]
                view = net.view(0)
                before = read(view)
                net.insertOpById(ops[2].op_id, sig)
                ops[2].setInput(0, sig.outputs[0])
                self.assertEqual(read(view), read(net.view(0)))
                if member not in ("ai_target", "network", "inputs", "outputs"):
                    self.assertNotEqual(read(view), before, "the row's edit changes nothing")
        # Two views compared: the same network, the same view.
        net, ops, inputs = relu_neg()
        view = net.view(0)
        self.assertTrue(structural_equal(view, net.view(0)))
        net.insertOpById(ops[2].op_id, z.Sigmoid(ops[1].outputs[0]))
        self.assertTrue(structural_equal(view, net.view(0)))

    def test_a_view_of_the_whole_network_is_the_network_as_it_is(self):
        net, ops, inputs = relu_neg()
        view = net.view(0)
        sig = z.Sigmoid(ops[1].outputs[0])
        net.insertOpById(ops[2].op_id, sig)
        ops[2].setInput(0, sig.outputs[0])
        self.assertEqual([op.op_id for op in view.ops], [op.op_id for op in net.ops])
        self.assertEqual([v.v_id for v in view.outputs()], [ops[2].outputs[0].v_id])
        part = net.view(1)
        net.removeOpById(ops[3].op_id)
        net.addOp(z.Output([ops[1].outputs[0]]))
        self.assertEqual([op.op_id for op in view.ops], [op.op_id for op in net.ops])
        self.assertEqual([v.v_id for v in view.outputs()], [ops[1].outputs[0].v_id])
        self.assertEqual([op.op_id for op in part.ops], [ops[1].op_id, sig.op_id, ops[2].op_id, ops[3].op_id])


class ConvolutionByHandTest(unittest.TestCase):
    def test_the_edited_convolution(self):
        net, ops, inputs = chain(lambda v: z.Conv2d(v, z.Params(buf([1, 1, 1, 1], [1, 1, 2, 2])), None, 1, 0, 1),
                                 t=nchw(1, 1, 4, 4))
        s = host_session(net)
        s.forward(inputs)
        setattrs(ops[1], stride_height=2, stride_width=2, pad_top=1, pad_bottom=1, pad_left=1, pad_right=1)
        x = [(i - 8) / 2 for i in range(16)]  # the input, 4 x 4

        def at(r, c):
            return x[4 * r + c] if 0 <= r < 4 and 0 <= c < 4 else 0.0
        expected = [sum(at(2 * i - 1 + a, 2 * j - 1 + b) for a in (0, 1) for b in (0, 1))
                    for i in range(3) for j in range(3)]
        self.assertEqual(values(s.forward(inputs)[0]), expected)

    def test_new_weights_and_bias_are_used(self):
        net, ops, inputs = conv_net()
        s = host_session(net)
        self.assertEqual(values(s.forward(inputs)[0]), conv_by_hand(W, B))
        ops[1].setInput(1, z.Params(buf(W2, [2, 2, 3, 3])))
        self.assertEqual(values(s.forward(inputs)[0]), conv_by_hand(W2, B))
        ops[1].setInput(2, z.Params(buf(B2, [2])))
        self.assertEqual(values(s.forward(inputs)[0]), conv_by_hand(W2, B2))


class EditsInPlaceByHandTest(unittest.TestCase):
    """What an old session gives after some of the edits in place above, computed here."""

    def test_a_parameter_attribute_retyped(self):
        net, ops, inputs, alpha = prelu_net()
        s = host_session(net)
        x = [-1, -2, -4, -8]  # [2, 2]
        self.assertEqual(values(s.forward(inputs)[0]), [x[i] * [0.5, 0.25][i % 2] for i in range(4)])
        alpha.tensorType().setShape([2, 1])
        self.assertEqual(values(s.forward(inputs)[0]), [x[i] * [0.5, 0.25][i // 2] for i in range(4)])

    def test_the_entries_a_distribution_keeps(self):
        net, ops, inputs = prune_net()
        s = host_session(net)
        self.assertEqual(values(s.forward(inputs)[0]), X[:2])
        d = ops[0].outputs[0].tensorType().merged_distrs[0]
        d.setValid(2, 4)
        d.setUnvalid(0, 2)
        self.assertEqual(values(s.forward(inputs)[0]), X[2:])

    def test_the_axis_of_per_channel_steps(self):
        case = per_channel_relu(lambda axis: z.QuantizedScaleArray([0.5, 0.25], axis))()
        s = host_session(case.net)
        real = [8 * 0.5, 4 * 0.5, 6 * 0.5, 2 * 0.5]  # the input's codes times its step, [2, 2]

        def codes(step_of):
            return bytes(array("b", [int(real[i] / step_of(i)) for i in range(4)]))
        self.assertEqual(raw(s.forward(case.inputs)), [codes(lambda i: [0.5, 0.25][i % 2])])
        case.edit()
        self.assertEqual(raw(s.forward(case.inputs)), [codes(lambda i: [0.5, 0.25][i // 2])])


class FailedRefreshTest(unittest.TestCase):
    def steps(self, s):
        return [(op.op_id, backend, list(ins), list(outs)) for op, backend, func, ins, outs in s.getForwards()]

    def test_a_refresh_that_fails_leaves_the_steps_as_they_were(self):
        net, ops, inputs = quantized_conv()
        conv = ops[1]
        s = host_session(net)
        before = raw(s.forward(inputs))
        steps = self.steps(s)
        self.assertEqual([(op_id, ins) for op_id, _, ins, _ in steps],
                         [(conv.op_id, [ops[0].outputs[0].v_id, conv.inputs[1].v_id])])
        w = z.Params(s8_weights(0.25))
        w.setData(array("b", [1, 1, -2, 4]).tobytes())
        conv.setInput(1, w)
        conv.setAttr("cut_scale", z.QuantizedScaleArray([0.0]))
        for _ in range(2):
            self.assertIn("requantization scale 0 (cut_scale) is 0", error_of(lambda: s.forward(inputs)))
            after = self.steps(s)
            self.assertEqual([(a[0], a[2], a[3]) for a in after], [(b[0], b[2], b[3]) for b in steps])
            self.assertTrue(all(a[1].same_as(b[1]) for a, b in zip(after, steps)))
        conv.setAttr("cut_scale", z.QuantizedScaleArray([0.25]))
        now = raw(s.forward(inputs))
        self.assertEqual(now, raw(host_session(net).forward(inputs)))
        self.assertNotEqual(now, before)
        self.assertEqual(self.steps(s)[0][2], [ops[0].outputs[0].v_id, w.v_id])


    def test_a_failed_refresh_puts_back_the_parameter_tensors_too(self):
        # The convolution's weights are copied again when it is made again: the failed refresh
        # puts their tensor back with the steps, so the step kept after the undo still reads it.
        net, ops, inputs = quantized_conv()
        s = host_session(net)
        before = raw(s.forward(inputs))
        ops[1].setAttr("cut_scale", z.QuantizedScaleArray([0.0]))
        self.assertIn("requantization scale 0 (cut_scale) is 0", error_of(lambda: s.forward(inputs)))
        ops[1].setAttr("cut_scale", z.QuantizedScaleArray([0.25]))
        self.assertEqual(raw(s.forward(inputs)), before)

    def test_kernels_replaced_before_the_failure_are_put_back(self):
        # The ReLU is made again before the convolution after it is refused (a reflected border
        # as wide as its input); with both edits undone the old ReLU runs again.
        net, ops, inputs = chain(z.ReLU, lambda v: z.Conv2d(v, z.Params(buf([2.0], [1, 1, 1, 1])), None, 1, 1, 1, 1,
                                                            z.REFLECT), t=nchw(1, 1, 3, 3))
        relu, conv = ops[1], ops[2]
        s = host_session(net)
        before = raw(s.forward(inputs))

        def pads(n):
            setattrs(conv, pad_top=n, pad_bottom=n, pad_left=n, pad_right=n)
            conv.inferResults(True)
        relu.max_value = 1.0
        pads(3)
        self.assertIn("a reflected border of 3 needs an input wider than that", error_of(lambda: s.forward(inputs)))
        relu.max_value = float("inf")
        pads(1)
        self.assertEqual(raw(s.forward(inputs)), before)


# --------------------------------------------------------------------------
# What a refresh makes again and compares.

class RefreshTest(unittest.TestCase):
    def test_every_operation_reading_a_params_is_made_again_with_one_of_them(self):
        # Two convolutions read one weights Params; data written into it is no edit, but the first
        # convolution's new bias makes it again, which copies the weights again: the second
        # convolution is made again too, so both compute with the data written.
        w = z.Params(buf(W, [2, 2, 3, 3]))
        net, ops, inputs = chain(lambda v: z.Conv2d(v, w, z.Params(buf(B, [2])), 1, 1, 1),
                                 lambda v: z.Conv2d(v, w, z.Params(buf(B2, [2])), 1, 1, 1),
                                 t=nchw(1, 2, 5, 5), data=IMAGE)
        s = host_session(net)
        before = raw(s.forward(inputs))
        w.setData(array("f", W2).tobytes())
        self.assertEqual(raw(s.forward(inputs)), before)
        ops[1].setInput(2, z.Params(buf([1.0, 1.0], [2])))
        now = raw(host_session(net).forward(inputs))
        self.assertNotEqual(now, before)
        self.assertEqual(raw(s.forward(inputs)), now)

    def test_data_written_is_read_again_with_an_operation_run_as_one_with_its_reader(self):
        # The convolution and the ReLU after it run as one; the ReLU edited makes them again
        # together, and the convolution's weights are read again with them (as a new session
        # reads them), whether the two run as one or, with a callback, one by one.
        for observed in (False, True):
            with self.subTest(observed=observed):
                net, ops, inputs = conv_net(then=[z.ReLU])
                s = host_session(net)
                if observed:
                    callback_set(s)
                before = raw(s.forward(inputs))
                z.Params(ops[1].inputs[1]).setData(array("f", W2).tobytes())
                self.assertEqual(raw(s.forward(inputs)), before)
                ops[2].max_value = 2.0
                self.assertEqual(values(s.forward(inputs)[0]), [min(max(c, 0.0), 2.0) for c in conv_by_hand(W2, B)])

    def test_the_values_an_operation_makes_are_compared(self):
        # A ReLU's output replaced by a new value of the same type, read by the Output.
        net, ops, inputs = chain(z.ReLU)
        s = host_session(net)
        before = raw(s.forward(inputs))
        y = z.Value("y", row(4))
        ops[1].setOutput(0, y)
        ops[2].setInput(0, y)
        self.assertEqual(raw(s.forward(inputs)), before)
        self.assertEqual([v.v_id for v in s.network_view.outputs()], [y.v_id])

    def test_an_output_read_between_operations_run_as_one(self):
        # An Output added for the convolution's result, which its ReLU read alone: the two are
        # run one by one from then on.
        net, ops, inputs = conv_net(then=[z.ReLU])
        s = host_session(net)
        s.forward(inputs)
        net.addOp(z.Output([ops[1].outputs[0]]))
        conv = conv_by_hand(W, B)
        self.assertEqual([values(t) for t in s.forward(inputs)], [[max(c, 0.0) for c in conv], conv])


class ConstantOutputTest(unittest.TestCase):
    """An Output that reads a parameter: the network runs, returning the parameter's data."""

    def constant_net(self):
        """relu_neg whose Output reads the parameter P too."""
        net, ops, inputs = relu_neg()
        p = z.Params(buf([1, 2, 3], [3]))
        ops[3].addInput(p)
        return net, ops, inputs, p

    def test_a_parameter_as_an_output(self):
        relu_then_neg = [-max(x, 0.0) for x in X]
        for kind, view_of in [("the network", lambda net: net), ("net.view(0)", lambda net: net.view(0)),
                              ("net.view(1)", lambda net: net.view(1))]:
            with self.subTest(kind):
                net, ops, inputs, p = self.constant_net()
                s = host_session(view_of(net))
                out = s.forward(inputs)
                self.assertEqual([values(t) for t in out], [relu_then_neg, [1, 2, 3]])
                memoryview(out[1]).cast("B").cast("f")[0] = 7  # the caller's copy
                self.assertEqual(values(s.forward(inputs)[1]), [1, 2, 3])
                p.setData(array("f", [4, 5, 6]).tobytes())  # no edit: the session's copy stays
                self.assertEqual(values(s.forward(inputs)[1]), [1, 2, 3])
        # The Output moved to another parameter (an edit): what a new session gives.
        net, ops, inputs, p = self.constant_net()
        s = host_session(net)
        s.forward(inputs)
        ops[3].setInput(1, z.Params(buf([8, 9], [2])))
        self.assertEqual(values(s.forward(inputs)[1]), [8, 9])

    def test_the_quantizer_runs_it(self):
        net = self.constant_net()[0]
        folder = tempfile.mkdtemp()
        try:
            os.mkdir(os.path.join(folder, "data"))
            with open(os.path.join(folder, "data", "x.bin"), "wb") as f:
                f.write(array("f", X).tobytes())
            qt.run(net, qt.QuantizerOptions(qt.ftmp, os.path.join(folder, "data"), "", qt.pavo,
                                            os.path.join(folder, "log"), os.path.join(folder, "jr"), qt.null,
                                            qt.tensor, z.IntegerType.SInt8()))
        finally:
            shutil.rmtree(folder)
        self.assertTrue(z.Params(net.ops[-1].inputs[1]).tensorType().element_dtype.type_is(z.QuantizedType))


# --------------------------------------------------------------------------
# Sessions and scripts sharing a backend: each step runs what was made for it, whatever is
# made on the backend for the same operations afterwards.

def conv16_relu():
    """Input [1, 16, 4, 4] -> Conv2d 16 x 16 x 3 x 3 (pad 1) -> ReLU -> Output (run as one)."""
    w = z.Params(buf([((i * 7) % 11 - 5) / 8 for i in range(16 * 16 * 9)], [16, 16, 3, 3]))
    return chain(lambda v: z.Conv2d(v, w, None, 1, 1, 1), z.ReLU, t=nchw(1, 16, 4, 4))


def batch_norm():
    """Input [1, 4, 1, 2] -> BatchNorm2d (variance, mean) -> Output."""
    return chain(lambda v: z.BatchNorm2d(v, z.Params(buf([1, 2, 3, 4], [4])), z.Params(buf([0.5, 0, 0, 1], [4]))),
                 t=nchw(1, 4, 1, 2))


class Shared:
    """A network, its inputs, the operation edited and the edit with its undo."""

    def __init__(self, net, inputs, op, edit, undo):
        self.net, self.inputs, self.op, self.edit, self.undo = net, inputs, op, edit, undo


def input_replaced(make, position, index, data):
    """Input `index` of operation `position` of make()'s network replaced by a new Params of
    `data`, of its shape."""
    def case():
        net, ops, inputs = make()
        op = ops[position]
        old = op.inputs[index]
        return Shared(net, inputs, op, lambda: op.setInput(index, z.Params(buf(data, old.tensorType().shape))),
                      lambda: op.setInput(index, old))
    return case


def attribute_set(make, position, name, value):
    """Attribute `name` of operation `position` of make()'s network set to value()."""
    def case():
        net, ops, inputs = make()
        op = ops[position]
        old = op.getAttr(name)
        return Shared(net, inputs, op, lambda: op.setAttr(name, value()), lambda: op.setAttr(name, old))
    return case


def output_retyped():
    net, ops, inputs = quantized_relu()
    y = ops[1].outputs[0]
    return Shared(net, inputs, ops[1], lambda: y.setDType(s8_row(0.25)), lambda: y.setDType(s8_row(0.5)))


SHARED_KINDS = [
    ("Conv2d weights, 2 channels", input_replaced(conv_net, 1, 1, W2)),
    ("Conv2d weights, 16 channels, run as one with a ReLU", input_replaced(
        conv16_relu, 1, 1, [((i * 5) % 7 - 3) / 4 for i in range(16 * 16 * 9)])),
    ("Conv2d bias", input_replaced(conv_net, 1, 2, B2)),
    ("BatchNorm2d mean", attribute_set(batch_norm, 1, "mean", lambda: z.Params(buf([1, 1, 1, 1], [4])))),
    ("BatchNorm2d variance", attribute_set(batch_norm, 1, "variance", lambda: z.Params(buf([9, 9, 9, 9], [4])))),
    ("ReLU max_value, run as one with a Conv2d", attribute_set(lambda: conv_net(then=[z.ReLU]), 2, "max_value",
                                                               lambda: 1.0)),
    ("Hardtanh max_val", attribute_set(lambda: chain(z.Hardtanh), 1, "max_val", lambda: 2.5)),
    ("ReLU alpha", attribute_set(lambda: chain(z.ReLU), 1, "alpha", lambda: 0.5)),
    ("PReLU alpha, a Params attribute", attribute_set(lambda: prelu_net()[:3], 1, "alpha",
                                                      lambda: z.Params(buf([2.0, 4.0], [2])))),
    ("Softmax axis", attribute_set(lambda: chain(z.Softmax, t=z.TensorType(FP32, [1, 2, 3], z.Layout.Default(3))),
                                   1, "axis", lambda: 1)),
    ("a quantized Conv2d's cut_scale", attribute_set(quantized_conv, 1, "cut_scale",
                                                     lambda: z.QuantizedScaleArray([0.5]))),
    ("a quantized ReLU's output step", output_retyped),
]


def other_session(make):
    """A road of another session on the backends of session `s`: returns a function giving its
    results."""
    def road(s, case):
        other = make(s, case)
        return lambda: raw(other.forward(case.inputs))
    return road


def script(act):
    """A script's own call on the backend of session `s`; gives no results."""
    def road(s, case):
        return lambda: act(s.backends[0], case)
    return road


SHARED_ROADS = [
    ("s.sub(0)", other_session(lambda s, case: s.sub(0))),
    ("Session.CreateWithBackends", other_session(lambda s, case: q.Session.CreateWithBackends(case.net, s.backends))),
    ("Session.CreateByOrder", other_session(lambda s, case: q.Session.CreateByOrder(
        case.net, s.backends, [q.HostDevice.Default()]))),
    ("Backend.initOp", script(lambda b, case: b.initOp(case.op))),
    ("Backend.init", script(lambda b, case: b.init(case.net, q.HostDevice.Default()))),
]


class SharedBackendsTest(unittest.TestCase):
    """Another session on a session's backends, or a script's own initialisation on them, makes
    kernels for an edited operation; with the edit undone, the session computes the network as
    it is, as a new session does."""

    def test_what_another_makes_on_a_shared_backend_is_not_run_by_a_step(self):
        for road_name, road in SHARED_ROADS:
            for kind, make in SHARED_KINDS:
                with self.subTest(road=road_name, kind=kind):
                    case = make()
                    x = case.inputs
                    s = host_session(case.net)
                    before = raw(s.forward(x))
                    other = road(s, case)
                    case.edit()
                    edited = raw(host_session(case.net).forward(x))
                    self.assertNotEqual(edited, before, "the row's edit changes nothing")
                    got = other()
                    if got is not None:
                        self.assertEqual(got, edited)
                    case.undo()
                    self.assertEqual(raw(host_session(case.net).forward(x)), before)
                    self.assertEqual(raw(s.forward(x)), before)
                    if got is not None:
                        self.assertEqual(other(), before)

    def test_a_forward_computes_the_network_as_it_was_when_it_started(self):
        # A pre-callback caps the ReLU after it and runs a sub-session sharing the backend, which
        # makes the capped ReLU there: the running forward still computes the network as it was
        # when it started, the next one the network as it is.
        net, ops, inputs = chain(z.Neg, z.ReLU)
        neg, relu = ops[1], ops[2]
        s = host_session(net)
        sub = s.sub(0)
        old = raw(s.forward(inputs))
        seen = []

        def pre(session, op, backend, tensors):
            if op.op_id == neg.op_id and not seen:
                relu.max_value = 1.0
                seen.append(raw(sub.forward(inputs)))
        s.setPreCallBack(pre)
        during = raw(s.forward(inputs))
        new = raw(host_session(net).forward(inputs))
        self.assertNotEqual(new, old)
        self.assertEqual(seen, [new])
        self.assertEqual(during, old)
        self.assertEqual(raw(s.forward(inputs)), new)

    def test_the_functions_of_the_steps_run_what_was_made_for_them(self):
        # Session.getForwards hands out each step's function: it runs the step's kernels, whatever
        # a script made on the backend since; given another operation, the backend's own.
        net, ops, inputs = chain(z.ReLU)
        relu = ops[1]
        s = host_session(net)
        (op, backend, func, ins, outs), = s.getForwards()
        relu.max_value = 1.0
        backend.initOp(relu)
        capped = backend.forwardOp(relu, inputs)
        self.assertEqual(values(capped[0]), [0.0, 0.0, 0.5, 1.0])
        self.assertEqual(values(func(relu, inputs, [], backend)[0]), [0.0, 0.0, 0.5, 3.0])
        other = z.ReLU(ops[0].outputs[0], 0.0, 2.0)
        self.assertEqual(values(func(other, inputs, [], backend)[0]), [0.0, 0.0, 0.5, 2.0])
        self.assertEqual(values(backend.getForwardFunc(relu)(relu, inputs, [], backend)[0]), values(capped[0]))


# --------------------------------------------------------------------------
# The FR760 backend plans its memory by the values' ids and sizes: after an edit it plans
# again (at initOp and apply) until it is applied, and then refuses an operation its plan no
# longer holds.

def fr760_type(width):
    return z.TensorType(FP32, [1, width], z.Layout.Default(2))


def hardop(v, tag, weights=64):
    h = z.HardOp([v], [z.Params(bytearray(bytes([65 + tag]) * 32))], [z.Params(bytearray(weights))], [tag], {})
    h.inferResults([fr760_type(256)])
    return h


def fr760_chain():
    """Input [1, 256] -> two hardware operators -> Output."""
    net = z.Network("fr", z.ONNX, "1.0")
    ops = [z.Input(fr760_type(256))]
    net.addOp(ops[0])
    for tag in range(2):
        ops.append(hardop(ops[-1].outputs[0], tag))
        net.addOp(ops[-1])
    ops.append(z.Output([ops[-1].outputs[0]]))
    net.addOp(ops[-1])
    return net, ops


def fr760_edits():
    """(name, edit(net, ops) -> what the plan made after it must hold: (value, byte size))."""
    def retyped(net, ops):
        v = ops[1].outputs[0]
        v.setDType(fr760_type(512))
        ops[2].outputs[0].setDType(fr760_type(512))
        return v, 2048

    def renamed(net, ops):
        v = ops[1].outputs[0]
        v.setId(v.v_id + 1000)
        return v, 1024

    def replaced(net, ops):
        h = hardop(ops[1].inputs[0], 7)
        net.replaceOpKeepUses(ops[1], h)
        return h.outputs[0], 1024

    def weights_replaced(net, ops):
        donor = hardop(ops[2].inputs[0], 9, weights=4096)  # bound to no network: lends its list
        ops[2].setAttr("params", donor.getAttr("params"))
        return [p for p in ops[2].paramsAttrs(True) if p.storageBytes() == 4096][0], 4096

    return [("Value.setDType", retyped), ("Value.setId", renamed), ("Network.replaceOpKeepUses", replaced),
            ("a hardware operator's weights put in place (setAttr)", weights_replaced)]


class FR760AfterEditsTest(unittest.TestCase):
    def test_planned_again_until_applied_then_refused(self):
        board = q.Device.Open("sim-fr760://6")
        for name, edit in fr760_edits():
            with self.subTest(name, path="initOp and apply before it is applied"):
                net, ops = fr760_chain()
                bo = q.Backend.Create(fb.FR760Backend, net, board)
                v, size = edit(net, ops)
                bo.initOp(ops[2])
                bo.apply()
                info = fb.FR760Backend(bo).value_info
                self.assertIn(v.v_id, info)
                self.assertEqual(info[v.v_id].byte_size, size)
                bo.deinit()
            with self.subTest(name, path="a session's forward once applied"):
                net, ops = fr760_chain()
                s = q.Session.Create([fb.FR760Backend], net, [board])
                s.apply()
                image = [q.Tensor(bytearray(1024), fr760_type(256))]
                self.assertIn("FR760 hardware not available", error_of(lambda: s.forward(image)))
                edit(net, ops)
                self.assertIn("no longer fits operation", error_of(lambda: s.forward(image)))
                s.backends[0].deinit()
                s.apply()
                self.assertIn("FR760 hardware not available", error_of(lambda: s.forward(image)))
                s.backends[0].deinit()


if __name__ == "__main__":
    unittest.main()

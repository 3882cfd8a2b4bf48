"""Backends and sessions on the host backend: creation, forwards, callbacks,
profiles, logs, dumps and snapshots."""
import os
import shutil
import struct
import sys
import tempfile
import threading
import unittest
from array import array

import orvane.ambra as ambra
import orvane.qorm as q
import orvane.zemi as z

from zemi_testing import error_of, run_empty_handle_table, run_python


def buf(values, shape, code="f"):
    return memoryview(array(code, values)).cast("B").cast(code, shape)


T = z.TensorType(z.FloatType.FP32(), [1, 1, 3, 3], z.Layout("NCHW"))
IMAGE = [1, -2, 3, -4, 5, -6, 7, -8, 9]


def small_net():
    """Input -> Conv2d (2x2 identity-diagonal kernel) -> Maximum(y, y) -> Minimum(y, 0-ish) -> Output."""
    net = z.Network("n", z.ONNX, "1.0")
    x = z.Input([T])
    net.addOp(x)
    c = z.Conv2d(x.outputs[0], z.Params(buf([1, 0, 0, 1], [1, 1, 2, 2])), None, 1, 0, 1)
    net.addOp(c)
    m = z.Maximum(c.outputs[0], c.outputs[0])
    net.addOp(m)
    k = z.Minimum(m.outputs[0], c.outputs[0])
    net.addOp(k)
    net.addOp(z.Output([k.outputs[0]]))
    return net, c, m, k


def host_session(net, view=None):
    return q.Session.Create([ambra.Ambra], net.view(0) if view is None else view, [q.HostDevice.Default()])


def values(tensor):
    return memoryview(tensor).cast("B").cast("f").tolist()


CONV = [6.0, -8.0, -12.0, 14.0]


def snapshot_parts(data):
    """A snapshot file cut where docs/session-snapshot.md says: the head (magic, version,
    network, parameters), the view's operation ids, the backends' bytes, the bindings as
    (operation id, backend index) pairs and the settings."""
    pos = 8
    for _ in range(2):
        pos += 8 + struct.unpack_from("<Q", data, pos)[0]
    head = data[:pos]
    n = struct.unpack_from("<I", data, pos)[0]
    ops = list(struct.unpack_from("<%dq" % n, data, pos + 4))
    pos = start = pos + 4 + 8 * n
    pos += 4
    for _ in range(struct.unpack_from("<I", data, start)[0]):
        pos += 8 + struct.unpack_from("<Q", data, pos)[0]
    backends = data[start:pos]
    n = struct.unpack_from("<I", data, pos)[0]
    bindings = [struct.unpack_from("<qI", data, pos + 4 + 12 * i) for i in range(n)]
    return head, ops, backends, bindings, data[pos + 4 + 12 * n:]


def snapshot_bytes(head, ops, backends, bindings, flags):
    return (head + struct.pack("<I%dq" % len(ops), len(ops), *ops) + backends + struct.pack("<I", len(bindings))
            + b"".join(struct.pack("<qI", *b) for b in bindings) + flags)


class SessionForwardTest(unittest.TestCase):
    def test_forward_callbacks_and_profile(self):
        net, c, m, k = small_net()
        s = host_session(net)
        s.enableTimeProfile(True)
        seen = []
        s.setPreCallBack(lambda ses, op, be, ts: seen.append(("pre", op.op_id, len(ts))))
        s.setPostCallBack(lambda ses, op, be, ts: seen.append(("post", op.op_id, len(ts))))
        out = s.forward([q.Tensor(array("f", IMAGE), T)])
        self.assertEqual(memoryview(out[0]).tolist(), [[[[6.0, -8.0], [-12.0, 14.0]]]])
        self.assertEqual(seen, [("pre", c.op_id, 2), ("post", c.op_id, 1), ("pre", m.op_id, 2),
                                ("post", m.op_id, 1), ("pre", k.op_id, 2), ("post", k.op_id, 1)])
        profile = s.timeProfileResults()
        self.assertEqual(set(profile), {c.op_id, m.op_id, k.op_id})
        for times in profile.values():
            self.assertEqual((type(times), len(times)), (tuple, 4))
            total, copy, compute, other = times
            self.assertLessEqual(copy + compute, total + 1e-9)
            self.assertGreaterEqual(other, 0.0)
        self.assertGreater(s.totalTime(), 0.0)
        self.assertIs(type(s.backends[0]), q.Backend)
        self.assertTrue(s.network_view.same_as(s.network_view))
        self.assertEqual(set(s.backendBindings()), {c.op_id, m.op_id, k.op_id})
        steps = s.getForwards()
        self.assertEqual([(st[0].op_id, st[3], st[4]) for st in steps][0][0], c.op_id)
        self.assertEqual(steps[1][3], [c.outputs[0].v_id] * 2)

    def test_profile_off_is_empty(self):
        net = small_net()[0]
        s = host_session(net)
        s.forward([q.Tensor(array("f", IMAGE), T)])
        self.assertEqual(s.timeProfileResults(), {})

    def test_callback_list_changes_are_not_seen_data_changes_are(self):
        net, c, m, k = small_net()
        s = host_session(net)

        def post(ses, op, be, ts):
            if op.op_id == c.op_id:
                ts.append(ts[0])      # the runtime's list stays as it was
                memoryview(ts[0]).cast("B").cast("f")[0] = 100.0  # the data is shared
        s.setPostCallBack(post)
        out = s.forward([q.Tensor(array("f", IMAGE), T)])
        self.assertEqual(values(out[0]), [100.0, -8.0, -12.0, 14.0])

    def test_exception_reaches_the_caller_and_the_session_stays_usable(self):
        net = small_net()[0]
        s = host_session(net)

        def boom(*args):
            raise ValueError("from the callback")
        s.setPreCallBack(boom)
        with self.assertRaises(ValueError):
            s.forward([q.Tensor(array("f", IMAGE), T)])
        s.setPreCallBack(None)
        self.assertEqual(values(s.forward([q.Tensor(array("f", IMAGE), T)])[0]), CONV)
        with self.assertRaises(TypeError):
            s.setPreCallBack(3)

    def test_input_checks(self):
        net = small_net()[0]
        s = host_session(net)
        bad_shape = z.TensorType(z.FloatType.FP32(), [1, 1, 3, 2], z.Layout("NCHW"))
        cases = [[], [q.Tensor(array("f", IMAGE), T)] * 2, [q.Tensor(array("f", IMAGE[:6]), bad_shape)],
                 [q.Tensor(T)]]
        for inputs in cases:
            with self.subTest(n=len(inputs)):
                with self.assertRaises(z.Error):
                    s.forward(inputs)

    def test_forward_into_given_outputs(self):
        net = small_net()[0]
        s = host_session(net)
        result = q.Tensor(z.TensorType(z.FloatType.FP32(), [1, 1, 2, 2], z.Layout("NCHW")))
        result.mallocOn(q.HostDevice.MemRegion())
        self.assertIsNone(s.forward(inputs=[q.Tensor(array("f", IMAGE), T)], outputs=[result]))
        self.assertEqual(values(result), CONV)

    def test_step_to_and_sub(self):
        net, c, m, k = small_net()
        s = host_session(net)
        inp = q.Tensor(array("f", IMAGE), T)
        self.assertEqual(values(s.stepTo(c.op_id, [inp])[0]), CONV)
        with self.assertRaises(z.Error):
            s.stepTo(12345, [inp])
        tail = s.sub(2)  # Maximum, Minimum, Output: reads the conv's output from outside
        self.assertEqual(len(tail.network_view.inputs()), 1)
        conv_out = q.Tensor(array("f", CONV), c.outputs[0].tensorType())
        self.assertEqual(values(tail.forward([conv_out])[0]), CONV)
        self.assertEqual(len(s.sub(1, 2).getForwards()), 1)

    def test_threads_and_python_threads_agree(self):
        net = small_net()[0]
        results = []
        for n in (1, 4):
            ambra.Ambra.setThreadsNum(n)
            results.append(values(host_session(net).forward([q.Tensor(array("f", IMAGE), T)])[0]))
        ambra.Ambra.setThreadsNum(4)
        self.assertEqual(results[0], results[1])
        box = []
        worker = threading.Thread(
            target=lambda: box.append(values(host_session(net).forward([q.Tensor(array("f", IMAGE), T)])[0])))
        worker.start()
        worker.join()
        self.assertEqual(box, [CONV])

    def test_a_forward_while_one_runs_raises_at_once(self):
        # In a child: without the refusal these calls hang the interpreter.
        result = run_python("""
            import sys, threading
            sys.path[:0] = %r
            from test_session import *
            net, c, m, k = small_net()
            s = host_session(net)
            image = lambda: [q.Tensor(array("f", IMAGE), T)]
            calls = {
                "forward": lambda ses: ses.forward(image()),
                "forward into outputs": lambda ses: ses.forward(image(), [q.Tensor(T)]),
                "stepTo": lambda ses: ses.stepTo(c.op_id, image()),
                "forward on a copy": lambda ses: q.Session(ses).forward(image()),
            }

            def on_thread(call, ses):
                box = []
                def run():
                    try:
                        call(ses)
                        box.append("ran")
                    except z.Error as e:
                        box.append(str(e))
                worker = threading.Thread(target=run)
                worker.start()
                worker.join()
                return box[0]

            def inline(call, ses):
                try:
                    call(ses)
                    return "ran"
                except z.Error as e:
                    return str(e)

            for where in ("pre", "post"):
                for name, call in calls.items():
                    for how in (inline, on_thread):
                        seen = []
                        def callback(ses, op, be, ts, call=call, how=how):
                            if op.op_id == m.op_id:
                                seen.append(how(call, ses))
                        setter = s.setPreCallBack if where == "pre" else s.setPostCallBack
                        setter(callback)
                        out = s.forward(image())
                        setter(None)
                        print(where, name, how.__name__, values(out[0]), seen)
        """ % (sys.path,))
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 16, result.stdout)
        for line in lines:
            with self.subTest(line=line):
                self.assertIn(str(CONV), line)  # the running forward completes
                self.assertIn("the session is running a forward already", line)


class SessionCreationTest(unittest.TestCase):
    def test_unsupported_operation_and_unequal_lists(self):
        net = z.Network("h", z.ONNX, "1.0")
        x = z.Input([T])
        net.addOp(x)
        h = z.HardOp([x.outputs[0]], [], [], [], {})
        h.inferResults([T])
        net.addOp(h)
        net.addOp(z.Output([h.outputs[0]]))
        with self.assertRaises(z.Error) as caught:
            host_session(net)
        self.assertIn(str(h.op_id), str(caught.exception))
        self.assertIn("HardOpNode", str(caught.exception))
        with self.assertRaises(z.Error):
            q.Session.Create([ambra.Ambra], small_net()[0].view(0), [])

    def test_backend_types_by_key(self):
        class NoKey:
            pass

        class NotBackend:
            type_key = "orvane::zemi::Conv2dNode"
        view = small_net()[0].view(0)
        with self.assertRaises(AttributeError):
            q.Session.Create([NoKey], view, [q.HostDevice.Default()])
        with self.assertRaises(z.Error) as caught:
            q.Backend.Create(NotBackend, view, q.HostDevice.Default())
        self.assertIn("type_key: orvane::zemi::Conv2dNode is NOT a Backend Type", str(caught.exception))
        with self.assertRaises(TypeError):
            q.Backend.Create(ambra.Ambra.Init(), view, q.HostDevice.Default())
        with self.assertRaises(TypeError):
            q.Session.CreateWithSnapshot("x", [ambra.Ambra.Init()], [q.HostDevice.Default()])

    def test_network_stands_for_its_whole_view(self):
        net = small_net()[0]
        s = q.Session.Create([ambra.Ambra], net, [q.HostDevice.Default()])
        self.assertEqual(values(s.forward([q.Tensor(array("f", IMAGE), T)])[0]), CONV)

    def test_empty_handles(self):
        rows = run_empty_handle_table(self, """
            import orvane.qorm as q
            calls = {"Session": (q.Session(), ["o.forward([])", "o.sub(0)", "o.totalTime()", "o.backends",
                                             "o.getForwards()", "o.setLogIO(True)", "o.dumpSnapshot('x')"]),
                     "Backend": (q.Backend(), ["o.network_view", "o.apply()",
                                             "o.fork()", "o.deinit()", "o.getForwardFunc()"])}
        """)
        for name, expr, outcome in rows:
            self.assertIn("empty", outcome, (name, expr))


FP32, FP64 = z.FloatType.FP32(), z.FloatType.FP64()


def nchw(*shape, element=FP32):
    return z.TensorType(element, list(shape), z.Layout("NCHW"))


class DeclaredTypesTest(unittest.TestCase):
    """Declared types must be the inferred ones before a kernel runs: checked when a
    session is made and, after any edit, at its next forward."""

    def test_disagreeing_types_are_refused_when_a_session_is_made(self):
        net, c, m, k = small_net()
        whole = host_session(net)
        m.outputs[0].setDType(nchw(1, 1, 2, 5))
        makers = [("Create", lambda: host_session(net)),
                  ("CreateWithBackends", lambda: q.Session.CreateWithBackends(net.view(0), whole.backends)),
                  ("sub", lambda: whole.sub(2))]
        for name, make in makers:
            with self.subTest(name):
                text = error_of(make)
                self.assertIn("%s(id=%d) does not agree with type inference" % (m.typeKey(), m.op_id), text)
                self.assertIn("output 0 is tensor<fp32, [1, 1, 2, 5], NCHW>, but tensor<fp32, [1, 1, 2, 2], NCHW> "
                              "is inferred", text)

    def test_edits_that_disagree_are_refused_at_the_next_forward(self):
        net, c, m, k = small_net()
        x = net.ops[0].outputs[0]
        x.setDType(nchw(1, 1, 3, 3))  # a type of its own (not T's), edited in place below
        s = host_session(net)
        image = [q.Tensor(array("f", IMAGE), T)]
        declared = m.outputs[0].tensorType()
        edits = [  # the operation refused, the edit, its undoing
            ("setDType", m, lambda: m.outputs[0].setDType(nchw(1, 1, 2, 5)),
             lambda: m.outputs[0].setDType(declared)),
            ("setDimByAxis", m, lambda: declared.setDimByAxis("W", 5), lambda: declared.setDimByAxis("W", 2)),
            ("setShape", m, lambda: declared.setShape([1, 1, 1, 2]), lambda: declared.setShape([1, 1, 2, 2])),
            ("setElementDtype", m, lambda: declared.setElementDtype(FP64), lambda: declared.setElementDtype(FP32)),
            ("setStorageType", m, lambda: declared.setStorageType(z.IntegerType.SInt8()),
             lambda: declared.setStorageType(FP32)),
            ("attribute", c, lambda: setattr(c, "pad_top", 1), lambda: setattr(c, "pad_top", 0)),
            ("setAttr", c, lambda: c.setAttr("pad_top", 1), lambda: c.setAttr("pad_top", 0)),
            ("setInput", m, lambda: m.setInput(1, x), lambda: m.setInput(1, c.outputs[0])),
            # the input's layout edited in place: its channels now 3, the weights' 1
            ("Layout.swapAxis", c, lambda: x.tensorType().layout.swapAxis(1, 3),
             lambda: x.tensorType().layout.swapAxis(1, 3)),
        ]
        for name, op, edit, undo in edits:
            with self.subTest(name):
                edit()
                text = error_of(lambda: s.forward(image))
                self.assertIn("%s(id=%d) does not agree with type inference" % (op.typeKey(), op.op_id), text)
                undo()
                self.assertEqual(values(s.forward(image)[0]), CONV)

    def test_edits_that_agree_run_on_the_new_types(self):
        # One operation retyped to FP64 and a longer row.
        net = z.Network("r", z.ONNX, "1.0")
        x = z.Input([z.TensorType(FP32, [1, 4], z.Layout.Default(2))])
        net.addOp(x)
        r = z.ReLU(x.outputs[0])
        net.addOp(r)
        net.addOp(z.Output([r.outputs[0]]))
        s = host_session(net)
        self.assertEqual(values(s.forward([q.Tensor(array("f", [1, -2, 3, -4]), x.outputs[0].tensorType())])[0]),
                         [1, 0, 3, 0])
        row = z.TensorType(FP64, [1, 6], z.Layout.Default(2))
        x.outputs[0].setDType(row)
        r.outputs[0].setDType(row)
        out = s.forward([q.Tensor(array("d", [-1, 2, -3, 4, -5, 6]), row)])[0]
        self.assertEqual(memoryview(out).cast("B").cast("d").tolist(), [0, 2, 0, 4, 0, 6])

        # A convolution and the ReLU after it (run as one where the kernel library joins them), given a
        # larger image.
        net = z.Network("c", z.ONNX, "1.0")
        x = z.Input([nchw(1, 1, 3, 3)])
        net.addOp(x)
        c = z.Conv2d(x.outputs[0], z.Params(buf([1, 0, 0, 1], [1, 1, 2, 2])), None, 1, 0, 1)
        net.addOp(c)
        r = z.ReLU(c.outputs[0])
        net.addOp(r)
        net.addOp(z.Output([r.outputs[0]]))
        s = host_session(net)
        self.assertEqual(values(s.forward([q.Tensor(array("f", IMAGE), x.outputs[0].tensorType())])[0]),
                         [6, 0, 0, 14])
        for v, extent in [(x.outputs[0], 4), (c.outputs[0], 3), (r.outputs[0], 3)]:
            v.tensorType().setDimByAxis("H", extent).setDimByAxis("W", extent)
        image = [(-1) ** i * i for i in range(16)]
        expected = [max(0, image[4 * i + j] + image[4 * (i + 1) + j + 1]) for i in range(3) for j in range(3)]
        self.assertEqual(values(s.forward([q.Tensor(array("f", image), x.outputs[0].tensorType())])[0]), expected)

    def test_declared_layouts_must_be_the_inferred_ones(self):
        """The convolution's output is inferred [1, 1, 2, 2] NCHW; a kernel reading it by
        another layout would read its elements in the wrong order."""
        declared = [  # the layout declared, as the type's text shows it
            ("other axes", z.Layout("NHWC"), ", NHWC"),
            ("fewer axes", z.Layout("NC"), ", NC"),
            ("a split axis more", z.Layout("NCHW16c"), ", NCHW16c"),
            ("unnamed axes", z.Layout.Default(4), ", ****"),
            ("none", z.Layout(), ""),
        ]
        for name, layout, text in declared:
            with self.subTest(name):
                net, c, m, k = small_net()
                made = host_session(net)
                c.outputs[0].setDType(z.TensorType(FP32, [1, 1, 2, 2], layout))
                folder = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, folder)
                consumers = [("Session.Create", lambda: host_session(net)),
                             ("forward", lambda: made.forward([q.Tensor(array("f", IMAGE), T)])),
                             ("validating dump", lambda: net.dumpJsonToFile(os.path.join(folder, "n.json")))]
                self.assertIn("%s(id=%d) does not agree with type inference" % (c.typeKey(), c.op_id),
                              error_of(consumers[0][1]))
                for consumer, call in consumers:
                    message = error_of(call)
                    self.assertIn(c.typeKey(), message, consumer)
                    self.assertIn("output 0 is tensor<fp32, [1, 1, 2, 2]%s>, but tensor<fp32, [1, 1, 2, 2], NCHW> "
                                  "is inferred" % text, message, consumer)
                self.assertEqual(os.listdir(folder), [])

    def test_axes_inference_leaves_unnamed_take_any_name(self):
        unnamed = z.TensorType(FP32, [1, 1, 3, 3], z.Layout.Default(4))
        for name, layout in [("named", z.Layout("NCHW")), ("other names", z.Layout("NHWC")),
                             ("partly named", z.Layout("N*H*")), ("none", z.Layout())]:
            with self.subTest(name):
                net, c, m, k = small_net()
                net.ops[0].outputs[0].setDType(unnamed)
                c.inferResults(True)
                for v in (c.outputs[0], m.outputs[0], k.outputs[0]):
                    v.setDType(z.TensorType(FP32, [1, 1, 2, 2], layout))
                self.assertEqual(values(host_session(net).forward([q.Tensor(array("f", IMAGE), unnamed)])[0]), CONV)

    def test_a_backend_refuses_tensors_its_kernels_were_not_made_for(self):
        net, c, m, k = small_net()
        backend = q.Backend.Create(ambra.Ambra, net.view(0), q.HostDevice.Default())
        conv = q.Tensor(array("f", CONV), c.outputs[0].tensorType())
        small = q.Tensor(nchw(1, 1, 1, 2))
        small.mallocOn(q.HostDevice.MemRegion())
        text = error_of(lambda: backend.forwardOp(m, [conv, conv], [small]))
        self.assertIn("operation %d (%s) cannot run on tensors of other types" % (m.op_id, m.typeKey()), text)
        self.assertIn("outputs FP32 [1, 1, 1, 2]", text)
        self.assertEqual(values(backend.forwardOp(m, [conv, conv])[0]), CONV)


class SessionFilesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def test_dumps(self):
        net, c, m, k = small_net()
        s = host_session(net)
        with self.assertRaises(z.Error):
            s.setDumpOutputs(True, self.dir, "XFT")
        s.setDumpOutputs(True, self.dir, "SFT")
        s.forward([q.Tensor(array("f", IMAGE), T)])
        self.assertEqual(sorted(os.listdir(self.dir)),
                         sorted("%d_0.txt" % op.op_id for op in (c, m, k)))
        with open(os.path.join(self.dir, "%d_0.txt" % c.op_id)) as f:
            self.assertEqual(f.read().split(), ["6", "-8", "-12", "14"])
        s.setDumpOutputs(False, "", "")
        self.assertEqual(values(s.forward([q.Tensor(array("f", IMAGE), T)])[0]), CONV)

    def dumped(self):
        files = {}
        for name in os.listdir(self.dir):
            with open(os.path.join(self.dir, name)) as f:
                files[name] = f.read().split()
        return files

    def dumping_session(self):
        """A session that has dumped one forward as "SFT"; its operations."""
        net, c, m, k = small_net()
        s = host_session(net)
        s.setDumpOutputs(True, self.dir, "SFT")
        s.forward([q.Tensor(array("f", IMAGE), T)])
        return s, c, m, k

    def test_forms_no_output_can_take_are_refused_before_any_operation(self):
        s, c, m, k = self.dumping_session()
        before = self.dumped()
        ran = []
        s.setPreCallBack(lambda ses, op, be, ts: ran.append(op.op_id))
        # H: a host tensor has no hardware layout; Q: the outputs are not quantized.
        for form in ("HFT", "SQT", "HQB"):
            with self.subTest(form=form):
                s.setDumpOutputs(True, self.dir, form)
                with self.assertRaisesRegex(z.Error, "operation %d .* cannot be dumped" % c.op_id):
                    s.forward([q.Tensor(array("f", IMAGE), T)])
                self.assertEqual(ran, [])
                self.assertEqual(self.dumped(), before)

    def test_the_dumps_of_one_forward_are_put_in_place_together(self):
        s, c, m, k = self.dumping_session()
        first = self.dumped()
        self.assertEqual(first["%d_0.txt" % c.op_id], ["6", "-8", "-12", "14"])

        def fail_at_the_last(ses, op, be, ts):
            if op.op_id == k.op_id:
                raise ValueError("stop")
        s.setPostCallBack(fail_at_the_last)
        with self.assertRaises(ValueError):
            s.forward([q.Tensor(array("f", [2 * v for v in IMAGE]), T)])
        self.assertEqual(self.dumped(), first)  # nothing of the failed forward, no temporaries
        s.setPostCallBack(None)
        self.assertEqual(values(s.stepTo(m.op_id, [q.Tensor(array("f", [2 * v for v in IMAGE]), T)])[0]),
                         [12.0, -16.0, -24.0, 28.0])
        dumps = self.dumped()
        self.assertEqual(dumps["%d_0.txt" % c.op_id], ["12", "-16", "-24", "28"])
        self.assertEqual(dumps["%d_0.txt" % k.op_id], first["%d_0.txt" % k.op_id])

    def test_lazily_loaded_parameters_are_read_when_needed(self):
        net = small_net()[0]
        json_path, raw = os.path.join(self.dir, "n.json"), os.path.join(self.dir, "n.raw")
        net.dumpJsonAndParams(json_path, raw)
        for load in ("lazyLoadParamsFromFile", "loadParamsFromFile"):
            with self.subTest(load=load):
                loaded = z.Network.CreateFromJsonFile(json_path)
                getattr(loaded, load)(raw)
                weight = z.Params(loaded.ops[1].inputs[1])
                self.assertEqual(values(q.Tensor(weight)), [1.0, 0.0, 0.0, 1.0])
                self.assertTrue(q.Tensor(weight).isReady())
                out = host_session(loaded).forward([q.Tensor(array("f", IMAGE), T)])
                self.assertEqual(values(out[0]), CONV)
        without = z.Params(z.Network.CreateFromJsonFile(json_path).ops[1].inputs[1])
        self.assertFalse(q.Tensor(without).hasData())  # no data anywhere: a tensor without data

    def test_lazily_loaded_attribute_parameters_are_read_when_the_kernel_is_made(self):
        """Parameters an operation holds as attributes (a batch norm's variance and mean, a
        PReLU's alpha) are read from the file when its kernel is made, as inputs are."""
        net = z.Network("n", z.ONNX, "1.0")
        x = z.Input([T])
        net.addOp(x)
        bn = z.BatchNorm2d(x.outputs[0], z.Params(buf([2], [1])), z.Params(buf([0.5], [1])))
        net.addOp(bn)
        pr = z.PReLU(bn.outputs[0], z.Params(buf([0.25], [1])))
        net.addOp(pr)
        net.addOp(z.Output([pr.outputs[0]]))
        json_path, raw = os.path.join(self.dir, "a.json"), os.path.join(self.dir, "a.raw")
        net.dumpJsonAndParams(json_path, raw)
        # y = x * variance + mean, then negatives times alpha
        expected = [v * 2 + 0.5 if v * 2 + 0.5 >= 0 else (v * 2 + 0.5) * 0.25 for v in IMAGE]
        for load in ("lazyLoadParamsFromFile", "loadParamsFromFile"):
            with self.subTest(load=load):
                loaded = z.Network.CreateFromJsonFile(json_path)
                getattr(loaded, load)(raw)
                out = host_session(loaded).forward([q.Tensor(array("f", IMAGE), T)])
                self.assertEqual(values(out[0]), expected)

    def test_snapshot_round_trip_and_damage(self):
        net = small_net()[0]
        s = host_session(net)
        s.enableTimeProfile(True)
        path = os.path.join(self.dir, "s.snap")
        s.dumpSnapshot(path)
        r = q.Session.CreateWithSnapshot(path, [ambra.Ambra], [q.HostDevice.Default()])
        self.assertTrue(r.backends[0].snapshot)
        self.assertEqual(values(r.forward([q.Tensor(array("f", IMAGE), T)])[0]), CONV)
        self.assertTrue(r.timeProfileResults())
        with open(path, "rb") as f:
            data = f.read()
        for name, damaged in [("truncated", data[: len(data) // 2]), ("magic", b"XXXX" + data[4:]),
                              ("version", data[:4] + b"\x07" + data[5:]), ("empty", b""),
                              ("tail", data + b"\0")]:
            with self.subTest(name):
                with open(path, "wb") as f:
                    f.write(damaged)
                with self.assertRaises(z.Error):
                    q.Session.CreateWithSnapshot(path, [ambra.Ambra], [q.HostDevice.Default()])
        with open(path, "wb") as f:
            f.write(data)
        with self.assertRaises(z.Error):
            q.Session.CreateWithSnapshot(path, [], [])

    def test_snapshot_refuses_repeated_and_unknown_entries(self):
        net, c, m, k = small_net()
        path = os.path.join(self.dir, "s.snap")
        host_session(net).dumpSnapshot(path)
        with open(path, "rb") as f:
            head, ops, backends, bindings, flags = snapshot_parts(f.read())
        self.assertEqual(ops, [op.op_id for op in net.ops])
        self.assertEqual([b[0] for b in bindings], [c.op_id, m.op_id, k.op_id])
        absent = max(ops) + 1000
        cases = [
            ("an operation listed twice", ops + [c.op_id], bindings, "operation %d is listed twice" % c.op_id),
            ("a binding listed twice", ops, bindings + [bindings[1]], "operation %d is bound twice" % m.op_id),
            ("a binding of an operation the network does not have", ops, bindings + [(absent, 0)],
             "binds operation %d to a backend, but its view runs no such operation" % absent),
            ("a binding of the view's input", ops, [(ops[0], 0)] + bindings,
             "binds operation %d to a backend" % ops[0]),
            ("a binding of an operation outside the view", [i for i in ops if i != k.op_id], bindings,
             "binds operation %d to a backend" % k.op_id),
        ]
        for name, listed, bound, message in cases:
            with self.subTest(name):
                with open(path, "wb") as f:
                    f.write(snapshot_bytes(head, listed, backends, bound, flags))
                self.assertIn(message, error_of(
                    lambda: q.Session.CreateWithSnapshot(path, [ambra.Ambra], [q.HostDevice.Default()])))
        # Written back as it was, it loads.
        with open(path, "wb") as f:
            f.write(snapshot_bytes(head, ops, backends, bindings, flags))
        r = q.Session.CreateWithSnapshot(path, [ambra.Ambra], [q.HostDevice.Default()])
        self.assertEqual(values(r.forward([q.Tensor(array("f", IMAGE), T)])[0]), CONV)

    def test_snapshot_onto_a_folder_or_no_path_is_refused(self):
        s = host_session(small_net()[0])
        folder = os.path.join(self.dir, "folder")
        os.mkdir(folder)
        with open(os.path.join(self.dir, "file"), "w") as f:
            f.write("x")
        for path, text in [(folder, "not a regular file"), (os.path.join(self.dir, "file", "under"), "under"),
                           ("", "the path is empty")]:
            with self.subTest(path=path):
                with self.assertRaisesRegex(z.Error, text):
                    s.dumpSnapshot(path)
        self.assertEqual(sorted(os.listdir(self.dir)), ["file", "folder"])
        self.assertEqual(os.listdir(folder), [])


if __name__ == "__main__":
    unittest.main()

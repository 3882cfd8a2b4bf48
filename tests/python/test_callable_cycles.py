"""Python callables held by library nodes take part in cyclic garbage collection."""
import gc
import unittest
import weakref

import orvane.zemi as z
from zemi_testing import f32


class Payload:
    """Stands for the large objects a closure keeps alive."""


def identity(net, ctx):
    return net


class PassSubclass(z.NetworkPass):
    pass


def constraint_cycle(cls, payload):
    p = cls(["orvane::zemi::OperationNode"])
    p.setConstraint(lambda op, p=p, payload=payload: True)


def body_cycle(make, payload):
    box = []
    box.append(make(lambda net, ctx, box=box, payload=payload: net))


# what holds the callable, how one cycle through it is made
CYCLES = [
    ("OpPattern constraint", lambda payload: constraint_cycle(z.OpPattern, payload)),
    ("OptionalOpPattern constraint", lambda payload: constraint_cycle(z.OptionalOpPattern, payload)),
    ("NetworkPass body, by name", lambda payload: body_cycle(
        lambda body: z.NetworkPass(body, z.String("cycle")), payload)),
    ("NetworkPass body, by pass info", lambda payload: body_cycle(
        lambda body: z.NetworkPass(body, z.PassInfo("cycle")), payload)),
    ("body of a Python subclass", lambda payload: body_cycle(
        lambda body: PassSubclass(body, z.String("cycle")), payload)),
]


class CyclesTest(unittest.TestCase):
    def test_dropped_cycles_are_freed(self):
        for name, make in CYCLES:
            with self.subTest(holder=name):
                payloads = []
                for _ in range(100):
                    payload = Payload()
                    payloads.append(weakref.ref(payload))
                    make(payload)
                    del payload
                gc.collect()
                self.assertEqual(sum(ref() is not None for ref in payloads), 0)

    def test_reachable_cycles_survive_a_collection_and_still_work(self):
        net = z.Network("n", z.ONNX, "1.0")
        net.addOp(z.Input(f32(2)))
        p = z.OpPattern(["orvane::zemi::InputNode"])
        p.setConstraint(lambda op, p=p: p.defined() and op.defined())
        box = []
        body = z.NetworkPass(lambda n, ctx, box=box: box[0] and n, z.String("kept"))
        box.append(body)
        gc.collect()
        self.assertTrue(p.cfunc(net.ops[0]))
        self.assertEqual(len(net.search(p)), 1)
        self.assertTrue(body(net, z.PassContext(1)).same_as(net))

    def test_a_shared_node_keeps_its_callable_until_only_the_cycle_holds_it(self):
        payload = Payload()
        ref = weakref.ref(payload)
        p = z.OpPattern(["orvane::zemi::OperationNode"])
        p.setConstraint(lambda op, p=p, payload=payload: True)
        other = z.OpPattern(p)  # a second object over the node, outside the cycle
        del p, payload
        gc.collect()
        self.assertIsNotNone(ref())
        net = z.Network("n", z.ONNX, "1.0")
        net.addOp(z.Input(f32(2)))
        self.assertTrue(other.cfunc(net.ops[0]))
        del other
        gc.collect()
        self.assertIsNone(ref())


if __name__ == "__main__":
    unittest.main()

"""A network pass whose body rewrites with patterns, gated by the pass context."""
import unittest

import orvane.zemi as z
from zemi_testing import f32


def chain():
    net = z.Network("n", z.ONNX, "1.0")
    inp = z.Input(f32(4))
    net.addOp(inp)
    top = z.Maximum(inp.outputs[0], inp.outputs[0])
    net.addOp(top)
    net.addOp(z.Output([top.outputs[0]]))
    return net


def fold_max(net, ctx):
    """Maximum(x, x) becomes a one-input operation over x, keeping its uses."""
    same = z.IsOp(z.Maximum, z.Wildcard(), z.Wildcard())

    def fold(n, group):
        op = group[same]
        if op.inputs[0].same_as(op.inputs[1]):
            n.replaceOpKeepUses(op, z.Tanhshrink(op.inputs[0]))

    net.rewrite(same, fold)
    return net


class RewritingPassTest(unittest.TestCase):
    def run_under(self, ctx):
        net = chain()
        fold = z.NetworkPass(fold_max, z.String("fold.max"))
        out = z.SequentialPass([fold], z.PassInfo("seq"))(net, ctx)
        return [op.typeKey() for op in out.ops]

    def test_runs_when_enabled_and_is_skipped_when_disabled(self):
        self.assertEqual(self.run_under(z.PassContext(3)),
                         [z.Input.type_key, z.Tanhshrink.type_key, z.Output.type_key])
        disabled = z.PassContext(3, [], [z.String("fold.max")])
        self.assertEqual(self.run_under(disabled),
                         [z.Input.type_key, z.Maximum.type_key, z.Output.type_key])


if __name__ == "__main__":
    unittest.main()

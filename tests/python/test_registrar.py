"""The operator registrar: the order of the operator classes, the module aliases,
and the three classes it registers itself (Tanhshrink, Unstack, Where)."""
import unittest

import orvane.zemi as z

# The 92 binder slots, then the registrar's own steps.
BINDERS = """
Abs ACos ACosh Add AlignAxis Argmax Argmin ASin ASinh ATan ATanh AvgPool1d AvgPool2d AvgPool3d
BatchNorm1d BatchNorm2d BatchNorm3d Cast ChannelShuffle ClampScalar Concat ConvTranspose1d
ConvTranspose2d ConvTranspose3d Conv1d Conv2d Conv3d Copy Cos Cosh Div DivideScalar Einsum ELU Equal
Expand GELU Greater GreaterEqual Hardshrink Hardsigmoid Hardswish Hardtanh HardOp InstanceNorm1d
InstanceNorm2d InstanceNorm3d LayerNorm Less LessEqual Log LogSigmoid LogSoftmax Matmul Max Maximum
MaxPool1d MaxPool2d MaxPool3d Mean Min Minimum Mish Multiply Neg Normalize NotEqual Pad PixelShuffle
PReLU PruneAxis ReLU Reshape Resize Roll Sigmoid SiLU Sin Sinh Slice Softmax Softplus Softshrink
Softsign Split Sqrt Squeeze Stack Sum SwapOrder Tan Tanh
""".split()
ORDER = BINDERS + ["Tanhshrink", "Transpose", "Unstack", "Upsample", "Where"]

ALIASES = {"Silu": "SiLU", "Relu": "ReLU", "Prelu": "PReLU", "Gelu": "GELU", "Elu": "ELU",
           "Maxpool": "MaxPool2d", "Avgpool": "AvgPool2d", "Batchnorm": "BatchNorm2d",
           "Layernorm": "LayerNorm", "Conv1dTranspose": "ConvTranspose1d",
           "Conv2dTranspose": "ConvTranspose2d", "Conv3dTranspose": "ConvTranspose3d"}

NOT_REGISTERED_HERE = {"Operation", "Input", "Output"}


def registered_operator_classes():
    """Operator classes under their own names, in the order they became module attributes."""
    names = []
    for name, obj in vars(z).items():
        if (isinstance(obj, type) and issubclass(obj, z.Operation) and obj.__name__ == name
                and name not in NOT_REGISTERED_HERE):
            names.append(name)
    return names


def registrar_sort_key(name):
    """The registrar's order: alphabetical without regard to case, except that the
    ConvTranspose classes come just before Conv1d and HardOp just after Hardtanh."""
    key = name.lower()
    if name.startswith("ConvTranspose"):
        key = "conv" + "\0" + key
    if name == "HardOp":
        key = "hardtanh" + "\0"
    return key


class OrderTest(unittest.TestCase):
    def test_slot_list(self):
        self.assertEqual(len(BINDERS), 92)
        self.assertEqual(len(set(ORDER)), len(ORDER))
        self.assertEqual(ORDER, sorted(ORDER, key=registrar_sort_key))
        self.assertEqual(BINDERS.index("HardOp"), BINDERS.index("Hardtanh") + 1)
        self.assertEqual(BINDERS.index("ConvTranspose3d") + 1, BINDERS.index("Conv1d"))

    def test_classes_come_in_the_registrar_order(self):
        # Every slot's class, in slot order, and nothing outside the slots.
        registered = registered_operator_classes()
        self.assertEqual(registered, ORDER)
        # Whatever the lists above say, the module's own order is the rule: a class
        # registered out of its place (in the slot table or among the registrar's
        # own steps after it) fails here.
        self.assertEqual(registered, sorted(registered, key=registrar_sort_key))

    def test_aliases_are_the_class_objects(self):
        for alias, name in ALIASES.items():
            with self.subTest(alias=alias):
                self.assertIs(getattr(z, alias), getattr(z, name))
                self.assertEqual(getattr(z, alias).__name__, name)


class RegistrarClassesTest(unittest.TestCase):
    def setUp(self):
        t = z.TensorType(z.FloatType.FP32(), [2, 3], z.Layout.Default(2))
        self.a, self.b, self.c = z.Input(t, t, t).outputs

    def test_constructor_docs(self):
        docs = {
            z.Tanhshrink: "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t",
            z.Unstack: "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t输入\n\t\t\t\t\t:param\tdim:\t"
                       "进行分隔运算的维度（支持负数索引），默认为0\n\t\t\t\t\t",
            z.Where: "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tlhs:\t\t左操作数\n\t\t\t\t\t"
                     ":param\trhs:\t\t右操作数\n\t\t\t\t\t:param\tcondition:\t判断条件\n\t\t\t\t\t",
        }
        signatures = {
            z.Tanhshrink: "(self: orvane.zemi.Tanhshrink, input: orvane.zemi.Value) -> None",
            z.Unstack: "(self: orvane.zemi.Unstack, input: orvane.zemi.Value, dim: int = 0) -> None",
            z.Where: "(self: orvane.zemi.Where, lhs: orvane.zemi.Value, rhs: orvane.zemi.Value, "
                     "condition: orvane.zemi.Value) -> None",
        }
        for cls, doc in docs.items():
            with self.subTest(cls=cls.__name__):
                text = cls.__init__.__doc__
                self.assertIn("2. __init__" + signatures[cls] + "\n\n" + doc, text)
                self.assertIsNone(cls.__doc__)
        self.assertEqual(z.Unstack.dim.__doc__, "进行分隔运算的维度（支持负数索引），默认为0")

    def test_unstack_dim(self):
        self.assertEqual(z.Unstack(self.a).dim, 0)
        self.assertEqual(z.Unstack(self.a, -1).dim, -1)
        self.assertEqual(z.Unstack(self.a, dim=1).dim, 1)
        op = z.Unstack(self.a)
        other = z.Unstack(z.Operation(op))
        op.dim = 2
        self.assertEqual(other.dim, 2)  # the node itself changed
        self.assertEqual(other.getAttr("dim"), 2)
        op.dim = -2 ** 63  # any 64-bit value, unchecked
        self.assertEqual(op.dim, -2 ** 63)
        for bad in [1.0, "1", None, 2 ** 63]:
            with self.subTest(value=bad):
                with self.assertRaises(TypeError):
                    op.dim = bad
                with self.assertRaises(TypeError):
                    z.Unstack(self.a, bad)
        self.assertEqual(op.dim, -2 ** 63)

    def test_where_passes_its_values_in_parameter_order(self):
        for op in [z.Where(self.a, self.b, self.c), z.Where(condition=self.c, lhs=self.a, rhs=self.b)]:
            self.assertEqual([v.v_id for v in op.inputs], [self.a.v_id, self.b.v_id, self.c.v_id])

    def test_tanhshrink_is_an_activation(self):
        op = z.Tanhshrink(self.a)
        self.assertTrue(op.isActivate())
        self.assertEqual(op.outputs[0].tensorType().shape, [2, 3])


if __name__ == "__main__":
    unittest.main()

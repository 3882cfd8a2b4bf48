"""Sequence arguments of every module: a sequence is read as Python iterates it, never further
than its length says nor beyond the package's cap on items, and nothing is reserved for the
items it claims. One whose __len__ claims more items than it has is declined like any other
sequence that does not convert."""
import re
import sys
import unittest
from array import array

import orvane.adapt as adapt
import orvane.ambra as ambra
import orvane.qorm as q
import orvane.quantizer as quantizer
import orvane.zemi as z

T = z.TensorType(z.FloatType.FP32(), [1, 1, 3, 3], z.Layout("NCHW"))
CAP = 2 ** 28  # the most items one sequence argument may claim
GUARD = 10000  # reads after which a claiming sequence raises: a reader that goes on shows


class Claims:
    """Claims `length` items and holds `items`; an endless one gives them again and again and
    never ends. Counts the items read, by index or through its iterator."""

    def __init__(self, length, items, endless=False):
        self.length, self.items, self.endless, self.reads = length, items, endless, 0

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        if not self.endless and index >= len(self.items):
            raise IndexError(index)
        self.reads += 1
        if self.reads > GUARD:
            raise OverflowError("read on without end")
        return self.items[index % len(self.items)]


class ClaimsList(list):
    """The same as a list: the bindings that take one list or the elements one by one (and
    read a list, or an instance of a subclass, as the list of elements) get these."""

    def __init__(self, length, items, endless=False):
        super().__init__(items)
        self.claims = Claims(length, items, endless)

    def __len__(self):
        return len(self.claims)

    def __getitem__(self, index):
        return self.claims[index]

    def __iter__(self):
        index = 0
        while True:
            try:
                yield self.claims[index]
            except IndexError:
                return
            index += 1

    @property
    def reads(self):
        return self.claims.reads


def small_session():
    net = z.Network("n", z.ONNX, "1.0")
    x = z.Input([T])
    net.addOp(x)
    net.addOp(z.Output([x.outputs[0]]))
    return net, q.Session.Create([ambra.Ambra], net.view(0), [q.HostDevice.Default()])


def one_list_or_elements():
    """The bindings that take one list or the elements one by one (`name(*args)`), found in
    the module by their signatures."""
    found = set()
    for name in dir(z):
        member = getattr(z, name)
        function = member.__init__ if isinstance(member, type) else member
        doc = (getattr(function, "__doc__", None) or "").replace("*args, **kwargs", "")
        if re.search(r"\*args\)", doc):
            found.add(name)
    return found


class SequenceArgumentsTest(unittest.TestCase):
    def setUp(self):
        net, session = small_session()
        image = q.Tensor(array("f", range(9)), T)
        info = quantizer.FtmpInfo()
        self.net, self.session, self.image, self.info = net, session, image, info
        x = z.Input([T])
        relu = z.ReLU(x.outputs[0])
        out = z.Output([relu.outputs[0]])
        chain = z.Network("c", z.ONNX, "1.0")
        for op in (x, relu, out):
            chain.addOp(op)
        value = x.outputs[0]
        # The element each binding taking one list or the elements one by one gets.
        elements = {"Input": T, "Output": value, "IsOp": z.Wildcard(),
                    "IsOptionalOp": z.Wildcard()}
        self.assertEqual(one_list_or_elements(), set(elements))
        # (place, call given the sequence, one item that converts, the class of sequence)
        self.calls = [(name, getattr(z, name), item, ClaimsList)
                      for name, item in sorted(elements.items())] + [
            ("zemi Array", lambda s: z.TensorType(z.FloatType.FP32(), s, z.Layout("N")), 1,
             Claims),
            ("zemi vector", z.OpPattern, "k", Claims),
            ("zemi 32-bit list", lambda s: z.HardOp([], [], [], s, {}), 1, Claims),
            ("zemi operations", chain.view, relu, Claims),
            ("zemi uses", lambda s: chain.connect(value, s), (out, {0}), Claims),
            ("zemi positions", lambda s: chain.connect(value, [(out, s)]), 0, SetClaims),
            ("qorm", lambda s: q.Session.Create(s, net.view(0), [q.HostDevice.Default()]),
             ambra.Ambra, Claims),
            ("qorm", lambda s: q.Session.Create([ambra.Ambra], net.view(0), s),
             q.HostDevice.Default(), Claims),
            ("qorm", session.forward, image, Claims),
            ("ambra", lambda s: ambra.DecodeWithDecoder("/nonexistent/decoder.so", "x", s), T,
             Claims),
            ("adapt", lambda s: adapt.excutePass(net, s, adapt.AdapterOptions(), 0, 0), "x",
             Claims),
            ("quantizer", lambda s: setattr(info, "dims", s), 1, Claims),
        ]

    def test_a_length_beyond_the_cap_is_declined_before_any_item_is_read(self):
        # Whether the items end or not: a sequence that says it holds more items than any
        # entry takes is refused at once, never read on and on, and nothing is reserved.
        for length in (CAP + 1, 2 ** 40, 2 ** 62, sys.maxsize):
            for endless in (False, True):
                for place, call, item, kind in self.calls:
                    with self.subTest(place=place, length=length, endless=endless):
                        claims = kind(length, [item], endless)
                        with self.assertRaises(TypeError):
                            call(claims)
                        self.assertEqual(claims.reads, 0)

    def test_a_length_that_claims_more_items_than_there_are_is_declined(self):
        for length in (2, CAP):
            for place, call, item, kind in self.calls:
                with self.subTest(place=place, length=length):
                    claims = kind(length, [item])
                    with self.assertRaises(TypeError):
                        call(claims)

    def test_items_beyond_the_length_are_never_read(self):
        # Items that never end are read only as far as the length says.
        value = z.Input([T]).outputs[0]
        cases = [
            ("Input", lambda s: len(z.Input(s).outputs), T, ClaimsList, 3),
            ("Output", lambda s: len(z.Output(s).inputs), value, ClaimsList, 3),
            ("IsOp", lambda s: len(z.IsOp("k", s).inputs), z.Wildcard(), ClaimsList, 3),
            ("IsOptionalOp", lambda s: len(z.IsOptionalOp("k", s).inputs), z.Wildcard(),
             ClaimsList, 3),
            ("zemi Array", lambda s: list(z.TensorType(z.FloatType.FP32(), s,
                                                       z.Layout("NCH")).shape), 2, Claims,
             [2, 2, 2]),
            ("quantizer", lambda s: (setattr(self.info, "dims", s), self.info.dims)[1], 4,
             Claims, [4, 4, 4]),
        ]
        for place, call, item, kind, expected in cases:
            with self.subTest(place=place):
                claims = kind(3, [item], endless=True)
                self.assertEqual(call(claims), expected)
                self.assertEqual(claims.reads, 3)

    def test_a_sequence_that_holds_what_it_claims_converts(self):
        setattr(self.info, "dims", Claims(3, [1, 2, 3]))
        self.assertEqual(self.info.dims, [1, 2, 3])
        self.assertEqual(len(self.session.forward(Claims(1, [self.image]))), 1)
        self.assertEqual(len(z.IsOp(ClaimsList(2, [z.Wildcard(), z.Wildcard()])).inputs), 2)


class SetClaims(set):
    """A set of positions whose length claims what `Claims` would, and whose iterator gives
    what `Claims` would."""

    def __init__(self, length, items, endless=False):
        super().__init__(items)
        self.claims = Claims(length, items, endless)

    def __len__(self):
        return len(self.claims)

    def __iter__(self):
        return ClaimsList.__iter__(self)

    def __repr__(self):  # a set's own repr reads its items (in a refusal's message)
        return "SetClaims(%d)" % len(self.claims)

    @property
    def reads(self):
        return self.claims.reads


if __name__ == "__main__":
    unittest.main()

"""Conversions at the binding boundary: lists <-> Array, dicts <-> Map, None <-> Optional,
and the conversions a binding makes in its own body."""
import array
import datetime
import sys
import unittest

import orvane.qorm as q
import orvane.zemi as z
import _zemi_testing as t
import zemi_testing


class Lists(unittest.TestCase):
    def test_round_trips(self):
        cases = [
            (t.int_array, [1, -1, 2 ** 63 - 1, -2 ** 63], [1, -1, 2 ** 63 - 1, -2 ** 63]),
            (t.int_array, (4, 5), [4, 5]),
            (t.int_array, range(3), [0, 1, 2]),
            (t.int_array, array.array("q", [7, 8]), [7, 8]),
            (t.int_array, [], []),
            (t.float_array, [0.5, 2, -1.25], [0.5, 2.0, -1.25]),
            (t.bool_array, [True, False, True], [True, False, True]),
        ]
        for function, given, expected in cases:
            with self.subTest(function=function.__name__, given=given):
                result = function(given)
                self.assertIs(type(result), list)
                self.assertEqual(result, expected)
                self.assertEqual([type(v) for v in result], [type(v) for v in expected])

    def test_floats_are_stored_as_32_bit(self):
        self.assertEqual(t.float_array([0.1]), [array.array("f", [0.1])[0]])

    def test_what_the_caster_builds(self):
        # (defined, size, capacity, use_count): up to four elements fill the
        # default node, more give a node sized exactly.
        cases = [
            ([], (True, 0, 4, 1)),
            ([1, 2, 3, 4], (True, 4, 4, 1)),
            ([1, 2, 3, 4, 5], (True, 5, 5, 1)),
            (list(range(9)), (True, 9, 9, 1)),
        ]
        for given, expected in cases:
            with self.subTest(size=len(given)):
                self.assertEqual(t.int_array_info(given), expected)

    def test_elements_that_do_not_convert_reject_the_argument(self):
        cases = [
            (t.int_array, [1, 2.5]),
            (t.int_array, [2 ** 63]),
            (t.int_array, ["1"]),
            (t.int_array, "123"),
            (t.int_array, b"123"),
            (t.int_array, 5),
            (t.int_array, None),
            (t.int_array, {1: 2}),
            (t.float_array, ["x"]),
            (t.probe_array, [t.Probe.Init(), t.Square.Init()]),
            (t.probe_array, [t.Probe.Init(), None]),
            (t.string_array, ["a python str is not a String"]),
        ]
        for function, given in cases:
            with self.subTest(function=function.__name__, given=given):
                with self.assertRaises(TypeError):
                    function(given)

    def test_thirty_two_bit_index_lists(self):
        self.assertEqual(t.int32_array([-1, 2 ** 31 - 1, -2 ** 31]), [-1, 2 ** 31 - 1, -2 ** 31])
        for bad in ([2 ** 31], [-2 ** 31 - 1]):
            with self.subTest(bad=bad):
                with self.assertRaises(TypeError):
                    t.int32_array(bad)

    def test_handle_elements_share_their_nodes(self):
        a, b = t.Probe.Init(), t.Probe.Init()
        result = t.probe_array([a, b, a])
        self.assertEqual([type(v) for v in result], [t.Probe] * 3)
        self.assertTrue(result[0].same_as(a) and result[1].same_as(b) and result[2].same_as(a))
        self.assertTrue(a.defined(), "the argument's objects are left intact")
        self.assertEqual(a.use_count(), 3)
        del result
        self.assertEqual(a.use_count(), 1)
        strings = t.string_array([z.String("x"), z.String(b"y")])
        self.assertEqual([str(s) for s in strings], ["x", "y"])

    def test_a_sequence_without_a_length_declines(self):
        class IndexableHandle(z.ObjectRef):
            def __getitem__(self, index):
                if index < 3:
                    return index
                raise IndexError(index)

        class Sized(z.ObjectRef):
            def __getitem__(self, index):
                if index < 2:
                    return index
                raise IndexError(index)

            def __len__(self):
                return 2

        self.assertEqual(t.describe([1, 2]), "list")
        self.assertEqual(t.describe(IndexableHandle()), "object")
        self.assertEqual(t.describe(Sized()), "list")
        with self.assertRaises(TypeError):
            t.int_array(IndexableHandle())

    def test_a_failing_length_declines(self):
        class BrokenLength(z.ObjectRef):
            def __getitem__(self, index):
                return 0

            def __len__(self):
                raise ValueError("no length today")

        self.assertEqual(t.describe(BrokenLength()), "object")

    def test_a_length_larger_than_the_items_costs_nothing(self):
        class Liar:
            def __init__(self, length):
                self.length = length

            def __len__(self):
                return self.length

            def __getitem__(self, index):
                if index < 2:
                    return 1
                raise IndexError(index)

        converters = [
            ("Array", t.int_array),
            ("32-bit ids", lambda s: z.HardOp([], [], [], s, {})),
            ("type keys", z.OpPattern),
            ("names", lambda s: z.PassInfo("p", 0, s)),
        ]
        for length in (2 ** 40, sys.maxsize):
            for name, convert in converters:
                with self.subTest(length=length, converter=name):
                    with self.assertRaises(TypeError):  # declined, never a reservation
                        convert(Liar(length))
        self.assertEqual(t.int_array(Liar(2)), [1, 1])

    def test_negative_indices_count_from_the_end(self):
        cases = [(0, 10), (2, 30), (-1, 30), (-3, 10)]
        for index, expected in cases:
            with self.subTest(index=index):
                self.assertEqual(t.array_at([10, 20, 30], index), expected)
        index_check = ("Check failed: (-(int64_t)size() <= index && index < (int64_t)size()) "
                       "is false\n")
        for index in (3, -4):
            with self.subTest(index=index):
                with self.assertRaises(z.Error) as caught:
                    t.array_at([10, 20, 30], index)
                self.assertEqual(str(caught.exception),
                                 index_check + "Index %d out of bounds 3" % index)


class Dicts(unittest.TestCase):
    def test_string_keyed_map_round_trip(self):
        a, b = t.Probe.Init(), t.Probe.Init()
        result = t.string_map({"a": a, "b": b})
        self.assertIs(type(result), dict)
        self.assertEqual(sorted(result), ["a", "b"])
        self.assertIs(type(result["a"]), z.ObjectRef)
        self.assertTrue(result["a"].same_as(a))
        self.assertTrue(result["b"].same_as(b))
        self.assertEqual(t.string_map({}), {})

    def test_keys_of_the_same_text_keep_the_first_pair(self):
        first, second = t.Probe.Init(), t.Probe.Init()
        given = {"k": first, b"k": second}
        self.assertEqual(t.string_map_size(given), 1)
        self.assertTrue(t.string_map_get(given, "k").same_as(first))

    def test_string_objects_as_keys(self):
        class HashableString(z.String):
            __hash__ = object.__hash__

        probe = t.Probe.Init()
        self.assertTrue(t.string_map_get({HashableString("key"): probe}, "key").same_as(probe))
        self.assertIsNone(t.string_map_get({"key": probe}, "other"))

    def test_entries_that_do_not_convert_reject_the_argument(self):
        probe = t.Probe.Init()
        for given in ({1: probe}, {"a": 1}, {"a": None}, {"a": "text"}, [("a", probe)], None):
            with self.subTest(given=given):
                with self.assertRaises(TypeError):
                    t.string_map(given)
        self.assertTrue(probe.defined())
        self.assertEqual(probe.use_count(), 1)


class Optionals(unittest.TestCase):
    def test_none_and_values(self):
        probe = t.Probe.Init()
        self.assertIsNone(t.optional_probe(None))
        result = t.optional_probe(probe)
        self.assertIs(type(result), t.Probe)
        self.assertTrue(result.same_as(probe))
        self.assertIsNone(t.optional_int_array(None))
        self.assertEqual(t.optional_int_array([1, 2]), [1, 2])
        self.assertEqual(t.optional_int_array([]), [])
        with self.assertRaises(TypeError):
            t.optional_probe(t.Square.Init())

    def test_reading_an_empty_optional_fails(self):
        with self.assertRaises(z.Error) as caught:
            t.optional_value(None)
        self.assertEqual(str(caught.exception), "Check failed: (data_ != nullptr) is false\n")
        self.assertTrue(t.optional_value(t.Probe.Init()).defined())


if __name__ == "__main__":
    unittest.main()


class ConversionsInsideBindings(unittest.TestCase):
    """What a binding converts itself once pybind11 has chosen the overload (the elements of
    `Input(*args)` and `Output(*args)`, what a constraint, a pass body, a pass creator, a check
    function or a `fill` callable returns) fails with pybind11's cast error, a RuntimeError, and
    no other overload is tried. A handle result of None names what returned it (pybind11's own
    error there would be taken for arguments that do not match). A receiver of another class
    and None where the constructors take an element stay TypeErrors."""

    CAST = "Unable to cast Python instance"  # both forms, with and without details
    OVERLOADS = "incompatible constructor arguments"

    def test_failed_conversions(self):
        ty = zemi_testing.f32(1)
        v = z.Input(ty).outputs[0]

        def constraint_result(result):
            p = z.OpPattern(["k"])
            p.setConstraint(lambda op: result)
            return lambda: p.cfunc(z.Input(ty))

        def body_result(result):
            p = z.NetworkPass(lambda net, ctx: result, z.PassInfo("bad"))
            return lambda: p(z.Network.Init(), z.PassContext(1))

        def creator_result(result):
            return lambda: z.ORVANE_REGISTER_PASS(lambda: result)

        def check_result(result):
            tensor = q.Tensor(ty, q.HostDevice.MemRegion().malloc(4)).setReady(False)
            tensor.setCheckFunc(lambda dev: result)
            return lambda: tensor.waitForReady(datetime.timedelta(milliseconds=1))

        def params_fill(element, result):
            params = z.Params(z.TensorType(element, [2], z.Layout("N")))
            return lambda: params.fill(lambda i: result)

        def tensor_fill(result):
            tensor = q.Tensor(ty).mallocOn(q.HostDevice.MemRegion())
            return lambda: tensor.fill(lambda i: result)

        cast, overloads = (RuntimeError, self.CAST), (TypeError, self.OVERLOADS)
        cases = [
            ("Input, a tuple", lambda: z.Input((ty,)), cast),
            ("Input, an int in the list", lambda: z.Input([ty, 1]), cast),
            ("Input, a Value", lambda: z.Input(ty, v), cast),
            ("Input, an operation", lambda: z.Input(z.Input(ty)), cast),
            ("Input, a network", lambda: z.Input(z.Network.Init()), cast),
            ("Input, None", lambda: z.Input(None), overloads),
            ("Input, None in the list", lambda: z.Input([None]), overloads),
            ("Output, a tuple", lambda: z.Output((v,)), cast),
            ("Output, a type in the list", lambda: z.Output([v, ty]), cast),
            ("Output, a float", lambda: z.Output(v, 1.5), cast),
            ("Output, an operation", lambda: z.Output(z.Output(v)), cast),
            ("Output, None", lambda: z.Output(v, None), overloads),
            ("constraint, a list", constraint_result([1]), cast),
            ("constraint, a str", constraint_result("yes"), cast),
            ("pass body, an int", body_result(5), cast),
            ("pass body, a target", body_result(z.HostTarget.Init()), cast),
            ("pass body, a view", body_result(z.NetworkView(z.Network.Init())), cast),
            ("pass body, a list", body_result([z.Network.Init()]), cast),
            ("pass body, None", body_result(None),
             (RuntimeError, "the pass function returned None instead of a Network")),
            ("pass creator, an int", creator_result(5), cast),
            ("pass creator, a target", creator_result(z.HostTarget.Init()), cast),
            ("pass creator, a network", creator_result(z.Network.Init()), cast),
            ("pass creator, None", creator_result(None),
             (RuntimeError, "the pass creator returned None instead of a Pass")),
            ("check function, a str", check_result("ready"), cast),
            ("check function, a list", check_result([True]), cast),
            ("Params.fill, FP32, a str", params_fill(z.FloatType.FP32(), "x"), cast),
            ("Params.fill, SInt32, a float", params_fill(z.IntegerType.SInt32(), 1.5), cast),
            ("Tensor.fill, FP32, a str", tensor_fill("x"), cast),
            ("a receiver of another class", lambda: z.Network.__iter__(5),
             (TypeError, "must be an instance of that class, not of int")),
        ]
        for place, call, (error, message) in cases:
            with self.subTest(place=place):
                with self.assertRaises(Exception) as caught:
                    call()
                self.assertIs(type(caught.exception), error)
                text = str(caught.exception)
                if message is self.CAST:
                    self.assertTrue(text.startswith(message), text)
                elif error is RuntimeError:
                    self.assertEqual(text, message)
                else:
                    self.assertIn(message, text)

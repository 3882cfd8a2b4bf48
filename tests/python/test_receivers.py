"""Receivers that are not initialised instances of the member's class: None, an
object made by __new__ alone, an object of another class, and an instance of a
derived class given to a base class's __init__. Every instance method (each
overload), every property getter and setter and every constructor of every
class of the eight modules refuses them with TypeError; the accessors of every
class property (the enumerations' __doc__ and __members__, type_key) refuse
whatever is not a class. Static methods take no receiver and are left out.

Each module is walked in a child interpreter of its own that imports only that
module (its dependencies load with it), so a module that leaves its classes
unguarded is not covered by another one, and a crash fails the test with the
member it happened in.

The modules change only their own classes: a pybind11 module of another
library, built with the same pybind11, behaves alike whether the eight modules
are imported before it, after it or not at all."""
import concurrent.futures
import datetime
import importlib
import inspect
import io
import json
import os
import re
import subprocess
import sys
import unittest

MODULES = ["zemi", "qorm", "quantizer", "fr760backend", "ambra", "emitra", "pavo_emitra", "adapt"]

# Operators registered as such answer NotImplemented for an operand they do not
# take, as Python's operator protocol expects; the receiver is such an operand.
OPERATORS = {"__add__", "__radd__", "__sub__", "__lt__", "__le__", "__gt__", "__ge__"}

# Members that initialise their receiver: an object made by __new__ alone is
# what they take.
CONSTRUCTORS = {"__init__", "__setstate__"}

SIGNATURE = r"^(?:\d+\. )?%s\((.*)\) ->"


def loaded_modules():
    """The modules of the package this interpreter has loaded, zemi first."""
    return [sys.modules["orvane." + name] for name in MODULES if "orvane." + name in sys.modules]


def classes_of(module):
    """The classes a module registers, nested ones included, each once."""
    found, pending = [], [v for v in vars(module).values() if isinstance(v, type)]
    while pending:
        cls = pending.pop(0)
        if cls in found or cls.__module__ != module.__name__:
            continue
        found.append(cls)
        pending.extend(v for v in vars(cls).values() if isinstance(v, type))
    return found


def split_parameters(text):
    """The parameters of a signature text, split at the commas outside brackets."""
    parts, depth, current = [], 0, ""
    for ch in text:
        depth += ch in "[("
        depth -= ch in "])"
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    return parts + [current.strip()] if current.strip() else parts


class Samples:
    """An argument that converts to each parameter type a signature names, so that
    only the receiver can make an overload fail to match."""

    PLAIN = {"int": 0, "float": 0.0, "bool": False, "str": "", "bytes": b"", "object": 0,
             "handle": 0, "type": int, "buffer": bytearray(16)}

    def __init__(self, modules):
        self.classes, self.made = {}, {}
        for module in modules:
            for cls in classes_of(module):
                self.classes[cls.__module__ + "." + cls.__qualname__] = cls
                self.classes.setdefault(cls.__qualname__, cls)
        self.zemi = modules[0]

    def instance(self, cls):
        if hasattr(cls, "__members__"):
            return next(iter(cls.__members__.values()))
        if cls not in self.made:
            self.made[cls] = LookupError  # while its own constructors are looked at
            makers = [lambda: cls(), lambda: cls.Init(), lambda: cls(self.zemi.ObjectRef())]
            makers += [lambda a=a: cls(*a) for a in self.overloads(cls.__init__.__doc__, "__init__")]
            for make in makers:
                try:
                    self.made[cls] = make()
                    break
                except Exception:
                    pass
        if self.made[cls] is LookupError:
            raise LookupError(cls.__qualname__)
        return self.made[cls]

    def of(self, annotation):
        name = annotation.split("=")[0].strip()
        if name in self.PLAIN:
            return self.PLAIN[name]
        simple = {"io.BytesIO": io.BytesIO, "datetime.timedelta": datetime.timedelta}
        if name in simple:
            return simple[name]()
        for prefix, value in (("List[", []), ("Dict[", {}), ("Optional[", None), ("Union[", 0)):
            if name.startswith(prefix):
                return value
        if name.startswith("Callable["):
            return lambda *args: None
        name = name.replace("::", ".")
        for key in (name, name.split(".")[-1]):
            if key in self.classes:
                return self.instance(self.classes[key])
        raise LookupError(annotation)

    def overloads(self, doc, name):
        """An argument tuple (after the receiver) for each overload in `doc`; a
        parameter of a class no module registers gets a placeholder (that
        overload matches nothing in any case)."""
        found = []
        for text in re.findall(SIGNATURE % re.escape(name), doc or "", re.M):
            args = []
            for parameter in split_parameters(text)[1:]:
                if parameter.startswith("*"):
                    continue
                try:
                    args.append(self.of(parameter.split(":", 1)[1]))
                except LookupError:
                    args.append(LookupError)
            found.append(tuple(args))
        return found or [()]


def class_properties(module):
    """(label, class, property) for every class property of the classes of
    `module` (pybind11's static properties)."""
    for cls in classes_of(module):
        for name, member in vars(cls).items():
            if type(member).__name__ == "pybind11_static_property":
                yield "%s.%s" % (cls.__qualname__, name), cls, member


def member_calls(samples, module):
    """(label, function, arguments after the receiver, class, whether it is a
    constructor) for every member call on the classes of `module`."""
    for cls in classes_of(module):
        for name, member in vars(cls).items():
            label = "%s.%s" % (cls.__qualname__, name)
            if type(member).__name__ == "instancemethod" and name != "__init__":
                constructor = name in CONSTRUCTORS
                for i, args in enumerate(samples.overloads(member.__doc__, name)):
                    yield "%s#%d" % (label, i + 1), getattr(cls, name), args, cls, constructor
            elif type(member) is property:
                yield label + " getter", member.fget, (), cls, False
                if member.fset is not None:
                    for args in samples.overloads(member.fset.__doc__, ""):
                        yield label + " setter", member.fset, args, cls, False


def init_calls(samples, module):
    """(label, __init__, receiver, arguments) for every constructor overload of
    the classes of `module` called on an instance of each bound class derived
    from its class: one made by __new__ alone and, where the walk can make
    one, an initialised one."""
    bound = set(samples.classes.values())
    for cls in classes_of(module):
        subclasses = [s for s in cls.__subclasses__() if s in bound]
        for name in sorted(CONSTRUCTORS):
            init = vars(cls).get(name)
            if type(init).__name__ != "instancemethod":
                continue
            overloads = samples.overloads(init.__doc__, name)
            for sub in subclasses:
                receivers = [("new", sub.__new__(sub))]
                try:
                    receivers.append(("made", samples.instance(sub)))
                except LookupError:
                    pass
                for kind, receiver in receivers:
                    for i, args in enumerate(overloads):
                        yield ("%s.%s#%d on %s %s" % (cls.__qualname__, name, i + 1, kind,
                                                      sub.__qualname__),
                               getattr(cls, name), receiver, args)


def walk(name):
    """Run in the child: imports orvane.<name> alone, calls every member of its
    classes with each bad receiver (printing each call before making it), then
    prints the outcomes."""
    module = importlib.import_module("orvane." + name)
    samples = Samples(loaded_modules())
    outcomes = {}

    def call(label, function, receiver, args):
        print("calling", label, flush=True)
        try:
            result = function(receiver, *args)
            outcomes[label] = "NotImplemented" if result is NotImplemented else "returned"
        except TypeError:
            outcomes[label] = "TypeError"
        except Exception as e:  # noqa: BLE001 - any other outcome is reported
            outcomes[label] = "%s: %s" % (type(e).__name__, e)

    for label, function, args, cls, constructor in member_calls(samples, module):
        call("None: " + label, function, None, args)
        if not constructor:
            call("new: " + label, function, cls.__new__(cls), args)
            call("other: " + label, function, object(), args)
    for label, init, receiver, args in init_calls(samples, module):
        call("init: " + label, init, receiver, args)
    for label, cls, prop in class_properties(module):
        # Given the class, as Python gives it, the accessor still answers.
        print("calling", label, flush=True)
        same = prop.fget(cls) == getattr(cls, label.split(".")[-1])
        outcomes["class: " + label] = "as read on the class" if same else "differs"
        receivers = [("None", None), ("new", cls.__new__(cls)), ("int", 5)]
        try:
            receivers.append(("made", samples.instance(cls)))
        except LookupError:
            pass
        for kind, receiver in receivers:
            call("%s: %s class getter" % (kind, label), prop.fget, receiver, ())
    print("OUTCOMES " + json.dumps(outcomes))


def run_child(code):
    """Runs `code` in a child interpreter with this one's module path; returns its
    return code and its output and errors together."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, universal_newlines=True, timeout=120, env=env)
    return run.returncode, run.stdout


def outcomes_of(test, returncode, output):
    """The outcomes a child printed; fails `test` with the last call made when
    the child died."""
    lines = output.splitlines()
    calling = [line for line in lines if line.startswith("calling ")]
    test.assertEqual(returncode, 0, "the interpreter died (%d) %s\n%s" % (
        returncode, calling[-1] if calling else "before the first call",
        "\n".join(line for line in lines if not line.startswith("calling "))[-2000:]))
    return json.loads(output.rsplit("OUTCOMES ", 1)[1])


def acceptable_outcomes(label):
    """What a call of the walk may end in."""
    if label.startswith("class: "):
        return ["as read on the class"]
    if label.split(".")[-1].split("#")[0] in OPERATORS:
        return ["TypeError", "NotImplemented"]
    return ["TypeError"]


class BadReceivers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            runs = pool.map(lambda name: run_child("import test_receivers\n"
                                                   "test_receivers.walk(%r)" % name), MODULES)
            cls.walks = dict(zip(MODULES, runs))

    def test_each_module_refuses_bad_receivers_of_its_classes_on_its_own(self):
        for name in MODULES:
            with self.subTest(module=name):
                outcomes = outcomes_of(self, *self.walks[name])
                wrong = {label: outcome for label, outcome in outcomes.items()
                         if outcome not in acceptable_outcomes(label)}
                self.assertEqual(wrong, {})

    def test_the_walks_reach_every_kind_of_member(self):
        outcomes = {}
        for name in MODULES:
            outcomes.update(outcomes_of(self, *self.walks[name]))
        # Plain records and enumerations too, and members of every module.
        members = ["ObjectRef.defined#1", "ObjectRef.use_count#1", "DataType.bytes#1",
                   "Layout.numAxis#1", "Tensor.dtype#1", "FR760Backend.precheck#1",
                   "QuantizerOptions.per getter", "Ambra.getFakeQf#1",
                   "Semantics.__eq__#1", "FtmpInfo.scale getter", "RawInfo.sat setter",
                   "NetParams.jr_path getter", "AdapterOptions.json setter", "Bool.__and__#2",
                   "MemPtr.__add__#1", "RoundingMode.name getter", "RoundingMode.__eq__#1"]
        inits = ["ObjectRef.__init__#1 on made String", "ObjectRef.__init__#1 on new String",
                 "DataType.__init__#1 on new TensorType", "Operation.__init__#1 on made Conv2d"]
        # Every enumeration's class properties, of every module that has one.
        class_properties = ["RoundingMode.__doc__", "RoundingMode.__members__", "PtrType.__doc__",
                            "ForwardMode.__members__", "SegmentType.__doc__",
                            "FerroTarget_Chips.__doc__", "ObjectRef.type_key", "Conv2d.type_key",
                            "Tensor.type_key"]
        expected = ["%s: %s" % (kind, label) for label in members
                    for kind in ("None", "new", "other")]
        expected += ["init: " + label for label in inits]
        expected += ["%s: %s class getter" % (kind, label) for label in class_properties
                     for kind in ("None", "new", "int", "made")]
        expected += ["class: " + label for label in class_properties]
        self.assertEqual([label for label in expected if label not in outcomes], [])


def construction_cases():
    """Run in the child: construction through Python subclasses and by hand, and
    objects made by __new__ alone where an initialised one is needed, with each
    outcome."""
    import orvane.zemi as z

    class Proper(z.String):
        def __init__(self):
            z.String.__init__(self, "proper")

    class ByBase(z.String):
        def __init__(self):
            z.ObjectRef.__init__(self)

    class Skipping(z.String):
        def __init__(self):
            pass

    class Both(z.String, z.Layout):
        def __init__(self):
            z.String.__init__(self, "both")
            z.Layout.__init__(self, "NC")

    def half():
        b = Both.__new__(Both)
        z.String.__init__(b, "half")
        return b

    def by_hand():
        s = z.String.__new__(z.String)
        z.String.__init__(s, "by hand")
        return s

    def again():
        s = z.String("first")
        z.String.__init__(s, "second")
        return s

    cases = {
        "subclass calling its base's __init__": lambda: str(Proper()),
        "subclass calling a further base's __init__": lambda: str(ByBase()),
        "subclass skipping __init__": lambda: str(Skipping()),
        "subclass member on __new__ alone": lambda: Proper.__new__(Proper).empty(),
        "subclass of two classes calling both __init__": lambda: (str(Both()), Both().numAxis()),
        "member of the other class of two, one initialised": lambda: half().numAxis(),
        "inherited member on __new__ alone": lambda: z.TensorType.__new__(z.TensorType).bytes(),
        "__init__ on __new__ alone": lambda: str(by_hand()),
        "__init__ on an initialised object": lambda: str(again()),
        "base __init__ on a derived object": lambda: z.ObjectRef.__init__(z.String("x")),
        "derived __init__ on a base object": lambda: z.String.__init__(z.ObjectRef()),
        "__init__ on an object of another class": lambda: z.String.__init__(z.Layout("NC")),
        "argument made by __new__ alone": lambda: z.TensorType(
            z.FloatType.FP32(), [2], z.Layout.__new__(z.Layout)),
        "buffer of an object made by __new__ alone": lambda: memoryview(z.Params.__new__(z.Params)),
        "pass function returning an object made by __new__ alone": lambda: z.NetworkPass(
            lambda net, ctx: z.Network.__new__(z.Network), z.PassInfo("p"))(
                z.Network.Init(), z.PassContext(1)),
    }
    outcomes = {}
    for label, case in cases.items():
        print("calling", label, flush=True)
        try:
            outcomes[label] = "returned %r" % (case(),)
        except Exception as e:  # noqa: BLE001 - every outcome is compared
            outcomes[label] = type(e).__name__
    print("OUTCOMES " + json.dumps(outcomes))


class Construction(unittest.TestCase):
    def test_only_initialised_instances_of_the_class_are_taken(self):
        outcomes = outcomes_of(self, *run_child(
            "import test_receivers\ntest_receivers.construction_cases()"))
        self.assertEqual(outcomes, {
            "subclass calling its base's __init__": "returned 'proper'",
            "subclass calling a further base's __init__": "TypeError",
            "subclass skipping __init__": "TypeError",
            "subclass member on __new__ alone": "TypeError",
            "subclass of two classes calling both __init__": "returned ('both', 2)",
            "member of the other class of two, one initialised": "TypeError",
            "inherited member on __new__ alone": "TypeError",
            "__init__ on __new__ alone": "returned 'by hand'",
            "__init__ on an initialised object": "returned 'first'",
            "base __init__ on a derived object": "TypeError",
            "derived __init__ on a base object": "TypeError",
            "__init__ on an object of another class": "TypeError",
            "argument made by __new__ alone": "TypeError",
            "buffer of an object made by __new__ alone": "TypeError",
            "pass function returning an object made by __new__ alone": "TypeError",
        })


def outcome_of(case):
    try:
        return "returned %r" % (case(),)
    except Exception as e:  # noqa: BLE001 - every outcome is compared
        return type(e).__name__


def foreign_cases():
    """What the module of another library does where the package's modules guard
    their own classes, as outcomes."""
    import _foreign_pybind11 as f

    members = inspect.getattr_static(f.Colour, "__members__")
    cases = {
        "old-style placement __init__": lambda: f.Counter(3).get(),
        "None as the receiver": lambda: f.Counter.receiver(None),
        "None as an argument": lambda: f.Counter(1).token(None),
        "a plain receiver of another class": lambda: f.Counter.kind(5),
        "a plain receiver made by __new__ alone": lambda: f.Counter.kind(f.Counter.__new__(f.Counter)),
        "an enumeration's members given a member": lambda: sorted(members.fget(f.Colour.RED)),
        "an enumeration's members given the class": lambda: sorted(members.fget(f.Colour)),
        "an enumeration's name given the class": lambda: f.Colour.name.fget(f.Colour),
        "an enumeration compared with another class": lambda: f.Colour.__eq__(5, f.Colour.RED),
        "an enumeration's docstring": lambda: f.Colour.__doc__,
    }
    return {label: outcome_of(case) for label, case in cases.items()}


def own_cases():
    """The package's own guards, with the module of another library loaded."""
    import orvane.zemi as z

    cases = {
        "an object made by __new__ alone": lambda: z.String.__new__(z.String).empty(),
        "None as the receiver": lambda: z.ObjectRef.defined(None),
        "a plain receiver of another class": lambda: z.Layout.__iter__(5),
        "an enumeration's members given a member": lambda: inspect.getattr_static(
            z.RoundingMode, "__members__").fget(z.RoundingMode.NONE),
    }
    return {label: outcome_of(case) for label, case in cases.items()}


def foreign_module(order):
    """Run in the child: imports the module of another library alone ("alone"),
    before the eight modules ("first") or after them ("last"), and prints what
    it does at each step."""
    outcomes = {}
    if order == "last":
        for name in MODULES:
            importlib.import_module("orvane." + name)
    outcomes["loaded"] = foreign_cases()
    if order == "first":
        for name in MODULES:
            importlib.import_module("orvane." + name)
        outcomes["then the eight modules"] = foreign_cases()
    if order != "alone":
        outcomes["own"] = own_cases()
        # One registry: the module of another library shares pybind11's with the eight.
        import builtins
        outcomes["registries"] = [k for k in vars(builtins)
                                  if k.startswith("__pybind11_internals")]
    print("OUTCOMES " + json.dumps(outcomes))


class ForeignModule(unittest.TestCase):
    def test_another_librarys_module_behaves_as_alone(self):
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            runs = dict(zip(("alone", "first", "last"), pool.map(lambda order: run_child(
                "import test_receivers\ntest_receivers.foreign_module(%r)" % order),
                ("alone", "first", "last"))))
        alone = outcomes_of(self, *runs["alone"])["loaded"]
        # What pybind11 gives the module, which the cases rely on.
        self.assertEqual(alone, {
            "old-style placement __init__": "returned 3",
            "None as the receiver": "returned 'none'",
            "None as an argument": "returned True",
            "a plain receiver of another class": "returned 'int'",
            "a plain receiver made by __new__ alone": "returned 'Counter'",
            "an enumeration's members given a member": "returned ['GREEN', 'RED']",
            "an enumeration's members given the class": "returned ['GREEN', 'RED']",
            "an enumeration's name given the class": "AttributeError",
            "an enumeration compared with another class": "returned False",
            "an enumeration's docstring": "returned 'colours\\n\\nMembers:\\n\\n  RED\\n\\n  GREEN'",
        })
        own = {label: "TypeError" for label in (
            "an object made by __new__ alone", "None as the receiver",
            "a plain receiver of another class", "an enumeration's members given a member")}
        for order in ("first", "last"):
            with self.subTest(order=order):
                outcomes = outcomes_of(self, *runs[order])
                self.assertEqual(len(outcomes.pop("registries")), 1)
                own_found = outcomes.pop("own")
                for step, found in outcomes.items():
                    self.assertEqual(found, alone, step)
                self.assertEqual(own_found, own)


if __name__ == "__main__":
    unittest.main()

"""None as the receiver: every instance method (each overload) and every property
getter and setter of every class of the eight modules, called unbound with None in
place of the object, raises TypeError. Static methods and constructors take no
receiver and are left out. The calls run in a child interpreter, so a crash fails
the test with the member it happened in."""
import datetime
import importlib
import io
import json
import re
import unittest

from zemi_testing import run_python

MODULES = ["zemi", "qorm", "quantizer", "fr760backend", "ambra", "emitra", "pavo_emitra", "adapt"]

# Operators registered as such answer NotImplemented for an operand they do not
# take, as Python's operator protocol expects; the receiver is such an operand.
OPERATORS = {"__add__", "__radd__", "__sub__", "__lt__", "__le__", "__gt__", "__ge__"}

SIGNATURE = r"^(?:\d+\. )?%s\((.*)\) ->"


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


def calls(modules):
    """(label, function, arguments after the receiver) for every member call."""
    samples = Samples(modules)
    for module in modules:
        for cls in classes_of(module):
            for name, member in vars(cls).items():
                label = "%s.%s" % (cls.__qualname__, name)
                if type(member).__name__ == "instancemethod" and name != "__init__":
                    for i, args in enumerate(samples.overloads(member.__doc__, name)):
                        yield "%s#%d" % (label, i + 1), getattr(cls, name), args
                elif type(member) is property:
                    yield label + " getter", member.fget, ()
                    if member.fset is not None:
                        for args in samples.overloads(member.fset.__doc__, ""):
                            yield label + " setter", member.fset, args


def call_all():
    """Run in the child: prints each call before making it, then the outcomes."""
    modules = [importlib.import_module("orvane." + name) for name in MODULES]
    outcomes = {}
    for label, function, args in calls(modules):
        print("calling", label, flush=True)
        try:
            result = function(None, *args)
            outcomes[label] = "NotImplemented" if result is NotImplemented else "returned"
        except TypeError:
            outcomes[label] = "TypeError"
        except Exception as e:  # noqa: BLE001 - any other outcome is reported
            outcomes[label] = "%s: %s" % (type(e).__name__, e)
    print("OUTCOMES " + json.dumps(outcomes))


class NoneAsReceiver(unittest.TestCase):
    def test_every_member_of_every_class_refuses_none_as_receiver(self):
        run = run_python("import test_none_receiver\ntest_none_receiver.call_all()")
        lines = run.stdout.splitlines()
        calling = [line for line in lines if line.startswith("calling ")]
        self.assertEqual(run.returncode, 0, "the interpreter died (%d) %s\n%s" % (
            run.returncode, calling[-1] if calling else "before the first call",
            "\n".join(line for line in lines if not line.startswith("calling "))[-2000:]))
        outcomes = json.loads(run.stdout.rsplit("OUTCOMES ", 1)[1])
        wrong = {label: outcome for label, outcome in outcomes.items()
                 if outcome != "TypeError" and not (
                     outcome == "NotImplemented" and label.split(".")[-1].split("#")[0] in OPERATORS)}
        self.assertEqual(wrong, {})
        # The walk reached the classes of every module, plain records and enumerations too.
        for label in ("ObjectRef.defined#1", "ObjectRef.use_count#1", "DataType.bytes#1",
                      "Layout.numAxis#1", "Tensor.dtype#1", "FR760Backend.precheck#1",
                      "QuantizerOptions.per getter", "Ambra.getFakeQf#1",
                      "Semantics.__eq__#1", "FtmpInfo.scale getter",
                      "RawInfo.sat setter", "NetParams.jr_path getter", "AdapterOptions.json setter",
                      "Bool.__and__#2", "MemPtr.__add__#1", "RoundingMode.name getter"):
            self.assertTrue(label in outcomes, label)


if __name__ == "__main__":
    unittest.main()

"""The operator registry against the Python module: every operator class the
library registers has exactly one class bound in orvane.zemi, under the class's
own name, and no bound operator class lacks a library class."""
import unittest

import _zemi_testing as t
import orvane.zemi as z

LIBRARY_PREFIX = "orvane::zemi::"


def library_operator_keys():
    """Keys of the library's own operator classes: orvane::zemi::<Name>Node,
    not the classes of nested namespaces (test modules, plug-ins)."""
    keys = []
    for key in t.operator_type_keys():
        rest = key[len(LIBRARY_PREFIX):] if key.startswith(LIBRARY_PREFIX) else None
        if rest is not None and "::" not in rest:
            keys.append(key)
    return keys


def bound_operator_classes():
    """Operator classes bound in the module under their own names (aliases are the same objects)."""
    return {name: obj for name, obj in vars(z).items()
            if isinstance(obj, type) and issubclass(obj, z.Operation) and obj is not z.Operation
            and obj.__name__ == name}


class BinderSlotTest(unittest.TestCase):
    def test_every_library_class_has_one_bound_class(self):
        keys = library_operator_keys()
        self.assertTrue(keys)
        self.assertEqual(len(set(keys)), len(keys))
        by_key = {}
        for name, cls in bound_operator_classes().items():
            by_key.setdefault(cls.type_key, []).append(name)
        for key in keys:
            with self.subTest(key=key):
                self.assertEqual(len(by_key.get(key, [])), 1, by_key.get(key))
                # The class name is the key's name without the Node suffix.
                self.assertEqual(key, LIBRARY_PREFIX + by_key[key][0] + "Node")

    def test_every_bound_class_has_a_library_class(self):
        keys = set(t.operator_type_keys())
        for name, cls in bound_operator_classes().items():
            with self.subTest(name=name):
                self.assertIn(cls.type_key, keys)

    def test_classes_not_computed_by_the_host_backend_are_bound_too(self):
        # Graph ends and the opaque operation have no host kernel but have binder slots.
        for name in ("Input", "Output", "HardOp"):
            with self.subTest(name=name):
                self.assertIn(getattr(z, name).type_key, library_operator_keys())


if __name__ == "__main__":
    unittest.main()

"""A small stand-in for the host ORM, with just the surface the module's hooks touch.

The real ORM is not installed where this project is built and tested. This
stand-in follows what the hooks expect of it: a model metaclass with its own
``__new__`` and ``__init__``, ``fields.Char``, ``api.model``, records that carry an
environment, and an ``'ir.sequence'`` model whose ``next_by_code`` numbers by code.

``new_orm()`` builds an independent copy, because patching a metaclass cannot
be undone; the module-level names are one such copy for model modules to use.
"""
import functools
from types import SimpleNamespace


def new_orm():
    class Field:
        def __init__(self, string=None, *, readonly=False, copy=True, required=False):
            self.string = string
            self.readonly = readonly
            self.copy = copy
            self.required = required
            self.name = None  # set when a model class takes the field

        def __get__(self, record, owner=None):
            # On the class: the field itself; on a record: its value, False if unset.
            return self if record is None else record._values.get(self.name, False)

        def __repr__(self):
            return (f"{type(self).__name__}(string={self.string!r}, readonly={self.readonly}, "
                    f"copy={self.copy}, required={self.required})")

    class Char(Field):
        pass

    def model(method):
        """Model-level method; for create, one dict of values or a list of them."""
        @functools.wraps(method)
        def model_method(self, vals):
            if isinstance(vals, list):
                return [method(self, one) for one in vals]
            return method(self, vals)
        model_method.api = "model"
        return model_method

    class MetaModel(type):
        """Collects the fields of each model class and registers it by ``_name``."""
        registry = {}
        trace = []  # ('new' | 'init', class name), in the order they happen

        def __new__(mcs, name, bases, attrs):
            MetaModel.trace.append(("new", name))
            return super().__new__(mcs, name, bases, attrs)

        def __init__(cls, name, bases, attrs):
            super().__init__(name, bases, attrs)
            MetaModel.trace.append(("init", name))
            own = {key: value for key, value in attrs.items() if isinstance(value, Field)}
            for key, field in own.items():
                field.name = key
            inherited = {}
            for base in reversed(cls.__mro__[1:]):
                inherited.update(getattr(base, "_fields", {}))
            cls._fields = {**inherited, **own}
            if attrs.get("_name"):
                MetaModel.registry[attrs["_name"]] = cls

    class BaseModel(metaclass=MetaModel):
        """A record of a model, or the empty record that create is called on."""
        _name = None

        def __init__(self, env, values=None):
            self.env = env
            self._values = dict(values or {})

        def __repr__(self):
            return f"{type(self).__name__}({self._values})"

        @model
        def create(self, vals):
            missing = [key for key, field in self._fields.items() if field.required and not vals.get(key)]
            if missing:
                raise ValueError(f"{self._name}: missing required field(s) {', '.join(missing)}")
            unknown = set(vals) - set(self._fields)
            if unknown:
                raise ValueError(f"{self._name}: unknown field(s) {', '.join(sorted(unknown))}")
            record = type(self)(self.env, vals)
            self.env.created.append(record)
            return record

    class Sequence:
        """'ir.sequence': numbers per code as ``prefix`` + a padded counter."""

        def __init__(self, prefixes):
            self.prefixes = dict(prefixes)
            self.counters = {}
            self.asked = []

        def next_by_code(self, code):
            self.asked.append(code)
            if code not in self.prefixes:
                return False
            self.counters[code] = self.counters.get(code, 0) + 1
            return f"{self.prefixes[code]}{self.counters[code]:04d}"

    class Environment:
        def __init__(self, sequences=()):
            self.sequence = Sequence(sequences)
            self.created = []

        def __getitem__(self, model_name):
            if model_name == "ir.sequence":
                return self.sequence
            return MetaModel.registry[model_name](self)

    return SimpleNamespace(
        MetaModel=MetaModel, BaseModel=BaseModel, Environment=Environment,
        fields=SimpleNamespace(Field=Field, Char=Char), api=SimpleNamespace(model=model))


_orm = new_orm()
MetaModel = _orm.MetaModel
BaseModel = _orm.BaseModel
Environment = _orm.Environment
fields = _orm.fields
api = _orm.api

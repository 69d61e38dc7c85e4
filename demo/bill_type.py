"""A bill-type model module, as an addon would write it, run against the ORM stand-in.

Run with `make demo`. The module patches the ORM's metaclass once, then the
model class's two hook entries hand their moments over to the compiled module:
the fields go into the class body before the class exists, and `create` is set
on the class right after.
"""
import vq_base_data_cbase as cbase
from stub_orm import BaseModel, Environment, MetaModel, api, fields  # the ORM's own names

# A dict of its own rather than globals(): the import of MetaModel is then
# visibly used (docs/addon-authors.md).
cbase.patch_meta_model({"MetaModel": MetaModel})


class BillType(BaseModel):
    _name = "yv.bill.type"

    def dynamic_init_fields(attrs):
        cbase.setup_demo_fields({"fields": fields, "attrs": attrs})

    def dynamic_init_method(cls, attrs):
        cbase.setup_demo_methods({"api": api, "cls": cls})


def show_fields(model):
    print(f"Model {model._name!r} (class {model.__name__}), fields put in before the class existed:")
    for name, field in model._fields.items():
        print(f"  {name:<7} {type(field).__name__}  label {field.string!r}  "
              f"readonly={field.readonly} copy={field.copy} required={field.required}")
    print(f"create set on the class right after: {model.__name__}.create "
          f"(api.{model.__dict__['create'].api})")


def show_create(env, vals):
    given = repr(vals)
    asked = len(env.sequence.asked)
    result = env["yv.bill.type"].create(vals)
    records = result if isinstance(result, list) else [result]
    numbers = ", ".join(repr(r.number) for r in records)
    asked = len(env.sequence.asked) - asked
    note = f"sequence asked {asked}x" if asked else "number given, sequence not asked"
    print(f"  create({given})\n      -> number {numbers}  ({note})")


def main():
    print(f"vq_base_data_cbase {cbase.__version__}\n")
    show_fields(BillType)

    env = Environment({"yv.bill.type": "BT"})
    print("\nRecords in a database whose sequence 'yv.bill.type' numbers BT0001, BT0002, ...:")
    show_create(env, {"name": "Invoice"})
    show_create(env, {"name": "Receipt", "number": "MANUAL-7"})
    show_create(env, {"name": "Refund", "number": False})
    show_create(env, [{"name": "Credit note"}, {"name": "Transfer", "number": "T-1"}])
    print(f"  the sequence was asked {len(env.sequence.asked)} times for {len(env.created)} records")

    bare = Environment({})
    print("\nRecords in a database without that sequence:")
    show_create(bare, {"name": "Deposit"})
    print(f"  the sequence was asked {len(bare.sequence.asked)} time and gave nothing, so '/'")


if __name__ == "__main__":
    main()

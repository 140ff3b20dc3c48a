"""The record of one upgrade step: built, compared, printed and turned into a patch operation as a
data class with these fields would be. A Python data class serves as the reference."""
import dataclasses
import gc
import typing
import weakref
from typing import Callable, Optional

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from packaging.version import Version

import config.migration.UpgradeStep as module
from config.data.Role import Role
from config.migration.UpgradeStep import UpgradeStep
from answers import answer

FIELDS = ("target", "roles", "mutator", "order", "desc")


def step_function(previousConfig):
    return previousConfig


# The record as a Python data class, under the same name.
Reference = dataclasses.make_dataclass("UpgradeStep", [
    ("target", Version), ("roles", list), ("mutator", Callable),
    ("order", Optional[int], dataclasses.field(default=0)), ("desc", Optional[str], dataclasses.field(default=None)),
])


def fields_of(record):
    return tuple(getattr(record, name) for name in FIELDS)


def test_module_binds_the_version_type_and_the_record():
    assert [n for n in vars(module) if not n.startswith("__")] == ["Version", "UpgradeStep"]
    assert module.Version is Version
    assert UpgradeStep.__module__ == "config.migration.UpgradeStep" and UpgradeStep.__qualname__ == "UpgradeStep"
    assert UpgradeStep.__bases__ == (object,)


def test_class_carries_the_fields_as_a_data_class_does():
    assert UpgradeStep.__annotations__ == {"target": Version, "roles": list, "mutator": typing.Callable,
                                           "order": Optional[int], "desc": Optional[str]}
    assert UpgradeStep.__match_args__ == FIELDS
    assert (UpgradeStep.order, UpgradeStep.desc) == (0, None)
    assert UpgradeStep.__hash__ is None


class TestConstruction:
    def test_positional_and_keyword_with_defaults(self):
        target = Version("1.0.0")
        roles = [Role.CHARGEBOX]
        record = UpgradeStep(target, roles, step_function)
        assert fields_of(record) == (target, roles, step_function, 0, None)
        assert record.target is target and record.roles is roles and record.mutator is step_function
        assert list(vars(record)) == list(FIELDS)
        by_name = UpgradeStep(desc="d", order=3, mutator=step_function, roles=roles, target=target)
        assert fields_of(by_name) == (target, roles, step_function, 3, "d")

    def test_nothing_is_validated(self):
        values = ("1.0.0", None, 42, None, {"not": "text"})
        record = UpgradeStep(*values)
        assert all(a is b for a, b in zip(fields_of(record), values))

    @pytest.mark.parametrize("args, kwargs, message", [
        ((), {}, "missing 3 required positional arguments: 'target', 'roles', and 'mutator'"),
        ((1, 2), {}, "missing 1 required positional argument: 'mutator'"),
        ((1, 2, 3, 4, 5, 6), {}, "takes from 4 to 6 positional arguments but 7 were given"),
        ((1, 2, 3), {"colour": 1}, "got an unexpected keyword argument 'colour'"),
        ((1, 2, 3), {"target": 1}, "got multiple values for argument 'target'"),
    ])
    def test_argument_errors_read_like_the_data_class(self, args, kwargs, message):
        with pytest.raises(TypeError) as native:
            UpgradeStep(*args, **kwargs)
        with pytest.raises(TypeError) as reference:
            Reference(*args, **kwargs)
        assert message in str(native.value)
        assert str(native.value).split("() ", 1)[1] == str(reference.value).split("() ", 1)[1]

    def test_fields_stay_mutable(self):
        record = UpgradeStep(Version("1.0"), [], step_function)
        record.order = 7
        record.roles.append(Role.METER)
        assert (record.order, record.roles) == (7, [Role.METER])


class TestEquality:
    def make(self, **changes):
        fields = dict(target=Version("1.0.16"), roles=[Role.CHARGEBOX], mutator=step_function, order=1, desc="d")
        fields.update(changes)
        return UpgradeStep(**fields)

    def test_records_of_equal_fields_are_equal(self):
        a, b = self.make(), self.make()
        assert a == b and not a != b and a is not b

    @pytest.mark.parametrize("field, value", [
        ("target", Version("1.0.17")), ("roles", [Role.METER]), ("mutator", print), ("order", 2), ("desc", None),
    ])
    def test_any_field_that_differs_makes_them_unequal(self, field, value):
        a, b = self.make(), self.make()
        setattr(b, field, value)
        assert a != b and not a == b

    def test_fields_compare_with_the_interpreter_s_equality(self):
        # 1.4 and 1.4.0 are one version; the role equals its value text; 1 equals 1.0 and True
        assert self.make(target=Version("1.4")) == self.make(target=Version("1.4.0"))
        assert self.make(roles=["CHARGEBOX"]) == self.make()
        assert self.make(order=1.0) == self.make(order=True) == self.make()

    def test_fields_compare_in_field_order(self):
        seen = []

        class Noisy:
            def __init__(self, name):
                self.name = name

            def __eq__(self, other):
                seen.append(self.name)
                return True

        values = [Noisy(name) for name in FIELDS]
        UpgradeStep(*values) == UpgradeStep(*[Noisy("other") for _ in FIELDS])
        assert seen == list(FIELDS)

    def test_other_classes_are_never_equal(self):
        record = self.make()
        twin = Reference(*fields_of(record))
        assert record != twin and twin != record
        assert record != fields_of(record) and record != None  # noqa: E711

        class Sub(UpgradeStep):
            pass

        assert record != Sub(*fields_of(record))
        assert UpgradeStep.__eq__(record, 5) is NotImplemented

    def test_not_hashable_and_not_ordered(self):
        record = self.make()
        with pytest.raises(TypeError, match="unhashable type: 'UpgradeStep'"):
            hash(record)
        with pytest.raises(TypeError):
            {record}
        with pytest.raises(TypeError):
            record < self.make()


class TestTextForm:
    def test_names_the_class_and_every_field(self):
        record = UpgradeStep(Version("1.0.0"), [Role.CHARGEBOX], step_function, 2, "Update pricing")
        assert repr(record) == (
            f"UpgradeStep(target=<Version('1.0.0')>, roles=[{Role.CHARGEBOX!r}], mutator={step_function!r}, "
            "order=2, desc='Update pricing')")
        assert repr(record) == repr(Reference(*fields_of(record))) == str(record)

    def test_a_record_inside_itself_shows_an_ellipsis(self):
        record = UpgradeStep(Version("1"), [], None)
        record.roles.append(record)
        record.desc = record
        assert repr(record) == "UpgradeStep(target=<Version('1')>, roles=[...], mutator=None, order=0, desc=...)"

    def test_a_subclass_is_named_by_its_own_name(self):
        class Special(UpgradeStep):
            pass

        assert repr(Special(1, 2, 3)) == "TestTextForm.test_a_subclass_is_named_by_its_own_name.<locals>.Special(" \
                                          "target=1, roles=2, mutator=3, order=0, desc=None)"

    def test_errors_of_a_field_s_repr_reach_the_caller(self):
        class Broken:
            def __repr__(self):
                raise RuntimeError("repr")

        with pytest.raises(RuntimeError, match="repr"):
            repr(UpgradeStep(1, Broken(), 3))
        record = UpgradeStep(1, 2, 3)
        assert repr(record) == "UpgradeStep(target=1, roles=2, mutator=3, order=0, desc=None)"


class TestPatchOperation:
    def test_members_in_order_with_the_version_and_mutator_themselves(self):
        target = Version("1.0.3")
        record = UpgradeStep(target, [Role.CHARGEBOX], step_function, 4, "desc")
        operation = record.toJsonPatchFormat()
        assert list(operation.items()) == [("op", "mutate"), ("path", ""), ("mut", "custom"),
                                           ("value", target), ("mutator", step_function)]
        assert operation["value"] is target and operation["mutator"] is step_function
        assert type(operation) is dict

    def test_each_call_builds_a_new_operation_from_the_fields_as_they_are(self):
        record = UpgradeStep(Version("1.0.3"), [], step_function)
        first, second = record.toJsonPatchFormat(), record.toJsonPatchFormat()
        assert first == second and first is not second
        first["value"] = "changed"
        assert second["value"] == Version("1.0.3") and record.target == Version("1.0.3")
        record.target, record.mutator = Version("2.0.0"), print
        assert record.toJsonPatchFormat()["value"] == Version("2.0.0")
        assert record.toJsonPatchFormat()["mutator"] is print

    def test_a_subclass_overrides_and_reuses_it(self):
        class Tagged(UpgradeStep):
            def toJsonPatchFormat(self):
                operation = super().toJsonPatchFormat()
                operation["tag"] = self.desc
                return operation

        assert Tagged(1, [], 2, desc="x").toJsonPatchFormat()["tag"] == "x"

    def test_a_missing_field_raises_attribute_error(self):
        record = UpgradeStep(1, [], 2)
        del record.mutator
        with pytest.raises(AttributeError):
            record.toJsonPatchFormat()


def test_records_in_a_cycle_are_collected():
    class Marker:
        pass

    marker = Marker()
    record = UpgradeStep(Version("1"), [marker], None)
    record.mutator = record
    alive = weakref.ref(marker)
    del record, marker
    gc.collect()
    assert alive() is None


objects = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=5)
    | st.builds(Version, st.sampled_from(["1", "1.0", "2.1.44", "1.0.0rc1"])) | st.sampled_from(list(Role)),
    lambda children: st.lists(children, max_size=3) | st.dictionaries(st.text(max_size=2), children, max_size=3),
    max_leaves=10)


@settings(max_examples=300)
@given(fields=st.lists(objects, min_size=3, max_size=5), other=st.lists(objects, min_size=3, max_size=5),
       extra=st.lists(objects, max_size=3))
def test_any_fields_behave_as_in_the_data_class(fields, other, extra):
    a, b = UpgradeStep(*fields), UpgradeStep(*other)
    ra, rb = Reference(*fields), Reference(*other)
    assert repr(a) == repr(ra)
    assert (a == b) == (ra == rb) and (a != b) == (ra != rb)
    operation = a.toJsonPatchFormat()
    assert list(operation) == ["op", "path", "mut", "value", "mutator"]
    assert operation["value"] is a.target and operation["mutator"] is a.mutator
    for args in (fields + other, extra):
        try:
            UpgradeStep(*args)
        except TypeError:
            pass
    # the methods called through the class with any object as the instance
    for call in (lambda: UpgradeStep.__init__(*fields), lambda: UpgradeStep.__repr__(fields[0]),
                 lambda: UpgradeStep.__eq__(fields[0], a), lambda: UpgradeStep.__eq__(a, fields[0]),
                 lambda: UpgradeStep.toJsonPatchFormat(fields[0])):
        answer(call)

"""What the model keeps about a class (which lookups go straight to the instance dict, which hooks
are still its own) follows every change of the class: the next call sees it, on every interpreter
and build, and sees the native behaviour again once the change is undone."""
import pytest

from test_settings_view_base import files  # noqa: F401

PORT = "Net/Port"


def answer(name):
    return lambda self, path: (name, "Read")


def replace_on_class(view, base, cls, monkeypatch):
    cls.getValuePermission = answer("class")
    return lambda: delattr(cls, "getValuePermission")


def replace_on_base(view, base, cls, monkeypatch):
    base.getValuePermission = answer("base")
    return lambda: delattr(base, "getValuePermission")


def replace_on_the_model_itself(view, base, cls, monkeypatch):
    from config.SettingsView import SettingsView

    original = SettingsView.__dict__["getValuePermission"]
    SettingsView.getValuePermission = answer("model")
    return lambda: setattr(SettingsView, "getValuePermission", original)


def assign_class(view, base, cls, monkeypatch):
    other = type("Other", (base,), {"getValuePermission": answer("other class")})
    view.__class__ = other
    return lambda: setattr(view, "__class__", cls)


def assign_bases(view, base, cls, monkeypatch):
    from config.SettingsView import SettingsView

    other = type("OtherBase", (SettingsView,), {"getValuePermission": answer("other base")})
    cls.__bases__ = (other,)
    return lambda: setattr(cls, "__bases__", (base,))


def shadow_instance_attribute(view, base, cls, monkeypatch):
    table = {PORT: {"ConfigValue": "shadowed", "Default": 0}}
    cls._flatConfigMerged = property(lambda self: table)
    return lambda: delattr(cls, "_flatConfigMerged")


CHANGES = {
    "method replaced on the class": (replace_on_class, "class"),
    "method replaced on a base": (replace_on_base, "base"),
    "method replaced on the model class": (replace_on_the_model_itself, "model"),
    "__class__ assigned": (assign_class, "other class"),
    "__bases__ assigned": (assign_bases, "other base"),
    "class attribute over an instance attribute": (shadow_instance_attribute, "shadowed"),
}


def subclass_pair():
    from config.SettingsView import SettingsView

    base = type("Base", (SettingsView,), {})
    return base, type("Sub", (base,), {})


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_a_class_change_reaches_the_next_call_and_its_undoing_the_one_after(files, monkeypatch, change):
    make, expected = change
    base, cls = subclass_pair()
    view = files.build(cls)
    stored = view.getValue(PORT)
    for _ in range(3):  # whatever is kept about the class is kept by now
        assert view.getValue(PORT) == stored
    undo = make(view, base, cls, monkeypatch)
    assert view.getValue(PORT) == expected
    assert view.getValue(PORT) == expected
    undo()
    assert view.getValue(PORT) == stored


def test_a_subclass_that_overrides_is_not_served_by_what_its_base_keeps(files):
    base, cls = subclass_pair()
    view = files.build(cls)
    stored = view.getValue(PORT)
    view.getValue(PORT)
    sub = type("Deeper", (cls,), {"getValuePermission": answer("subclass")})
    deeper = files.build(sub)
    assert deeper.getValue(PORT) == "subclass"
    assert view.getValue(PORT) == stored


@pytest.mark.parametrize("hook, replacement, written, expected", [
    ("_typeConversion", lambda self, candidate, default, value: 21, "83", 21),  # a text is converted
    ("_applyBoundaries", lambda self, value, lower, upper: 22, 83, 22),
    ("_evaluateAndSetValue", lambda self, path, value: (23, True), 83, 23),
], ids=["_typeConversion", "_applyBoundaries", "_evaluateAndSetValue"])
def test_a_write_hook_replaced_on_a_base_reaches_the_next_write(files, hook, replacement, written, expected):
    base, cls = subclass_pair()
    view = files.build(cls)
    assert view.setValue(PORT, 81) == 81
    assert view.setValue(PORT, "82") == 82
    setattr(base, hook, replacement)
    assert view.setValue(PORT, written) == expected
    delattr(base, hook)
    assert view.setValue(PORT, 84) == 84


def test_a_class_changed_more_often_than_the_interpreter_follows_is_still_read_right(files):
    """An interpreter gives a class a bounded number of version tags; a class changed beyond that
    is no longer one it reports changes of, and each change must still reach the next call."""
    base, cls = subclass_pair()
    view = files.build(cls)
    stored = view.getValue(PORT)
    for i in range(1200):
        cls.getValuePermission = answer(i)
        assert view.getValue(PORT) == i
        del cls.getValuePermission
        assert view.getValue(PORT) == stored

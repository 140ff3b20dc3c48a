import enum
import importlib
import pickle

import pytest
from hypothesis import given
from hypothesis import strategies as st

from config import SettingFields
from config.data.GeneratedSettings import GeneratedSettings
from config.data.Role import Role

FIELDS = [
    ("CONFIG_DELIMITER", "/"),
    ("CONFIG_VALUE", "ConfigValue"),
    ("BASE_VALUE", "Value"),
    ("BASE_DEFAULT", "Default"),
    ("FORMAT", "Format"),
    ("MIN", "Min"),
    ("MAX", "Max"),
    ("SELECT", "Select"),
    ("UNIT", "Unit"),
    ("PERMISSION", "Permission"),
    ("SERVICE_PERMISSION", "ServiceMenuPermission"),
    ("READ_PERMISSION", "Read"),
    ("WRITE_PERMISSION", "Write"),
    ("READ_WRITE_PERMISSION", "ReadWrite"),
    ("HIDDEN_PERMISSION", "Hidden"),
    ("STATUS_SUCCEEDED", "succeeded"),
    ("STATUS_FAILED", "failed"),
]


@pytest.mark.parametrize("module", ["config.SettingFields", "config.data.Role", "config.data.GeneratedSettings"])
def test_modules_are_shared_libraries(module):
    assert importlib.import_module(module).__file__.endswith(".so")


def test_setting_fields_values_order_and_annotations():
    assert [(name, getattr(SettingFields, name)) for name, _ in FIELDS] == FIELDS
    assert list(SettingFields.__annotations__.items()) == [(name, str) for name, _ in FIELDS]
    constants = [k for k in vars(SettingFields) if k.isupper() or k == "CONFIG_DELIMITER"]
    assert constants == [name for name, _ in FIELDS]
    assert SettingFields.__doc__ is None


def test_setting_fields_star_import_binds_constants_and_path():
    namespace = {}
    exec("from config.SettingFields import *", namespace)
    namespace.pop("__builtins__")
    assert set(namespace) == {name for name, _ in FIELDS} | {"Path"}
    from pathlib import Path

    assert namespace["Path"] is Path


def test_role_members_in_order_each_valued_by_its_name():
    names = ["CHARGEBOX", "VEHICLE", "POWERSINK", "METER", "QLM", "HBQ"]
    assert [m.name for m in Role] == names
    assert [m.value for m in Role] == names
    assert all(m.value is m.name for m in Role)
    assert Role.__bases__ == (str, enum.Enum)
    assert Role.__module__ == "config.data.Role" and Role.__qualname__ == "Role"


def test_role_is_text_and_enum_lookups_follow_enum_rules():
    assert Role.POWERSINK == "POWERSINK" and isinstance(Role.POWERSINK, str)
    assert Role("POWERSINK") is Role.POWERSINK
    assert Role["POWERSINK"] is Role.POWERSINK
    with pytest.raises(ValueError):
        Role("powersink")
    with pytest.raises(KeyError):
        Role["powersink"]


def test_role_module_namespace():
    import __future__

    import config.data.Role as role_module

    assert role_module.annotations is __future__.annotations
    assert role_module.Enum is enum.Enum


def test_generated_settings_single_member_not_equal_to_its_text():
    assert list(GeneratedSettings) == [GeneratedSettings.availableLogs]
    assert GeneratedSettings.availableLogs.value == "System/LogManager/AvailableLogs"
    assert GeneratedSettings.availableLogs != "System/LogManager/AvailableLogs"
    assert GeneratedSettings.__bases__ == (enum.Enum,)
    assert GeneratedSettings.__module__ == "config.data.GeneratedSettings"


@pytest.mark.parametrize("member", [*Role, GeneratedSettings.availableLogs])
def test_members_pickle_to_themselves(member):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(member, protocol)) is member


_anything = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text() | st.binary(),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=3), inner, max_size=3),
    max_leaves=8,
)


@given(value=_anything)
def test_enumeration_lookups_of_arbitrary_objects(value):
    # Outside input (a role name read from a file or a message) either names a member or is
    # refused with the enumeration's own error.
    for enumeration in (Role, GeneratedSettings):
        try:
            member = enumeration(value)
        except ValueError:
            continue
        assert member in list(enumeration)

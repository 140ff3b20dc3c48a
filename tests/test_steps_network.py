"""The network and modem steps: mobile broadband from GPRS, the wired network from WAN, its DHCP
object and static-address object, the access-technology words and the Modbus legacy version."""
import copy
import inspect

import pytest
from hypothesis import given

from step_testing import (  # noqa: F401
    anything, assert_document, called, documents, hypothesis_settings, log, run_anything, run_arbitrary, steps,
)

GPRS = "migrateGPRSFrom3_8To4_0"
NETWORK_ALPHA = "migrateNetworkFrom3_8To4_0alpha"
NETWORK = "migrateNetworkTo4_0_0"
MODEM = "migrateModemTechnologyTo4_X"
MODBUS = "migrateModusTo4_0_0"
ALL_STEPS = [GPRS, NETWORK_ALPHA, NETWORK, MODEM, MODBUS]

DISABLED_MOBILE_BROADBAND = {
    "Enable": False, "APN": "", "AuthName": "", "AuthPassword": "", "OperatorSelection": "", "Operator": "",
    "Technology": "",
}
DEFAULT_NETWORK = {
    "DHCP": "deactivate",
    "LAN-Management": {"Mode": "deactivate", "IP": "", "Netmask": "", "Gateway": ""},
    "DNS-Servers": [],
}
FACTORY_WAN = {"Mode": "static", "IP": "192.168.0.200", "Mask": "255.255.255.0", "Gateway": "192.168.0.1",
               "DNS": "192.168.0.1"}
SWITCHED_OFF_STATIC = {"Enable": False, "IP": "", "Netmask": "", "Gateway": "", "DNS-Servers": []}


def run(steps, name, document):
    getattr(steps, name)(document)
    return document


@pytest.mark.parametrize("name", ALL_STEPS)
@pytest.mark.parametrize("document", [{"Device": {"Role": "ControllerLocalHMI"}}, {"Interfaces": None},
                                      {"Interfaces": {}}])
def test_documents_without_interfaces_are_left_alone(steps, log, name, document):
    before = copy.deepcopy(document)
    run(steps, name, document)
    assert_document(document, before)
    assert log.lines == called(name)


@pytest.mark.parametrize("name", ALL_STEPS)
@pytest.mark.parametrize("interfaces", [[], ["GPRS"], "Interfaces", 5, True])
def test_interfaces_of_the_wrong_kind_raise_attribute_error(steps, log, name, interfaces):
    document = {"Interfaces": interfaces}
    before = copy.deepcopy(document)
    with pytest.raises(AttributeError):
        run(steps, name, document)
    assert_document(document, before)
    assert log.lines == called(name)


# --- mobile broadband ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "document",
    [
        {"Interfaces": {"Other": {}}},
        {"Interfaces": {"GPRS": None}},
        {"Interfaces": {"GPRS": {}}},
        {"Interfaces": {"GPRS": {"Enable": True}, "MobileBroadband": {"Enable": False}}},
        {"Interfaces": {"GPRS": {"Enable": True}, "MobileBroadband": []}},
        {"Interfaces": {"GPRS": {"Enable": True}, "MobileBroadband": ""}},
        {"Interfaces": {"GPRS": {"Enable": False}}},
        {"Interfaces": {"GPRS": {"Enable": 0}}, "Device": {"Role": "Other"}},
        {"Interfaces": {"GPRS": {"Enable": ""}}, "Device": {"Role": "controllerlocalhmi"}},
    ],
)
def test_mobile_broadband_documents_left_alone(steps, log, document):
    before = copy.deepcopy(document)
    run(steps, GPRS, document)
    assert_document(document, before)
    assert log.lines == called(GPRS)


@pytest.mark.parametrize("role", ["ControllerLocalHMI", "ControllerRemoteDisplay"])
def test_display_controllers_keep_a_copy_of_gprs_with_the_password_masked_in_the_log(steps, log, role):
    gprs = {"Enable": False, "APN": "internet", "AuthName": "user", "AuthPassword": "s3cr3t-Pa55", "Nested": [1]}
    document = run(steps, GPRS, {"Device": {"Role": role}, "Interfaces": {"GPRS": gprs}})
    assert_document(document["Interfaces"], {"GPRS": gprs, "MobileBroadband": gprs})
    copied = document["Interfaces"]["MobileBroadband"]
    assert copied is not gprs and copied["Nested"] is not gprs["Nested"]
    assert copied["AuthPassword"] == "s3cr3t-Pa55"
    shown = {**gprs, "AuthPassword": "********"}
    assert log.lines == called(GPRS, f"MobileBroadband set to {shown}")
    assert all("s3cr3t" not in text for _, text in log.lines)


@pytest.mark.parametrize("gprs", [{"APN": "a"}, "GPRS", [1], 5, True, {"authpassword": "x"}])
def test_display_controllers_copy_gprs_of_any_kind_and_show_it_as_it_is(steps, log, gprs):
    document = run(steps, GPRS, {"Device": {"Role": "ControllerLocalHMI"}, "Interfaces": {"GPRS": gprs}})
    assert document["Interfaces"]["MobileBroadband"] == gprs
    assert log.lines == called(GPRS, f"MobileBroadband set to {gprs}")


@pytest.mark.parametrize(
    "device, role_text",
    [(None, "None"), ({}, "None"), ({"Role": "Controller"}, "Controller"), ({"Role": 5}, "5")],
)
@pytest.mark.parametrize("mobile_broadband", ["missing", None, {}])
def test_enabled_gprs_gives_the_disabled_section(steps, log, device, role_text, mobile_broadband):
    document = {"Interfaces": {"GPRS": {"Enable": "false", "APN": "x"}}}
    if mobile_broadband != "missing":
        document["Interfaces"]["MobileBroadband"] = mobile_broadband
    if device is not None:
        document["Device"] = device
    run(steps, GPRS, document)
    assert_document(document["Interfaces"]["MobileBroadband"], DISABLED_MOBILE_BROADBAND)
    assert log.lines == called(
        GPRS, f"Disable MobileBroadband for {role_text}", f"MobileBroadband set to {DISABLED_MOBILE_BROADBAND}")


def test_every_document_gets_its_own_disabled_section(steps, log):
    first = run(steps, GPRS, {"Interfaces": {"GPRS": {"Enable": True}}})
    second = run(steps, GPRS, {"Interfaces": {"GPRS": {"Enable": True}}})
    assert first["Interfaces"]["MobileBroadband"] is not second["Interfaces"]["MobileBroadband"]


@pytest.mark.parametrize(
    "document, error",
    [
        ({"Interfaces": {"GPRS": {"APN": "a"}}}, KeyError),
        ({"Interfaces": {"GPRS": "GPRS"}}, TypeError),
        ({"Interfaces": {"GPRS": [1]}}, TypeError),
        ({"Interfaces": {"GPRS": 5}}, TypeError),
        ({"Interfaces": {"GPRS": True}}, TypeError),
        ({"Interfaces": {"GPRS": {"Enable": True}}, "Device": None}, AttributeError),
        ({"Interfaces": {"GPRS": {"Enable": True}}, "Device": "ControllerLocalHMI"}, AttributeError),
        ({"Interfaces": {"GPRS": {"Enable": True}, "MobileBroadband": None}, "Device": []}, AttributeError),
    ],
)
def test_mobile_broadband_failures(steps, log, document, error):
    before = copy.deepcopy(document)
    with pytest.raises(error):
        run(steps, GPRS, document)
    assert_document(document, before)
    assert log.lines == called(GPRS)


# --- the wired network from WAN ------------------------------------------------------------------


@pytest.mark.parametrize(
    "interfaces",
    [
        {"Other": 1},
        {"WAN": None},
        {"WAN": {}},
        {"WAN": {"Mode": "dhcp"}, "Network": {"DHCP": "dhcp"}},
        {"WAN": {"Mode": "dhcp"}, "Network": []},
        {"WAN": {"Mode": "dhcp"}, "Network": 0},
    ],
)
def test_network_from_wan_documents_left_alone(steps, log, interfaces):
    document = {"Device": {"Role": "ControllerLocalHMI"}, "Interfaces": interfaces}
    before = copy.deepcopy(document)
    run(steps, NETWORK_ALPHA, document)
    assert_document(document, before)
    assert log.lines == called(NETWORK_ALPHA)


@pytest.mark.parametrize("role", ["ControllerRemoteDisplay", "ControllerLocalHMI"])
@pytest.mark.parametrize("network", ["missing", None, {}])
def test_dhcp_wan_of_a_display_controller(steps, log, role, network):
    document = {"Device": {"Role": role}, "Interfaces": {"WAN": {"Mode": "dhcp", "IP": "1.2.3.4"}}}
    if network != "missing":
        document["Interfaces"]["Network"] = network
    run(steps, NETWORK_ALPHA, document)
    expected = {**DEFAULT_NETWORK, "DHCP": "dhcp"}
    assert_document(document["Interfaces"]["Network"], expected)
    assert log.lines == called(NETWORK_ALPHA, f"Enabled DHCP for {role}", f"Network set to {expected}")


@pytest.mark.parametrize(
    "document",
    [
        {"Interfaces": {"WAN": {"Mode": "dhcp"}}},
        {"Interfaces": {"WAN": {"Mode": "dhcp"}}, "Device": {"Role": "Controller"}},
        {"Interfaces": {"WAN": {"IP": "1.2.3.4", "Mask": "255.0.0.0", "Gateway": "1.0.0.1"}}},
        {"Interfaces": {"WAN": {"Mode": None, "IP": "1.2.3.4"}}},
        {"Interfaces": {"WAN": {"Mode": "Static", "IP": "1.2.3.4", "Mask": "255.0.0.0", "Gateway": "1.0.0.1"}}},
        {"Interfaces": {"WAN": {"Mode": "DHCP"}}, "Device": {"Role": "ControllerLocalHMI"}},
    ],
)
def test_other_wan_blocks_give_the_default_network(steps, log, document):
    run(steps, NETWORK_ALPHA, document)
    assert_document(document["Interfaces"]["Network"], DEFAULT_NETWORK)
    assert log.lines == called(NETWORK_ALPHA, f"Network set to {DEFAULT_NETWORK}")


@pytest.mark.parametrize(
    "wan",
    [
        FACTORY_WAN,
        # Equal in any member order.
        dict(reversed(list(FACTORY_WAN.items()))),
        {**FACTORY_WAN, "IP": "10.0.0.2", "Gateway": ""},
        {**FACTORY_WAN, "IP": "10.0.0.2", "Mask": None},
        {"Mode": "static", "IP": "10.0.0.2", "Mask": "255.0.0.0"},
        {"Mode": "static"},
    ],
)
def test_default_or_incomplete_static_wan(steps, log, wan):
    document = run(steps, NETWORK_ALPHA, {"Interfaces": {"WAN": wan}})
    assert_document(document["Interfaces"]["Network"], DEFAULT_NETWORK)
    assert log.lines == called(
        NETWORK_ALPHA,
        f"Bad or default interface block detected {wan}, set static block to empty",
        f"Network set to {DEFAULT_NETWORK}",
    )


@pytest.mark.parametrize(
    "wan, servers",
    [
        ({**FACTORY_WAN, "Extra": 1}, ["192.168.0.1"]),
        ({**FACTORY_WAN, "IP": "10.0.0.2"}, ["192.168.0.1"]),
        ({**FACTORY_WAN, "IP": "10.0.0.2", "DNS": "9.9.9.9"}, ["9.9.9.9"]),
        # No usable name server: an empty list, not a list holding a null.
        ({"Mode": "static", "IP": "10.0.0.2", "Mask": "255.0.0.0", "Gateway": "10.0.0.1"}, []),
        ({"Mode": "static", "IP": "10.0.0.2", "Mask": "255.0.0.0", "Gateway": "10.0.0.1", "DNS": None}, []),
        ({"Mode": "static", "IP": "10.0.0.2", "Mask": "255.0.0.0", "Gateway": "10.0.0.1", "DNS": ""}, []),
    ],
)
def test_good_static_wan_takes_all_values(steps, log, wan, servers):
    document = run(steps, NETWORK_ALPHA, {"Device": {"Role": "ControllerLocalHMI"}, "Interfaces": {"WAN": wan}})
    expected = {
        "DHCP": "deactivate",
        "LAN-Management": {"Mode": "static", "IP": wan["IP"], "Netmask": wan["Mask"], "Gateway": wan["Gateway"]},
        "DNS-Servers": servers,
    }
    assert_document(document["Interfaces"]["Network"], expected)
    assert document["Interfaces"]["WAN"] == wan
    assert log.lines == called(
        NETWORK_ALPHA, f"Good WAN block detected {wan} take all values", f"Network set to {expected}")


def test_every_document_gets_its_own_network(steps, log):
    first = run(steps, NETWORK_ALPHA, {"Interfaces": {"WAN": {"Mode": "dhcp"}}})
    second = run(steps, NETWORK_ALPHA, {"Interfaces": {"WAN": {"Mode": "dhcp"}}})
    a, b = first["Interfaces"]["Network"], second["Interfaces"]["Network"]
    assert a is not b and a["LAN-Management"] is not b["LAN-Management"] and a["DNS-Servers"] is not b["DNS-Servers"]


@pytest.mark.parametrize(
    "document",
    [
        {"Interfaces": {"WAN": {"Mode": "dhcp"}}, "Device": None},
        {"Interfaces": {"WAN": {"Mode": "dhcp"}}, "Device": "x"},
        {"Interfaces": {"WAN": "static"}},
        {"Interfaces": {"WAN": ["static"]}},
        {"Interfaces": {"WAN": True}},
        {"Interfaces": {"WAN": 0}},
        {"Interfaces": {"WAN": []}},
    ],
)
def test_network_from_wan_failures(steps, log, document):
    before = copy.deepcopy(document)
    with pytest.raises(AttributeError):
        run(steps, NETWORK_ALPHA, document)
    assert_document(document, before)
    assert log.lines == called(NETWORK_ALPHA)


# --- DHCP object and static address --------------------------------------------------------------


@pytest.mark.parametrize(
    "network",
    [{"DHCP": "dhcp"}, {"DHCP": "deactivate"}, {"DHCP": None}, {}, {"DHCP": {}}, {"Other": 1}],
)
def test_dhcp_words_become_objects(steps, log, network):
    document = {"Interfaces": {"Network": dict(network, Last=True)}}
    run(steps, NETWORK, document)
    enabled = network.get("DHCP") == "dhcp"
    expected = dict(network, Last=True)
    expected["DHCP"] = {"Enable": enabled}
    assert_document(document["Interfaces"]["Network"], expected)
    assert log.lines == called(NETWORK, f"DHCP set to {{'Enable': {enabled}}}")


@pytest.mark.parametrize("dhcp", [{"Enable": True}, {"Enable": False}, "auto", True, False, 0, [], "DHCP"])
def test_other_dhcp_values_stay(steps, log, dhcp):
    document = {"Interfaces": {"Network": {"DHCP": dhcp}}}
    run(steps, NETWORK, document)
    assert document == {"Interfaces": {"Network": {"DHCP": dhcp}}}
    assert log.lines == called(NETWORK)


@pytest.mark.parametrize("lan_static", [{"Enable": True}, [], 0, ""])
def test_a_static_object_that_is_there_stops_after_the_dhcp_conversion(steps, log, lan_static):
    document = {"Interfaces": {"Network": {"DHCP": "dhcp", "LAN-Management": {"Mode": "static"},
                                           "LAN-STATIC": lan_static}}}
    run(steps, NETWORK, document)
    assert_document(document["Interfaces"]["Network"],
                    {"DHCP": {"Enable": True}, "LAN-Management": {"Mode": "static"}, "LAN-STATIC": lan_static})
    assert log.lines == called(NETWORK, "DHCP set to {'Enable': True}")


def test_after_the_network_from_a_good_static_wan(steps, log):
    wan = {**FACTORY_WAN, "IP": "10.0.0.2"}
    document = run(steps, NETWORK_ALPHA, {"Interfaces": {"WAN": wan}})
    log.clear()
    run(steps, NETWORK, document)
    network = document["Interfaces"]["Network"]
    expected_static = {"Enable": True, "IP": "10.0.0.2", "Netmask": "255.255.255.0", "Gateway": "192.168.0.1",
                       "DNS-Servers": ["192.168.0.1"]}
    assert_document(
        network,
        {
            "DHCP": {"Enable": False},
            "LAN-Management": {"Mode": "static", "IP": "10.0.0.2", "Netmask": "255.255.255.0",
                               "Gateway": "192.168.0.1"},
            "DNS-Servers": ["192.168.0.1"],
            "LAN-STATIC": expected_static,
        },
    )
    # The name servers are the network's own list, shared.
    assert network["LAN-STATIC"]["DNS-Servers"] is network["DNS-Servers"]
    assert log.lines == called(NETWORK, "DHCP set to {'Enable': False}", f"LAN-STATIC set to {expected_static}")


def test_after_the_default_network(steps, log):
    document = run(steps, NETWORK_ALPHA, {"Interfaces": {"WAN": {"Mode": "dhcp"}}})
    run(steps, NETWORK, document)
    assert_document(document["Interfaces"]["Network"]["LAN-STATIC"], SWITCHED_OFF_STATIC)


def test_static_management_without_members(steps, log):
    document = run(steps, NETWORK, {"Interfaces": {"Network": {"DHCP": {"x": 1}, "LAN-Management": {"Mode": "static"}}}})
    lan_static = document["Interfaces"]["Network"]["LAN-STATIC"]
    assert_document(lan_static, {"Enable": True, "IP": None, "Netmask": None, "Gateway": None, "DNS-Servers": []})
    assert log.lines == called(NETWORK, f"LAN-STATIC set to {lan_static}")


@pytest.mark.parametrize("mode", ["dhcp", None, "Static", 1])
def test_other_management_modes_give_an_empty_object_again_on_every_run(steps, log, mode):
    document = {"Interfaces": {"Network": {"DHCP": {}, "LAN-Management": {"Mode": mode}}}}
    run(steps, NETWORK, document)
    first = document["Interfaces"]["Network"]["LAN-STATIC"]
    run(steps, NETWORK, document)
    assert document["Interfaces"]["Network"]["LAN-STATIC"] == {}
    assert document["Interfaces"]["Network"]["LAN-STATIC"] is not first
    assert log.lines == called(NETWORK, "DHCP set to {'Enable': False}", "LAN-STATIC set to {}") + called(
        NETWORK, "LAN-STATIC set to {}")


@pytest.mark.parametrize("management", [None, {}])
def test_without_management_only_the_dhcp_conversion(steps, log, management):
    document = run(steps, NETWORK, {"Interfaces": {"Network": {"LAN-Management": management}}})
    assert_document(document["Interfaces"]["Network"], {"LAN-Management": management, "DHCP": {"Enable": False}})


def test_network_failures(steps, log):
    document = {"Interfaces": {"Network": "dhcp"}}
    with pytest.raises(AttributeError):
        run(steps, NETWORK, document)
    assert document == {"Interfaces": {"Network": "dhcp"}}

    log.clear()
    document = {"Interfaces": {"Network": {"DHCP": "dhcp", "LAN-Management": "static"}}}
    with pytest.raises(AttributeError):
        run(steps, NETWORK, document)
    # The DHCP conversion was written before the failure.
    assert document == {"Interfaces": {"Network": {"DHCP": {"Enable": True}, "LAN-Management": "static"}}}
    assert log.lines == called(NETWORK, "DHCP set to {'Enable': True}")


# --- access technology ---------------------------------------------------------------------------


@pytest.mark.parametrize("old, new", [("LTE", "4g"), ("GSM", "2g"), ("UMTS", "3g"), ("Auto", "Any")])
def test_old_technology_words_are_mapped(steps, log, old, new):
    document = run(steps, MODEM, {"Interfaces": {"MobileBroadband": {"Technology": old, "APN": "x"}}})
    assert_document(document["Interfaces"]["MobileBroadband"], {"Technology": new, "APN": "x"})
    assert log.lines == called(MODEM, f"Technology set to {new}")


@pytest.mark.parametrize(
    "mobile_broadband",
    [None, {}, {"APN": "x"}, {"Technology": None}, {"Technology": {}}, {"Technology": ""}, {"Technology": "4g"},
     {"Technology": "lte"}, {"Technology": "Any"}, {"Technology": 5}, {"Technology": True}],
)
def test_other_technologies_stay(steps, log, mobile_broadband):
    document = {"Interfaces": {"MobileBroadband": mobile_broadband}}
    before = copy.deepcopy(document)
    run(steps, MODEM, document)
    assert_document(document, before)
    assert log.lines == called(MODEM)


@pytest.mark.parametrize(
    "mobile_broadband, error",
    [("LTE", AttributeError), ([1], AttributeError), ({"Technology": ["LTE"]}, TypeError),
     ({"Technology": {"LTE": 1}}, TypeError), ({"Technology": []}, TypeError)],
)
def test_technology_failures(steps, log, mobile_broadband, error):
    document = {"Interfaces": {"MobileBroadband": mobile_broadband}}
    before = copy.deepcopy(document)
    with pytest.raises(error):
        run(steps, MODEM, document)
    assert_document(document, before)


# --- Modbus --------------------------------------------------------------------------------------


@pytest.mark.parametrize("enable", [True, 1, "false"])
def test_enabled_modbus_gets_the_legacy_version(steps, log, enable):
    document = run(steps, MODBUS, {"Interfaces": {"Modbus": {"Version": "2.0", "Enable": enable}}})
    assert_document(document["Interfaces"]["Modbus"], {"Version": "1.0-legacy", "Enable": enable})
    assert log.lines == called(MODBUS, "Version set to 1.0-legacy", "Enabled modbus legacy interface")


@pytest.mark.parametrize("modbus", [None, {}, {"Address": 1}, {"Enable": False}, {"Enable": 0}, {"Enable": ""},
                                    {"Enable": None}])
def test_modbus_left_alone(steps, log, modbus):
    document = {"Interfaces": {"Modbus": modbus}}
    before = copy.deepcopy(document)
    run(steps, MODBUS, document)
    assert_document(document, before)
    assert log.lines == called(MODBUS)


@pytest.mark.parametrize("modbus", ["on", [1], 5])
def test_modbus_of_the_wrong_kind(steps, log, modbus):
    with pytest.raises(AttributeError):
        run(steps, MODBUS, {"Interfaces": {"Modbus": modbus}})


def test_without_a_logger_the_steps_work_silently(steps, log, monkeypatch):
    monkeypatch.setattr(steps, "_logger", None)
    document = {"Interfaces": {"GPRS": {"Enable": True}, "WAN": {**FACTORY_WAN, "IP": "10.1.1.1"},
                               "Modbus": {"Enable": True}}}
    for name in ALL_STEPS:
        run(steps, name, document)
    assert document["Interfaces"]["MobileBroadband"] == DISABLED_MOBILE_BROADBAND
    assert document["Interfaces"]["Network"]["LAN-STATIC"]["IP"] == "10.1.1.1"
    assert document["Interfaces"]["Modbus"]["Version"] == "1.0-legacy"
    assert log.records == []


@pytest.mark.parametrize("name", ALL_STEPS)
def test_steps_answer_to_their_names_and_take_the_document(steps, name):
    step = getattr(steps, name)
    assert step.__name__ == name
    assert list(inspect.signature(step).parameters) == ["previousConfig"]


# --- arbitrary documents -------------------------------------------------------------------------

NAMES = {
    "Interfaces", "Device", "Role", "GPRS", "Enable", "MobileBroadband", "AuthPassword", "WAN", "Mode", "IP", "Mask",
    "Gateway", "DNS", "Network", "DHCP", "LAN-Management", "LAN-STATIC", "DNS-Servers", "Technology", "Modbus",
}
VALUES = {"ControllerLocalHMI", "ControllerRemoteDisplay", "dhcp", "static", "deactivate", "LTE", "GSM", "1.2.3.4"}



@pytest.mark.parametrize("name", ALL_STEPS)
@hypothesis_settings
@given(document=documents(NAMES, VALUES))
def test_arbitrary_documents(steps, log, name, document):
    run_arbitrary(getattr(steps, name), document, unchanged_on_error=name != NETWORK)


@pytest.mark.parametrize("name", ALL_STEPS)
@hypothesis_settings
@given(value=anything(NAMES, VALUES))
def test_arbitrary_objects(steps, log, name, value):
    run_anything(getattr(steps, name), value)

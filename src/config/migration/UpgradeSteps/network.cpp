// Network and modem: the mobile-broadband section from the older GPRS section, the wired network
// section from the older WAN section and its static-address object, the new access-technology
// words, and the legacy protocol version of an enabled Modbus interface.
#include "config/migration/UpgradeSteps/steps.hpp"

namespace upgrade_steps {
namespace {

// The controllers of a display, which keep their mobile link and their DHCP client.
py::list displayControllerRoles() { return texts({"ControllerRemoteDisplay", "ControllerLocalHMI"}); }

// Every fixed section is built anew for each use: no two documents share one.
py::dict disabledMobileBroadband() {
    // All six texts start empty. The empty "Technology" is one of the values
    // migrateModemTechnologyTo4_X passes over, so a section built here is not touched by that
    // step.
    py::dict section;
    section["Enable"] = false;
    for (const char* name : {"APN", "AuthName", "AuthPassword", "OperatorSelection", "Operator", "Technology"})
        section[name] = py::str("");
    return section;
}

// Written in the older words, not in the later objects: "deactivate" is a value that
// migrateNetworkTo4_0_0 recognises, turning the DHCP word into {"Enable": false} and the
// management mode into a switched-off static address. Changing the word here means changing it
// there too.
py::dict defaultNetwork() {
    py::dict management;
    management["Mode"] = py::str("deactivate");
    management["IP"] = py::str("");
    management["Netmask"] = py::str("");
    management["Gateway"] = py::str("");
    py::dict network;
    network["DHCP"] = py::str("deactivate");
    network["LAN-Management"] = management;
    network["DNS-Servers"] = py::list();
    return network;
}

// The WAN block as the factory sets it: a WAN equal to it was never configured.
py::dict factoryWan() {
    // The comparison against this block covers the whole object. A WAN that differs in a single
    // member, say only in "DNS", or that has one member more, counts as configured; the order of
    // the members plays no part.
    py::dict wan;
    wan["Mode"] = py::str("static");
    wan["IP"] = py::str("192.168.0.200");
    wan["Mask"] = py::str("255.255.255.0");
    wan["Gateway"] = py::str("192.168.0.1");
    wan["DNS"] = py::str("192.168.0.1");
    return wan;
}

// Has the same five members as the enabled form built in migrateNetworkTo4_0_0, so readers find
// one shape for both. Its server list is a new empty one, not the network's own.
py::dict switchedOffStaticAddress() {
    py::dict lanStatic;
    lanStatic["Enable"] = false;
    lanStatic["IP"] = py::str("");
    lanStatic["Netmask"] = py::str("");
    lanStatic["Gateway"] = py::str("");
    lanStatic["DNS-Servers"] = py::list();
    return lanStatic;
}

// No new word is also an old one, so a value already mapped, such as "4g", finds no entry and a
// second run changes nothing.
py::dict accessTechnologies() {
    py::dict map;
    map["Auto"] = py::str("Any");
    map["GSM"] = py::str("2g");
    map["UMTS"] = py::str("3g");
    map["LTE"] = py::str("4g");
    return map;
}

// The mobile-broadband section as its log line shows it: the value of "AuthPassword" masked in
// a copy of the section; any other value is shown as it is.
py::object withPasswordMasked(PyObject* section) {
    py::str password("AuthPassword");
    // Without a password there is nothing to hide, and the section itself is returned uncopied;
    // callers should only read the result.
    if (!support::isDict(section) || !support::contains(section, password.ptr())) return support::borrow(section);
    py::dict shown;
    // A shallow copy is enough: only the top-level "AuthPassword" is replaced, so the section
    // stored in the document keeps its real value.
    if (PyDict_Merge(shown.ptr(), section, 1) < 0) support::throwPythonError();
    shown[password] = py::str("********");
    return shown;
}

// Fills "MobileBroadband" in one of two ways, depending on the device role: a display controller
// gets its GPRS settings copied, another role with GPRS enabled gets a disabled section. The GPRS
// section itself stays in the document.
void migrateGPRSFrom3_8To4_0(PyObject* globals, PyObject* previousConfig) {
    py::object previousInterfaces = get(previousConfig, "Interfaces");
    if (isAbsent(previousInterfaces.ptr())) return;
    py::object previousGPRS = get(previousInterfaces.ptr(), "GPRS");
    if (isAbsent(previousGPRS.ptr())) return;
    // A mobile-broadband section with content is never touched.
    if (!isAbsent(get(previousInterfaces.ptr(), "MobileBroadband").ptr())) return;
    // With no "Device" section the role is read from an empty object and comes out as none, which
    // is not a display role, so the document takes the path of the other chargers below.
    py::dict noDevice;
    py::object previousDevice = get(previousConfig, "Device", noDevice.ptr());
    py::object role = get(previousDevice.ptr(), "Role");

    py::str key("MobileBroadband");
    // The copy is made whatever "Enable" says. It is a deep one, so a later change to the new
    // section, such as mapping its "Technology", does not alter the GPRS section too.
    if (isAmong(role.ptr(), displayControllerRoles())) {
        // Stored and logged as `setValue` does, but the logged text keeps the password back.
        py::object copy = deepCopy(previousGPRS.ptr());
        // Calling setValue here would format the whole section, "AuthPassword" included, into its
        // log line.
        if (PyObject_SetItem(previousInterfaces.ptr(), key.ptr(), copy.ptr()) < 0) support::throwPythonError();
        if (currentLogger(globals)) {
            py::object shown = withPasswordMasked(copy.ptr());
            logInfo(globals, support::message(key, " set to ", shown));
        }
        return;
    }
    // Read without a fallback: a GPRS section lacking "Enable" raises KeyError here, but only for
    // roles outside the display list, as those return above.
    py::object enable = support::steal(PyObject_GetItem(previousGPRS.ptr(), py::str("Enable").ptr()));
    // GPRS that is switched off leads to no new section at all, not to a disabled one.
    if (!support::isTrue(enable.ptr())) return;
    logInfo(globals, support::message("Disable MobileBroadband for ", role));
    setValue(globals, previousInterfaces.ptr(), key.ptr(), disabledMobileBroadband().ptr());
}

// Starts from a network with everything deactivated and lets the WAN mode switch parts of it on.
// The result still uses the older words, which migrateNetworkTo4_0_0 converts, so that step has to
// come after this one.
void migrateNetworkFrom3_8To4_0alpha(PyObject* globals, PyObject* previousConfig) {
    py::object previousInterfaces = get(previousConfig, "Interfaces");
    if (isAbsent(previousInterfaces.ptr())) return;
    py::object previousWAN = get(previousInterfaces.ptr(), "WAN");
    if (isAbsent(previousWAN.ptr())) return;
    if (!isAbsent(get(previousInterfaces.ptr(), "Network").ptr())) return;
    py::dict noDevice;
    py::object previousDevice = get(previousConfig, "Device", noDevice.ptr());
    py::object role = get(previousDevice.ptr(), "Role");

    py::dict newNetwork = defaultNetwork();
    py::dict staticDefault = factoryWan();
    py::object mode = get(previousWAN.ptr(), "Mode");
    // DHCP survives only on display controllers. For another role a "dhcp" WAN leaves the default
    // network as it is, with "DHCP" at "deactivate".
    if (support::equal(mode.ptr(), py::str("dhcp").ptr())) {
        if (isAmong(role.ptr(), displayControllerRoles())) {
            newNetwork["DHCP"] = mode;
            logInfo(globals, support::message("Enabled DHCP for ", role));
        }
    } else if (support::equal(mode.ptr(), py::str("static").ptr())) {
        // The comparison gives -1 when it fails, which would count as true below, so the error is
        // tested before the result is used.
        int differs = PyObject_RichCompareBool(previousWAN.ptr(), staticDefault.ptr(), Py_NE);
        if (differs < 0) support::throwPythonError();
        // A static block is taken over only as a whole. If "IP", "Mask" or "Gateway" is missing or
        // empty, none of its values is used, its name server included.
        bool good = differs && support::isTrue(get(previousWAN.ptr(), "IP").ptr()) &&
                    support::isTrue(get(previousWAN.ptr(), "Mask").ptr()) &&
                    support::isTrue(get(previousWAN.ptr(), "Gateway").ptr());
        if (good) {
            logInfo(globals, support::message("Good WAN block detected ", previousWAN, " take all values"));
            // A WAN without a usable name server gives an empty list, never a list holding a null.
            py::object dns = get(previousWAN.ptr(), "DNS");
            py::list servers;
            if (support::isTrue(dns.ptr())) servers.append(dns);
            newNetwork["DNS-Servers"] = servers;
            py::dict lanManagement;
            lanManagement["Mode"] = mode;
            lanManagement["IP"] = get(previousWAN.ptr(), "IP");
            lanManagement["Netmask"] = get(previousWAN.ptr(), "Mask");
            lanManagement["Gateway"] = get(previousWAN.ptr(), "Gateway");
            newNetwork["LAN-Management"] = lanManagement;
        } else {
            logInfo(globals, support::message("Bad or default interface block detected ", previousWAN,
                                              ", set static block to empty"));
        }
    }
    // Reached for every mode, so a default or incomplete WAN also yields a "Network" section. Its
    // presence makes a second run stop at the check near the top.
    setValue(globals, previousInterfaces.ptr(), "Network", newNetwork.ptr());
}

// Converts DHCP and the static address independently: a network whose DHCP is an object already
// can still get its "LAN-STATIC". "LAN-Management" is read but not removed.
void migrateNetworkTo4_0_0(PyObject* globals, PyObject* previousConfig) {
    py::object previousInterfaces = get(previousConfig, "Interfaces");
    if (isAbsent(previousInterfaces.ptr())) return;
    py::object previousNetwork = get(previousInterfaces.ptr(), "Network");
    if (isAbsent(previousNetwork.ptr())) return;

    py::object previousDHCP = get(previousNetwork.ptr(), "DHCP");
    py::str dhcp("dhcp");
    // Only the old forms are converted, a missing value counting as off: "dhcp" becomes {"Enable":
    // true}, while none, an empty object and "deactivate" become {"Enable": false}. An object such
    // as {"Enable": true} is not in the list and stays.
    if (isAmong(previousDHCP.ptr(), py::list(py::make_tuple(py::none(), py::dict(), py::str("deactivate"), dhcp)))) {
        py::dict nextDHCP;
        nextDHCP["Enable"] = false;
        if (support::equal(previousDHCP.ptr(), dhcp.ptr())) nextDHCP["Enable"] = true;
        setValue(globals, previousNetwork.ptr(), "DHCP", nextDHCP.ptr());
    }

    py::object previousManagement = get(previousNetwork.ptr(), "LAN-Management");
    if (isAbsent(previousManagement.ptr())) return;
    // An existing static section with content wins over whatever "LAN-Management" says.
    if (!isAbsent(get(previousNetwork.ptr(), "LAN-STATIC").ptr())) return;
    py::object previousMode = get(previousManagement.ptr(), "Mode");

    py::dict lanStatic;
    if (support::equal(previousMode.ptr(), py::str("static").ptr())) {
        lanStatic["Enable"] = true;
        lanStatic["IP"] = get(previousManagement.ptr(), "IP");
        lanStatic["Netmask"] = get(previousManagement.ptr(), "Netmask");
        lanStatic["Gateway"] = get(previousManagement.ptr(), "Gateway");
        // The network's own list of name servers, shared.
        py::list noServers;
        lanStatic["DNS-Servers"] = get(previousNetwork.ptr(), "DNS-Servers", noServers.ptr());
    } else if (support::equal(previousMode.ptr(), py::str("deactivate").ptr())) {
        lanStatic = switchedOffStaticAddress();
    }
    setValue(globals, previousNetwork.ptr(), "LAN-STATIC", lanStatic.ptr());
}

// A missing "Enable" counts as disabled and leaves the section alone. For an enabled interface the
// version is set unconditionally, replacing one that is there.
void migrateModusTo4_0_0(PyObject* globals, PyObject* previousConfig) {
    py::object interfaces = get(previousConfig, "Interfaces");
    if (isAbsent(interfaces.ptr())) return;
    py::object modbus = get(interfaces.ptr(), "Modbus");
    if (isAbsent(modbus.ptr())) return;
    py::object enableModbus = get(modbus.ptr(), "Enable", Py_False);
    if (!support::isTrue(enableModbus.ptr())) return;
    setValue(globals, modbus.ptr(), "Version", py::str("1.0-legacy").ptr());
    logInfo(globals, py::str("Enabled modbus legacy interface"));
}

void migrateModemTechnologyTo4_X(PyObject* globals, PyObject* previousConfig) {
    py::object previousInterfaces = get(previousConfig, "Interfaces");
    if (isAbsent(previousInterfaces.ptr())) return;
    py::object previousMobileBroadband = get(previousInterfaces.ptr(), "MobileBroadband");
    if (isAbsent(previousMobileBroadband.ptr())) return;
    py::object previousTech = get(previousMobileBroadband.ptr(), "Technology");
    // This test also keeps an empty object away from the key lookup below, where it would raise
    // TypeError for being unhashable.
    if (isAmong(previousTech.ptr(), py::list(py::make_tuple(py::none(), py::dict(), py::str(""))))) return;
    // A key lookup: the exact old word (an unhashable value raises the lookup's TypeError).
    py::dict technologies = accessTechnologies();
    // Words outside the map stay as they are. The match is case-sensitive: "LTE" becomes "4g", but
    // "lte" is kept.
    if (!support::contains(technologies.ptr(), previousTech.ptr())) return;
    py::object newTech = support::steal(PyObject_GetItem(technologies.ptr(), previousTech.ptr()));
    setValue(globals, previousMobileBroadband.ptr(), "Technology", newTech.ptr());
}

}  // namespace

Steps networkSteps() {
    return {
        support::declare<migrateGPRSFrom3_8To4_0>("migrateGPRSFrom3_8To4_0", {"previousConfig"},
                                                  "Create Interfaces/MobileBroadband from Interfaces/GPRS."),
        support::declare<migrateNetworkFrom3_8To4_0alpha>("migrateNetworkFrom3_8To4_0alpha", {"previousConfig"},
                                                          "Build Interfaces/Network from Interfaces/WAN."),
        support::declare<migrateNetworkTo4_0_0>("migrateNetworkTo4_0_0", {"previousConfig"},
            "Turn the network's DHCP settings into objects and build its static LAN settings."),
        support::declare<migrateModusTo4_0_0>("migrateModusTo4_0_0", {"previousConfig"},
                                              "Give an enabled Modbus interface its legacy protocol version."),
        support::declare<migrateModemTechnologyTo4_X>("migrateModemTechnologyTo4_X", {"previousConfig"},
                                                      "Map the mobile-broadband access technology to its new name."),
    };
}

}  // namespace upgrade_steps

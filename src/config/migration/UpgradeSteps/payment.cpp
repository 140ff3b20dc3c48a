// Payment terminal and token reader: the older RFID section split into the authentication, token
// reader and payment terminal settings (4.4). Every value goes through `setValueIfNotSet`, so a
// value the document holds already is never overwritten and the first source of a member wins;
// only the sections and the two terminal objects are created silently where they are missing.
#include "config/migration/UpgradeSteps/steps.hpp"
#include "support/unpack.hpp"

namespace upgrade_steps {
namespace {

// Methods of the setting texts, the field separator, and the module-level functions the steps call.
struct PaymentNames {
    PyObject* isdigit;
    PyObject* split;
    PyObject* colon;
    // These four must equal the names declared in paymentSteps, because the steps find each other
    // through the module namespace by these texts and not by a direct C++ call.
    PyObject* checkValidCustomConfigurationString;
    PyObject* checkValidIpConfigurationString;
    PyObject* migrateCustomTerminalSetting;
    PyObject* migrateRfidAndTokenReaderConfiguration;
};

support::NameTable<PaymentNames> names;

void fillNames(PaymentNames& n) {
    n.isdigit = support::intern("isdigit");
    n.split = support::intern("split");
    n.colon = support::intern(":");
    n.checkValidCustomConfigurationString = support::intern("checkValidCustomConfigurationString");
    n.checkValidIpConfigurationString = support::intern("checkValidIpConfigurationString");
    n.migrateCustomTerminalSetting = support::intern("migrateCustomTerminalSetting");
    n.migrateRfidAndTokenReaderConfiguration = support::intern("migrateRfidAndTokenReaderConfiguration");
}

// The text "None" is a type like the others here. A custom setting "None:::1" therefore gives
// Terminal1 the type "None" with null "IP" and "Port", and later settings for that side can no
// longer change them.
py::list paymentTerminalTypes() {
    return texts({"Payter-Apollo-Series", "Payter-P6X-Series", "CloudTerminal", "None"});
}

py::list tokenReaderTypes() { return texts({"TWN3-MultiISO", "SL025B"}); }

// `container[key]`
py::object item(PyObject* container, const char* key) {
    // There is no fallback as with get: a missing key is a KeyError, so callers use this for
    // members they have tested for or cannot do without.
    return support::steal(PyObject_GetItem(container, py::str(key).ptr()));
}

// `container[key]`, stored first as a new empty object when the key is missing.
py::object memberOrNewObject(PyObject* container, const char* key) {
    py::str name(key);
    // Only a missing key is filled; a key that is there is returned with whatever it holds.
    if (!support::contains(container, name.ptr())) {
        py::dict fresh;
        if (PyObject_SetItem(container, name.ptr(), fresh.ptr()) < 0) support::throwPythonError();
    }
    // Read back from the container, so that the caller's later writes go to the object the
    // document holds.
    return support::steal(PyObject_GetItem(container, name.ptr()));
}

// The setting-text fields: `text.isdigit()` and `int(text)`.
bool isDigitRun(PyObject* text) {
    // False for an empty text, a sign or a space: "", "-1" and " 5" all fail. Callers test this
    // before they convert with integer.
    return support::isTrue(support::callMethod(text, names.isdigit).ptr());
}

// Leading zeros are dropped, so "0080" gives 80 and a side written "01" gives 1.
py::object integer(PyObject* text) { return support::steal(PyNumber_Long(text)); }

// `text.split(":")`, its length and its parts.
py::object fields(PyObject* text) {
    // Empty fields are kept: "a::b" has three parts, the middle one empty. The checks rely on this
    // to count the fields and to see which were left out.
    return support::callMethod(text, names.split, names.colon);
}

Py_ssize_t countOf(PyObject* sequence) {
    Py_ssize_t n = PyObject_Size(sequence);
    // A negative size means that a Python exception is pending; passing it on would make the
    // length tests read it as a count.
    if (n < 0) support::throwPythonError();
    return n;
}

py::object element(PyObject* sequence, Py_ssize_t index) {
    py::int_ position(index);
    return support::steal(PyObject_GetItem(sequence, position.ptr()));
}

// Resolved at each call, so a function replaced in the module namespace is the one that runs.
py::object function(PyObject* globals, PyObject* name) { return support::lookupGlobal(globals, name); }

// Address text "address:port": (valid, address, port).
py::object checkValidIpConfigurationString(PyObject*, PyObject* configuration) {
    // The failure result has as many members as the success result, because the caller unpacks all
    // three before it looks at the first.
    py::tuple invalid = py::make_tuple(false, py::none(), py::none());
    // Anything but a text, such as a number or null in the parameter list, is reported as invalid
    // instead of failing at the split.
    if (configuration == Py_None || !PyUnicode_Check(configuration)) return invalid;
    py::object parts = fields(configuration);
    // Exactly one colon is accepted, which rules out an address that contains colons itself.
    if (countOf(parts.ptr()) != 2) return invalid;
    py::object portText = element(parts.ptr(), 1);
    py::object port = isDigitRun(portText.ptr()) ? integer(portText.ptr()) : py::none();
    py::object addressText = element(parts.ptr(), 0);
    py::object address = support::isTrue(addressText.ptr()) ? addressText : py::none();
    // Both parts are required here, unlike in the custom form: "host:5000" gives (true, "host",
    // 5000), while "host:", ":5000" and "host:x" are invalid.
    if (address.is_none() || port.is_none()) return invalid;
    return py::make_tuple(true, address, port);
}

// Custom setting text "type:address:port:side": (valid, type, address, port, side). The address
// and the port may be empty; the side must be 0 or 1.
py::object checkValidCustomConfigurationString(PyObject*, PyObject* configuration) {
    // Five members, matching the five that migrateCustomTerminalSetting unpacks even for an
    // invalid text.
    py::tuple invalid = py::make_tuple(false, py::none(), py::none(), py::none(), py::none());
    if (configuration == Py_None || !PyUnicode_Check(configuration)) return invalid;
    py::object parts = fields(configuration);
    if (countOf(parts.ptr()) != 4) return invalid;
    py::object type = element(parts.ptr(), 0);
    py::object addressText = element(parts.ptr(), 1);
    // An empty address becomes null and does not make the text invalid: "SL025B:::0" gives (true,
    // "SL025B", null, null, 0).
    py::object address = support::isTrue(addressText.ptr()) ? addressText : py::none();
    py::object portText = element(parts.ptr(), 2);
    py::object port = isDigitRun(portText.ptr()) ? integer(portText.ptr()) : py::none();
    py::object sideText = element(parts.ptr(), 3);
    py::object side = isDigitRun(sideText.ptr()) ? integer(sideText.ptr()) : py::none();
    // An empty or non-numeric side has become null by now and is refused here together with
    // numbers such as 2.
    if (!isAmong(side.ptr(), py::list(py::make_tuple(0, 1)))) return invalid;
    // A null port can mean an empty field, which is allowed, or a field like "80x", which is not.
    // Only the text tells the two apart, so it is looked at again.
    if (support::isTrue(portText.ptr()) && !isDigitRun(portText.ptr())) return invalid;
    return py::make_tuple(true, type, address, port, side);
}

// Applies one custom setting text to the terminal of its side or to the token reader.
void migrateCustomTerminalSetting(PyObject* globals, PyObject* config, PyObject* customTerminalSetting,
                                  PyObject* deviceConfig, PyObject* terminal0Config, PyObject* terminal1Config) {
    // The config argument serves only to choose a log line; the values are written to the device
    // section and the two terminal objects, which the caller has to have created.
    py::object check = function(globals, names.checkValidCustomConfigurationString);
    py::object result = support::call(check.ptr(), customTerminalSetting);
    py::object parsed[5];
    support::unpackInto(result.ptr(), parsed, 5);
    const py::object& valid = parsed[0];
    const py::object& type = parsed[1];
    const py::object& address = parsed[2];
    const py::object& port = parsed[3];
    const py::object& side = parsed[4];

    // The checker is looked up by name at run time, so the side is tested again before it selects
    // a terminal. An invalid setting is logged and skipped, and the caller goes on with the next
    // one.
    if (!(support::isTrue(valid.ptr()) && isAmong(side.ptr(), py::list(py::make_tuple(0, 1))))) {
        logWarning(globals,
                   py::str("The custom terminal configuration '%s' in RFID/Parameter is not valid and has not been "
                           "migrated. It was not valid before either and thus behaviour should not change."),
                   customTerminalSetting);
        return;
    }
    if (isAmong(type.ptr(), paymentTerminalTypes())) {
        py::int_ front(0);
        // The side is known to be 0 or 1 at this point, so "not 0" can only mean the second
        // terminal.
        PyObject* target = support::equal(side.ptr(), front.ptr()) ? terminal0Config : terminal1Config;
        setValueIfNotSet(globals, target, "Type", type.ptr());
        // A null address or port is stored as well, and a key holding null counts as set. After
        // "CloudTerminal:::0" a later setting for side 0 can no longer supply the "IP" or "Port".
        setValueIfNotSet(globals, target, "IP", address.ptr());
        setValueIfNotSet(globals, target, "Port", port.ptr());
    } else if (isAmong(type.ptr(), tokenReaderTypes())) {
        // Stored before the side is looked at: a reader given for side 1 is still recorded as the
        // one reader of the device, and the code below only reports it.
        setValueIfNotSet(globals, deviceConfig, "TokenReader", type.ptr());
        if (!address.is_none() || !port.is_none())
            logWarning(globals,
                       py::str("IP or port was set in the custom token reader configuration '%s' in RFID/Parameter, "
                               "which is not valid as only one token reader can be connected per board. It has "
                               "been ignored."),
                       customTerminalSetting);
        py::int_ front(0);
        if (!support::equal(side.ptr(), front.ptr())) {
            // The user-interface mode only chooses the line, so it is read only when there is a
            // logger to write it.
            if (!currentLogger(globals)) return;
            py::dict noUserInterface;
            py::str single("SingleUserInterface");
            // Both lookups have a default, so a document without "UserInterface" or without a mode
            // is treated as single-sided and gets the milder info line.
            py::object userInterface = get(config, "UserInterface", noUserInterface.ptr());
            py::object mode = get(userInterface.ptr(), "UserInterfaceMode", single.ptr());
            if (support::equal(mode.ptr(), single.ptr()))
                logInfo(globals, py::str("The side of the token reader was not 0. For a single-sided charger this "
                                         "is irrelevant and has been ignored."));
            else
                logError(globals, py::str("The side of the token reader was not 0 (aka Front) and this configuration "
                                          "is for a double sided charger. This is not supported and the token "
                                          "reader is put to side 0 (aka Front)."));
        }
    }
}

// Moves RFID/Type and RFID/Parameter to the token reader and the two payment terminals, then
// gives each of them the type "None" where nothing was set.
void migrateRfidAndTokenReaderConfiguration(PyObject* globals, PyObject* config, PyObject* rfidConfig,
                                            PyObject* deviceConfig, PyObject* paymentTerminalConfig) {
    // Required here; migratePaymentTerminalConfigTo4_4 calls this function only after testing for
    // "Type".
    py::object type = item(rfidConfig, "Type");
    // Both terminals are created before the type is examined, because the custom settings may
    // write to either one and the closing defaults write to both.
    py::object terminal0 = memberOrNewObject(paymentTerminalConfig, "Terminal0");
    py::object terminal1 = memberOrNewObject(paymentTerminalConfig, "Terminal1");

    // For example, type "CloudTerminal" with the parameter list ["host:5000"] gives Terminal0 that
    // type, "IP" "host" and "Port" 5000. The closing defaults then set the token reader and
    // Terminal1's type to "None".
    if (isAmong(type.ptr(), paymentTerminalTypes())) {
        // A terminal named by the type always goes to the front.
        setValueIfNotSet(globals, terminal0.ptr(), "Type", type.ptr());
        py::list noParameters;
        py::object parameters = get(rfidConfig, "Parameter", noParameters.ptr());
        // A missing or empty parameter list is no error: the terminal gets its type and no
        // address, and element 0 is not read.
        if (support::isTrue(parameters.ptr())) {
            if (countOf(parameters.ptr()) > 1) {
                py::object shown = support::steal(PyObject_Str(parameters.ptr()));
                logWarning(globals,
                           py::str("The terminal configuration '%s' in RFID/Parameter for terminal type %s has "
                                   "several parameters. This has never been supported and all but the first "
                                   "configuration is ignored."),
                           shown.ptr(), type.ptr());
            }
            py::object first = element(parameters.ptr(), 0);
            py::object check = function(globals, names.checkValidIpConfigurationString);
            py::object result = support::call(check.ptr(), first.ptr());
            py::object parsed[3];
            support::unpackInto(result.ptr(), parsed, 3);
            // The type stays set even if the address text is refused; only "IP" and "Port" are
            // left out.
            if (support::isTrue(parsed[0].ptr())) {
                setValueIfNotSet(globals, terminal0.ptr(), "IP", parsed[1].ptr());
                setValueIfNotSet(globals, terminal0.ptr(), "Port", parsed[2].ptr());
            } else {
                logWarning(globals,
                           py::str("The terminal configuration '%s' in RFID/Parameter for terminal type %s is not a "
                                   "valid IP and port and has not been migrated. It was not valid before either "
                                   "and thus behaviour should not change."),
                           first.ptr(), type.ptr());
            }
        }
    } else if (isAmong(type.ptr(), tokenReaderTypes())) {
        setValueIfNotSet(globals, deviceConfig, "TokenReader", type.ptr());
    } else if (support::equal(type.ptr(), py::str("Custom").ptr())) {
        py::list noSettings;
        py::object settings = get(rfidConfig, "Parameter", noSettings.ptr());
        // Each entry of the list is applied in turn, and the first to set a member keeps it. Other
        // values are logged and not iterated, since a plain text would otherwise be taken apart
        // character by character.
        if (PyList_Check(settings.ptr())) {
            py::object iterator = support::steal(PyObject_GetIter(settings.ptr()));
            while (PyObject* next = PyIter_Next(iterator.ptr())) {
                py::object setting = support::steal(next);
                py::object migrate = function(globals, names.migrateCustomTerminalSetting);
                support::call(migrate.ptr(), config, setting.ptr(), deviceConfig, terminal0.ptr(), terminal1.ptr());
            }
            // The loop ends the same way when the list is exhausted and when iterating fails; only
            // the pending exception tells them apart.
            if (PyErr_Occurred()) support::throwPythonError();
        } else {
            py::object shown = support::steal(PyObject_Str(settings.ptr()));
            logWarning(globals,
                       py::str("RFID/Parameter is expected to be a list, but got '%s' instead. Not migrating the "
                               "custom configuration."),
                       shown.ptr());
        }
    }

    // These defaults have to come last. They are written only where a key is missing, so setting
    // them earlier would block every real value above. The value is the text "None", not a null.
    py::str none("None");
    setValueIfNotSet(globals, deviceConfig, "TokenReader", none.ptr());
    setValueIfNotSet(globals, terminal0.ptr(), "Type", none.ptr());
    setValueIfNotSet(globals, terminal1.ptr(), "Type", none.ptr());
}

// Reads the RFID section without removing anything from it. The three target sections are created
// even if the document has no RFID section, in which case they may stay empty.
void migratePaymentTerminalConfigTo4_4(PyObject* globals, PyObject* config) {
    py::dict noRfid;
    py::object rfid = get(config, "RFID", noRfid.ptr());
    py::object auth = memberOrNewObject(config, "Authentication");
    py::object device = memberOrNewObject(config, "Device");
    py::object terminals = memberOrNewObject(config, "PaymentTerminal");

    if (has(rfid.ptr(), "Whitelist"))
        setValueIfNotSet(globals, auth.ptr(), "TokenWhitelist", item(rfid.ptr(), "Whitelist").ptr());

    py::dict noAllowedMethods;
    // If the member is missing, the empty default is only tested and then dropped. Otherwise this
    // is the object inside the document, so "Token" is added to it beside the old "RFID" key.
    py::object allowed = get(auth.ptr(), "AllowedAuthMethods", noAllowedMethods.ptr());
    if (has(allowed.ptr(), "RFID")) setValueIfNotSet(globals, allowed.ptr(), "Token", item(allowed.ptr(), "RFID").ptr());

    if (has(rfid.ptr(), "TerminalDisplayText")) {
        py::dict payterP6X;
        payterP6X["DisplayText"] = item(rfid.ptr(), "TerminalDisplayText");
        // Set as one object: a "PayterP6X" that exists already is kept whole and does not receive
        // the display text.
        setValueIfNotSet(globals, terminals.ptr(), "PayterP6X", payterP6X.ptr());
    }

    // With the token reader and both terminals in place there is nothing left to migrate.
    if (has(rfid.ptr(), "Type") &&
        !(has(device.ptr(), "TokenReader") && has(terminals.ptr(), "Terminal0") && has(terminals.ptr(), "Terminal1")))
        support::call(function(globals, names.migrateRfidAndTokenReaderConfiguration).ptr(), config, rfid.ptr(),
                      device.ptr(), terminals.ptr());
}

}  // namespace

// The checkers and the two inner migrations are listed next to the step itself because they are
// called through the module namespace; leaving one out would make the lookup fail while the step
// runs.
Steps paymentSteps() {
    // The name table has to be filled before a step can run, as the splitting, digit test and
    // function lookups all read their names from it.
    names.fill(fillNames);
    return {
        support::declare<migratePaymentTerminalConfigTo4_4>("migratePaymentTerminalConfigTo4_4", {"config"},
            "Split the RFID section into authentication, token-reader and payment-terminal settings."),
        support::declare<checkValidIpConfigurationString>("checkValidIpConfigurationString", {"configuration"},
                                                          "Parse an address:port text: return (valid, address, port)."),
        support::declare<migrateRfidAndTokenReaderConfiguration>(
            "migrateRfidAndTokenReaderConfiguration", {"config", "rfidConfig", "deviceConfig", "paymentTerminalConfig"},
            "Move the RFID type and parameters to the token reader and the two payment terminals."),
        support::declare<checkValidCustomConfigurationString>("checkValidCustomConfigurationString",
                                                              {"configuration"},
            "Parse a type:address:port:side text: return (valid, type, address, port, side)."),
        support::declare<migrateCustomTerminalSetting>(
            "migrateCustomTerminalSetting",
            {"config", "customTerminalSetting", "deviceConfig", "terminal0Config", "terminal1Config"},
            "Apply one custom terminal setting to a payment terminal or the token reader."),
    };
}

}  // namespace upgrade_steps

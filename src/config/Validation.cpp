// Checks of setting values that have a special format (time zones, IP addresses and networks,
// periods, log levels, WebSocket addresses, meter values, URL patterns, key overwrites, the card-hand
// arrow). The configuration model calls them on every write of such a parameter: every name they
// need is interned once, and nothing is imported while a check runs.
//
// Each check looks up the modules, classes and other checks it uses in the module namespace when it
// runs, as a Python function would, so rebinding a module attribute takes effect at the next call.
// Parse errors that a check expects become False; other errors reach the caller.
#include "support/module.hpp"

namespace {

using support::steal;
using support::throwPythonError;

// Interned names and private constants, created once per process and never released.
struct Names {
    // Names bound in the module namespace.
    PyObject* ipaddress;
    PyObject* logging;
    PyObject* zoneinfo;
    PyObject* datetime;
    PyObject* IPv6Address;
    PyObject* IPv6Network;
    PyObject* ChargeSessionUrlGenerator;
    PyObject* DebugContainerValues;
    PyObject* OCPPMeterValues;
    PyObject* V2XMeterValues;
    PyObject* iPv4ValidatorStrict;
    PyObject* ipv6AddressValidator;
    // Attribute and method names.
    PyObject* ZoneInfo;
    PyObject* ZoneInfoNotFoundError;
    PyObject* ip_address;
    PyObject* IPv4Address;
    PyObject* strptime;
    PyObject* getLevelName;
    PyObject* validateUrlPattern;
    PyObject* startswith;
    PyObject* split;
    PyObject* partition;
    PyObject* isdecimal;
    PyObject* isprintable;
    PyObject* upper;
    PyObject* lower;
    // Texts.
    PyObject* empty;
    PyObject* colon;
    PyObject* comma;
    PyObject* dot;
    PyObject* ws;
    PyObject* wss;
    PyObject* timeFormat;
    PyObject* startTime;
    PyObject* endTime;
    // Constants.
    PyObject* strictKeyword;    // ("strict",) for IPv6Network(value, strict=False)
    PyObject* refusedZones;     // ("localtime",)
    PyObject* arrowWords;       // ("auto", "none")
    PyObject* typeAttributes;   // frozenset(dir(type)): names every class answers to
};

support::NameTable<Names> names;

void fillNames(Names& n) {
    using support::intern;
    n.ipaddress = intern("ipaddress");
    n.logging = intern("logging");
    n.zoneinfo = intern("zoneinfo");
    n.datetime = intern("datetime");
    n.IPv6Address = intern("IPv6Address");
    n.IPv6Network = intern("IPv6Network");
    n.ChargeSessionUrlGenerator = intern("ChargeSessionUrlGenerator");
    n.DebugContainerValues = intern("DebugContainerValues");
    n.OCPPMeterValues = intern("OCPPMeterValues");
    n.V2XMeterValues = intern("V2XMeterValues");
    n.iPv4ValidatorStrict = intern("iPv4ValidatorStrict");
    n.ipv6AddressValidator = intern("ipv6AddressValidator");
    n.ZoneInfo = intern("ZoneInfo");
    n.ZoneInfoNotFoundError = intern("ZoneInfoNotFoundError");
    n.ip_address = intern("ip_address");
    n.IPv4Address = intern("IPv4Address");
    n.strptime = intern("strptime");
    n.getLevelName = intern("getLevelName");
    n.validateUrlPattern = intern("validateUrlPattern");
    n.startswith = intern("startswith");
    n.split = intern("split");
    n.partition = intern("partition");
    n.isdecimal = intern("isdecimal");
    n.isprintable = intern("isprintable");
    n.upper = intern("upper");
    n.lower = intern("lower");
    n.empty = intern("");
    n.colon = intern(":");
    n.comma = intern(",");
    n.dot = intern(".");
    n.ws = intern("ws://");
    n.wss = intern("wss://");
    n.timeFormat = intern("%H:%M");
    n.startTime = intern("StartTime");
    n.endTime = intern("EndTime");
    n.strictKeyword = support::internTuple({"strict"});
    n.refusedZones = py::make_tuple(py::str("localtime")).release().ptr();
    n.arrowWords = py::make_tuple(py::str("auto"), py::str("none")).release().ptr();
    py::object typeNames = steal(PyObject_Dir(reinterpret_cast<PyObject*>(&PyType_Type)));
    n.typeAttributes = steal(PyFrozenSet_New(typeNames.ptr())).release().ptr();
}

// Clears a pending error of the given class and reports true; leaves any other error pending.
bool clearIf(PyObject* errorClass) {
    if (!PyErr_ExceptionMatches(errorClass)) return false;
    PyErr_Clear();
    return true;
}

PyObject* answer(bool accepted) { return PyBool_FromLong(accepted); }

// `value == ""`
bool equalsEmptyText(PyObject* value) {
    if (PyUnicode_CheckExact(value)) {
        if (PyUnicode_READY(value) < 0) throwPythonError();
        return PyUnicode_GET_LENGTH(value) == 0;
    }
    return support::isTrue(steal(PyObject_RichCompare(value, names.empty, Py_EQ)).ptr());
}

using support::contains;

// The text methods below work on a plain str directly and call the method of any other object, so
// a str subclass's override is honoured and a value that is no text fails as the method call would.

template <int (*CharTest)(Py_UCS4)>
bool everyChar(PyObject* text, bool whenEmpty) {
    if (PyUnicode_READY(text) < 0) throwPythonError();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length == 0) return whenEmpty;
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < length; ++i)
        if (!CharTest(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

int charIsDecimal(Py_UCS4 c) { return Py_UNICODE_ISDECIMAL(c); }
int charIsPrintable(Py_UCS4 c) { return Py_UNICODE_ISPRINTABLE(c); }

bool isDecimal(PyObject* text) {
    if (PyUnicode_CheckExact(text)) return everyChar<charIsDecimal>(text, false);
    return support::isTrue(support::callMethod(text, names.isdecimal).ptr());
}

bool isPrintable(PyObject* text) {
    if (PyUnicode_CheckExact(text)) return everyChar<charIsPrintable>(text, true);
    return support::isTrue(support::callMethod(text, names.isprintable).ptr());
}

bool startsWith(PyObject* value, PyObject* prefix) {
    if (PyUnicode_CheckExact(value)) {
        Py_ssize_t r = PyUnicode_Tailmatch(value, prefix, 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throwPythonError();
        return r != 0;
    }
    return support::isTrue(support::callMethod(value, names.startswith, prefix).ptr());
}

py::object split(PyObject* value, PyObject* separator) {
    if (PyUnicode_CheckExact(value)) return steal(PyUnicode_Split(value, separator, -1));
    return support::callMethod(value, names.split, separator);
}

// `head, _, tail = text.partition(":")`
void partitionAtColon(PyObject* text, py::object& head, py::object& tail) {
    if (PyUnicode_CheckExact(text)) {
        if (PyUnicode_READY(text) < 0) throwPythonError();
        const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        const Py_ssize_t at = PyUnicode_FindChar(text, ':', 0, length, 1);
        if (at == -2) throwPythonError();
        if (at < 0) {
            head = py::reinterpret_borrow<py::object>(text);
            tail = py::reinterpret_borrow<py::object>(names.empty);
        } else {
            head = steal(PyUnicode_Substring(text, 0, at));
            tail = steal(PyUnicode_Substring(text, at + 1, length));
        }
        return;
    }
    py::object parts = steal(PySequence_Tuple(support::callMethod(text, names.partition, names.colon).ptr()));
    const Py_ssize_t count = PyTuple_GET_SIZE(parts.ptr());
    if (count != 3) {
        if (count > 3)
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
        else
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %zd)", count);
        throwPythonError();
    }
    head = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(parts.ptr(), 0));
    tail = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(parts.ptr(), 2));
}

using support::nextItem;

// ---- the checks ------------------------------------------------------------------------------

PyObject* timeZoneValidator(PyObject* globals, PyObject* zone) {
    py::object zoneinfo = support::lookupGlobal(globals, names.zoneinfo);
    py::object zoneClass = support::getAttr(zoneinfo.ptr(), names.ZoneInfo);
    try {
        support::call(zoneClass.ptr(), zone);
    } catch (py::error_already_set& error) {
        // The database's ValueError (a key that is no normalized relative path, or a file of the
        // database that holds no zone) is outside input like an unknown key: it must not escape.
        // So is its RecursionError: it looks a key up as a package path, one import level per
        // "/" component, and a key of some hundred components exhausts the recursion limit.
        py::object notFound = support::getAttr(zoneinfo.ptr(), names.ZoneInfoNotFoundError);
        if (!error.matches(notFound) && !error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError) &&
            !error.matches(PyExc_RecursionError))
            throw;
        return answer(false);
    }
    // "localtime" names the host's own setting, not a zone; refused even where it resolves.
    return answer(!contains(names.refusedZones, zone));
}

// A value that is no text is refused before parsing: the address parser would take integers,
// booleans and packed bytes as addresses.
PyObject* iPv4ValidatorStrict(PyObject* globals, PyObject* ipAddress) {
    if (!PyUnicode_Check(ipAddress)) return answer(false);
    py::object ipaddress = support::lookupGlobal(globals, names.ipaddress);
    py::object parse = support::getAttr(ipaddress.ptr(), names.ip_address);
    py::object address;
    try {
        address = support::call(parse.ptr(), ipAddress);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return answer(false);
    }
    py::object v4 = support::getAttr(ipaddress.ptr(), names.IPv4Address);
    return answer(support::isInstance(address.ptr(), v4.ptr()));
}

PyObject* iPv4Validator(PyObject* globals, PyObject* ipAddress) {
    if (!PyUnicode_Check(ipAddress)) return answer(false);
    if (equalsEmptyText(ipAddress)) return answer(true);
    py::object strict = support::lookupGlobal(globals, names.iPv4ValidatorStrict);
    return answer(support::isTrue(support::call(strict.ptr(), ipAddress).ptr()));
}

// Every element through the module's current check named `check`; stops at the first refusal.
bool allElements(PyObject* globals, PyObject* elements, PyObject* check) {
    py::object iterator = steal(PyObject_GetIter(elements));
    while (py::object element = nextItem(iterator.ptr())) {
        py::object validator = support::lookupGlobal(globals, check);
        if (!support::isTrue(support::call(validator.ptr(), element.ptr()).ptr())) return false;
    }
    return true;
}

PyObject* ipv4ListValidator(PyObject* globals, PyObject* ipAddressList) {
    return answer(allElements(globals, ipAddressList, names.iPv4ValidatorStrict));
}

// 1 accepted, 0 refused, -1 with a Python error pending.
int walkPeriods(PyObject* globals, PyObject* periods) {
    PyObject* iterator = PyObject_GetIter(periods);
    if (iterator == nullptr) return -1;
    py::object iteratorRef = steal(iterator);
    PyObject* keys[] = {names.startTime, names.endTime};
    for (;;) {
        PyObject* item = PyIter_Next(iterator);
        if (item == nullptr) return PyErr_Occurred() ? -1 : 1;
        py::object period = steal(item);
        const Py_ssize_t length = PyObject_Size(item);
        if (length < 0) return -1;
        if (length != 2) return 0;
        for (PyObject* key : keys) {
            PyObject* time = PyObject_GetItem(item, key);
            if (time == nullptr) return -1;
            py::object timeRef = steal(time);
            py::object datetime = support::lookupGlobal(globals, names.datetime);
            PyObject* strptime = PyObject_GetAttr(datetime.ptr(), names.strptime);
            if (strptime == nullptr) return -1;
            py::object strptimeRef = steal(strptime);
            PyObject* args[] = {time, names.timeFormat};
            PyObject* parsed = PyObject_Vectorcall(strptime, args, 2, nullptr);
            if (parsed == nullptr) return -1;
            Py_DECREF(parsed);
        }
    }
}

PyObject* periodsValidator(PyObject* globals, PyObject* periods) {
    if (!support::isInstance(periods, reinterpret_cast<PyObject*>(&PyList_Type))) return answer(false);
    const int r = walkPeriods(globals, periods);
    if (r >= 0) return answer(r == 1);
    // A missing key, an element without a length or text keys, a time that is no text or does not
    // parse as "%H:%M".
    if (clearIf(PyExc_KeyError) || clearIf(PyExc_AttributeError) || clearIf(PyExc_ValueError) ||
        clearIf(PyExc_TypeError))
        return answer(false);
    throwPythonError();
}

PyObject* logLevelsValidation(PyObject* globals, PyObject* levelSettings) {
    if (equalsEmptyText(levelSettings)) return answer(true);
    if (!support::isInstance(levelSettings, reinterpret_cast<PyObject*>(&PyList_Type))) return answer(false);
    py::object iterator = steal(PyObject_GetIter(levelSettings));
    while (py::object element = nextItem(iterator.ptr())) {
        if (!support::isInstance(element.ptr(), reinterpret_cast<PyObject*>(&PyUnicode_Type))) return answer(false);
        py::object name, level;
        partitionAtColon(element.ptr(), name, level);
        bool numeric = false;
        if (isDecimal(level.ptr())) {
            // More digits than the interpreter converts is no level either.
            PyObject* number = PyNumber_Long(level.ptr());
            if (number == nullptr) {
                if (clearIf(PyExc_ValueError)) return answer(false);
                throwPythonError();
            }
            Py_DECREF(number);
            numeric = true;
        }
        if (!isPrintable(name.ptr())) return answer(false);
        if (numeric) continue;
        py::object upper = support::callMethod(level.ptr(), names.upper);
        py::object logging = support::lookupGlobal(globals, names.logging);
        py::object levelName = support::callMethod(logging.ptr(), names.getLevelName, upper.ptr());
        if (!PyLong_Check(levelName.ptr())) return answer(false);
    }
    return answer(true);
}

PyObject* websocketAddressValidator(PyObject*, PyObject* websocketAddress) {
    return answer(startsWith(websocketAddress, names.ws) || startsWith(websocketAddress, names.wss));
}

PyObject* meterValueValidator(PyObject* globals, PyObject* meterValues) {
    py::object items = split(meterValues, names.comma);
    py::object classes[] = {support::lookupGlobal(globals, names.OCPPMeterValues),
                            support::lookupGlobal(globals, names.V2XMeterValues),
                            support::lookupGlobal(globals, names.DebugContainerValues)};
    py::object iterator = steal(PyObject_GetIter(items.ptr()));
    while (py::object item = nextItem(iterator.ptr())) {
        if (!support::isTrue(item.ptr())) return answer(false);
        py::object parts = split(item.ptr(), names.dot);
        py::object partIterator = steal(PyObject_GetIter(parts.ptr()));
        while (py::object part = nextItem(partIterator.ptr()))
            if (!support::isTrue(part.ptr())) return answer(false);
        py::object name = steal(PyUnicode_Join(names.empty, parts.ptr()));
        // Names that every class answers to (its own machinery, "mro") are no measurands.
        if (PyUnicode_GET_LENGTH(name.ptr()) == 0 || PyUnicode_READ_CHAR(name.ptr(), 0) == '_' ||
            contains(names.typeAttributes, name.ptr()))
            return answer(false);
        bool known = false;
        for (const py::object& cls : classes) {
            PyObject* attribute = PyObject_GetAttr(cls.ptr(), name.ptr());
            if (attribute != nullptr) {
                Py_DECREF(attribute);
                known = true;
            } else if (!clearIf(PyExc_AttributeError)) {
                throwPythonError();
            }
        }
        if (!known) return answer(false);
    }
    return answer(true);
}

PyObject* ipv6AddressValidator(PyObject* globals, PyObject* address) {
    if (!PyUnicode_Check(address)) return answer(false);
    if (equalsEmptyText(address)) return answer(true);
    py::object cls = support::lookupGlobal(globals, names.IPv6Address);
    try {
        support::call(cls.ptr(), address);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return answer(false);
    }
    return answer(true);
}

PyObject* ipv6AddressListValidator(PyObject* globals, PyObject* addresses) {
    // `addresses in ("", [])`, with a new list each time: the other operand's comparison could
    // change a shared one.
    py::object emptyAddresses = steal(PyTuple_Pack(2, names.empty, steal(PyList_New(0)).ptr()));
    if (contains(emptyAddresses.ptr(), addresses)) return answer(true);
    return answer(allElements(globals, addresses, names.ipv6AddressValidator));
}

PyObject* ipv6NetworkValidator(PyObject* globals, PyObject* network) {
    if (!PyUnicode_Check(network)) return answer(false);
    if (equalsEmptyText(network)) return answer(true);
    py::object cls = support::lookupGlobal(globals, names.IPv6Network);
    try {
        support::callWithKeywords(cls.ptr(), names.strictKeyword, network, Py_False);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return answer(false);
    }
    return answer(true);
}

// The host's answer is passed on unchanged; callers use only its truth.
PyObject* sessionDetailUrlPatternValidator(PyObject* globals, PyObject* pattern) {
    if (equalsEmptyText(pattern)) return answer(true);
    py::object generator = support::lookupGlobal(globals, names.ChargeSessionUrlGenerator);
    return support::callMethod(generator.ptr(), names.validateUrlPattern, pattern).release().ptr();
}

PyObject* tqvKeyOverwriteValidator(PyObject*, PyObject* overwrites) {
    py::object iterator = steal(PyObject_GetIter(overwrites));
    while (py::object overwrite = nextItem(iterator.ptr())) {
        if (PyUnicode_CheckExact(overwrite.ptr())) {
            // Two parts at ":" means exactly one colon; counted without building the parts.
            const Py_ssize_t colons = PyUnicode_Count(overwrite.ptr(), names.colon, 0, PY_SSIZE_T_MAX);
            if (colons < 0) throwPythonError();
            if (colons != 1) return answer(false);
            continue;
        }
        py::object parts = support::callMethod(overwrite.ptr(), names.split, names.colon);
        const Py_ssize_t count = PyObject_Size(parts.ptr());
        if (count < 0) throwPythonError();
        if (count != 2) return answer(false);
    }
    return answer(true);
}

PyObject* cardHandArrowValidator(PyObject*, PyObject* arrow) {
    // A text or integer of more digits than the interpreter converts is no angle: False, not the
    // conversion's ValueError.
    PyObject* textObject = PyObject_Str(arrow);
    if (textObject == nullptr) {
        if (clearIf(PyExc_ValueError)) return answer(false);
        throwPythonError();
    }
    py::object text = steal(textObject);
    if (isDecimal(text.ptr())) {
        PyObject* numberObject = PyNumber_Long(arrow);
        if (numberObject == nullptr) {
            if (clearIf(PyExc_ValueError)) return answer(false);
            throwPythonError();
        }
        py::object number = steal(numberObject);
        int overflow = 0;
        const long angle = PyLong_AsLongAndOverflow(number.ptr(), &overflow);
        if (angle == -1 && PyErr_Occurred()) throwPythonError();
        return answer(overflow == 0 && angle >= 0 && angle <= 359);
    }
    py::object lowered = support::callMethod(text.ptr(), names.lower);
    return answer(contains(names.arrowWords, lowered.ptr()));
}

// ---- module ----------------------------------------------------------------------------------

py::object subscript(py::handle generic, py::handle parameters) {
    return steal(PyObject_GetItem(generic.ptr(), parameters.ptr()));
}

void body(support::ModuleBuilder& m) {
    names.fill(fillNames);
    py::object ipaddress = support::importModule("ipaddress");
    m.add("ipaddress", ipaddress);
    m.add("logging", support::importModule("logging"));
    m.add("zoneinfo", support::importModule("zoneinfo"));
    m.add("datetime", support::importFrom("datetime", "datetime"));
    m.add("IPv6Address", support::importFrom("ipaddress", "IPv6Address"));
    m.add("IPv6Network", support::importFrom("ipaddress", "IPv6Network"));
    py::object Dict = support::importFrom("typing", "Dict");
    py::object List = support::importFrom("typing", "List");
    m.add("Dict", Dict);
    m.add("List", List);
    m.add("ChargeSessionUrlGenerator",
          support::importFrom("zrn.ChargeSessionUrlGenerator", "ChargeSessionUrlGenerator"));
    m.add("DebugContainerValues",
          support::importFrom("wekocpp.ocpp16.data.DebugContainerValues", "DebugContainerValues"));
    m.add("OCPPMeterValues", support::importFrom("wekocpp.ocpp16.data.OCPPMeterValues", "OCPPMeterValues"));
    m.add("V2XMeterValues", support::importFrom("wekocpp.ocpp16.data.V2XMeterValues", "V2XMeterValues"));

    py::handle str(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::handle list(reinterpret_cast<PyObject*>(&PyList_Type));
    py::handle boolean(reinterpret_cast<PyObject*>(&PyBool_Type));
    py::object listOfStr = subscript(List, str);
    py::object listOfPeriods = subscript(List, subscript(Dict, py::make_tuple(str, str)));
    py::object builtinListOfStr = subscript(list, str);

    // Each check with its one parameter and the parameter's declared type; every check returns bool.
    struct Check {
        support::FunctionDecl function;
        py::handle declared;
    };
    using support::declare;
    const Check checks[] = {
        {declare<timeZoneValidator>("timeZoneValidator", {"zone"},
            "Return whether zone is a key of the time-zone database other than \"localtime\"."), str},
        {declare<iPv4ValidatorStrict>("iPv4ValidatorStrict", {"ipAddress"},
                                      "Return whether ipAddress is an IPv4 address."), str},
        {declare<iPv4Validator>("iPv4Validator", {"ipAddress"},
                                "Return whether ipAddress is the empty text or an IPv4 address."), str},
        {declare<ipv4ListValidator>("ipv4ListValidator", {"ipAddressList"},
                                    "Return whether ipAddressList is a list of IPv4 addresses."), listOfStr},
        {declare<periodsValidator>("periodsValidator", {"periods"},
            "Return whether periods is a list of periods with StartTime and EndTime as \"%H:%M\"."), listOfPeriods},
        {declare<logLevelsValidation>("logLevelsValidation", {"levelSettings"},
            "Return whether levelSettings is the empty text or a list of \"name:level\" texts."), listOfStr},
        {declare<websocketAddressValidator>("websocketAddressValidator", {"websocketAddress"},
            "Return whether websocketAddress begins with \"ws://\" or \"wss://\"."), str},
        {declare<meterValueValidator>("meterValueValidator", {"meterValues"},
            "Return whether meterValues is a comma-separated list of known measurand names."), str},
        {declare<ipv6AddressValidator>("ipv6AddressValidator", {"address"},
                                       "Return whether address is the empty text or an IPv6 address."), str},
        {declare<ipv6AddressListValidator>("ipv6AddressListValidator", {"addresses"},
            "Return whether addresses is empty or a list of IPv6 addresses or empty texts."), builtinListOfStr},
        {declare<ipv6NetworkValidator>("ipv6NetworkValidator", {"network"},
            "Return whether network is the empty text or an IPv6 network, host bits allowed."), str},
        {declare<sessionDetailUrlPatternValidator>("sessionDetailUrlPatternValidator", {"pattern"},
            "Return whether pattern is the empty text or a pattern the URL generator accepts."), str},
        {declare<tqvKeyOverwriteValidator>("tqvKeyOverwriteValidator", {"overwrites"},
            "Return whether overwrites is a list of texts that each hold exactly one \":\"."), list},
        {declare<cardHandArrowValidator>("cardHandArrowValidator", {"arrow"},
            "Return whether arrow is a whole number from 0 to 359, \"auto\" or \"none\"."), str},
    };
    for (const Check& check : checks) {
        py::object function = m.function(check.function);
        py::dict annotations;
        annotations[check.function.parameters.front()] = check.declared;
        annotations["return"] = boolean;
        function.attr("__annotations__") = annotations;
    }
}

}  // namespace

CONFIG_MODULE(Validation, body)

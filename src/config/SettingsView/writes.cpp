// Validated writes and restores from the base configuration: the checks of one write in their
// order, the store into both views, the change notice and the save request.
#include <cmath>
#include <vector>

#include "SettingsView.hpp"

namespace settings_view {

using support::callMethod;
using support::isTrue;
namespace log = support::log;

namespace {

TwoValues refused(const py::object& current) { return {current, boolObject(false)}; }

// PyErr_SetObject takes its own reference to the message, so `message` may be released while the
// C++ exception unwinds.
[[noreturn]] void raise(PyObject* type, py::object message) {
    PyErr_SetObject(type, message.ptr());
    support::throwPythonError();
}

// `UserInteraction.ConfigParameterChangedMsg`, looked up at each notice.
py::object changedMessageType(PyObject* globals) {
    py::object messages = global(globals, moduleNames.userInteraction);
    return getAttr(messages.ptr(), otherMembers.changedMsg);
}

py::object changedMessage(PyObject* globals, PyObject* path, PyObject* value) {
    py::object type = changedMessageType(globals);
    return support::callWithKeywords(type.ptr(), keywordTuples.changedMsg, path, value);
}

void sendChanged(PyObject* globals, PyObject* self, const TypeInfo& info, PyObject* path, PyObject* value) {
    py::object message = changedMessage(globals, path, value);
    py::object router = selfAttr(self, info, instanceAttributes.router);
    callMethod(router.ptr(), otherMembers.send, message.ptr());
}

// The walk behind checkJson. No Python code runs while it walks (only type checks and the raw
// storage of lists, tuples and dicts), so the containers cannot change under it.
class JsonWalk {
public:
    // Depth first, and the first result other than Ok ends the whole walk. The type checks also
    // accept subclasses of the built-in types.
    JsonCheck walk(PyObject* v) {
        if (v == Py_None || PyBool_Check(v) || PyLong_Check(v) || PyUnicode_Check(v)) return JsonCheck::Ok;
        if (PyFloat_Check(v)) return std::isfinite(PyFloat_AS_DOUBLE(v)) ? JsonCheck::Ok : JsonCheck::NotFinite;
        const bool sequence = PyList_Check(v) || PyTuple_Check(v);
        if (!sequence && !PyDict_Check(v)) return JsonCheck::NotJson;
        // `open_` holds only the containers around this one, compared by identity. A list that
        // appears twice side by side, as in [a, a], therefore passes, while a list that holds
        // itself is refused.
        for (PyObject* o : open_)
            if (o == v) return JsonCheck::NotJson;  // a value that contains itself
        // With 1000 containers already open, the next nested one is refused; plain values at that
        // depth never reach this test.
        if (open_.size() >= kMaxDepth) return JsonCheck::NotJson;
        // Running into the interpreter's recursion limit counts as a refusal, so the pending error
        // is cleared. Once this call succeeds, it must be paired with Py_LeaveRecursiveCall below.
        if (support::enterRecursiveCall(" while checking a value")) {
            PyErr_Clear();
            return JsonCheck::NotJson;
        }
        open_.push_back(v);
        // The result is kept rather than returned at once, because the pop and the recursion count
        // must be undone for failures too.
        JsonCheck result = sequence ? walkSequence(v) : walkDict(v);
        open_.pop_back();
        Py_LeaveRecursiveCall();
        return result;
    }

private:
    static constexpr size_t kMaxDepth = 1000;

    JsonCheck walkSequence(PyObject* v) {
        const bool list = PyList_Check(v);
        for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v)); ++i) {
            JsonCheck r = walk(list ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i));
            if (r != JsonCheck::Ok) return r;
        }
        return JsonCheck::Ok;
    }

    // Only text keys: other keys would come back as text from the file, or fail the sorted save.
    JsonCheck walkDict(PyObject* v) {
        Py_ssize_t position = 0;
        PyObject *key, *value;
        // PyDict_Next lends its references and needs a dict that keeps its size during the loop.
        while (PyDict_Next(v, &position, &key, &value)) {
            // One such key refuses the whole dict, whatever its value: {1: "a"} is NotJson.
            if (!PyUnicode_Check(key)) return JsonCheck::NotJson;
            JsonCheck r = walk(value);
            if (r != JsonCheck::Ok) return r;
        }
        return JsonCheck::Ok;
    }

    // Borrowed pointers, outermost container first. The caller keeps the root alive, and each
    // container keeps the next one alive.
    std::vector<PyObject*> open_;
};

TwoValues evaluateAndSetValue(PyObject* globals, PyObject* self, const TypeInfo& info, PyObject* path,
                         PyObject* requested) {
    py::object flat = selfAttr(self, info, instanceAttributes.flatConfigMerged);
    py::object node = mappingGet(flat.ptr(), path);
    if (node.is_none()) {
        logWith(self, info, log::INFO, logTexts.noBaseValue, path);
        raise(PyExc_ValueError, steal(PyUnicode_FromFormat("Config Parameter in Base Config %S not set", path)));
    }
    py::object current = mappingGet(node.ptr(), nodeKeys.configValue);
    if (current.is_none()) {
        logWith(self, info, log::INFO, logTexts.noValue, path);
        raise(PyExc_ValueError, steal(PyUnicode_FromFormat("Config Parameter %S not set", path)));
    }
    // The reads of an exact dict node cannot be observed, so the base value and the service-menu
    // permission are read only where they decide something; any other mapping is read in full
    // (bench figure 2, setValueSucceeded).
    const bool exactNode = PyDict_CheckExact(node.ptr());
    py::object deflt = mappingGet(node.ptr(), nodeKeys.baseDefault);
    py::object baseValue = exactNode ? py::object() : mappingGet(node.ptr(), nodeKeys.baseValue);
    py::object select = mappingGet(node.ptr(), nodeKeys.select);
    const bool permission = notEqual(mappingGet(node.ptr(), nodeKeys.permission).ptr(), fixedTexts.readPermission);
    bool serviceMenuPermission = true;
    if (!exactNode || !permission)
        serviceMenuPermission =
            notEqual(mappingGet(node.ptr(), nodeKeys.servicePermission).ptr(), fixedTexts.readPermission);
    py::object baseMin = mappingGet(node.ptr(), nodeKeys.min);
    py::object baseMax = mappingGet(node.ptr(), nodeKeys.max);
    PyObject* parameterType = reinterpret_cast<PyObject*>(Py_TYPE(deflt.ptr()));
    auto base = [&]() -> PyObject* {
        if (!baseValue) baseValue = mappingGet(node.ptr(), nodeKeys.baseValue);
        return baseValue.ptr();
    };

    if (!support::isInstance(current.ptr(), parameterType)) {
        py::object message = steal(PyUnicode_FromFormat("Type mismatch: %S is %S but default %S is %S", current.ptr(),
                                                         reinterpret_cast<PyObject*>(Py_TYPE(current.ptr())),
                                                         deflt.ptr(), parameterType));
        logWith(self, info, log::INFO, message.ptr());
        raise(PyExc_TypeError, message);
    }

    py::object value = borrow(requested);
    // NaN and the infinities order against no limit and cannot be saved; an infinity would not
    // even convert to an integer parameter.
    if (isNotFiniteFloat(value.ptr())) {
        logWith(self, info, log::INFO, logTexts.notFinite, path, value.ptr());
        return refused(current);
    }
    if (!support::isInstance(value.ptr(), parameterType)) {
        value = callTypeConversion(globals, self, info, value.ptr(), deflt.ptr(), base());
        if (value.is_none()) return refused(current);
    }
    if (PyList_Check(value.ptr())) {
        value = callTypeConversion(globals, self, info, value.ptr(), deflt.ptr(), base());
        if (value.is_none()) return refused(current);
        if (notEqual(deflt.ptr(), emptyList().ptr())) {
            py::object elements = steal(PySet_New(value.ptr()));
            py::object allowed = steal(PySet_New(deflt.ptr()));
            if (!isTrue(steal(PyObject_RichCompare(elements.ptr(), allowed.ptr(), Py_LE)).ptr())) {
                logWith(self, info, log::INFO, logTexts.listElementsFailed, path, value.ptr());
                return refused(current);
            }
        }
    }
    // What the save cannot write would make every later save of the whole configuration fail.
    switch (checkJson(value.ptr())) {
        case JsonCheck::Ok:
            break;
        case JsonCheck::NotFinite:
            logWith(self, info, log::INFO, logTexts.notFinite, path, value.ptr());
            return refused(current);
        case JsonCheck::NotJson:
            logWith(self, info, log::INFO, logTexts.notJson, path, value.ptr());
            return refused(current);
    }
    if (!permission && !serviceMenuPermission) {
        logWith(self, info, log::INFO, logTexts.permissionFailed, path);
        return refused(current);
    }
    py::object format = mappingGet(node.ptr(), nodeKeys.format);
    if (isTrue(format.ptr())) {
        // The table of the class SettingsView itself, whatever the class of the object.
        py::object table = getAttr(global(globals, moduleNames.settingsView).ptr(), otherMembers.formatValidationDict);
        py::object validator = steal(PyObject_GetItem(table.ptr(), format.ptr()));
        if (!isTrue(support::call(validator.ptr(), value.ptr()).ptr())) {
            logWith(self, info, log::INFO, logTexts.formatFailed, path, value.ptr());
            return refused(current);
        }
    }
    if (!select.is_none()) {
        int contained = PySequence_Contains(select.ptr(), value.ptr());
        if (contained < 0) support::throwPythonError();
        if (!contained) {
            logWith(self, info, log::INFO, logTexts.selectFailed, path, value.ptr());
            return refused(current);
        }
    }
    if (!baseMin.is_none() && !baseMax.is_none()) {
        py::object bounded = callApplyBoundaries(self, info, value.ptr(), baseMin.ptr(), baseMax.ptr());
        value = keepParameterType(bounded.ptr(), value.ptr(), baseMin.ptr(), baseMax.ptr(), parameterType);
    }
    // The nested configuration first: it is the store that can fail (a plain value on the path),
    // and the flat table must not hold a value that the saved file would lack.
    py::object local = selfAttr(self, info, instanceAttributes.localConfig);
    setValueFromPath(globals, local.ptr(), path, value.ptr());
    setItem(node.ptr(), nodeKeys.configValue, value.ptr());
    selfSetAttr(self, info, instanceAttributes.configChanged, Py_True);
    return {value, boolObject(true)};
}

TwoValues callEvaluateAndSetValue(PyObject* globals, PyObject* self, const TypeInfo& info, PyObject* path,
                             PyObject* value) {
    if (resolvesTo(self, info, kEvaluateAndSetValue)) return evaluateAndSetValue(globals, self, info, path, value);
    return unpackPair(callMethod(self, instanceMethods.evaluateAndSetValue, path, value).ptr());
}

}  // namespace

JsonCheck checkJson(PyObject* value) {
    // Answers plain values without building a walker; the results are the same as in
    // JsonWalk::walk.
    if (value == Py_None || PyBool_Check(value) || PyLong_Check(value) || PyUnicode_Check(value)) return JsonCheck::Ok;
    JsonWalk walk;
    return walk.walk(value);
}

TwoValues setValueSucceeded(PyObject* globals, PyObject* self, const TypeInfo& info, PyObject* path, PyObject* value) {
    TwoValues result = callEvaluateAndSetValue(globals, self, info, path, value);
    PyObject* status = isTrue(result.second.ptr()) ? logTexts.succeeded : logTexts.failed;
    logWith(self, info, log::INFO, logTexts.setValue, path, status, value);
    sendChanged(globals, self, info, path, result.first.ptr());
    callScheduleConfigSave(self, info);
    return result;
}

py::object callSetValueSucceeded(PyObject* globals, PyObject* self, PyObject* path, PyObject* value) {
    const TypeInfo info = typeInfo(Py_TYPE(self));
    if (resolvesTo(self, info, kSetValueSucceeded)) {
        TwoValues r = setValueSucceeded(globals, self, info, path, value);
        return steal(PyTuple_Pack(2, r.first.ptr(), r.second.ptr()));
    }
    return callMethod(self, instanceMethods.setValueSucceeded, path, value);
}

// The functions are looked up here, once, so every validator must already be bound in `globals`.
// Rebinding one of those names later does not change a table already built.
py::dict makeFormatValidationDict(py::dict globals) {
    static const std::pair<const char*, const char*> kValidators[] = {
        {"IPv4", "iPv4Validator"},
        {"IPv4List", "ipv4ListValidator"},
        {"TimeZone", "timeZoneValidator"},
        {"periods", "periodsValidator"},
        {"logLevels", "logLevelsValidation"},
        {"WebsocketAddress", "websocketAddressValidator"},
        {"MeterValue", "meterValueValidator"},
        {"IPv6Address", "ipv6AddressValidator"},
        {"IPv6AddressList", "ipv6AddressListValidator"},
        {"IPv6Network", "ipv6NetworkValidator"},
        {"ChargingSessionDetailsUrlPattern", "sessionDetailUrlPatternValidator"},
        {"tqvKeyOverwrite", "tqvKeyOverwriteValidator"},
        {"CardHandArrow", "cardHandArrowValidator"},
    };
    py::dict table;
    for (const auto& [format, validator] : kValidators) table[py::str(format)] = globals[validator];
    return table;
}

namespace {

PyObject* evaluateAndSetValueMethod(PyObject* globals, PyObject* self, PyObject* path, PyObject* value) {
    TwoValues r = evaluateAndSetValue(globals, self, typeInfo(Py_TYPE(self)), path, value);
    return PyTuple_Pack(2, r.first.ptr(), r.second.ptr());
}

// Copies a base entry into the current value without the checks of a normal write. An unknown path
// is logged and gives None, where evaluateAndSetValue raises; this happens before `source` is
// examined.
py::object setFromBaseMethod(PyObject* globals, PyObject* self, PyObject* source, PyObject* path) {
    py::object flat = selfAttr(self, instanceAttributes.flatConfigMerged);
    py::object node = mappingGet(flat.ptr(), path);
    if (node.is_none()) {
        logOn(self, log::INFO, logTexts.noBaseValueRestore, path);
        return none();
    }
    PyObject* key = nullptr;
    if (support::equal(source, nodeKeys.baseValue))
        key = nodeKeys.baseValue;
    else if (support::equal(source, nodeKeys.baseDefault))
        key = nodeKeys.baseDefault;
    else
        raise(PyExc_ValueError,
              steal(PyUnicode_FromFormat("cannot restore from base %R: the source is 'Value' or 'Default'", source)));
    py::object newValue = mappingGet(node.ptr(), key);
    const TypeInfo info = typeInfo(Py_TYPE(self));
    // Here the notice precedes the stores, unlike in setValueSucceeded, so a send that raises
    // leaves both views unchanged.
    sendChanged(globals, self, info, path, newValue.ptr());
    py::object local = selfAttr(self, instanceAttributes.localConfig);
    // The nested store goes first, as in evaluateAndSetValue, so its failure keeps the flat value
    // unchanged.
    setValueFromPath(globals, local.ptr(), path, newValue.ptr());
    setItem(node.ptr(), nodeKeys.configValue, newValue.ptr());
    setAttr(self, instanceAttributes.configChanged, Py_True);
    callScheduleConfigSave(self, info);
    logWith(self, info, log::INFO, logTexts.restored, path, source);
    return newValue;
}

// Returns only the value in force, so a refusal shows up as the old value and not as an error.
py::object setValueMethod(PyObject* globals, PyObject* self, PyObject* path, PyObject* value) {
    const TypeInfo info = typeInfo(Py_TYPE(self));
    if (resolvesTo(self, info, kSetValueSucceeded)) return setValueSucceeded(globals, self, info, path, value).first;
    return unpackPair(callMethod(self, instanceMethods.setValueSucceeded, path, value).ptr()).first;
}

PyObject* setValueSucceededMethod(PyObject* globals, PyObject* self, PyObject* path, PyObject* value) {
    TwoValues r = setValueSucceeded(globals, self, typeInfo(Py_TYPE(self)), path, value);
    return PyTuple_Pack(2, r.first.ptr(), r.second.ptr());
}

// Goes through the Python method, so a subclass that overrides the restore also changes this call;
// setBaseConfigValue works the same way.
py::object setDefaultMethod(PyObject*, PyObject* self, PyObject* path) {
    return callMethod(self, instanceMethods.setFromBase, nodeKeys.baseDefault, path);
}

py::object setBaseConfigValueMethod(PyObject*, PyObject* self, PyObject* path) {
    return callMethod(self, instanceMethods.setFromBase, nodeKeys.baseValue, path);
}

}  // namespace

WriteMethods writeMethods() {
    using support::declare;
    WriteMethods methods;
    methods.evaluateAndSetValue = declare<evaluateAndSetValueMethod>("_evaluateAndSetValue", {"self", "path", "value"});
    methods.setFromBase = declare<setFromBaseMethod>("_setFromBase", {"self", "source", "path"});
    methods.setValue = declare<setValueMethod>("setValue", {"self", "path", "value"},
        "Write value at path after conversion and checks; return the resulting value.");
    methods.setValueSucceeded = declare<setValueSucceededMethod>("setValueSucceeded", {"self", "path", "value"},
        "Write value at path after conversion and checks; return (resulting value, accepted).");
    methods.setDefault = declare<setDefaultMethod>("setDefault", {"self", "path"},
        "Restore the parameter at path to its base default, without checks.");
    methods.setBaseConfigValue = declare<setBaseConfigValueMethod>("setBaseConfigValue", {"self", "path"},
        "Restore the parameter at path to its base value, without checks.");
    return methods;
}

}  // namespace settings_view

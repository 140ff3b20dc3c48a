// Reads from memory: single values with their service-menu permission and generated values,
// deprecated settings, base-node metadata, key listings and the version comparison.
#include "SettingsView.hpp"

namespace settings_view {

using support::callMethod;
using support::isTrue;
namespace log = support::log;

namespace {

// The read value: a truthy result of the callback registered for the path, else the stored value.
py::object readValue(PyObject* self, const TypeInfo& info, PyObject* path, PyObject* node) {
    py::object runtime = selfAttr(self, info, instanceAttributes.runtimeConfigParam);
    // No callback registered: no lookup (bench figure 1, getValue).
    if (PyDict_CheckExact(runtime.ptr()) && PyDict_GET_SIZE(runtime.ptr()) == 0)
        return mappingGet(node, nodeKeys.configValue);
    py::object callback = mappingGet(runtime.ptr(), path, markers.missing);
    if (callback.ptr() != markers.missing) {
        py::object generated = support::call(callback.ptr());
        if (isTrue(generated.ptr())) return generated;
    }
    return mappingGet(node, nodeKeys.configValue);
}

// Subclasses count too, so a bool passes as an int. None, dicts and tuples are refused.
bool acceptedType(PyObject* v) {
    return PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || PyList_Check(v) || PyBytes_Check(v);
}

[[noreturn]] void invalidType(PyObject* self, const char* format, PyObject* path, PyObject* value) {
    // The format must have two %S places, for the path and the type. A dict found at "a/b" gives
    // "Value at a/b has invalid type <class 'dict'>".
    py::object message = steal(PyUnicode_FromFormat(format, path, reinterpret_cast<PyObject*>(Py_TYPE(value))));
    logText(self, log::INFO, message.ptr());
    PyErr_SetObject(PyExc_TypeError, message.ptr());
    support::throwPythonError();
}

// Lists are handed out as deep copies, so a caller cannot change the model through them.
py::object handedOut(PyObject* globals, py::object value) {
    // The other accepted types, strings, numbers and bytes, are immutable and can be handed out as
    // they are. The copy is deep because a list may hold further lists or dicts.
    if (!PyList_Check(value.ptr())) return value;
    return support::call(global(globals, moduleNames.deepcopy).ptr(), value.ptr());
}

// `withPermission` false serves getValue: the permission of an exact dict node is not read, as
// nothing can observe that read (bench figure 1, getValue).
TwoValues valuePermission(PyObject* globals, PyObject* self, const TypeInfo& info, PyObject* flat, PyObject* path,
                          bool withPermission) {
    py::object node = mappingGet(flat, path);
    if (node.is_none()) {
        logOn(self, log::INFO, logTexts.noBaseValue, path);
        py::object message = steal(PyUnicode_FromFormat("Config Parameter in Base Config %S not set", path));
        py::object error = support::call(PyExc_ValueError, message.ptr(), path);
        PyErr_SetObject(PyExc_ValueError, error.ptr());
        support::throwPythonError();
    }
    py::object value = readValue(self, info, path, node.ptr());
    if (value.is_none()) {
        logOn(self, log::INFO, logTexts.noValue, path);
        PyErr_SetObject(PyExc_ValueError, steal(PyUnicode_FromFormat("Config Parameter %S not set", path)).ptr());
        support::throwPythonError();
    }
    py::object permission =
        withPermission || !PyDict_CheckExact(node.ptr()) ? mappingGet(node.ptr(), nodeKeys.servicePermission) : none();
    if (!acceptedType(value.ptr())) invalidType(self, "Value at %S has invalid type %S", path, value.ptr());
    return {handedOut(globals, std::move(value)), permission};
}

PyObject* isFullyMigratedGetter(PyObject*, PyObject* self) {
    py::object base = selfAttr(self, instanceAttributes.baseConfig);
    py::object versionNode = mappingGet(base.ptr(), nodeKeys.version);
    // The base version sits one level deeper than the local one, inside a node. If that node is
    // missing, None is compared.
    py::object baseVersion = versionNode.is_none() ? none() : mappingGet(versionNode.ptr(), nodeKeys.baseValue);
    py::object local = selfAttr(self, instanceAttributes.localConfig);
    // With a base version of "1.2.0" and no local version, "1.2.0" is compared with "0.1.0" and
    // the result is False.
    py::object localVersion = mappingGet(local.ptr(), nodeKeys.version, fixedTexts.firstVersion);
    return PyObject_RichCompare(baseVersion.ptr(), localVersion.ptr(), Py_EQ);
}

py::object checkLocalValuePresentMethod(PyObject*, PyObject* self, PyObject* path) {
    py::object flat = selfAttr(self, instanceAttributes.flatConfigMerged);
    py::object node = mappingGet(flat.ptr(), path);
    // Goes by the truth of the node, so an empty node counts as not present, just like a missing
    // one.
    return boolObject(isTrue(node.ptr()));
}

// The rest of every flat key that starts with `path`.
py::object getNestedKeysMethod(PyObject*, PyObject* self, PyObject* path) {
    py::object flat = selfAttr(self, instanceAttributes.flatConfigMerged);
    // Works on a copy of the keys, as the method calls below may run Python code that changes the
    // dict.
    py::object keys = steal(PySequence_List(flat.ptr()));
    // A set, so equal remainders appear once and the result has no order.
    py::object result = steal(PySet_New(nullptr));
    const bool plainPrefix = PyUnicode_CheckExact(path);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.ptr(), i);
        py::object rest;
        // The C functions serve only when both strings are exact, because a subclass of str may
        // override startswith or removeprefix.
        if (plainPrefix && PyUnicode_CheckExact(key)) {
            // Direction -1 asks for a match at the start of the key. The result is 1, 0, or -1
            // with an error set.
            Py_ssize_t match = PyUnicode_Tailmatch(key, path, 0, PY_SSIZE_T_MAX, -1);
            if (match < 0) support::throwPythonError();
            if (!match) continue;
            // For the path "net/" the key "net/ip/mode" gives "ip/mode"; for "net" it gives
            // "/ip/mode". The match is on plain text, so "net" also finds "network/x", and a key
            // equal to the path gives an empty string.
            rest = steal(PyUnicode_Substring(key, PyUnicode_GET_LENGTH(path), PyUnicode_GET_LENGTH(key)));
        } else {
            if (!isTrue(callMethod(key, otherMembers.startswith, path).ptr())) continue;
            rest = callMethod(key, otherMembers.removeprefix, path);
        }
        if (PySet_Add(result.ptr(), rest.ptr()) < 0) support::throwPythonError();
    }
    return result;
}

py::object getValueMethod(PyObject* globals, PyObject* self, PyObject* path) {
    const TypeInfo info = typeInfo(Py_TYPE(self));
    if (classHoldsOwn(self, info, kGetValuePermission)) {
        // One read of the instance dict for the hook and the flat table, which follow each other
        // with nothing between them but the dict's own lookup (bench figure 1, getValue).
        InstanceDict dict{self};
        if (notShadowed(dict, kGetValuePermission)) {
            py::object flat = selfAttr(self, info, dict, instanceAttributes.flatConfigMerged);
            return valuePermission(globals, self, info, flat.ptr(), path, false).first;
        }
    }
    py::object pair = callMethod(self, instanceMethods.getValuePermission, path);
    return unpackPair(pair.ptr()).first;
}

PyObject* getValuePermissionMethod(PyObject* globals, PyObject* self, PyObject* path) {
    const TypeInfo info = typeInfo(Py_TYPE(self));
    py::object flat = selfAttr(self, info, instanceAttributes.flatConfigMerged);
    TwoValues r = valuePermission(globals, self, info, flat.ptr(), path, true);
    return PyTuple_Pack(2, r.first.ptr(), r.second.ptr());
}

py::object getLegacyValueMethod(PyObject* globals, PyObject* self, PyObject* path) {
    py::object deprecated = selfAttr(self, instanceAttributes.deprecatedConfig);
    py::object value = support::callWithKeywords(global(globals, moduleNames.getValueFromPath).ptr(),
                                                 keywordTuples.getValueFromPath, deprecated.ptr(), path,
                                                 fixedTexts.delimiter);
    if (value.is_none()) return value;
    if (!acceptedType(value.ptr())) invalidType(self, "Legacy value at %S has invalid type %S", path, value.ptr());
    return handedOut(globals, std::move(value));
}

py::object getBaseNodeMethod(PyObject*, PyObject* self, PyObject* path) {
    py::object flat = selfAttr(self, instanceAttributes.flatConfigMerged);
    py::object node = mappingGet(flat.ptr(), path);
    // A missing node and an empty one both give None, so a caller that gets a dict knows that the
    // node had content.
    if (!isTrue(node.ptr())) return none();
    py::object result = steal(PyDict_New());
    // The dict is new and has these six keys even where the node lacks one, in which case the
    // value is None. ConfigValue is left out, so the current value is not among them.
    for (PyObject* key : {nodeKeys.min, nodeKeys.max, nodeKeys.unit, nodeKeys.baseValue, nodeKeys.baseDefault,
                          nodeKeys.select})
        setItem(result.ptr(), key, mappingGet(node.ptr(), key).ptr());
    return result;
}

PyObject* getConfigDictMethod(PyObject*, PyObject* self) {
    // Hands out the local config object itself, not a copy, so changes made by the caller reach
    // the model.
    return PyObject_GetAttr(self, instanceAttributes.localConfig);
}

py::object getConfigItemsMethod(PyObject*, PyObject* self) {
    py::object flat = selfAttr(self, instanceAttributes.flatConfigMerged);
    // The entries are copied to a list first, because readValue may call callbacks that change the
    // model during the loop.
    py::object entries = steal(PyMapping_Items(flat.ptr()));
    py::object items = steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        auto [path, node] = unpackPair(PyList_GET_ITEM(entries.ptr(), i));
        if (node.is_none()) continue;
        // Skips empty nodes. An exact dict is judged by its size; another mapping is compared with
        // an empty dict, which lets its own equality decide.
        if (PyDict_CheckExact(node.ptr()) ? PyDict_GET_SIZE(node.ptr()) == 0
                                          : support::equal(node.ptr(), steal(PyDict_New()).ptr()))
            continue;
        // The type information is asked for again on each turn, since a callback run on an earlier
        // turn may have changed the class. Unlike in getValue, the value is neither checked for
        // its type nor copied, and None is kept.
        py::object value = readValue(self, typeInfo(Py_TYPE(self)), path.ptr(), node.ptr());
        // The path "a/b" is listed as "/a/b".
        py::object shownPath = steal(PyNumber_Add(fixedTexts.delimiter, path.ptr()));
        py::object item = steal(PyList_New(3));
        PyList_SET_ITEM(item.ptr(), 0, shownPath.release().ptr());
        PyList_SET_ITEM(item.ptr(), 1, value.release().ptr());
        // The list takes over one reference per slot. The path and the value give theirs up, while
        // the node needs an extra one because the local variable still owns its own.
        PyList_SET_ITEM(item.ptr(), 2, node.inc_ref().ptr());
        if (PyList_Append(items.ptr(), item.ptr()) < 0) support::throwPythonError();
    }
    return items;
}

void addRuntimeConfigParameterMethod(PyObject* globals, PyObject* self, PyObject* key, PyObject* callback) {
    // A key that is not a GeneratedSettings member is ignored without an error.
    if (support::isInstance(key, global(globals, moduleNames.generatedSettings).ptr())) {
        py::object runtime = selfAttr(self, instanceAttributes.runtimeConfigParam);
        // Stored under the member's value, not the member itself, because readValue looks
        // callbacks up by path. Registering the same key again replaces the earlier callback.
        setItem(runtime.ptr(), getAttr(key, otherMembers.value).ptr(), callback);
    }
}

}  // namespace

ReadMethods readMethods() {
    using support::declare;
    ReadMethods methods;
    methods.isFullyMigrated = declare<isFullyMigratedGetter>("isFullyMigrated", {"self"},
        "Whether the local configuration's version equals the base configuration's.");
    methods.checkLocalValuePresent = declare<checkLocalValuePresentMethod>("checkLocalValuePresent", {"self", "path"},
        "Return whether the flat table holds a parameter at path.");
    methods.getNestedKeys = declare<getNestedKeysMethod>("getNestedKeys", {"self", "path"},
        "Return the set of parameter paths that begin with the text path, with that text removed.");
    methods.getValue = declare<getValueMethod>("getValue", {"self", "path"},
        "Return the current value at path: the run-time value when one is registered and true.");
    methods.getValuePermission = declare<getValuePermissionMethod>("getValuePermission", {"self", "path"},
        "Return the current value at path and the parameter's ServiceMenuPermission.");
    methods.getLegacyValue = declare<getLegacyValueMethod>("getLegacyValue", {"self", "path"},
        "Return the value at path in the deprecated configuration, or None.");
    methods.getBaseNode = declare<getBaseNodeMethod>("getBaseNode", {"self", "path"},
        "Return the metadata of the parameter at path (value, default, limits, ...), or None.");
    methods.getConfigDict = declare<getConfigDictMethod>("getConfigDict", {"self"},
                                                         "Return the nested local configuration itself, not a copy.");
    methods.getConfigItems = declare<getConfigItemsMethod>("getConfigItems", {"self"},
        "Return [\"/\" + path, current value, base node] for every parameter.");
    methods.addRuntimeConfigParameter =
        declare<addRuntimeConfigParameterMethod>("addRuntimeConfigParameter", {"self", "key", "callback"},
            "Register callback as the source of the value of the GeneratedSettings member key.");
    return methods;
}

}  // namespace settings_view

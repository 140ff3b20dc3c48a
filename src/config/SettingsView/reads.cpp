// Reads from memory: single values with their service-menu permission and generated values,
// deprecated settings, base-node metadata, key listings and the version comparison.
#include "SettingsView.hpp"

namespace settings_view {

using support::callMethod;
using support::isTrue;
namespace log = support::log;

namespace {

using Pair = std::pair<py::object, py::object>;

// The read value: a truthy result of the callback registered for the path, else the stored value.
py::object readValue(PyObject* self, const TypeInfo& info, PyObject* path, PyObject* node) {
    py::object runtime = selfAttr(self, info, N.runtimeConfigParam);
    if (PyDict_CheckExact(runtime.ptr()) && PyDict_GET_SIZE(runtime.ptr()) == 0) return mappingGet(node, N.configValue);
    py::object callback = mappingGet(runtime.ptr(), path, N.missing);
    if (callback.ptr() != N.missing) {
        py::object generated = support::call(callback.ptr());
        if (isTrue(generated.ptr())) return generated;
    }
    return mappingGet(node, N.configValue);
}

bool acceptedType(PyObject* v) {
    return PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || PyList_Check(v) || PyBytes_Check(v);
}

[[noreturn]] void invalidType(PyObject* self, const char* format, PyObject* path, PyObject* value) {
    py::object message = steal(PyUnicode_FromFormat(format, path, reinterpret_cast<PyObject*>(Py_TYPE(value))));
    logText(self, log::INFO, message.ptr());
    PyErr_SetObject(PyExc_TypeError, message.ptr());
    support::throwPythonError();
}

// Lists are handed out as deep copies, so a caller cannot change the model through them.
py::object handedOut(PyObject* context, py::object value) {
    if (!PyList_Check(value.ptr())) return value;
    return support::call(global(context, N.gDeepcopy).ptr(), value.ptr());
}

// `withPermission` false serves getValue: the permission of an exact dict node is not read, as
// nothing can observe that read.
Pair valuePermission(PyObject* context, PyObject* self, const TypeInfo& info, PyObject* path, bool withPermission) {
    py::object flat = selfAttr(self, info, N.flatConfigMerged);
    py::object node = mappingGet(flat.ptr(), path);
    if (node.is_none()) {
        logOn(self, log::INFO, N.logNoBaseValue, path);
        py::object message = steal(PyUnicode_FromFormat("Config Parameter in Base Config %S not set", path));
        py::object error = steal(PyObject_CallFunctionObjArgs(PyExc_ValueError, message.ptr(), path, nullptr));
        PyErr_SetObject(PyExc_ValueError, error.ptr());
        support::throwPythonError();
    }
    py::object value = readValue(self, info, path, node.ptr());
    if (value.is_none()) {
        logOn(self, log::INFO, N.logNoValue, path);
        PyErr_SetObject(PyExc_ValueError, steal(PyUnicode_FromFormat("Config Parameter %S not set", path)).ptr());
        support::throwPythonError();
    }
    py::object permission =
        withPermission || !PyDict_CheckExact(node.ptr()) ? mappingGet(node.ptr(), N.servicePermission) : none();
    if (!acceptedType(value.ptr())) invalidType(self, "Value at %S has invalid type %S", path, value.ptr());
    return {handedOut(context, std::move(value)), permission};
}

}  // namespace

PyObject* isFullyMigratedGetter(PyObject*, PyObject* const* argv) {
    PyObject* self = argv[0];
    py::object base = selfAttr(self, N.baseConfig);
    py::object versionNode = mappingGet(base.ptr(), N.version);
    py::object baseVersion = versionNode.is_none() ? none() : mappingGet(versionNode.ptr(), N.baseValue);
    py::object local = selfAttr(self, N.localConfig);
    py::object localVersion = mappingGet(local.ptr(), N.version, N.firstVersion);
    return PyObject_RichCompare(baseVersion.ptr(), localVersion.ptr(), Py_EQ);
}

PyObject* checkLocalValuePresentMethod(PyObject*, PyObject* const* argv) {
    py::object flat = selfAttr(argv[0], N.flatConfigMerged);
    py::object node = mappingGet(flat.ptr(), argv[1]);
    return boolObject(isTrue(node.ptr())).release().ptr();
}

PyObject* getNestedKeysMethod(PyObject*, PyObject* const* argv) {
    PyObject* prefix = argv[1];
    py::object flat = selfAttr(argv[0], N.flatConfigMerged);
    py::object keys = steal(PySequence_List(flat.ptr()));
    py::object result = steal(PySet_New(nullptr));
    const bool plainPrefix = PyUnicode_CheckExact(prefix);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.ptr(), i);
        py::object rest;
        if (plainPrefix && PyUnicode_CheckExact(key)) {
            Py_ssize_t match = PyUnicode_Tailmatch(key, prefix, 0, PY_SSIZE_T_MAX, -1);
            if (match < 0) support::throwPythonError();
            if (!match) continue;
            rest = steal(PyUnicode_Substring(key, PyUnicode_GET_LENGTH(prefix), PyUnicode_GET_LENGTH(key)));
        } else {
            if (!isTrue(callMethod(key, N.startswith, prefix).ptr())) continue;
            rest = callMethod(key, N.removeprefix, prefix);
        }
        if (PySet_Add(result.ptr(), rest.ptr()) < 0) support::throwPythonError();
    }
    return result.release().ptr();
}

PyObject* getValueMethod(PyObject* context, PyObject* const* argv) {
    PyObject* self = argv[0];
    const TypeInfo info = typeInfo(Py_TYPE(self));
    if (resolvesTo(self, info, kGetValuePermission))
        return valuePermission(context, self, info, argv[1], false).first.release().ptr();
    py::object pair = callMethod(self, N.getValuePermission, argv[1]);
    return unpackPair(pair.ptr()).first.release().ptr();
}

PyObject* getValuePermissionMethod(PyObject* context, PyObject* const* argv) {
    Pair r = valuePermission(context, argv[0], typeInfo(Py_TYPE(argv[0])), argv[1], true);
    return PyTuple_Pack(2, r.first.ptr(), r.second.ptr());
}

PyObject* getLegacyValueMethod(PyObject* context, PyObject* const* argv) {
    PyObject* self = argv[0];
    PyObject* path = argv[1];
    py::object deprecated = selfAttr(self, N.deprecatedConfig);
    PyObject* args[] = {nullptr, deprecated.ptr(), path, N.delimiter};
    py::object value = steal(PyObject_Vectorcall(global(context, N.gGetValueFromPath).ptr(), args + 1,
                                                 PY_VECTORCALL_ARGUMENTS_OFFSET, N.kwGetValueFromPath));
    if (value.is_none()) Py_RETURN_NONE;
    if (!acceptedType(value.ptr())) invalidType(self, "Legacy value at %S has invalid type %S", path, value.ptr());
    return handedOut(context, std::move(value)).release().ptr();
}

PyObject* getBaseNodeMethod(PyObject*, PyObject* const* argv) {
    py::object flat = selfAttr(argv[0], N.flatConfigMerged);
    py::object node = mappingGet(flat.ptr(), argv[1]);
    if (!isTrue(node.ptr())) Py_RETURN_NONE;
    py::object result = steal(PyDict_New());
    for (PyObject* key : {N.min, N.max, N.unit, N.baseValue, N.baseDefault, N.select})
        setItem(result.ptr(), key, mappingGet(node.ptr(), key).ptr());
    return result.release().ptr();
}

PyObject* getConfigDictMethod(PyObject*, PyObject* const* argv) { return PyObject_GetAttr(argv[0], N.localConfig); }

PyObject* getConfigItemsMethod(PyObject*, PyObject* const* argv) {
    PyObject* self = argv[0];
    py::object flat = selfAttr(self, N.flatConfigMerged);
    py::object entries = steal(PyMapping_Items(flat.ptr()));
    py::object items = steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        auto [path, node] = unpackPair(PyList_GET_ITEM(entries.ptr(), i));
        if (node.is_none()) continue;
        if (PyDict_CheckExact(node.ptr()) ? PyDict_GET_SIZE(node.ptr()) == 0
                                          : support::equal(node.ptr(), steal(PyDict_New()).ptr()))
            continue;
        py::object value = readValue(self, typeInfo(Py_TYPE(self)), path.ptr(), node.ptr());
        py::object shownPath = steal(PyNumber_Add(N.delimiter, path.ptr()));
        py::object item = steal(PyList_New(3));
        PyList_SET_ITEM(item.ptr(), 0, shownPath.release().ptr());
        PyList_SET_ITEM(item.ptr(), 1, value.release().ptr());
        PyList_SET_ITEM(item.ptr(), 2, node.inc_ref().ptr());
        if (PyList_Append(items.ptr(), item.ptr()) < 0) support::throwPythonError();
    }
    return items.release().ptr();
}

PyObject* addRuntimeConfigParameterMethod(PyObject* context, PyObject* const* argv) {
    PyObject* key = argv[1];
    if (support::isInstance(key, global(context, N.gGeneratedSettings).ptr())) {
        py::object runtime = selfAttr(argv[0], N.runtimeConfigParam);
        setItem(runtime.ptr(), getAttr(key, N.valueAttr).ptr(), argv[2]);
    }
    Py_RETURN_NONE;
}

}  // namespace settings_view

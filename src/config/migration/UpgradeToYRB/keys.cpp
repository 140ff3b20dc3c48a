// Flattening a document into parameter paths, merging objects, renaming path prefixes and
// selecting the paths below a prefix.
#include "config/migration/UpgradeToYRB/yrb.hpp"

namespace yrb {
namespace {

using support::borrow;
using support::formatted;
using support::isDict;
using support::isTrue;
using support::steal;

// Adds the leaves of `node` to `result`, each under `prefix` (a path ending in "/", or NULL at the
// top) followed by its key. One walk with the path so far stands for the nested flat objects that
// each level would build and join with its key: the same entries in the same order, a path met
// twice keeping its first position and its later value (bench figure 8, the conversion).
void flattenInto(PyObject* globals, PyObject* result, PyObject* node, PyObject* prefix) {
    support::forEachItem(node, [&](PyObject* key, PyObject* value) {
        if (!(isDict(value) && isTrue(value))) {
            if (prefix == nullptr)
                setItem(result, key, value);
            else
                setItem(result, concat(prefix, formatted(key).ptr()).ptr(), value);
            return;
        }
        py::object path = prefix == nullptr ? py::object(formatted(key)) : concat(prefix, formatted(key).ptr());
        ModuleFunction<createFlatConfiguration> inner(globals, moduleNames.createFlatConfiguration);
        if (inner.runsBodyIn(globals)) {
            support::DepthGuard depth(" while flattening a configuration");
            flattenInto(globals, result, value, concat(path.ptr(), texts.slash).ptr());
            return;
        }
        // The name is bound to another function now: its flat object, each key joined to ours.
        py::object flat = inner(value);
        py::object pathWithSlash = concat(path.ptr(), texts.slash);
        support::forEachItem(flat.ptr(), [&](PyObject* localKey, PyObject* data) {
            setItem(result, concat(pathWithSlash.ptr(), formatted(localKey).ptr()).ptr(), data);
        });
    });
}

}  // namespace

py::object createFlatConfiguration(PyObject* globals, PyObject* configData) {
    support::DepthGuard depth(" while flattening a configuration");
    py::object result = steal(PyDict_New());
    flattenInto(globals, result.ptr(), configData, nullptr);
    return result;
}

py::object mergeDeep(PyObject* globals, PyObject* destination, PyObject* source, MergeWatch* watch) {
    support::DepthGuard depth(" while merging configuration objects");
    if (watch != nullptr && (!PyDict_CheckExact(destination) || !PyDict_CheckExact(source) ||
                             destination == watch->previousConfig || destination == watch->keyMap))
        watch->touched = true;
    support::forEachItem(source, [&](PyObject* key, PyObject* value) {
        if (watch != nullptr && !(PyUnicode_CheckExact(key) && (PyDict_CheckExact(value) || isBuiltinLeaf(value))))
            watch->touched = true;
        if (!isDict(value)) {
            setItem(destination, key, value);
            return;
        }
        py::object node = setDefaultDict(destination, key);
        ModuleFunction<updateDeep> inner(globals, moduleNames.updateDeep);
        if (inner.runsBodyIn(globals)) {
            mergeDeep(globals, node.ptr(), value, watch);
        } else {
            if (watch != nullptr) watch->touched = true;
            inner(node.ptr(), value);
        }
    });
    return borrow(destination);
}

py::object updateDeep(PyObject* globals, PyObject* destination, PyObject* source) {
    return mergeDeep(globals, destination, source, nullptr);
}

py::object renameKeys(PyObject*, PyObject* configData, PyObject* keyPrefixToRename, PyObject* newKeyPrefix) {
    py::object result = steal(PyDict_New());
    const bool exactPrefixes = PyUnicode_CheckExact(keyPrefixToRename) && PyUnicode_CheckExact(newKeyPrefix);
    support::forEachItem(configData, [&](PyObject* key, PyObject* data) {
        if (!startsWith(key, keyPrefixToRename)) {
            setItem(result.ptr(), key, data);
            return;
        }
        // The first occurrence of the prefix is the leading one, so replacing it puts the new
        // prefix in front of the rest of the key.
        py::object newKey =
            exactPrefixes && PyUnicode_CheckExact(key)
                ? concat(newKeyPrefix, substring(key, PyUnicode_GET_LENGTH(keyPrefixToRename), PyUnicode_GET_LENGTH(key)).ptr())
                : support::callMethod(key, methodNames.replace, keyPrefixToRename, newKeyPrefix, callValues.one);
        setItem(result.ptr(), newKey.ptr(), data);
    });
    return result;
}

// dict(filter(lambda item: item[0].startswith(rootKey), configData.items()))
py::object getDataForRootPath(PyObject*, PyObject* rootKey, PyObject* configData) {
    py::object result = steal(PyDict_New());
    if (PyDict_CheckExact(configData)) {
        support::forEachItem(configData, [&](PyObject* key, PyObject* value) {
            if (startsWith(key, rootKey)) setItem(result.ptr(), key, value);
        });
        return result;
    }
    py::object items = support::callMethod(configData, methodNames.items);
    py::object iterator = steal(PyObject_GetIter(items.ptr()));
    Py_ssize_t index = 0;  // of the selected pairs, as dict() counts them in its messages
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        py::object item = steal(next);
        py::object key = steal(PyObject_GetItem(item.ptr(), callValues.zero));
        if (!startsWith(key.ptr(), rootKey)) continue;
        PyObject* pair = PySequence_Fast(item.ptr(), "");
        if (pair == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_TypeError))
                PyErr_Format(PyExc_TypeError, "cannot convert dictionary update sequence element #%zd to a sequence",
                             index);
            support::throwPythonError();
        }
        py::object fast = steal(pair);
        if (PySequence_Fast_GET_SIZE(pair) != 2) {
            PyErr_Format(PyExc_ValueError, "dictionary update sequence element #%zd has length %zd; 2 is required",
                         index, PySequence_Fast_GET_SIZE(pair));
            support::throwPythonError();
        }
        // Held while stored: hashing or comparing the key may run code that empties a list pair.
        py::object selectedKey = borrow(PySequence_Fast_GET_ITEM(pair, 0));
        py::object selectedValue = borrow(PySequence_Fast_GET_ITEM(pair, 1));
        setItem(result.ptr(), selectedKey.ptr(), selectedValue.ptr());
        ++index;
    }
    if (PyErr_Occurred()) support::throwPythonError();
    return result;
}

}  // namespace yrb

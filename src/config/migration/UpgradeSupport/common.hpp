// Shared pieces of the resource and key-path module: the names used on every call and small
// helpers with the interpreter's own semantics for dictionaries and their duck-typed stand-ins.
#pragma once

#include <utility>
#include <vector>

#include "support/module.hpp"
#include "support/unpack.hpp"

namespace upgrade_support {

// The tables below are interned once at the first module initialisation and kept for the life of
// the process (they are never released, so no static destructor touches the interpreter).

// Names of attributes and methods called on the caller's objects.
struct AttributeNames {
    PyObject* get;
    PyObject* items;
    PyObject* split;
    PyObject* environ;
    PyObject* writeText;  // "write_text"
    PyObject* chargebox;  // "CHARGEBOX", the role member
    PyObject* value;      // "value", the enumeration member's value
};
inline AttributeNames attributeNames{};

// Keys of the base configuration's nodes.
struct NodeKeys {
    PyObject* baseValue;    // "Value", the base node's value member
    PyObject* configValue;  // "ConfigValue", the node's current value
};
inline NodeKeys nodeKeys{};

// Texts of key paths, role tags and file reading.
struct Texts {
    PyObject* delimiter;         // "/", the key-path delimiter
    PyObject* empty;             // "", the role tag of the charge box
    PyObject* roleTagSeparator;  // "_"
    PyObject* utf8;              // "utf-8", the encoding of every configuration file
};
inline Texts texts{};

// Keyword-name tuples of vectorcalls, with the values passed for them.
struct KeywordArguments {
    PyObject* indent;       // ("indent",)
    PyObject* indentWidth;  // 2, the upgrade writer's indent
};
inline KeywordArguments keywordArguments{};

// Module-level names, looked up in the namespace at every call.
struct ModuleNames {
    PyObject* os;
    PyObject* dumps;
    PyObject* loads;
    PyObject* sync;
    PyObject* Path;
    PyObject* Role;
    PyObject* getRoleTag;
};
inline ModuleNames moduleNames{};

void initNames();

void addResources(support::ModuleBuilder& m);
void addKeyPathFunctions(support::ModuleBuilder& m);

// Body of writeConfigFile (file writeconfig.cpp).
void writeConfigFile(PyObject* globals, PyObject* outfilePath, PyObject* config);
// json.dumps as the module imported it: while the module's `dumps` is this function, the text
// comes from the package's own encoder.
void rememberStandardDumps(PyObject* function);

using support::lookupGlobal;

using support::borrow;
using support::isDict;
using support::mappingGet;
using support::unpackPair;

// d.get(key, None)
inline py::object getOrNone(PyObject* d, PyObject* key) { return mappingGet(d, key, Py_None); }

using support::setItem;

// `for key, value in d.items(): fn(key, value)`. An exact dict is read in place: each pair is held
// by strong references before any Python code can run, and a change of the dict's size ends the
// loop with the error the items iterator gives, so code run by `fn` can never leave the loop on
// a stale entry. Anything else is iterated through its own items().
template <class Fn>
void forEachItem(PyObject* d, Fn&& fn) {
    if (PyDict_CheckExact(d)) {
        py::object hold = borrow(d);
        const Py_ssize_t size = PyDict_GET_SIZE(d);
        Py_ssize_t pos = 0;
        PyObject* k;
        PyObject* v;
        while (PyDict_Next(d, &pos, &k, &v)) {
            py::object key = borrow(k);
            py::object value = borrow(v);
            fn(key.ptr(), value.ptr());
            if (PyDict_GET_SIZE(d) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                support::throwPythonError();
            }
        }
        return;
    }
    py::object view = support::callMethod(d, attributeNames.items);
    py::object iter = support::steal(PyObject_GetIter(view.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        auto pair = unpackPair(item.ptr());
        fn(pair.first.ptr(), pair.second.ptr());
    }
    if (PyErr_Occurred()) support::throwPythonError();
}

}  // namespace upgrade_support

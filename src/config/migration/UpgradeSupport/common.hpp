// Shared pieces of the resource and key-path module: the names used on every call and small
// helpers with the interpreter's own semantics for dictionaries and their duck-typed stand-ins.
#pragma once

#include <utility>
#include <vector>

#include "support/module.hpp"
#include "support/unpack.hpp"

namespace upgrade_support {

// The tables below are filled by initNames() (support/names.hpp).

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
inline support::NameTable<AttributeNames> attributeNames;

// Keys of the base configuration's nodes.
struct NodeKeys {
    PyObject* baseValue;    // "Value", the base node's value member
    PyObject* configValue;  // "ConfigValue", the node's current value
};
inline support::NameTable<NodeKeys> nodeKeys;

// Texts of key paths, role tags and file reading.
struct Texts {
    PyObject* delimiter;         // "/", the key-path delimiter
    PyObject* empty;             // "", the role tag of the charge box
    PyObject* roleTagSeparator;  // "_"
    PyObject* utf8;              // "utf-8", the encoding of every configuration file
};
inline support::NameTable<Texts> texts;

// Keyword-name tuples of vectorcalls, with the values passed for them.
struct KeywordArguments {
    PyObject* indent;       // ("indent",)
    PyObject* indentWidth;  // 2, the upgrade writer's indent
};
inline support::NameTable<KeywordArguments> keywordArguments;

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
inline support::NameTable<ModuleNames> moduleNames;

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

using support::forEachItem;

}  // namespace upgrade_support

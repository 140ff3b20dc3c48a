// A reader of a few settings of a configuration file without the configuration model: the file is
// parsed whole on every call, each requested parameter path is walked down the parsed document,
// and every value that is missing or tests false is replaced by the caller's fallback.
//
// Module-level names (`json`, `JSONDecodeError`, `_getConfigKey`, `print`) are looked up when the
// code runs, so that rebinding one of them takes effect.
#include "support/module.hpp"
#include "support/regular_file.hpp"
#include "support/unpack.hpp"

namespace {

using support::steal;

// Names bound in the module namespace, looked up when the code runs.
struct ModuleNames {
    PyObject* json;
    PyObject* JSONDecodeError;
    PyObject* getConfigKey;  // _getConfigKey
    PyObject* print;
};

// Methods of the `json` module and a parameter path.
struct AttributeNames {
    PyObject* loads;
    PyObject* partition;
};

struct Texts {
    PyObject* delimiter;  // between the keys of a parameter path
    PyObject* fallbackLine;
};

support::NameTable<ModuleNames> moduleNames;
support::NameTable<AttributeNames> attributeNames;
support::NameTable<Texts> texts;

void fillNames() {
    using support::intern;
    moduleNames.fill([](ModuleNames& n) {
        n.json = intern("json");
        n.JSONDecodeError = intern("JSONDecodeError");
        n.getConfigKey = intern("_getConfigKey");
        n.print = intern("print");
    });
    attributeNames.fill([](AttributeNames& n) {
        n.loads = intern("loads");
        n.partition = intern("partition");
    });
    texts.fill([](Texts& n) {
        n.delimiter = intern("/");
        n.fallbackLine = intern("Error in QuickSettingsRead: use fallback");
    });
}

// `_getConfigKey(config, key)` through the module namespace, so that a rebound name takes effect.
py::object callGetConfigKey(PyObject* globals, PyObject* config, PyObject* key) {
    return support::call(support::lookupGlobal(globals, moduleNames.getConfigKey).ptr(), config, key);
}

// `head, _, rest = key.partition("/")`
void splitAtFirstDelimiter(PyObject* key, py::object& head, py::object& rest) {
    py::object parts[3];
    support::unpackInto(support::callMethod(key, attributeNames.partition, texts.delimiter).ptr(), parts, 3);
    head = std::move(parts[0]);
    rest = std::move(parts[2]);
}

py::object getConfigKey(PyObject* globals, PyObject* config, PyObject* key) {
    // Every level is a call of the module's function, whose call checks the recursion depth.
    if (!support::isTrue(config)) return py::none();
    py::object head, rest;
    splitAtFirstDelimiter(key, head, rest);
    if (support::isTrue(rest.ptr())) {
        py::object child = support::mappingGet(config, head.ptr());
        return callGetConfigKey(globals, child.ptr(), rest.ptr());
    }
    return support::mappingGet(config, head.ptr());
}

// The parsed file, or the empty object (after the line on standard output) when the file cannot be
// read or is not JSON; something other than a regular file at the path cannot be read. Other
// errors, such as bytes that are no text, reach the caller.
py::object loadConfig(PyObject* globals, PyObject* configFile) {
    try {
        py::object text = support::readText(configFile, nullptr);
        py::object json = support::lookupGlobal(globals, moduleNames.json);
        return support::callMethod(json.ptr(), attributeNames.loads, text.ptr());
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError) &&
            !error.matches(support::lookupGlobal(globals, moduleNames.JSONDecodeError)))
            throw;
    }
    support::call(support::lookupGlobal(globals, moduleNames.print).ptr(), texts.fallbackLine);
    return py::dict();
}

py::object quickSettingsRead(PyObject* globals, PyObject* configKeys, PyObject* backupConfig, PyObject* configFile) {
    py::object config = loadConfig(globals, configFile);
    py::dict result;
    py::object iterator = steal(PyObject_GetIter(configKeys));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        py::object key = steal(next);
        py::object value = callGetConfigKey(globals, config.ptr(), key.ptr());
        if (!support::isTrue(value.ptr())) value = steal(PyObject_GetItem(backupConfig, key.ptr()));
        if (PyDict_SetItem(result.ptr(), key.ptr(), value.ptr()) < 0) support::throwPythonError();
    }
    if (PyErr_Occurred()) support::throwPythonError();
    return std::move(result);
}

void body(support::ModuleBuilder& m) {
    fillNames();

    m.add("json", support::importModule("json"));
    m.importNames("json", {"JSONDecodeError"});
    m.importNames("pathlib", {"Path"});

    py::object read = m.function(
        support::declare<quickSettingsRead>("quickSettingsRead", {"configKeys", "backupConfig", "configFile"}));
    read.attr("__doc__") = py::str(
        "Read the given parameter paths from a configuration file such as \"config.json\".\n\n"
        "The file is parsed anew on every call. A path whose value is missing or tests false takes\n"
        "its value from backupConfig; a file that cannot be read or is not JSON gives every path\n"
        "its fallback.");
    support::setAnnotations(read, {{"configKeys", "Tuple[str, ...]"},
                                   {"backupConfig", "Dict[str, Union[str, int, bool, dict]]"},
                                   {"configFile", "Path"},
                                   {"return", "Dict[str, Union[str, int, bool, dict]]"}});
    m.function(support::declare<getConfigKey>("_getConfigKey", {"config", "key"}));
}

}  // namespace

CONFIG_MODULE(QuickSettingsRead, body)

// The rescue system's copy of a configuration: the local configuration reduced to the keys that
// the rescue schema declares through "properties", checked against the whole schema, and the last
// accepted copy remembered so that an unchanged copy is not sent again.
//
// Module-level names (json, logging, validateJsonSchema, the exception classes, RescueResources,
// Router and the two functions) are looked up when the code runs, so that a caller or a test that
// rebinds one of them is obeyed.
#include <vector>

#include "support/fast_paths.hpp"
#include "support/log.hpp"
#include "support/module.hpp"
#include "support/unpack.hpp"
#include "support/walk.hpp"

namespace {

struct Names {
    PyObject* properties;
    PyObject* leaf;
    PyObject* extractKeysFromSchema;
    PyObject* filterJson;
    PyObject* router;
    PyObject* configLog;
    PyObject* schema;
    PyObject* rescueMirrorKeys;
    PyObject* cashedConfig;
    PyObject* schemaValidator;
    PyObject* Router;
    PyObject* getProcessIdentity;
    PyObject* RescueMirrorSanitizer;
    PyObject* LOGGER_NAME;
    PyObject* logging;
    PyObject* getLogger;
    PyObject* RescueResources;
    PyObject* getConfigSchemaFile;
    PyObject* json;
    PyObject* loads;
    PyObject* dump;
    PyObject* open;
    PyObject* read;
    PyObject* close;
    PyObject* enter;
    PyObject* exit;
    PyObject* validateJsonSchema;
    PyObject* ValidationError;
    PyObject* SchemaError;
    PyObject* checkSchema;
    PyObject* iterErrors;
};

Names n;

// What jsonschema.validate does inside, kept to build one validator per schema instead of one per
// call: the originals, taken when the module loads and intentionally never released.
struct Dependency {
    PyObject* validate = nullptr;
    PyObject* validatorFor = nullptr;
    PyObject* bestMatch = nullptr;
    PyObject* schemaError = nullptr;
    PyObject* deepcopy = nullptr;
};

Dependency dep;


// Calls the module-level function `name`; when it is still our own function, its body is run
// directly, which costs no argument binding.
py::object callGlobal(PyObject* globals, PyObject* name, support::Impl own, std::initializer_list<PyObject*> args) {
    py::object f = support::lookupGlobal(globals, name);
    PyObject* argv[2] = {nullptr, nullptr};
    size_t count = 0;
    for (PyObject* a : args) argv[count++] = a;
    if (Py_TYPE(f.ptr()) == support::detail::functionType()) {
        auto* fo = reinterpret_cast<support::FunctionObject*>(f.ptr());
        if (fo->impl == own && fo->parameterCount == static_cast<Py_ssize_t>(count))
            return support::steal(own(fo->context, argv));
    }
    return support::steal(PyObject_Vectorcall(f.ptr(), argv, count, nullptr));
}

using support::contains;
using support::DepthGuard;
using support::formatted;
using support::isDict;
using support::Pair;
using support::setAttr;

// --- module functions ---------------------------------------------------------------------------

PyObject* extractKeysFromSchema(PyObject* globals, PyObject* const* a) {
    PyObject* schema = a[0];
    DepthGuard depth(" while extracting the keys of a schema");
    py::dict result;
    PyObject* PROPERTIES_KEY = n.properties;
    if (contains(schema, PROPERTIES_KEY)) {
        py::object properties = support::steal(PyObject_GetItem(schema, PROPERTIES_KEY));
        std::vector<Pair> items;
        support::itemsOf(properties.ptr(), items);
        for (const Pair& item : items) {
            py::object value;
            if (contains(item.value.ptr(), PROPERTIES_KEY))
                value = callGlobal(globals, n.extractKeysFromSchema, extractKeysFromSchema, {item.value.ptr()});
            else
                value = py::reinterpret_borrow<py::object>(n.leaf);
            if (PyDict_SetItem(result.ptr(), item.key.ptr(), value.ptr()) < 0) support::throwPythonError();
        }
    }
    return result.release().ptr();
}

PyObject* filterJson(PyObject* globals, PyObject* const* a) {
    PyObject* source = a[0];
    PyObject* allowedKeys = a[1];
    if (!isDict(source) || !isDict(allowedKeys)) return Py_NewRef(source);
    DepthGuard depth(" while filtering a configuration");
    py::dict result;
    std::vector<Pair> items;
    support::itemsOf(source, items);
    for (const Pair& item : items) {
        if (!contains(allowedKeys, item.key.ptr())) continue;
        py::object value = item.value;
        if (isDict(value.ptr())) {
            py::object subtree = support::steal(PyObject_GetItem(allowedKeys, item.key.ptr()));
            value = callGlobal(globals, n.filterJson, filterJson, {value.ptr(), subtree.ptr()});
        }
        if (PyDict_SetItem(result.ptr(), item.key.ptr(), value.ptr()) < 0) support::throwPythonError();
    }
    return result.release().ptr();
}

// --- RescueMirrorSanitizer ------------------------------------------------------------------------

py::object logger(PyObject* self) { return support::getAttr(self, n.configLog); }

void logError(PyObject* self, py::object text) {
    support::log::text(logger(self), support::log::ERROR, py::reinterpret_borrow<py::str>(text));
}

PyObject* sanitizerInit(PyObject* globals, PyObject* const* a) {
    PyObject* self = a[0];
    py::object router = support::call(support::lookupGlobal(globals, n.Router).ptr());
    setAttr(self, n.router, router.ptr());
    py::object identity = support::callMethod(router.ptr(), n.getProcessIdentity);
    py::object cls = support::lookupGlobal(globals, n.RescueMirrorSanitizer);
    py::object prefix = support::getAttr(cls.ptr(), n.LOGGER_NAME);
    py::object identityText = support::steal(PyObject_Str(identity.ptr()));
    py::object name = support::steal(PyNumber_Add(prefix.ptr(), identityText.ptr()));
    py::object log = support::callMethod(support::lookupGlobal(globals, n.logging).ptr(), n.getLogger, name.ptr());
    setAttr(self, n.configLog, log.ptr());

    py::object schemaPath = support::callMethod(support::lookupGlobal(globals, n.RescueResources).ptr(), n.getConfigSchemaFile);
    py::object schema;
    try {
        py::object file = support::call(support::lookupGlobal(globals, n.open).ptr(), schemaPath.ptr());
        py::object text;
        try {
            text = support::callMethod(file.ptr(), n.read);
        } catch (py::error_already_set&) {
            support::callMethod(file.ptr(), n.close);
            throw;
        }
        support::callMethod(file.ptr(), n.close);
        schema = support::callMethod(support::lookupGlobal(globals, n.json).ptr(), n.loads, text.ptr());
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        py::object message = support::steal(PyUnicode_FromFormat(
            "Error reading schema from %U: %U", formatted(schemaPath.ptr()).ptr(), formatted(error.value().ptr()).ptr()));
        logError(self, message);
        throw;
    }
    setAttr(self, n.schema, schema.ptr());
    py::object keys = callGlobal(globals, n.extractKeysFromSchema, extractKeysFromSchema, {schema.ptr()});
    setAttr(self, n.rescueMirrorKeys, keys.ptr());
    py::dict cache;
    setAttr(self, n.cashedConfig, cache.ptr());
    Py_RETURN_NONE;
}

PyObject* generate(PyObject* globals, PyObject* const* a) {
    py::object keys = support::getAttr(a[0], n.rescueMirrorKeys);
    return callGlobal(globals, n.filterJson, filterJson, {a[1], keys.ptr()}).release().ptr();
}

PyObject* hasChanged(PyObject*, PyObject* const* a) {
    py::object cache = support::getAttr(a[0], n.cashedConfig);
    return PyObject_RichCompare(cache.ptr(), a[1], Py_NE);
}

PyObject* updateCache(PyObject*, PyObject* const* a) {
    // A deep copy: the copy shares its lists and leaf objects with the live configuration, and a
    // change made inside one of them later must still count as a change.
    py::object copy = support::call(dep.deepcopy, a[1]);
    setAttr(a[0], n.cashedConfig, copy.ptr());
    Py_RETURN_NONE;
}

// The outcome of jsonschema.validate(data, schema) with a validator built once per schema
// object: the same checks in the same order (validator_for, check_schema, then the best match of
// the instance's errors), so the same error, and so the same message. Returns the error that
// validate would raise, or an empty object.
py::object cachedValidationError(PyObject* self, PyObject* data, PyObject* schema) {
    py::object entry = support::fast_paths::optionalAttr(self, n.schemaValidator);
    if (!entry || !PyTuple_CheckExact(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 3 ||
        PyTuple_GET_ITEM(entry.ptr(), 0) != schema) {
        py::object cls = support::call(dep.validatorFor, schema);
        py::object validator = py::none();
        py::object schemaError = py::none();
        try {
            support::callMethod(cls.ptr(), n.checkSchema, schema);
            validator = support::call(cls.ptr(), schema);
        } catch (py::error_already_set& error) {
            if (!error.matches(dep.schemaError)) throw;
            schemaError = error.value();
        }
        entry = support::steal(PyTuple_Pack(3, schema, validator.ptr(), schemaError.ptr()));
        setAttr(self, n.schemaValidator, entry.ptr());
    }
    PyObject* schemaError = PyTuple_GET_ITEM(entry.ptr(), 2);
    if (schemaError != Py_None) return py::reinterpret_borrow<py::object>(schemaError);
    py::object errors = support::callMethod(PyTuple_GET_ITEM(entry.ptr(), 1), n.iterErrors, data);
    py::object best = support::call(dep.bestMatch, errors.ptr());
    if (best.is_none()) return py::object();
    return best;
}

PyObject* validate(PyObject* globals, PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* data = a[1];
    py::object validateFunction = support::lookupGlobal(globals, n.validateJsonSchema);
    py::object schema = support::getAttr(self, n.schema);
    py::object error;
    // except (ValidationError, SchemaError), by the module-level names
    auto caught = [&] {
        return support::steal(
            PyTuple_Pack(2, support::lookupGlobal(globals, n.ValidationError).ptr(), support::lookupGlobal(globals, n.SchemaError).ptr()));
    };
    if (validateFunction.ptr() == dep.validate) {
        error = cachedValidationError(self, data, schema.ptr());
        if (!error) Py_RETURN_TRUE;
        if (!PyErr_GivenExceptionMatches(error.ptr(), caught().ptr())) {
            // What `raise error` inside jsonschema.validate would let through.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
            return nullptr;
        }
    } else {
        try {
            support::call(validateFunction.ptr(), data, schema.ptr());
            Py_RETURN_TRUE;
        } catch (py::error_already_set& raised) {
            if (!raised.matches(caught())) throw;
            error = raised.value();
        }
    }
    py::object message = support::steal(PyUnicode_FromFormat("Schema validation error: %U", formatted(error.ptr()).ptr()));
    logError(self, message);
    Py_RETURN_FALSE;
}

PyObject* write(PyObject* globals, PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* data = a[1];
    PyObject* destination = a[2];
    try {
        py::object open = support::getAttr(destination, n.open);
        py::object file = open("w", py::arg("encoding") = "utf-8");
        py::object exit = support::getAttr(file.ptr(), n.exit);
        py::object target = support::callMethod(file.ptr(), n.enter);
        try {
            py::object dump = support::getAttr(support::lookupGlobal(globals, n.json).ptr(), n.dump);
            dump(py::handle(data), target, py::arg("indent") = 4, py::arg("sort_keys") = true);
        } catch (py::error_already_set& error) {
            py::object traceback = error.trace() ? py::reinterpret_borrow<py::object>(error.trace()) : py::none();
            py::object suppressed = exit(error.type(), error.value(), traceback);
            if (!support::isTrue(suppressed.ptr())) throw;
            Py_RETURN_TRUE;
        }
        exit(py::none(), py::none(), py::none());
        Py_RETURN_TRUE;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        py::object message = support::steal(PyUnicode_FromFormat(
            "Error writing JSON to %U: %U", formatted(destination).ptr(), formatted(error.value().ptr()).ptr()));
        logError(self, message);
        Py_RETURN_FALSE;
    }
}

void body(support::ModuleBuilder& m) {
    using support::intern;
    n = Names{intern("properties"),
              intern(""),
              intern("extractKeysFromSchema"),
              intern("filterJson"),
              intern("_router"),
              intern("_configLog"),
              intern("_schema"),
              intern("_rescueMirrorKeys"),
              intern("_cashedConfig"),
              intern("_schemaValidator"),
              intern("Router"),
              intern("getProcessIdentity"),
              intern("RescueMirrorSanitizer"),
              intern("LOGGER_NAME"),
              intern("logging"),
              intern("getLogger"),
              intern("RescueResources"),
              intern("getConfigSchemaFile"),
              intern("json"),
              intern("loads"),
              intern("dump"),
              intern("open"),
              intern("read"),
              intern("close"),
              intern("__enter__"),
              intern("__exit__"),
              intern("validateJsonSchema"),
              intern("ValidationError"),
              intern("SchemaError"),
              intern("check_schema"),
              intern("iter_errors")};

    m.add("json", support::importModule("json"));
    m.add("logging", support::importModule("logging"));
    m.add("Path", support::importFrom("pathlib", "Path"));
    py::object validateFunction = support::importFrom("jsonschema", "validate");
    m.add("validateJsonSchema", validateFunction);
    m.add("ValidationError", support::importFrom("jsonschema", "ValidationError"));
    m.add("SchemaError", support::importFrom("jsonschema", "SchemaError"));
    m.importNames("config.migration.UpgradeSupport", {"RescueResources"});
    m.importNames("messaging.Router", {"Router"});

    Dependency fresh;
    fresh.validate = validateFunction.inc_ref().ptr();
    fresh.validatorFor = support::importFrom("jsonschema.validators", "validator_for").release().ptr();
    fresh.bestMatch = support::importFrom("jsonschema.exceptions", "best_match").release().ptr();
    fresh.schemaError = support::importFrom("jsonschema.exceptions", "SchemaError").release().ptr();
    fresh.deepcopy = support::importFrom("copy", "deepcopy").release().ptr();
    dep = fresh;

    m.function({"extractKeysFromSchema", {"schema"}, extractKeysFromSchema});
    m.function({"filterJson", {"source", "allowedKeys"}, filterJson});

    support::ClassBuilder cls(m, "RescueMirrorSanitizer");
    cls.attr("LOGGER_NAME", py::str("Config_"))
        .method({"__init__", {"self"}, sanitizerInit})
        .method({"generate", {"self", "source"}, generate})
        .method({"hasChanged", {"self", "newConfig"}, hasChanged})
        .method({"updateCache", {"self", "newConfig"}, updateCache})
        .method({"validate", {"self", "data"}, validate})
        .method({"write", {"self", "data", "destinationPath"}, write});
    cls.build();
}

}  // namespace

CONFIG_MODULE(RescueMirror, body)

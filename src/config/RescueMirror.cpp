// The rescue system's copy of a configuration: the local configuration reduced to the keys that
// the rescue schema declares through "properties", checked against the whole schema, and the last
// accepted copy remembered so that an unchanged copy is not sent again.
//
// Module-level names (json, logging, validateJsonSchema, the exception classes, RescueResources,
// Router and the two functions) are looked up when the code runs, so that a caller or a test that
// rebinds one of them is obeyed.
#include <vector>

#include "support/depth_guard.hpp"
#include "support/fast_paths.hpp"
#include "support/log.hpp"
#include "support/message.hpp"
#include "support/module.hpp"
#include "support/unpack.hpp"

namespace {

// Module-namespace entries, looked up when the code runs (`open` falls back to the builtins).
struct ModuleNames {
    PyObject* extractKeysFromSchema;
    PyObject* filterJson;
    PyObject* RescueMirrorSanitizer;
    PyObject* Router;
    PyObject* RescueResources;
    PyObject* logging;
    PyObject* json;
    PyObject* open;
    PyObject* validateJsonSchema;
    PyObject* ValidationError;
    PyObject* SchemaError;
};

// The sanitizer's state, kept in instance attributes.
struct InstanceAttributes {
    PyObject* router;
    PyObject* configLog;
    PyObject* schema;
    PyObject* rescueMirrorKeys;
    PyObject* cashedConfig;
    PyObject* schemaValidator;  // (schema, validator or None, SchemaError or None)
};

// Attributes and methods of other objects: the class, the router, logging, the rescue resources,
// json, files and paths, jsonschema's validators.
struct PeerMembers {
    PyObject* LOGGER_NAME;
    PyObject* getProcessIdentity;
    PyObject* getLogger;
    PyObject* getConfigSchemaFile;
    PyObject* loads;
    PyObject* dump;
    PyObject* open;
    PyObject* read;
    PyObject* close;
    PyObject* enter;
    PyObject* exit;
    PyObject* checkSchema;
    PyObject* iterErrors;
};

// Keys and values of the documents: a schema's "properties" and the value that marks an allowed
// key without members.
struct DocumentTexts {
    PyObject* properties;
    // filterJson relies only on this marker not being a dict: a value that meets it is passed on
    // whole, while a dict in its place is filtered key by key.
    PyObject* leaf;
};

// These tables stay unfilled until body runs, so none of the functions below may be called before
// that.
support::NameTable<ModuleNames> moduleNames;
support::NameTable<InstanceAttributes> instanceAttributes;
support::NameTable<PeerMembers> peerMembers;
support::NameTable<DocumentTexts> documentTexts;

// The arguments of the file write: destination.open("w", encoding="utf-8") and
// json.dump(data, file, indent=4, sort_keys=True).
struct WriteArguments {
    PyObject* openKeywords;  // ("encoding",)
    PyObject* dumpKeywords;  // ("indent", "sort_keys")
    PyObject* writeMode;     // "w"
    PyObject* utf8;          // "utf-8"
    PyObject* indent;        // 4
};
support::NameTable<WriteArguments> writeArguments;

// What jsonschema.validate does inside, taken when the module loads and intentionally never
// released: validate itself, to tell whether the module-level name still holds it, and the pieces
// that build one validator per schema in place of one per call (bench figure 5, rescue
// validation).
struct LibraryFunctions {
    PyObject* validate = nullptr;
    PyObject* validatorFor = nullptr;
    PyObject* bestMatch = nullptr;
    PyObject* schemaError = nullptr;
    PyObject* deepcopy = nullptr;
};

LibraryFunctions libraryFunctions;

using support::callModuleFunction;

using support::contains;
using support::DepthGuard;
using support::formatted;
using support::isDict;
using support::Pair;
using support::setAttr;

// --- module functions ---------------------------------------------------------------------------

py::object extractKeysFromSchema(PyObject* globals, PyObject* schema) {
    // One call handles one level of "properties" and calls itself for each member that has
    // "properties" of its own. For {"properties": {"A": {"properties": {"B": {"type":
    // "integer"}}}, "C": {"type": "array"}}} the result is {"A": {"B": leaf}, "C": leaf}. Other
    // schema keywords, such as "items", are not followed. A schema without "properties" gives an
    // empty dict.
    DepthGuard depth(" while extracting the keys of a schema");
    py::dict result;
    PyObject* PROPERTIES_KEY = documentTexts.properties;
    if (contains(schema, PROPERTIES_KEY)) {
        py::object properties = support::steal(PyObject_GetItem(schema, PROPERTIES_KEY));
        std::vector<Pair> items;
        support::itemsOf(properties.ptr(), items);
        // The pairs were gathered into a vector first, so the loop does not iterate over the live
        // mapping while the recursive call, which may be a rebound Python function, runs.
        for (const Pair& item : items) {
            py::object value;
            // A member with an empty "properties" takes the recursive branch and gets an empty
            // dict, which admits none of its members. A member without "properties" gets the leaf,
            // which admits whatever lies below it.
            if (contains(item.value.ptr(), PROPERTIES_KEY))
                value = callModuleFunction<extractKeysFromSchema>(globals, moduleNames.extractKeysFromSchema,
                                                                  item.value.ptr());
            else
                value = py::reinterpret_borrow<py::object>(documentTexts.leaf);
            // PyDict_SetItem takes its own references to key and value, so the local objects may
            // go out of scope afterwards.
            if (PyDict_SetItem(result.ptr(), item.key.ptr(), value.ptr()) < 0) support::throwPythonError();
        }
    }
    return std::move(result);
}

py::object filterJson(PyObject* globals, PyObject* source, PyObject* allowedKeys) {
    // This also ends the recursion. When the key tree holds the leaf for a key, allowedKeys is not
    // a dict and the subtree comes back unchanged, as the same object. With the tree {"A": {"B":
    // leaf}, "C": leaf}, the source {"A": {"B": 1, "X": 2}, "C": {"Y": 3}, "D": 4} becomes {"A":
    // {"B": 1}, "C": {"Y": 3}}.
    if (!isDict(source) || !isDict(allowedKeys)) return support::borrow(source);
    DepthGuard depth(" while filtering a configuration");
    py::dict result;
    std::vector<Pair> items;
    support::itemsOf(source, items);
    for (const Pair& item : items) {
        // A key that the tree does not list is dropped silently; it is neither logged nor treated
        // as an error.
        if (!contains(allowedKeys, item.key.ptr())) continue;
        py::object value = item.value;
        // Only dicts are descended into. A list is stored as it is, so dicts inside it keep all
        // their keys and the list object is shared with the source.
        if (isDict(value.ptr())) {
            py::object subtree = support::steal(PyObject_GetItem(allowedKeys, item.key.ptr()));
            // The result replaces only the local value, so the source dict is never written to.
            value = callModuleFunction<filterJson>(globals, moduleNames.filterJson, value.ptr(), subtree.ptr());
        }
        if (PyDict_SetItem(result.ptr(), item.key.ptr(), value.ptr()) < 0) support::throwPythonError();
    }
    return std::move(result);
}

// --- RescueMirrorSanitizer ------------------------------------------------------------------------

py::object logger(PyObject* self) { return support::getAttr(self, instanceAttributes.configLog); }

// Callers must pass a Python str, because reinterpret_borrow relabels the object without
// converting it. The instance must already have its _configLog attribute.
void logError(PyObject* self, py::object text) {
    support::log::text(logger(self), support::log::ERROR, py::reinterpret_borrow<py::str>(text));
}

// The order matters: the router supplies the identity, the identity completes the logger's name,
// and the logger must exist before the schema is read because a read failure is logged through it.
// The key tree comes last, as it is derived from the parsed schema.
void sanitizerInit(PyObject* globals, PyObject* self) {
    py::object router = support::call(support::lookupGlobal(globals, moduleNames.Router).ptr());
    setAttr(self, instanceAttributes.router, router.ptr());
    py::object identity = support::callMethod(router.ptr(), peerMembers.getProcessIdentity);
    py::object cls = support::lookupGlobal(globals, moduleNames.RescueMirrorSanitizer);
    // The prefix is read from the class found under the module-level name, not from self, so a
    // LOGGER_NAME overridden in a subclass has no effect here.
    py::object prefix = support::getAttr(cls.ptr(), peerMembers.LOGGER_NAME);
    // The identity is turned into text first, since adding a str and a number would raise
    // TypeError. With the prefix "Config_" an identity of 7 gives the logger "Config_7".
    py::object identityText = support::steal(PyObject_Str(identity.ptr()));
    py::object name = support::steal(PyNumber_Add(prefix.ptr(), identityText.ptr()));
    py::object logging = support::lookupGlobal(globals, moduleNames.logging);
    py::object log = support::callMethod(logging.ptr(), peerMembers.getLogger, name.ptr());
    setAttr(self, instanceAttributes.configLog, log.ptr());

    py::object resources = support::lookupGlobal(globals, moduleNames.RescueResources);
    // This call stands outside the try block, so a failure to obtain the path is raised without
    // the log line below, which needs the path for its text.
    py::object schemaPath = support::callMethod(resources.ptr(), peerMembers.getConfigSchemaFile);
    py::object schema;
    try {
        py::object file = support::call(support::lookupGlobal(globals, moduleNames.open).ptr(), schemaPath.ptr());
        py::object text;
        try {
            text = support::callMethod(file.ptr(), peerMembers.read);
        } catch (py::error_already_set&) {
            // The file is closed on the failing path too. pybind11 has already moved the Python
            // error into the C++ exception, so calling into Python here is allowed, and the bare
            // throw then passes the read error on.
            support::callMethod(file.ptr(), peerMembers.close);
            throw;
        }
        support::callMethod(file.ptr(), peerMembers.close);
        py::object json = support::lookupGlobal(globals, moduleNames.json);
        // Parsing happens after the file is closed, yet inside the outer try block, so malformed
        // JSON is logged in the same way as an unreadable file.
        schema = support::callMethod(json.ptr(), peerMembers.loads, text.ptr());
    } catch (py::error_already_set& error) {
        // KeyboardInterrupt and SystemExit do not derive from Exception and pass through without
        // being logged.
        if (!error.matches(PyExc_Exception)) throw;
        // The %U format needs str objects, hence the calls to formatted. Their temporary results
        // live until the end of the whole expression, long enough for the text to be built.
        py::object message = support::steal(PyUnicode_FromFormat("Error reading schema from %U: %U",
                                                                 formatted(schemaPath.ptr()).ptr(),
                                                                 formatted(error.value().ptr()).ptr()));
        logError(self, message);
        // Logging does not absorb the failure: construction is abandoned, and _schema,
        // _rescueMirrorKeys and _cashedConfig are not set.
        throw;
    }
    setAttr(self, instanceAttributes.schema, schema.ptr());
    // The key tree is computed once. Replacing _schema later changes what validate checks but not
    // what generate admits, unless _rescueMirrorKeys is replaced as well.
    py::object keys =
        callModuleFunction<extractKeysFromSchema>(globals, moduleNames.extractKeysFromSchema, schema.ptr());
    setAttr(self, instanceAttributes.rescueMirrorKeys, keys.ptr());
    // Starting from an empty dict makes hasChanged true for the first configuration that has any
    // key, while an empty configuration counts as unchanged.
    py::dict cache;
    setAttr(self, instanceAttributes.cashedConfig, cache.ptr());
}

// The result is a filtered copy for a dict source; a source that is not a dict comes back as it
// is. Neither the cache nor the schema check is involved, so a caller runs validate, hasChanged
// and updateCache separately.
py::object generate(PyObject* globals, PyObject* self, PyObject* source) {
    py::object keys = support::getAttr(self, instanceAttributes.rescueMirrorKeys);
    return callModuleFunction<filterJson>(globals, moduleNames.filterJson, source, keys.ptr());
}

// The comparison is by value through all levels, so key order is irrelevant and numbers that
// Python holds equal do not count as a change: {"A": 1} and {"A": 1.0} are the same. The cache is
// left alone. A failing comparison returns null with the Python error set.
PyObject* hasChanged(PyObject*, PyObject* self, PyObject* newConfig) {
    py::object cache = support::getAttr(self, instanceAttributes.cashedConfig);
    return PyObject_RichCompare(cache.ptr(), newConfig, Py_NE);
}

// A deep copy: the copy shares its lists and leaf objects with the live configuration, and a
// change made inside one of them later must still count as a change.
void updateCache(PyObject*, PyObject* self, PyObject* newConfig) {
    // The copy is finished before the attribute is replaced, so if deepcopy raises, the previously
    // remembered configuration stays in place.
    py::object copy = support::call(libraryFunctions.deepcopy, newConfig);
    setAttr(self, instanceAttributes.cashedConfig, copy.ptr());
}

// The outcome of jsonschema.validate(data, schema) with a validator built once per schema
// object: the same checks in the same order (validator_for, check_schema, then the best match of
// the instance's errors), so the same error, and so the same message. Returns the error that
// validate would raise, or an empty object.
py::object cachedValidationError(PyObject* self, PyObject* data, PyObject* schema) {
    // The attribute is not set by sanitizerInit, so it may be missing on the first call, which
    // then builds the entry.
    py::object entry = support::fast_paths::optionalAttr(self, instanceAttributes.schemaValidator);
    // The schema is compared by identity. An equal but separate schema object causes a rebuild; a
    // schema altered in place keeps its entry and is not checked again. The entry holds a
    // reference to its schema, so the address cannot be reused by another object while the entry
    // exists.
    if (!entry || !PyTuple_CheckExact(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 3 ||
        PyTuple_GET_ITEM(entry.ptr(), 0) != schema) {
        py::object cls = support::call(libraryFunctions.validatorFor, schema);
        py::object validator = py::none();
        py::object schemaError = py::none();
        // An invalid schema is remembered like a valid one, so later calls report the same error
        // without repeating check_schema. Exactly one of validator and schemaError ends up set. If
        // another exception is raised, nothing is stored and the next call starts over.
        try {
            support::callMethod(cls.ptr(), peerMembers.checkSchema, schema);
            validator = support::call(cls.ptr(), schema);
        } catch (py::error_already_set& error) {
            if (!error.matches(libraryFunctions.schemaError)) throw;
            schemaError = error.value();
        }
        entry = support::steal(PyTuple_Pack(3, schema, validator.ptr(), schemaError.ptr()));
        setAttr(self, instanceAttributes.schemaValidator, entry.ptr());
    }
    // The items of the tuple are borrowed pointers. The local entry keeps them alive, even if
    // Python code run by the validator replaces the attribute meanwhile.
    PyObject* schemaError = PyTuple_GET_ITEM(entry.ptr(), 2);
    if (schemaError != Py_None) return py::reinterpret_borrow<py::object>(schemaError);
    // iter_errors yields errors lazily, so the instance is actually examined while best_match
    // consumes them. best_match returns None when there are none, which becomes the empty object
    // that validate reads as success.
    py::object errors = support::callMethod(PyTuple_GET_ITEM(entry.ptr(), 1), peerMembers.iterErrors, data);
    py::object best = support::call(libraryFunctions.bestMatch, errors.ptr());
    if (best.is_none()) return py::object();
    return best;
}

// There are two routes to the same outcome: the cached validator while the module-level name still
// holds the library's function, and a plain call when it has been rebound. Both end in True, in a
// logged False, or in an exception that is not among the caught classes.
PyObject* validate(PyObject* globals, PyObject* self, PyObject* data) {
    py::object validateFunction = support::lookupGlobal(globals, moduleNames.validateJsonSchema);
    py::object schema = support::getAttr(self, instanceAttributes.schema);
    py::object error;
    // except (ValidationError, SchemaError), by the module-level names
    auto caught = [&] {
        py::object validationError = support::lookupGlobal(globals, moduleNames.ValidationError);
        py::object schemaError = support::lookupGlobal(globals, moduleNames.SchemaError);
        return support::steal(PyTuple_Pack(2, validationError.ptr(), schemaError.ptr()));
    };
    // Identity decides here, so even a wrapper that merely forwards to jsonschema.validate takes
    // the other branch and is called each time.
    if (validateFunction.ptr() == libraryFunctions.validate) {
        error = cachedValidationError(self, data, schema.ptr());
        if (!error) Py_RETURN_TRUE;
        // This can fail to match when ValidationError or SchemaError has been rebound to an
        // unrelated class. The error then has to reach the caller as an exception and must not
        // become a False result.
        if (!PyErr_GivenExceptionMatches(error.ptr(), caught().ptr())) {
            // What `raise error` inside jsonschema.validate would let through.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
            return nullptr;
        }
    } else {
        try {
            // The return value of a rebound function is ignored. Only raising counts as a failed
            // validation, so a replacement that returns False still yields True here.
            support::call(validateFunction.ptr(), data, schema.ptr());
            Py_RETURN_TRUE;
        } catch (py::error_already_set& raised) {
            if (!raised.matches(caught())) throw;
            error = raised.value();
        }
    }
    py::object message =
        support::steal(PyUnicode_FromFormat("Schema validation error: %U", formatted(error.ptr()).ptr()));
    logError(self, message);
    Py_RETURN_FALSE;
}

// This spells out Python's with statement inside a try block: open, enter, dump, exit. The outer
// handler turns any Exception from these steps into a log line and a False result.
PyObject* write(PyObject* globals, PyObject* self, PyObject* data, PyObject* destination) {
    try {
        const WriteArguments& a = writeArguments;
        py::object open = support::getAttr(destination, peerMembers.open);
        py::object file = support::callWithKeywords(open.ptr(), a.openKeywords, a.writeMode, a.utf8);
        // The exit method is fetched before enter is called, so an object that lacks it fails
        // before its context has been entered.
        py::object exit = support::getAttr(file.ptr(), peerMembers.exit);
        py::object target = support::callMethod(file.ptr(), peerMembers.enter);
        try {
            py::object json = support::lookupGlobal(globals, moduleNames.json);
            py::object dump = support::getAttr(json.ptr(), peerMembers.dump);
            // Sorted keys make the text independent of insertion order: {"b": 1, "a": 2} and {"a":
            // 2, "b": 1} are written alike.
            support::callWithKeywords(dump.ptr(), a.dumpKeywords, data, target.ptr(), a.indent, Py_True);
        } catch (py::error_already_set& error) {
            // An exception may carry no traceback, and a null pointer must not be passed as a
            // Python argument, so None takes its place.
            PyObject* traceback = error.trace() ? error.trace().ptr() : Py_None;
            py::object suppressed = support::call(exit.ptr(), error.type().ptr(), error.value().ptr(), traceback);
            // A true result from exit means that the error was dealt with, and the write then
            // counts as successful. Otherwise the rethrown error reaches the outer handler.
            if (!support::isTrue(suppressed.ptr())) throw;
            Py_RETURN_TRUE;
        }
        // This call stands outside the inner try block, so exit is not called a second time if it
        // raises. An error while flushing or closing still reaches the outer handler and gives
        // False.
        support::call(exit.ptr(), Py_None, Py_None, Py_None);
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
    moduleNames.fill([](ModuleNames& n) {
        n.extractKeysFromSchema = intern("extractKeysFromSchema");
        n.filterJson = intern("filterJson");
        n.RescueMirrorSanitizer = intern("RescueMirrorSanitizer");
        n.Router = intern("Router");
        n.RescueResources = intern("RescueResources");
        n.logging = intern("logging");
        n.json = intern("json");
        n.open = intern("open");
        n.validateJsonSchema = intern("validateJsonSchema");
        n.ValidationError = intern("ValidationError");
        n.SchemaError = intern("SchemaError");
    });

    instanceAttributes.fill([](InstanceAttributes& n) {
        n.router = intern("_router");
        n.configLog = intern("_configLog");
        n.schema = intern("_schema");
        n.rescueMirrorKeys = intern("_rescueMirrorKeys");
        n.cashedConfig = intern("_cashedConfig");
        n.schemaValidator = intern("_schemaValidator");
    });

    peerMembers.fill([](PeerMembers& n) {
        n.LOGGER_NAME = intern("LOGGER_NAME");
        n.getProcessIdentity = intern("getProcessIdentity");
        n.getLogger = intern("getLogger");
        n.getConfigSchemaFile = intern("getConfigSchemaFile");
        n.loads = intern("loads");
        n.dump = intern("dump");
        n.open = intern("open");
        n.read = intern("read");
        n.close = intern("close");
        n.enter = intern("__enter__");
        n.exit = intern("__exit__");
        n.checkSchema = intern("check_schema");
        n.iterErrors = intern("iter_errors");
    });

    documentTexts.fill([](DocumentTexts& n) {
        n.properties = intern("properties");
        n.leaf = intern("");
    });

    writeArguments.fill([](WriteArguments& n) {
        n.openKeywords = support::internTuple({"encoding"});
        n.dumpKeywords = support::internTuple({"indent", "sort_keys"});
        n.writeMode = intern("w");
        n.utf8 = intern("utf-8");
        // The reference is released into the raw pointer, so the table owns it and the number
        // stays alive for later writes.
        n.indent = support::steal(PyLong_FromLong(4)).release().ptr();
    });

    m.add("json", support::importModule("json"));
    m.add("logging", support::importModule("logging"));
    m.add("Path", support::importFrom("pathlib", "Path"));
    // The same object is bound under validateJsonSchema and stored in libraryFunctions.validate.
    // The identity test in validate depends on that.
    py::object validateFunction = support::importFrom("jsonschema", "validate");
    m.add("validateJsonSchema", validateFunction);
    m.add("ValidationError", support::importFrom("jsonschema", "ValidationError"));
    m.add("SchemaError", support::importFrom("jsonschema", "SchemaError"));
    const std::string package = m.package();
    m.importNames((package + ".migration.UpgradeSupport").c_str(), {"RescueResources"});
    m.importNames("messaging.Router", {"Router"});

    // The pieces are gathered in a local struct and assigned together, so a failing import cannot
    // leave libraryFunctions half filled.
    LibraryFunctions fresh;
    // The local variable still owns its reference, so one more is taken for the struct; the
    // imports below hand over their only one through release.
    fresh.validate = validateFunction.inc_ref().ptr();
    fresh.validatorFor = support::importFrom("jsonschema.validators", "validator_for").release().ptr();
    fresh.bestMatch = support::importFrom("jsonschema.exceptions", "best_match").release().ptr();
    // This is kept apart from the module-level SchemaError: cachedValidationError must recognise
    // the library's own class even if that name is rebound, whereas validate decides by the
    // rebound name.
    fresh.schemaError = support::importFrom("jsonschema.exceptions", "SchemaError").release().ptr();
    fresh.deepcopy = support::importFrom("copy", "deepcopy").release().ptr();
    libraryFunctions = fresh;

    m.function(support::declare<extractKeysFromSchema>("extractKeysFromSchema", {"schema"},
        "Return the key tree of a parsed JSON schema: the members its properties admit."));
    m.function(support::declare<filterJson>("filterJson", {"source", "allowedKeys"},
        "Return the part of source that the key tree allowedKeys admits, as a new dict."));

    support::ClassBuilder cls(m, "RescueMirrorSanitizer");
    cls.doc("The rescue system's copy of a configuration: filtered by its JSON schema, validated and cached.");
    cls.attr("LOGGER_NAME", py::str("Config_"))
        .method(support::declare<sanitizerInit>("__init__", {"self"},
            "Read the rescue system's schema and prepare its key tree and an empty cache."))
        .method(support::declare<generate>("generate", {"self", "source"},
            "Return the rescue copy of a configuration document: the part the schema admits."))
        .method(support::declare<hasChanged>("hasChanged", {"self", "newConfig"},
            "Return whether newConfig differs from the copy last remembered with updateCache."))
        .method(support::declare<updateCache>("updateCache", {"self", "newConfig"},
                                              "Remember newConfig as the copy last sent."))
        .method(support::declare<validate>("validate", {"self", "data"},
                                           "Return whether data satisfies the rescue schema; a failure is logged."))
        .method(support::declare<write>("write", {"self", "data", "destinationPath"},
            "Write data as JSON text into destinationPath; return False, logged, on any failure."));
    cls.build();
}

}  // namespace

CONFIG_MODULE(RescueMirror, body)

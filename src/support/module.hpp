// Multi-phase module initialisation and the builders that fill a module or a class namespace.
//
// A module's body is a C++ function `void body(support::ModuleBuilder&)` run from the Py_mod_exec
// slot, so `__file__`, `__name__` and `__package__` are set while it runs, and the import system
// removes the module again if the body fails.
#pragma once

#include <string>

#include "support/function.hpp"

namespace support {

inline py::object importModule(const char* name) { return steal(PyImport_ImportModule(name)); }

// The attribute `name` of an imported module, failing as `from <module> import <name>` does:
// an ImportError "cannot import name ..." rather than an AttributeError.
inline py::object nameFromModule(py::handle module, const char* name) {
    PyObject* value = PyObject_GetAttrString(module.ptr(), name);
    if (value) return steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throwPythonError();
    PyErr_Clear();
    py::object moduleName = py::getattr(module, "__name__", py::str("<unknown module name>"));
    py::object file = py::getattr(module, "__file__", py::none());
    py::str message = file.is_none()
        ? py::str("cannot import name '{}' from '{}' (unknown location)").format(name, moduleName)
        : py::str("cannot import name '{}' from '{}' ({})").format(name, moduleName, file);
    PyErr_SetImportError(message.ptr(), moduleName.ptr(), file.ptr());
    throwPythonError();
}

// The module that `from <module> import <names...>` takes its names from: imported with that
// fromlist, so that a name which is a submodule not yet loaded (`from utils import FeatureFlags`)
// is imported as well, as the statement does.
inline py::object importForNames(const char* module, std::initializer_list<const char*> names) {
    py::tuple fromlist(names.size());
    Py_ssize_t i = 0;
    for (const char* n : names) PyTuple_SET_ITEM(fromlist.ptr(), i++, py::str(n).release().ptr());
    py::str moduleName(module);
    return steal(PyImport_ImportModuleLevelObject(moduleName.ptr(), nullptr, nullptr, fromlist.ptr(), 0));
}

// `from <module> import <name>`
inline py::object importFrom(const char* module, const char* name) {
    return nameFromModule(importForNames(module, {name}), name);
}

class ModuleBuilder {
public:
    explicit ModuleBuilder(PyObject* module)
        : module_(py::reinterpret_borrow<py::module_>(module)),
          globals_(py::reinterpret_borrow<py::dict>(PyModule_GetDict(module))),
          name_(py::getattr(module, "__name__")) {}

    py::module_& module() { return module_; }
    py::dict& globals() { return globals_; }
    py::object name() const { return name_; }
    std::string package() const { return py::str(globals_["__package__"]); }

    // Binds `value` under `name` in the module namespace (in the order of the calls). The key is
    // interned, as the compiler interns a Python module's names: the entry points look their
    // globals up by interned names at every call, and an identical key spares the text comparison.
    void add(const char* name, py::handle value) {
        py::object key = steal(PyUnicode_InternFromString(name));
        if (PyDict_SetItem(globals_.ptr(), key.ptr(), value.ptr()) < 0) throwPythonError();
    }

    // `from <module> import <names...>`, bound in the order given.
    void importNames(const char* module, std::initializer_list<const char*> names) {
        py::object m = importForNames(module, names);
        for (const char* n : names) add(n, nameFromModule(m, n));
    }

    // `from <module> import *`: the names of `__all__`, or every name without a leading "_".
    void importStar(const char* module) {
        py::object m = importModule(module);
        py::dict source = py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr()));
        if (source.contains("__all__")) {
            for (py::handle n : py::iter(source["__all__"])) globals_[n] = py::getattr(m, n);
            return;
        }
        py::list keys = py::reinterpret_steal<py::list>(PyDict_Keys(source.ptr()));
        for (py::handle k : keys) {
            if (!PyUnicode_Check(k.ptr()) || PyUnicode_READ_CHAR(k.ptr(), 0) == '_') continue;
            globals_[k] = source[k];
        }
    }

    // A module-level function; its context is the module namespace.
    py::object function(const FunctionDecl& decl, py::tuple defaults = py::tuple()) {
        py::object f = makeFunction(decl, globals_.ptr(), name_.ptr(), decl.name, std::move(defaults));
        add(decl.name, f);
        return f;
    }

private:
    py::module_ module_;
    py::dict globals_;
    py::object name_;
};

// Collects a class namespace and creates the class by calling a metaclass with
// (name, bases, namespace), as a class statement does.
class ClassBuilder {
public:
    ClassBuilder(ModuleBuilder& module, const char* name) : module_(module), name_(name) {
        namespace_["__module__"] = module.name();
        namespace_["__qualname__"] = py::str(name);
    }

    ClassBuilder& attr(const char* name, py::handle value) {
        namespace_[name] = value;
        return *this;
    }

    ClassBuilder& doc(const char* text) { return attr("__doc__", py::str(text)); }

    py::object makeMethod(const FunctionDecl& decl, py::tuple defaults = py::tuple()) {
        return makeFunction(decl, module_.globals().ptr(), module_.name().ptr(), name_ + "." + decl.name,
                            std::move(defaults));
    }

    // An instance method; its first parameter is the instance.
    ClassBuilder& method(const FunctionDecl& decl, py::tuple defaults = py::tuple()) {
        return attr(decl.name, makeMethod(decl, std::move(defaults)));
    }

    // A class method; its first parameter is the class.
    ClassBuilder& classMethod(const FunctionDecl& decl, py::tuple defaults = py::tuple()) {
        return attr(decl.name, steal(PyClassMethod_New(makeMethod(decl, std::move(defaults)).ptr())));
    }

    ClassBuilder& staticMethod(const FunctionDecl& decl, py::tuple defaults = py::tuple()) {
        return attr(decl.name, steal(PyStaticMethod_New(makeMethod(decl, std::move(defaults)).ptr())));
    }

    // A property with a getter (parameter: the instance) and optionally a setter (instance, value).
    ClassBuilder& property(const char* name, Impl getter, Impl setter = nullptr) {
        py::object fget = makeMethod({name, {"self"}, getter});
        py::object fset = setter ? makeMethod({name, {"self", "value"}, setter}) : py::none();
        py::object property = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type));
        return attr(name, property(fget, fset));
    }

    // A read-only property whose getter is a declared body taking the instance.
    ClassBuilder& property(const FunctionDecl& getter) {
        if (getter.parameters.size() != 1) throw std::logic_error("a getter takes the instance only");
        py::object fget = makeMethod(getter);
        py::object property = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type));
        return attr(getter.name, property(fget, py::none()));
    }

    py::dict& ns() { return namespace_; }

    // Creates the class with `metaclass(name, bases, namespace)` and binds it in the module.
    py::object build(py::handle metaclass, py::tuple bases = py::tuple()) {
        py::object cls = py::reinterpret_borrow<py::object>(metaclass)(py::str(name_), bases, namespace_);
        module_.add(name_.c_str(), cls);
        return cls;
    }

    py::object build() {
        return build(py::handle(reinterpret_cast<PyObject*>(&PyType_Type)));
    }

private:
    ModuleBuilder& module_;
    std::string name_;
    py::dict namespace_;
};

using ModuleBody = void (*)(ModuleBuilder&);

inline int runModuleBody(PyObject* module, ModuleBody body) {
    return guardedStatus([&] {
        // pybind11 sets up its shared state on first use, which can be the release of a caught
        // Python error (its deleter takes the GIL through that state). Set up there, at the
        // recursion limit, the state's type creation fails and the error report recurses until
        // the C stack overflows; set up here, at import, it exists before any call runs.
        py::detail::get_internals();
        supportNames.fill(fillSupportNames);
        ModuleBuilder builder(module);
        body(builder);
        return 0;
    });
}

}  // namespace support

// The modules keep their state (name tables, caches, created types) per process, not per
// interpreter: from CPython 3.12 on they say so, and an import in an interpreter of its own ends in
// the interpreter's ImportError instead of sharing that state.
#if PY_VERSION_HEX >= 0x030C0000
#define CONFIG_MODULE_INTERPRETER_SLOT {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define CONFIG_MODULE_INTERPRETER_SLOT
#endif

// Defines the module's entry point PyInit_<NAME> with multi-phase initialisation; BODY is a
// `void(support::ModuleBuilder&)` function that fills the namespace.
#define CONFIG_MODULE(NAME, BODY)                                                                 \
    static int NAME##_exec(PyObject* module) { return ::support::runModuleBody(module, BODY); }   \
    static PyModuleDef_Slot NAME##_slots[] = {                                                    \
        {Py_mod_exec, reinterpret_cast<void*>(NAME##_exec)},                                      \
        CONFIG_MODULE_INTERPRETER_SLOT {0, nullptr}};                                             \
    static PyModuleDef NAME##_definition = {                                                      \
        PyModuleDef_HEAD_INIT, #NAME, nullptr, 0, nullptr, NAME##_slots, nullptr, nullptr, nullptr}; \
    PyMODINIT_FUNC PyInit_##NAME(void) { return PyModuleDef_Init(&NAME##_definition); }

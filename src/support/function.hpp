// Entry points as plain CPython callables that behave like Python functions: fast-call arguments
// parsed by the parameter names and defaults of a signature, binding to instances as methods, and a
// vectorcall entry the interpreter's method-call path uses without building a bound method.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/errors.hpp"
#include "support/fast_paths.hpp"
#include "support/stack.hpp"

namespace support {

// The body of an entry point. `context` is the object given at creation (for the package's
// modules: the module namespace, so that names are looked up when the call runs); `argv` holds one
// borrowed reference per parameter, in signature order, with defaults filled in. Returns a new
// reference, or NULL with a Python error set; C++ exceptions are turned into Python errors.
using Impl = PyObject* (*)(PyObject* context, PyObject* const* argv);

// The arguments of a call to a variadic entry point (`def f(*args, **kwargs)`), as the interpreter
// hands them over: borrowed references, alive for the duration of the call.
class CallArguments {
public:
    CallArguments(PyObject* const* args, Py_ssize_t positionalCount, PyObject* keywordNames)
        : args_(args), positionalCount_(positionalCount), keywordNames_(keywordNames) {}

    Py_ssize_t positionalCount() const { return positionalCount_; }
    // The positional argument at `index` (0 <= index < positionalCount()).
    PyObject* positional(Py_ssize_t index) const { return args_[index]; }

    Py_ssize_t keywordCount() const { return keywordNames_ ? PyTuple_GET_SIZE(keywordNames_) : 0; }
    PyObject* keywordName(Py_ssize_t index) const { return PyTuple_GET_ITEM(keywordNames_, index); }
    PyObject* keywordValue(Py_ssize_t index) const { return args_[positionalCount_ + index]; }

private:
    PyObject* const* args_;
    Py_ssize_t positionalCount_;
    PyObject* keywordNames_;
};

// The body of a variadic entry point: the context given at creation and the call's arguments.
using VariadicImpl = PyObject* (*)(PyObject* context, const CallArguments& arguments);

constexpr Py_ssize_t kMaxParameters = 8;

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Impl impl;                 // named parameters, bound by the signature
    VariadicImpl variadicImpl; // or any arguments (then impl is NULL and no signature is bound)
    Py_ssize_t parameterCount;
    Py_ssize_t requiredCount;
    PyObject* context;
    PyObject* parameterNames;  // tuple of interned str
    PyObject* defaults;        // tuple for the trailing parameters, or NULL
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;     // dict, created when first read, as for a Python function
    PyObject* typeParams;      // tuple or NULL (empty); an attribute from CPython 3.12 on
    PyObject* dict;
};

namespace detail {

// Every call enters the recursion check (support/stack.hpp), as a call of a Python function enters
// the interpreter's, so a call loop that passes only through native functions (a hook bound to an
// entry point that calls the hook again) ends in RecursionError instead of overflowing the C stack.
inline PyObject* callImpl(FunctionObject* f, PyObject* const* argv) {
    if (enterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = guarded([&] { return f->impl(f->context, argv); });
    Py_LeaveRecursiveCall();
    return result;
}

inline void quotedList(std::string& out, PyObject* names, const Py_ssize_t* indices, Py_ssize_t count) {
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i > 0) out += (count == 2) ? " and " : (i == count - 1 ? ", and " : ", ");
        out += "'";
        out += PyUnicode_AsUTF8(PyTuple_GET_ITEM(names, indices[i]));
        out += "'";
    }
}

inline bool failArguments(FunctionObject* f, const std::string& text) {
    PyErr_Format(PyExc_TypeError, "%U() %s", f->qualname, text.c_str());
    return false;
}

inline bool tooManyPositional(FunctionObject* f, Py_ssize_t given) {
    std::string text = "takes ";
    if (f->requiredCount != f->parameterCount)
        text += "from " + std::to_string(f->requiredCount) + " to ";
    text += std::to_string(f->parameterCount);
    text += f->parameterCount == 1 && f->requiredCount == f->parameterCount ? " positional argument"
                                                                             : " positional arguments";
    text += " but " + std::to_string(given) + (given == 1 ? " was given" : " were given");
    return failArguments(f, text);
}

inline Py_ssize_t parameterIndex(FunctionObject* f, PyObject* keyword) {
    // Keyword names from call sites are interned, so identity usually decides.
    for (Py_ssize_t i = 0; i < f->parameterCount; ++i)
        if (PyTuple_GET_ITEM(f->parameterNames, i) == keyword) return i;
    for (Py_ssize_t i = 0; i < f->parameterCount; ++i) {
        int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(f->parameterNames, i), keyword, Py_EQ);
        if (eq < 0) return -2;
        if (eq) return i;
    }
    return -1;
}

// Python's rules for binding call arguments to positional-or-keyword parameters.
inline bool bindArguments(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          PyObject** out) {
    const Py_ssize_t n = f->parameterCount;
    if (nargs > n) return tooManyPositional(f, nargs);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t index = parameterIndex(f, keyword);
            if (index == -2) return false;
            if (index < 0) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, keyword);
                return false;
            }
            if (out[index] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, keyword);
                return false;
            }
            out[index] = args[nargs + k];
        }
    }
    Py_ssize_t missing[kMaxParameters];
    Py_ssize_t missingCount = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (out[i] != nullptr) continue;
        if (i >= f->requiredCount)
            out[i] = PyTuple_GET_ITEM(f->defaults, i - f->requiredCount);
        else
            missing[missingCount++] = i;
    }
    if (missingCount > 0) {
        std::string text = "missing " + std::to_string(missingCount) + " required positional argument";
        text += missingCount == 1 ? ": " : "s: ";
        quotedList(text, f->parameterNames, missing, missingCount);
        return failArguments(f, text);
    }
    return true;
}

inline PyObject* vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* bound[kMaxParameters];
    PyObject* const* argv = args;
    if (kwnames != nullptr || nargs != f->parameterCount) {
        if (!bindArguments(f, args, nargs, kwnames, bound)) return nullptr;
        argv = bound;
    }
    return callImpl(f, argv);
}

inline PyObject* variadicVectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    const CallArguments arguments(args, PyVectorcall_NARGS(nargsf), kwnames);
    if (enterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = guarded([&] { return f->variadicImpl(f->context, arguments); });
    Py_LeaveRecursiveCall();
    return result;
}

// Binds like a Python function: through an instance it gives a bound method, through the class
// (or with no instance) the function itself.
inline PyObject* descrGet(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

inline int traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->context);
    Py_VISIT(f->defaults);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->typeParams);
    Py_VISIT(f->dict);
    return 0;
}

inline int clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->context);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->typeParams);
    Py_CLEAR(f->dict);
    return 0;
}

inline void dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    Py_CLEAR(f->parameterNames);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

inline PyObject* repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<FunctionObject*>(self)->qualname, self);
}

inline PyObject* getName(PyObject* self, void*) {
    PyObject* v = reinterpret_cast<FunctionObject*>(self)->name;
    Py_INCREF(v);
    return v;
}

inline PyObject* getQualname(PyObject* self, void*) {
    PyObject* v = reinterpret_cast<FunctionObject*>(self)->qualname;
    Py_INCREF(v);
    return v;
}

inline int setText(PyObject** slot, PyObject* value, const char* attribute) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(*slot, value);
    return 0;
}

inline int setName(PyObject* self, PyObject* value, void*) {
    return setText(&reinterpret_cast<FunctionObject*>(self)->name, value, "__name__");
}

inline int setQualname(PyObject* self, PyObject* value, void*) {
    return setText(&reinterpret_cast<FunctionObject*>(self)->qualname, value, "__qualname__");
}

inline PyObject* getDefaults(PyObject* self, void*) {
    PyObject* v = reinterpret_cast<FunctionObject*>(self)->defaults;
    if (v == nullptr) v = Py_None;
    Py_INCREF(v);
    return v;
}

// `__annotations__` as a Python function has it: a dict, empty until set; only a dict (or None,
// which empties it) can be set.
inline PyObject* getAnnotations(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    Py_INCREF(f->annotations);
    return f->annotations;
}

inline int setAnnotations(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(f->annotations, value);
    return 0;
}

// `__module__` and `__doc__` as a Python function has them: any object may be set, and once
// deleted they read None.
template <PyObject* FunctionObject::*Field>
PyObject* getOptionalMember(PyObject* self, void*) {
    PyObject* value = reinterpret_cast<FunctionObject*>(self)->*Field;
    return Py_NewRef(value != nullptr ? value : Py_None);
}

template <PyObject* FunctionObject::*Field>
int setOptionalMember(PyObject* self, PyObject* value, void*) {
    Py_XINCREF(value);
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->*Field, value);
    return 0;
}

// `__type_params__` as a Python function has it from CPython 3.12 on: a tuple, empty until set.
inline PyObject* getTypeParams(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->typeParams == nullptr) return PyTuple_New(0);
    Py_INCREF(f->typeParams);
    return f->typeParams;
}

inline int setTypeParams(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->typeParams, value);
    return 0;
}

// inspect.signature() support: the parameters and defaults as a Python function would report them.
// A variadic function reports (*args, **kwargs); once it carries `__wrapped__` (a wrapper made as
// functools.wraps makes one) it reports none itself, so that inspect follows `__wrapped__` to the
// wrapped function's signature, as it does for a Python wrapper.
inline PyObject* getSignature(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        auto* f = reinterpret_cast<FunctionObject*>(self);
        py::module_ inspect = py::module_::import("inspect");
        py::object parameter = inspect.attr("Parameter");
        if (f->variadicImpl != nullptr) {
            if (f->dict != nullptr) {
                PyObject* wrapped = PyDict_GetItemWithError(f->dict, py::str("__wrapped__").ptr());
                if (wrapped != nullptr) {
                    PyErr_SetString(PyExc_AttributeError, "__signature__");
                    return nullptr;
                }
                if (PyErr_Occurred()) return nullptr;
            }
            py::list parameters;
            parameters.append(parameter("args", parameter.attr("VAR_POSITIONAL")));
            parameters.append(parameter("kwargs", parameter.attr("VAR_KEYWORD")));
            return inspect.attr("Signature")(parameters).release().ptr();
        }
        py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
        py::list parameters;
        for (Py_ssize_t i = 0; i < f->parameterCount; ++i) {
            py::handle name = PyTuple_GET_ITEM(f->parameterNames, i);
            if (i >= f->requiredCount)
                parameters.append(parameter(name, kind, py::arg("default") =
                                                           py::handle(PyTuple_GET_ITEM(f->defaults, i - f->requiredCount))));
            else
                parameters.append(parameter(name, kind));
        }
        return inspect.attr("Signature")(parameters).release().ptr();
    });
}

// Copies and pickles like a Python function: the reduction is the qualified name, which `copy`
// answers with the function itself and `pickle` stores as a reference (module and qualified name)
// that loads as the very same object.
inline PyObject* reduce(PyObject* self, PyObject*) {
    PyObject* v = reinterpret_cast<FunctionObject*>(self)->qualname;
    Py_INCREF(v);
    return v;
}

inline PyTypeObject* createFunctionType() {
    static PyMethodDef methods[] = {
        {"__reduce__", reduce, METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        {"__name__", getName, setName, nullptr, nullptr},
        {"__qualname__", getQualname, setQualname, nullptr, nullptr},
        {"__defaults__", getDefaults, nullptr, nullptr, nullptr},
        {"__signature__", getSignature, nullptr, nullptr, nullptr},
        {"__annotations__", getAnnotations, setAnnotations, nullptr, nullptr},
#if PY_VERSION_HEX >= 0x030C0000
        {"__type_params__", getTypeParams, setTypeParams, nullptr, nullptr},
#endif
        {"__module__", getOptionalMember<&FunctionObject::module>, setOptionalMember<&FunctionObject::module>,
         nullptr, nullptr},
        {"__doc__", getOptionalMember<&FunctionObject::doc>, setOptionalMember<&FunctionObject::doc>, nullptr,
         nullptr},
        {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", CONFIG_MEMBER_SSIZE, offsetof(FunctionObject, vectorcall), CONFIG_MEMBER_READONLY,
         nullptr},
        {"__dictoffset__", CONFIG_MEMBER_SSIZE, offsetof(FunctionObject, dict), CONFIG_MEMBER_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(clear)},
        {Py_tp_descr_get, reinterpret_cast<void*>(descrGet)},
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {Py_tp_members, members},
        {0, nullptr},
    };
    static PyType_Spec typeDescription = {
        "support.native_function", sizeof(FunctionObject), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
            Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
        slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&typeDescription));
}

// One type per shared library, created on first use and kept for the life of the process.
inline PyTypeObject* functionType() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        type = createFunctionType();
        if (type == nullptr) throwPythonError();
    }
    return type;
}

}  // namespace detail

struct FunctionDecl {
    const char* name;
    std::vector<const char*> parameters;
    Impl impl;
    const char* doc = nullptr;  // `__doc__`, or NULL for None
};

namespace detail {

template <class F>
struct BodyArity;
template <class R, class... Parameters>
struct BodyArity<R (*)(PyObject*, Parameters...)> {
    static_assert((std::is_same_v<Parameters, PyObject*> && ...), "body parameters are PyObject*");
    static constexpr std::size_t value = sizeof...(Parameters);
};

template <auto Body, std::size_t... I>
PyObject* invokeBody(PyObject* context, PyObject* const* argv, std::index_sequence<I...>) {
    using Result = decltype(Body(context, argv[I]...));
    if constexpr (std::is_void_v<Result>) {
        Body(context, argv[I]...);
        Py_RETURN_NONE;
    } else if constexpr (std::is_same_v<Result, PyObject*>) {
        return Body(context, argv[I]...);
    } else {
        return py::object(Body(context, argv[I]...)).release().ptr();
    }
}

template <auto Body>
PyObject* bodyEntry(PyObject* context, PyObject* const* argv) {
    return invokeBody<Body>(context, argv, std::make_index_sequence<BodyArity<decltype(Body)>::value>{});
}

}  // namespace detail

// Declares an entry point whose body takes its arguments as named C++ parameters:
//
//     py::object getValue(PyObject* globals, PyObject* self, PyObject* path);
//     support::declare<getValue>("getValue", {"self", "path"})
//
// The body's first parameter is the function's context (the module namespace); one `PyObject*`
// (borrowed) follows per Python parameter, in signature order, defaults filled in. The number of
// names must match the body's parameters, checked when the module is compiled. The body returns
// `py::object`, a new `PyObject*` reference (NULL with an error set), or nothing (None). `doc`
// becomes the function's `__doc__`, as a Python function's docstring does: a one-line summary.
template <auto Body, std::size_t N>
FunctionDecl declare(const char* name, const char* const (&parameters)[N], const char* doc = nullptr) {
    static_assert(N == detail::BodyArity<decltype(Body)>::value,
                  "the parameter names must match the body's parameters");
    return FunctionDecl{name, std::vector<const char*>(parameters, parameters + N), &detail::bodyEntry<Body>, doc};
}

// A body without Python parameters.
template <auto Body>
FunctionDecl declare(const char* name) {
    static_assert(detail::BodyArity<decltype(Body)>::value == 0, "the body takes parameters");
    return FunctionDecl{name, {}, &detail::bodyEntry<Body>};
}

namespace detail {

// A function object with its names, context and module set and everything else empty; not yet
// tracked by the cycle collector.
inline FunctionObject* newFunction(const char* name, PyObject* context, PyObject* module, const std::string& qualname) {
    py::str nameText(name);
    py::str qual(qualname);
    auto* f = PyObject_GC_New(FunctionObject, functionType());
    if (f == nullptr) throwPythonError();
    f->vectorcall = nullptr;
    f->impl = nullptr;
    f->variadicImpl = nullptr;
    f->parameterCount = 0;
    f->requiredCount = 0;
    f->context = py::handle(context).inc_ref().ptr();
    f->parameterNames = nullptr;
    f->defaults = nullptr;
    f->name = nameText.release().ptr();
    f->qualname = qual.release().ptr();
    f->module = py::handle(module ? module : Py_None).inc_ref().ptr();
    f->doc = py::none().release().ptr();
    f->annotations = nullptr;
    f->typeParams = nullptr;
    f->dict = nullptr;
    return f;
}

}  // namespace detail

// The context of `function` when it is an entry point of this library declared with body `Body`,
// else NULL. One entry point that looks another up by its module-level name can then run that body
// directly, and only while the name still holds it: a rebound name is called as Python calls it.
template <auto Body>
PyObject* contextIfBody(PyObject* function) {
    if (Py_TYPE(function) != detail::functionType()) return nullptr;
    auto* f = reinterpret_cast<FunctionObject*>(function);
    return f->impl == &detail::bodyEntry<Body> ? f->context : nullptr;
}

// The function bound to `name` in the module namespace at the time of the call, as a Python
// function's global is read. While it is still this library's entry point with body `Body`, the
// body runs directly, in the namespace that function was made in; a rebound name is called as
// Python calls it.
template <auto Body>
struct ModuleFunction {
    py::object function;
    PyObject* context;  // non-null when `function` runs `Body`

    ModuleFunction(PyObject* globals, PyObject* name)
        : function(lookupGlobal(globals, name)), context(contextIfBody<Body>(function.ptr())) {}

    // Runs `Body` itself in the namespace `globals` (so that what it looks up is read from there).
    bool runsBodyIn(PyObject* globals) const { return context == globals; }

    template <class... Args>
    py::object operator()(Args... args) const {
        if (context != nullptr) return Body(context, args...);
        return call(function.ptr(), args...);
    }
};

template <auto Body, class... Args>
py::object callModuleFunction(PyObject* globals, PyObject* name, Args... args) {
    return ModuleFunction<Body>(globals, name)(args...);
}

// Creates a function object. `defaults` apply to the trailing parameters, as in Python.
inline py::object makeFunction(const FunctionDecl& decl, PyObject* context, PyObject* module,
                               const std::string& qualname, py::tuple defaults = py::tuple()) {
    const auto count = static_cast<Py_ssize_t>(decl.parameters.size());
    if (count > kMaxParameters) throw std::logic_error("too many parameters");
    if (PyTuple_GET_SIZE(defaults.ptr()) > count) throw std::logic_error("more defaults than parameters");
    py::tuple names(count);
    Py_ssize_t i = 0;
    for (const char* p : decl.parameters) PyTuple_SET_ITEM(names.ptr(), i++, intern(p));
    py::object doc = decl.doc != nullptr ? py::str(decl.doc) : py::object();

    FunctionObject* f = detail::newFunction(decl.name, context, module, qualname);
    f->vectorcall = detail::vectorcall;
    f->impl = decl.impl;
    f->parameterCount = count;
    f->requiredCount = count - PyTuple_GET_SIZE(defaults.ptr());
    f->parameterNames = names.release().ptr();
    f->defaults = PyTuple_GET_SIZE(defaults.ptr()) > 0 ? defaults.release().ptr() : nullptr;
    if (doc) Py_SETREF(f->doc, doc.release().ptr());
    PyObject_GC_Track(f);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

// Creates a function that takes any positional and keyword arguments (`def name(*args, **kwargs)`).
inline py::object makeVariadicFunction(const char* name, VariadicImpl impl, PyObject* context, PyObject* module,
                                       const std::string& qualname) {
    FunctionObject* f = detail::newFunction(name, context, module, qualname);
    f->vectorcall = detail::variadicVectorcall;
    f->variadicImpl = impl;
    f->parameterNames = PyTuple_New(0);
    if (f->parameterNames == nullptr) {
        Py_DECREF(f);
        throwPythonError();
    }
    PyObject_GC_Track(f);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

// Sets `__annotations__` of a function from (name, annotation text) pairs, as a module with
// postponed evaluation of annotations would store them.
inline void setAnnotations(py::handle function,
                           std::initializer_list<std::pair<const char*, const char*>> annotations) {
    py::dict d;
    for (const auto& a : annotations) d[py::str(a.first)] = py::str(a.second);
    function.attr("__annotations__") = d;
}

}  // namespace support

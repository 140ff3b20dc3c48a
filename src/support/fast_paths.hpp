// Everything that depends on the interpreter's version, in one place: calls that newer versions
// offer in the public C API, and the private fast paths that a benchmark figure justifies, each
// with its public form. The private forms are used only on the versions listed below; every
// other version (and a build with CONFIG_PUBLIC_API_ONLY) takes the public form.
//
// Private fast paths (CPython 3.10 and 3.11), each with the benchmark figure that justifies it
// (bench/run.py measures them; `--callgrind` gives the instructions per call):
//   the type version tag (`_PyType_Lookup`, `tp_version_tag`), which keeps TypeCache valid:
//     figure 1, getValue. From 3.12 on the public type watchers keep it valid; the public form
//     of 3.10 and 3.11 has neither and takes the plain path.
//   instance dict read at the type's dict offset (`tp_dictoffset`, `_PyObject_GetDictPtr`), in
//     place of PyObject_GenericGetDict: figure 1, getValue.
//   level cache of a standard logger (`logging.Logger._cache`, read with strong references where
//     the logger's own `isEnabledFor` is the standard one and would answer from it): figure 2,
//     setValueSucceeded, which asks once per write; figure 9, the upgrade, whose steps leave out
//     the calls of a standard logger's level methods that would end at once.
// Private attribute without a public form on 3.10 and 3.11:
//   `asyncio.coroutines._is_coroutine`, the mark that makes asyncio.iscoroutinefunction answer
//   true for a native method (3.12 and later: inspect.markcoroutinefunction).
#pragma once

#include "support/python.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>  // the member types named by CONFIG_MEMBER_* below
#endif

#if PY_VERSION_HEX < 0x030C0000 && !defined(CONFIG_PUBLIC_API_ONLY)
#define CONFIG_PRIVATE_FAST_PATHS 1
#else
#define CONFIG_PRIVATE_FAST_PATHS 0
#endif

namespace support::fast_paths {

// Names of the private fast paths this build uses (the benchmark names them beside its figures).
inline const char* privateFastPaths() {
    return CONFIG_PRIVATE_FAST_PATHS ? "type version tag (_PyType_Lookup, tp_version_tag); "
                                       "instance dict at the type's dict offset (tp_dictoffset, _PyObject_GetDictPtr); "
                                       "level cache of a standard logger (logging.Logger._cache)"
                                     : "";
}

// `getattr(obj, name)` that tells a missing attribute apart: 1 with a new reference in *result, 0
// with *result NULL when the lookup raised AttributeError (cleared), -1 on any other error.
inline int lookupOptionalAttr(PyObject* obj, PyObject* name, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    *result = PyObject_GetAttr(obj, name);
    if (*result != nullptr) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
#endif
}

// The same as an object: empty when the attribute is missing; other errors are raised.
inline py::object optionalAttr(PyObject* obj, PyObject* name) {
    PyObject* value = nullptr;
    if (lookupOptionalAttr(obj, name, &value) < 0) throwPythonError();
    return py::reinterpret_steal<py::object>(value);
}

// What an instance's attribute lookup finds for `name` in its class: the first entry of that name
// in the dicts of the type's method resolution order, no descriptor applied. Borrowed (the type's
// dicts hold it), or NULL when no class in the order has the name. Runs no Python code.
inline PyObject* typeLookup(PyTypeObject* type, PyObject* name) {
#if CONFIG_PRIVATE_FAST_PATHS
    return _PyType_Lookup(type, name);
#else
    PyObject* order = type->tp_mro;
    if (order == nullptr || !PyTuple_Check(order)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(order); ++i) {
        PyTypeObject* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(order, i));
#if PY_VERSION_HEX >= 0x030C0000
        py::object dict = steal(PyType_GetDict(base));
        PyObject* value = PyDict_GetItemWithError(dict.ptr(), name);
#else
        PyObject* value = base->tp_dict != nullptr ? PyDict_GetItemWithError(base->tp_dict, name) : nullptr;
#endif
        if (value != nullptr) return value;
        if (PyErr_Occurred()) throwPythonError();
    }
    return nullptr;
#endif
}

// A number that stays the same for as long as neither the type nor any of its bases is modified,
// and is never given to another type; 0 when there is none, and then nothing about the type may
// be cached. Read after typeLookup, which gives the type its tag where it can have one.
inline unsigned int typeVersion(PyTypeObject* type) {
#if CONFIG_PRIVATE_FAST_PATHS
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#else
    (void)type;
    return 0;
#endif
}

// Facts about a type that hold for as long as neither the type nor any of its bases changes (what
// its lookups find), computed by `compute` once and kept for a few types at a time. A type whose
// changes this build cannot learn of gets `plain`, the facts that assume nothing of it, and never a
// computation per call: every type under the public form of 3.10 and 3.11; from 3.12 on a type to
// which the interpreter gives no version tag any more (one changed very often, or one with a
// custom method resolution order), as the type watchers are told only of changes to tagged types.
// One cache per instantiation and shared library.
template <class Info, Info (*compute)(PyTypeObject*)>
class TypeCache {
public:
    static constexpr int kSize = 4;

    static Info get(PyTypeObject* type, const Info& plain) {
#if CONFIG_PRIVATE_FAST_PATHS
        if (const unsigned int tag = typeVersion(type))
            for (const Entry& entry : entries_)
                if (entry.type == type && entry.tag == tag) return entry.info;
        return refresh(type, plain);
#elif PY_VERSION_HEX >= 0x030C0000
        for (const Entry& entry : entries_)
            if (entry.valid && entry.type == type) return entry.info;
        return refresh(type, plain);
#else
        (void)type;
        return plain;
#endif
    }

    // Forgets every type: the facts depend on the objects of a module body that runs again.
    static void clear() {
#if CONFIG_PRIVATE_FAST_PATHS
        for (Entry& entry : entries_) entry = Entry{};
#elif PY_VERSION_HEX >= 0x030C0000
        for (Entry& entry : entries_) {
            PyTypeObject* held = entry.type;
            entry = Entry{};
            Py_XDECREF(reinterpret_cast<PyObject*>(held));
        }
#endif
    }

private:
#if CONFIG_PRIVATE_FAST_PATHS
    // Keyed by address and version tag: a tag is never given to another type, so a type freed and
    // another made at its address cannot match.
    struct Entry {
        PyTypeObject* type;
        unsigned int tag;
        Info info;
    };
    static inline Entry entries_[kSize] = {};
    static inline int next_ = 0;

    static Info refresh(PyTypeObject* type, const Info& plain) {
        // A lookup gives the type (and its bases) a tag where it can have one; code run by a lookup
        // in the class dicts may change the type, which the tag read afterwards then tells.
        typeLookup(type, supportNames.dunderDict);
        const unsigned int tag = typeVersion(type);
        if (tag == 0) return plain;
        const Info info = compute(type);
        if (typeVersion(type) != tag) return plain;
        entries_[next_] = Entry{type, tag, info};
        next_ = (next_ + 1) % kSize;
        return info;
    }
#elif PY_VERSION_HEX >= 0x030C0000
    // Each entry holds its type, so that no other type is made at its address while it is kept;
    // the watcher marks the entries of a changed type, whose references are released when their
    // slots are taken (never inside the watcher, which runs while the interpreter walks the
    // subclasses of the changed type).
    struct Entry {
        PyTypeObject* type;
        bool valid;
        Info info;
    };
    static constexpr int kUnregistered = -2;
    static inline Entry entries_[kSize] = {};
    static inline int next_ = 0;
    static inline int watcher_ = kUnregistered;
    static inline unsigned long changes_ = 0;  // changes of watched types seen, to detect one during compute

    static int changed(PyTypeObject* type) {
        ++changes_;
        for (Entry& entry : entries_)
            if (entry.type == type) entry.valid = false;
        return 0;
    }

    static Info refresh(PyTypeObject* type, const Info& plain) {
        if (watcher_ == kUnregistered) {
            // Every watcher of the interpreter taken: no type can be followed.
            watcher_ = PyType_AddWatcher(changed);
            if (watcher_ < 0) PyErr_Clear();
        }
        if (watcher_ < 0) return plain;
        PyObject* object = reinterpret_cast<PyObject*>(type);
        if (PyType_Watch(watcher_, object) < 0) throwPythonError();
        // The watchers are told of a change only while the type has a version tag; the tag given
        // here lasts until the next change, which the watcher then sees (also through a base).
        if (!PyUnstable_Type_AssignVersionTag(type)) return plain;
        const unsigned long before = changes_;
        const Info info = compute(type);
        if (changes_ != before) return plain;
        Entry& slot = entries_[next_];
        next_ = (next_ + 1) % kSize;
        PyTypeObject* released = slot.type;
        Py_INCREF(object);
        slot = Entry{type, true, info};
        Py_XDECREF(reinterpret_cast<PyObject*>(released));
        return info;
    }
#endif
};

// The instance dict of an object, held for the life of the handle, so that code run by a lookup
// in it cannot free it; empty when the object has none. The public form makes the dict of an
// object that has room for one but none yet; the private form leaves that to the first store.
class InstanceDict {
public:
    explicit InstanceDict(PyObject* obj) {
#if CONFIG_PRIVATE_FAST_PATHS
        const Py_ssize_t offset = Py_TYPE(obj)->tp_dictoffset;
        PyObject** slot = offset > 0 ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset)
                                     : _PyObject_GetDictPtr(obj);
        dict_ = slot != nullptr ? *slot : nullptr;
        Py_XINCREF(dict_);
#else
        dict_ = PyObject_GenericGetDict(obj, nullptr);
        if (dict_ == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throwPythonError();
            PyErr_Clear();
        }
#endif
    }
    ~InstanceDict() { Py_XDECREF(dict_); }
    InstanceDict(const InstanceDict&) = delete;
    InstanceDict& operator=(const InstanceDict&) = delete;

    PyObject* get() const { return dict_; }
    explicit operator bool() const { return dict_ != nullptr; }

private:
    PyObject* dict_;
};

namespace detail {

// The function of logging.Logger called `name` as the logging module defines it, kept for the
// life of the process; NULL when the class holds anything else there (a method replaced before
// this first use is no longer the standard one).
inline PyObject* standardLoggerFunction(PyObject* name) {
    py::object logging = steal(PyImport_ImportModule("logging"));
    py::object loggerClass = steal(PyObject_GetAttrString(logging.ptr(), "Logger"));
    if (!PyType_Check(loggerClass.ptr())) return nullptr;
    PyObject* method = typeLookup(reinterpret_cast<PyTypeObject*>(loggerClass.ptr()), name);
    if (method == nullptr || !PyFunction_Check(method)) return nullptr;
    PyObject* code = PyFunction_GetCode(method);
    py::object file = steal(PyObject_GetAttrString(code, "co_filename"));
    py::object expected = steal(PyObject_GetAttrString(logging.ptr(), "__file__"));
    if (!equal(file.ptr(), expected.ptr())) return nullptr;
    return py::handle(method).inc_ref().ptr();
}

// Whether instances of `type` answer `logger.isEnabledFor(level)` with the standard method's own
// code, whose first steps are `if self.disabled: return False` and `return self._cache[level]`:
// the class's isEnabledFor is logging.Logger's, the generic attribute lookup applies, and no class
// in the order defines `disabled` or `_cache` (so the instance dict answers for both).
inline bool standardLevelCheck(PyTypeObject* type) {
    static PyObject* standard = standardLoggerFunction(supportNames.isEnabledFor);
    return standard != nullptr && type->tp_getattro == PyObject_GenericGetAttr &&
           typeLookup(type, supportNames.isEnabledFor) == standard &&
           typeLookup(type, supportNames.disabled) == nullptr && typeLookup(type, supportNames.levelCache) == nullptr;
}

// The entry of an instance dict, held; empty when missing.
inline py::object dictEntry(PyObject* dict, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr && PyErr_Occurred()) throwPythonError();
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace detail

// What `logger.isEnabledFor(level)` answers, read from the logger's level cache where the
// standard method would answer from it: 1 or 0; -1 when the logger itself must be asked (the
// public form always answers -1).
inline int cachedLoggerLevel(PyObject* logger, PyObject* level) {
#if CONFIG_PRIVATE_FAST_PATHS
    static PyTypeObject* checkedType = nullptr;  // compared by address and version tag only
    static unsigned int checkedTag = 0;
    PyTypeObject* type = Py_TYPE(logger);
    if (type != checkedType || typeVersion(type) != checkedTag || checkedTag == 0) {
        if (!detail::standardLevelCheck(type)) return -1;
        checkedTag = typeVersion(type);
        checkedType = type;
        if (checkedTag == 0) return -1;
    }
    InstanceDict instance(logger);
    if (!instance || !PyDict_CheckExact(instance.get())) return -1;
    if (PyDict_GetItemWithError(instance.get(), supportNames.isEnabledFor) != nullptr) return -1;
    if (PyErr_Occurred()) throwPythonError();
    py::object disabled = detail::dictEntry(instance.get(), supportNames.disabled);
    if (disabled.ptr() == Py_True) return 0;
    if (disabled.ptr() != Py_False) return -1;
    py::object cache = detail::dictEntry(instance.get(), supportNames.levelCache);
    if (!cache || !PyDict_CheckExact(cache.ptr())) return -1;
    py::object answer = detail::dictEntry(cache.ptr(), level);
    if (answer.ptr() == Py_True) return 1;
    if (answer.ptr() == Py_False) return 0;
    return -1;
#else
    (void)logger;
    (void)level;
    return -1;
#endif
}

// Whether `logger.<method>(...)` would return without doing anything: the call finds
// logging.Logger's own method of a level (whose body is `if self.isEnabledFor(level):
// self._log(...)`) and the logger's level cache answers that `level` is off. False whenever that
// cannot be told (the public form always); then the call is to be made.
inline bool loggerCallIsIdle(PyObject* logger, PyObject* method, PyObject* level) {
#if CONFIG_PRIVATE_FAST_PATHS
    // A standard logger's level methods, by their interned names; a few at most.
    struct Known {
        PyObject* name;
        PyObject* function;
    };
    static Known known[4] = {};
    // An answer 0 means the generic attribute lookup and an exact instance dict (cachedLoggerLevel).
    if (cachedLoggerLevel(logger, level) != 0) return false;
    PyObject* standard = nullptr;  // stays NULL for a method beyond the known ones
    for (Known& entry : known) {
        if (entry.name == nullptr) {
            PyObject* function = detail::standardLoggerFunction(method);
            entry = Known{py::handle(method).inc_ref().ptr(), function};
        }
        if (entry.name == method) {
            standard = entry.function;
            break;
        }
    }
    if (standard == nullptr || typeLookup(Py_TYPE(logger), method) != standard) return false;
    InstanceDict instance(logger);
    if (PyDict_GetItemWithError(instance.get(), method) != nullptr) return false;
    if (PyErr_Occurred()) throwPythonError();
    return true;
#else
    (void)logger;
    (void)method;
    (void)level;
    return false;
#endif
}

// Makes asyncio.iscoroutinefunction (and, from 3.12, inspect.iscoroutinefunction) answer true for
// `function`, a native callable that returns a coroutine.
inline void markCoroutineFunction(PyObject* function) {
#if PY_VERSION_HEX >= 0x030C0000
    py::object inspect = steal(PyImport_ImportModule("inspect"));
    py::object mark = steal(PyObject_GetAttrString(inspect.ptr(), "markcoroutinefunction"));
    steal(PyObject_CallOneArg(mark.ptr(), function));
#else
    py::object coroutines = steal(PyImport_ImportModule("asyncio.coroutines"));
    py::object mark = steal(PyObject_GetAttrString(coroutines.ptr(), "_is_coroutine"));
    if (PyObject_SetAttrString(function, "_is_coroutine", mark.ptr()) < 0) throwPythonError();
#endif
}

// ----- the raised exception as one object ------------------------------------------------------
// From 3.12 the interpreter keeps a raised exception as one normalised instance and offers it
// whole (PyErr_GetRaisedException / PyErr_SetRaisedException); the triple of PyErr_Fetch,
// PyErr_Restore and PyErr_NormalizeException is deprecated there. Before 3.12 the triple is the
// public form.

// Takes the pending exception out of the error indicator, normalised, with its traceback attached:
// a new reference, or NULL when no error is pending. The indicator is clear afterwards.
inline PyObject* takeRaisedException() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_DECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// Raises `exception` (an exception instance, as takeRaisedException gives it) unchanged, with
// its own traceback and no further chaining; NULL clears the indicator. Steals the reference.
inline void restoreRaisedException(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    if (exception == nullptr) {
        PyErr_Clear();
        return;
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    Py_INCREF(type);
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

// The instance that raising the exception class `type` with `value` makes, as `raise` and
// generator.throw(type, value) make it: `value` itself when it is an instance of `type`, else
// type(), type(*value) for a tuple, type(value). When making it fails, the exception of that
// failure takes its place, as in the interpreter's own normalisation. A new reference.
inline PyObject* exceptionInstance(PyObject* type, PyObject* value) {
#if PY_VERSION_HEX >= 0x030C0000
    if (value != nullptr && PyExceptionInstance_Check(value)) {
        const int matches = PyObject_IsInstance(value, type);
        if (matches < 0) return takeRaisedException();
        if (matches) return Py_NewRef(value);
    }
    PyObject* made = value == nullptr || value == Py_None ? PyObject_CallNoArgs(type)
                     : PyTuple_Check(value)               ? PyObject_Call(type, value, nullptr)
                                                          : PyObject_CallOneArg(type, value);
    if (made != nullptr && !PyExceptionInstance_Check(made)) {
        PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", type,
                     Py_TYPE(made)->tp_name);
        Py_CLEAR(made);
    }
    return made != nullptr ? made : takeRaisedException();
#else
    Py_INCREF(type);
    Py_XINCREF(value);
    PyObject* traceback = nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    Py_DECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// ----- member types of a native type -----------------------------------------------------------
// From 3.12 Python.h names the types and flags of PyMemberDef itself; structmember.h, which gave
// them before, is deprecated there.
#if PY_VERSION_HEX >= 0x030C0000
#define CONFIG_MEMBER_SSIZE Py_T_PYSSIZET
#define CONFIG_MEMBER_READONLY Py_READONLY
#else
#define CONFIG_MEMBER_SSIZE T_PYSSIZET
#define CONFIG_MEMBER_READONLY READONLY
#endif

}  // namespace support::fast_paths

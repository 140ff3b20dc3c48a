// A native coroutine type: `send`, `throw`, `close`, `__await__`, registered with
// collections.abc.Coroutine so that asyncio.create_task and `await` accept it.
//
// The body is a resumable step function (CoroutineBody::resume). A step either finishes the
// coroutine with a result or awaits a Python awaitable; while it awaits, sends, throws and closes
// are delegated to the awaitable's iterator exactly as `await` in a Python coroutine does, and
// the awaited result (or its error) is handed to the next step.
#pragma once

#include <memory>

#include "support/errors.hpp"
#include "support/fast_paths.hpp"

namespace support {

struct Step {
    enum class Kind { Await, Finish };
    Kind kind;
    py::object value;
    static Step await(py::object awaitable) { return Step{Kind::Await, std::move(awaitable)}; }
    static Step finish(py::object result) { return Step{Kind::Finish, std::move(result)}; }
};

class CoroutineBody {
public:
    virtual ~CoroutineBody() = default;
    // First call: `sent` is None. After Step::await: the awaited result, or nullptr with the
    // awaited object's error pending (handle it, or rethrow with support::throwPythonError()).
    // Any exception thrown ends the coroutine with that error.
    virtual Step resume(PyObject* sent) = 0;
    // Garbage-collector support: visit / drop every Python object the body holds.
    virtual int traverse(visitproc, void*) { return 0; }
    virtual void clear() {}
};

struct CoroutineObject {
    PyObject_HEAD
    CoroutineBody* body;
    PyObject* awaiting;  // iterator of the awaitable being awaited, or NULL
    PyObject* name;
    PyObject* qualname;
    int state;
};

namespace coroutine_detail {

enum State { Created = 0, Suspended = 1, Running = 2, Finished = 3 };

inline CoroutineObject* self(PyObject* o) { return reinterpret_cast<CoroutineObject*>(o); }

inline void finishBody(CoroutineObject* c) {
    c->state = Finished;
    Py_CLEAR(c->awaiting);
    if (c->body != nullptr) c->body->clear();
}

// Sets StopIteration carrying `result` (an instance, so a tuple result is not unpacked).
inline PyObject* stopWith(PyObject* result) {
    if (result == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
    } else {
        PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, result);
        if (stop == nullptr) return nullptr;
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

// The iterator of an awaitable, as `await` gets it (its am_await slot).
inline PyObject* awaitableIterator(PyObject* awaitable) {
    PyTypeObject* type = Py_TYPE(awaitable);
    if (type->tp_as_async == nullptr || type->tp_as_async->am_await == nullptr) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
        return nullptr;
    }
    PyObject* it = type->tp_as_async->am_await(awaitable);
    if (it != nullptr && !PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
        Py_CLEAR(it);
    }
    return it;
}

// Takes the return value out of a pending StopIteration (None when the iterator just ended).
// Returns a new reference, or NULL when another error is pending.
inline PyObject* fetchStopValue() {
    if (!PyErr_Occurred()) Py_RETURN_NONE;
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return nullptr;
    PyObject* stop = fast_paths::takeRaisedException();
    PyObject* result = PyObject_GetAttrString(stop, "value");
    Py_DECREF(stop);
    return result;
}

// Runs body steps from `sent` (nullptr: an error is pending) until the body awaits something
// that suspends (the yielded value is returned) or the body finishes (StopIteration is set).
inline PyObject* run(CoroutineObject* c, PyObject* sent) {
    py::object received = py::reinterpret_borrow<py::object>(sent);
    for (;;) {
        c->state = Running;
        Step step{Step::Kind::Finish, py::object()};
        PyObject* ok = guarded([&]() -> PyObject* {
            step = c->body->resume(received ? received.ptr() : nullptr);
            Py_RETURN_NONE;
        });
        if (ok == nullptr) {
            finishBody(c);
            // An error ending a coroutine must not look like its return: StopIteration raised
            // inside becomes RuntimeError, as in Python coroutines.
            if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                PyObject* stop = fast_paths::takeRaisedException();
                PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
                PyObject* replacement = fast_paths::takeRaisedException();
                PyException_SetContext(replacement, Py_NewRef(stop));
                PyException_SetCause(replacement, stop);  // steals `stop`
                fast_paths::restoreRaisedException(replacement);
            }
            return nullptr;
        }
        Py_DECREF(ok);
        if (step.kind == Step::Kind::Finish) {
            finishBody(c);
            return stopWith(step.value ? step.value.ptr() : Py_None);
        }
        PyObject* it = awaitableIterator(step.value.ptr());
        if (it == nullptr) {
            received = py::object();
            continue;  // the body sees the error of the failed await
        }
        PyObject* yielded = nullptr;
        PySendResult r = PyIter_Send(it, Py_None, &yielded);
        if (r == PYGEN_NEXT) {
            c->awaiting = it;
            c->state = Suspended;
            return yielded;
        }
        Py_DECREF(it);
        if (r == PYGEN_RETURN)
            received = py::reinterpret_steal<py::object>(yielded);
        else
            received = py::object();
    }
}

// The outcome of one delegated operation on the awaited iterator: a yielded value is passed
// out; a return value or an error goes to the body's next step.
inline PyObject* afterDelegation(CoroutineObject* c, PySendResult r, PyObject* value) {
    if (r == PYGEN_NEXT) {
        c->state = Suspended;
        return value;
    }
    Py_CLEAR(c->awaiting);
    if (r == PYGEN_RETURN) {
        PyObject* out = run(c, value);
        Py_DECREF(value);
        return out;
    }
    return run(c, nullptr);
}

inline bool checkCanResume(CoroutineObject* c) {
    if (c->state == Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    if (c->state == Finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return false;
    }
    return true;
}

inline PyObject* send(PyObject* o, PyObject* value) {
    CoroutineObject* c = self(o);
    if (!checkCanResume(c)) return nullptr;
    if (c->state == Created) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return nullptr;
        }
        return run(c, Py_None);
    }
    if (c->awaiting == nullptr) return run(c, value);
    PyObject* result = nullptr;
    c->state = Running;
    PySendResult r = PyIter_Send(c->awaiting, value, &result);
    return afterDelegation(c, r, result);
}

inline PyObject* iternext(PyObject* o) { return send(o, Py_None); }

// Raises (type, value, traceback) the way generator.throw() accepts them.
inline bool setThrown(PyObject* type, PyObject* value, PyObject* tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb != nullptr && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return false;
    }
    if (PyExceptionInstance_Check(type)) {
        if (value != nullptr && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        if (tb != nullptr && PyException_SetTraceback(type, tb) < 0) return false;
        fast_paths::restoreRaisedException(Py_NewRef(type));
        return true;
    }
    if (!PyExceptionClass_Check(type)) {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return false;
    }
    PyObject* exception = fast_paths::exceptionInstance(type, value);
    if (tb != nullptr && PyException_SetTraceback(exception, tb) < 0) {
        Py_DECREF(exception);
        return false;
    }
    fast_paths::restoreRaisedException(exception);
    return true;
}

inline PyObject* throwInto(PyObject* o, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    CoroutineObject* c = self(o);
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    if (c->state == Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (c->awaiting != nullptr) {
        PyObject* method = nullptr;
        if (fast_paths::lookupOptionalAttr(c->awaiting, supportNames.throwMethod, &method) < 0) return nullptr;
        if (method != nullptr) {
            c->state = Running;
            PyObject* result = PyObject_Vectorcall(method, args, nargs, nullptr);
            Py_DECREF(method);
            if (result != nullptr) return afterDelegation(c, PYGEN_NEXT, result);
            PyObject* stopValue = fetchStopValue();
            if (stopValue != nullptr) return afterDelegation(c, PYGEN_RETURN, stopValue);
            return afterDelegation(c, PYGEN_ERROR, nullptr);
        }
        Py_CLEAR(c->awaiting);
    }
    if (!setThrown(type, value, tb)) return nullptr;
    if (c->state != Suspended) {  // not started, or finished: the error is raised at once
        finishBody(c);
        return nullptr;
    }
    return run(c, nullptr);
}

inline PyObject* close(PyObject* o, PyObject*) {
    CoroutineObject* c = self(o);
    if (c->state == Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (c->state != Suspended) {
        finishBody(c);
        Py_RETURN_NONE;
    }
    if (c->awaiting != nullptr) {
        PyObject* method = nullptr;
        if (fast_paths::lookupOptionalAttr(c->awaiting, supportNames.close, &method) < 0) return nullptr;
        Py_CLEAR(c->awaiting);
        if (method != nullptr) {
            PyObject* r = PyObject_CallNoArgs(method);
            Py_DECREF(method);
            if (r == nullptr) {
                finishBody(c);
                return nullptr;
            }
            Py_DECREF(r);
        }
    }
    PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* yielded = run(c, nullptr);
    if (yielded != nullptr) {
        Py_DECREF(yielded);
        finishBody(c);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

inline PyObject* await(PyObject* o) {
    Py_INCREF(o);
    return o;
}

inline PyObject* awaitMethod(PyObject* o, PyObject*) { return await(o); }

inline int traverse(PyObject* o, visitproc visit, void* arg) {
    CoroutineObject* c = self(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(c->awaiting);
    if (c->body != nullptr) {
        int r = c->body->traverse(visit, arg);
        if (r != 0) return r;
    }
    return 0;
}

inline int clear(PyObject* o) {
    CoroutineObject* c = self(o);
    Py_CLEAR(c->awaiting);
    if (c->body != nullptr) c->body->clear();
    return 0;
}

// As for Python coroutines: a coroutine that was never awaited is a bug worth a warning. Given
// while the object is alive (the interpreter calls the finalizer once, before the collector
// clears the object or from dealloc), so that a warning that fails (warnings as errors) can be
// reported on the object without deallocating it a second time.
inline void finalize(PyObject* o) {
    CoroutineObject* c = self(o);
    if (c->state != Created) return;
    PyObject* pending = fast_paths::takeRaisedException();
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", c->qualname) < 0)
        PyErr_WriteUnraisable(o);
    fast_paths::restoreRaisedException(pending);
}

inline void dealloc(PyObject* o) {
    CoroutineObject* c = self(o);
    PyTypeObject* type = Py_TYPE(o);
    if (PyObject_CallFinalizerFromDealloc(o) < 0) return;  // the warning's handler kept it alive
    PyObject_GC_UnTrack(o);
    clear(o);
    delete c->body;
    c->body = nullptr;
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    PyObject_GC_Del(o);
    Py_DECREF(type);
}

inline PyObject* getName(PyObject* o, void*) { return Py_NewRef(self(o)->name); }
inline PyObject* getQualname(PyObject* o, void*) { return Py_NewRef(self(o)->qualname); }
inline PyObject* getRunning(PyObject* o, void*) { return PyBool_FromLong(self(o)->state == Running); }
inline PyObject* getAwait(PyObject* o, void*) {
    PyObject* a = self(o)->awaiting;
    return Py_NewRef(a ? a : Py_None);
}

inline PyObject* repr(PyObject* o) { return PyUnicode_FromFormat("<coroutine object %U at %p>", self(o)->qualname, o); }

inline PyTypeObject* createType() {
    static PyMethodDef methods[] = {
        {"send", reinterpret_cast<PyCFunction>(send), METH_O, nullptr},
        {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(throwInto)), METH_FASTCALL, nullptr},
        {"close", reinterpret_cast<PyCFunction>(close), METH_NOARGS, nullptr},
        {"__await__", reinterpret_cast<PyCFunction>(awaitMethod), METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        {"__name__", getName, nullptr, nullptr, nullptr},
        {"__qualname__", getQualname, nullptr, nullptr, nullptr},
        {"cr_running", getRunning, nullptr, nullptr, nullptr},
        {"cr_await", getAwait, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_finalize, reinterpret_cast<void*>(finalize)},
        {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(clear)},
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(iternext)},
        {Py_am_await, reinterpret_cast<void*>(await)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
        {0, nullptr},
    };
    static PyType_Spec typeDescription = {"support.native_coroutine", sizeof(CoroutineObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyObject* type = PyType_FromSpec(&typeDescription);
    if (type == nullptr) throwPythonError();
    py::object abc = steal(PyImport_ImportModule("collections.abc"));
    py::getattr(abc, "Coroutine").attr("register")(py::handle(type));
    return reinterpret_cast<PyTypeObject*>(type);
}

// One type per shared library, created on first use and kept for the life of the process.
inline PyTypeObject* coroutineType() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) type = createType();
    return type;
}

}  // namespace coroutine_detail

// A new coroutine object that runs `body`.
inline py::object makeCoroutine(std::unique_ptr<CoroutineBody> body, py::str name, py::str qualname) {
    PyTypeObject* type = coroutine_detail::coroutineType();
    auto* c = PyObject_GC_New(CoroutineObject, type);
    if (c == nullptr) throwPythonError();
    c->body = body.release();
    c->awaiting = nullptr;
    c->name = name.release().ptr();
    c->qualname = qualname.release().ptr();
    c->state = coroutine_detail::Created;
    PyObject_GC_Track(c);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c));
}

}  // namespace support

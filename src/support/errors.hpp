// The error boundary: no C++ exception ever crosses into the interpreter.
#pragma once

#include <new>
#include <stdexcept>

#include "support/python.hpp"

namespace support {

// Runs `body` (returning a new reference or NULL with a Python error set) and turns every C++
// exception into a Python exception. A Python error that the body left pending is kept unchanged.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
    return nullptr;
}

// The same for entry points that answer with an int status (module exec slots, tp_init, ...).
template <class Body>
int guardedStatus(Body&& body) noexcept {
    PyObject* r = guarded([&]() -> PyObject* {
        if (body() < 0) return nullptr;
        Py_RETURN_NONE;
    });
    if (r == nullptr) return -1;
    Py_DECREF(r);
    return 0;
}

}  // namespace support

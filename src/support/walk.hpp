// Small pieces of Python semantics that walks over documents and messages share.
#pragma once

#include <utility>

#include "support/python.hpp"
#include "support/stack.hpp"

namespace support {

// Enters the interpreter's recursion check for the life of the guard, so that a walk over a
// self-containing or very deep document raises RecursionError where Python code would, instead of
// overflowing the C stack.
class DepthGuard {
public:
    explicit DepthGuard(const char* where) {
        if (enterRecursiveCall(where)) throwPythonError();
    }
    ~DepthGuard() { Py_LeaveRecursiveCall(); }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

// The same check for a walk done in a loop: entered once per level as the walk goes down, and left
// for every level entered when the walk ends.
class DepthLevels {
public:
    DepthLevels() = default;
    ~DepthLevels() {
        while (levels_-- > 0) Py_LeaveRecursiveCall();
    }
    DepthLevels(const DepthLevels&) = delete;
    DepthLevels& operator=(const DepthLevels&) = delete;

    void enter(const char* where) {
        if (enterRecursiveCall(where)) throwPythonError();
        ++levels_;
    }

private:
    int levels_ = 0;
};

// A member of a mapping held by strong references, for walks that call back into Python.
struct Pair {
    py::object key;
    py::object value;
};

// Python's `item in container`.
inline bool contains(PyObject* container, PyObject* item) {
    int r = PySequence_Contains(container, item);
    if (r < 0) throwPythonError();
    return r != 0;
}

// The text an f-string inserts for `{value}`: format(value, "").
inline py::str formatted(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return py::reinterpret_borrow<py::str>(value);
    static PyObject* const emptySpec = intern("");
    return py::reinterpret_steal<py::str>(steal(PyObject_Format(value, emptySpec)).release());
}

namespace detail {
inline void appendPiece(py::list& pieces, const char* literal) { pieces.append(py::str(literal)); }
inline void appendPiece(py::list& pieces, PyObject* value) { pieces.append(formatted(value)); }
inline void appendPiece(py::list& pieces, py::handle value) { pieces.append(formatted(value.ptr())); }
}  // namespace detail

// Builds a message as an f-string would: literal pieces as they stand, every object in its
// formatted form. `message("Call config mutator ", name)` is f"Call config mutator {name}".
template <class... Pieces>
py::str message(Pieces&&... pieces) {
    py::list parts;
    (detail::appendPiece(parts, std::forward<Pieces>(pieces)), ...);
    static PyObject* const empty = intern("");
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(empty, parts.ptr())).release());
}

}  // namespace support

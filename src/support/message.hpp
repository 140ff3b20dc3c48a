// Message texts built as Python's f-strings build them.
#pragma once

#include <utility>

#include "support/python.hpp"

namespace support {

// The text an f-string inserts for `{value}`: format(value, "").
inline py::str formatted(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return py::reinterpret_borrow<py::str>(value);
    return py::reinterpret_steal<py::str>(steal(PyObject_Format(value, supportNames.empty)).release());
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
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(supportNames.empty, parts.ptr())).release());
}

}  // namespace support

// The text form of the configuration files: byte for byte what
// `json.dumps(obj, indent=4, sort_keys=True)` gives, without the standard library's pure-Python
// path (which `indent` forces).
//
// The walk follows the standard encoder step by step, so that every object gets the same text and
// every fault the same exception: the same isinstance() chain (str, None, True, False, int, float,
// list/tuple, dict, else not serialisable), int.__repr__ and float.__repr__ for numbers (also for
// subclasses), "NaN"/"Infinity"/"-Infinity" decided by `o != o` and `o == inf`, ASCII escapes,
// keys sorted with `sorted(d.items())`, the circular-reference check and the key-type error.
// Exact built-in types take native fast paths whose outcome cannot differ from that chain; every
// other object goes through the interpreter exactly as the standard encoder would.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/python.hpp"
#include "support/unpack.hpp"

namespace support::json_text {

namespace detail {

// Objects the walk needs, created once per shared library on first use and intentionally never
// released (the interpreter may outlive any destructor of ours).
struct Shared {
    PyObject* intRepr;      // int.__repr__
    PyObject* floatRepr;    // float.__repr__
    PyObject* encodeAscii;  // json.encoder.encode_basestring_ascii, for its error on non-str
    PyObject* inf;
    PyObject* negInf;
    PyObject* items;
    PyObject* dunderClass;
    PyObject* dunderName;
    PyObject* emptyText;
};

inline const Shared& shared() {
    static Shared* s = nullptr;
    if (s == nullptr) {
        py::object intRepr = steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyLong_Type), "__repr__"));
        py::object floatRepr =
            steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyFloat_Type), "__repr__"));
        py::object encoder = steal(PyImport_ImportModule("json.encoder"));
        py::object encodeAscii = steal(PyObject_GetAttrString(encoder.ptr(), "encode_basestring_ascii"));
        py::object inf = steal(PyFloat_FromDouble(HUGE_VAL));
        py::object negInf = steal(PyFloat_FromDouble(-HUGE_VAL));
        py::object emptyText = steal(PyUnicode_FromStringAndSize("", 0));
        auto* fresh = new Shared{intRepr.release().ptr(), floatRepr.release().ptr(), encodeAscii.release().ptr(),
                                 inf.release().ptr(),     negInf.release().ptr(),    intern("items"),
                                 intern("__class__"),     intern("__name__"),        emptyText.release().ptr()};
        s = fresh;
    }
    return *s;
}

// What the standard encoder decides for a value by its isinstance() chain.
enum class Kind { Str, None, True, False, Int, Float, Sequence, Dict, Other };

inline bool isInstanceOf(PyObject* o, PyTypeObject* type) {
    return isInstance(o, reinterpret_cast<PyObject*>(type));
}

// The chain of a value (the encoder's `_iterencode`). Exact built-in types answer without asking
// the interpreter: their `__class__` is their type, so isinstance() cannot say otherwise. Anything
// else is asked exactly as Python asks (isinstance() consults an overridden `__class__`).
inline Kind classify(PyObject* o) {
    if (PyUnicode_Check(o)) return Kind::Str;  // the type test succeeds before any __class__ lookup
    if (o == Py_None) return Kind::None;
    if (o == Py_True) return Kind::True;
    if (o == Py_False) return Kind::False;
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyLong_Type) return Kind::Int;
    if (type == &PyFloat_Type) return Kind::Float;
    if (type == &PyList_Type || type == &PyTuple_Type) return Kind::Sequence;
    if (type == &PyDict_Type) return Kind::Dict;
    if (isInstanceOf(o, &PyUnicode_Type)) return Kind::Str;
    if (isInstanceOf(o, &PyLong_Type)) return Kind::Int;
    if (isInstanceOf(o, &PyFloat_Type)) return Kind::Float;
    if (isInstanceOf(o, &PyList_Type) || isInstanceOf(o, &PyTuple_Type)) return Kind::Sequence;
    if (isInstanceOf(o, &PyDict_Type)) return Kind::Dict;
    return Kind::Other;
}

// The chain of a dict key: str, float, True, False, None, int; anything else is refused.
inline Kind classifyKey(PyObject* k) {
    if (PyUnicode_Check(k)) return Kind::Str;
    if (Py_TYPE(k) == &PyFloat_Type) return Kind::Float;
    if (k == Py_True) return Kind::True;
    if (k == Py_False) return Kind::False;
    if (k == Py_None) return Kind::None;
    if (Py_TYPE(k) == &PyLong_Type) return Kind::Int;
    if (isInstanceOf(k, &PyUnicode_Type)) return Kind::Str;
    if (isInstanceOf(k, &PyFloat_Type)) return Kind::Float;
    if (isInstanceOf(k, &PyLong_Type)) return Kind::Int;
    return Kind::Other;
}

// `o.__class__.__name__`, formatted as an f-string would.
inline py::object className(PyObject* o) {
    const Shared& s = shared();
    py::object cls = getAttr(o, s.dunderClass);
    py::object name = getAttr(cls.ptr(), s.dunderName);
    return steal(PyObject_Format(name.ptr(), s.emptyText));
}

inline bool unicodeLess(PyObject* a, PyObject* b) {
    const int ka = PyUnicode_KIND(a), kb = PyUnicode_KIND(b);
    const Py_ssize_t la = PyUnicode_GET_LENGTH(a), lb = PyUnicode_GET_LENGTH(b);
    const Py_ssize_t n = la < lb ? la : lb;
    if (ka == PyUnicode_1BYTE_KIND && kb == PyUnicode_1BYTE_KIND) {
        int r = std::memcmp(PyUnicode_1BYTE_DATA(a), PyUnicode_1BYTE_DATA(b), static_cast<size_t>(n));
        return r != 0 ? r < 0 : la < lb;
    }
    const void* da = PyUnicode_DATA(a);
    const void* db = PyUnicode_DATA(b);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ca = PyUnicode_READ(ka, da, i), cb = PyUnicode_READ(kb, db, i);
        if (ca != cb) return ca < cb;
    }
    return la < lb;
}

struct Item {
    py::object key;
    py::object value;
};

}  // namespace detail

class Encoder {
public:
    Encoder() { out_.reserve(4096); }

    // The whole text of `obj`, as `json.dumps(obj, indent=4, sort_keys=True)` gives it.
    py::object dumps(PyObject* obj) {
        out_.clear();
        markers_.clear();
        // json.dumps answers a text at the top level before it starts the walk; the outcome is
        // the same as the walk's.
        value(obj, 0);
        PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(out_.size()), 127);
        if (text == nullptr) throwPythonError();
        std::memcpy(PyUnicode_1BYTE_DATA(text), out_.data(), out_.size());
        return py::reinterpret_steal<py::object>(text);
    }

    // The text as bytes in a buffer (ASCII only), for callers that write it out themselves.
    const std::string& encode(PyObject* obj) {
        out_.clear();
        markers_.clear();
        value(obj, 0);
        return out_;
    }

private:
    using Kind = detail::Kind;

    std::string out_;
    std::vector<PyObject*> markers_;  // containers on the current path (the encoder's markers)

    void newline(int level) {
        out_.push_back('\n');
        out_.append(static_cast<size_t>(level) * 4, ' ');
    }

    // Python's recursion limit guards the depth, as the standard encoder's frames do.
    struct DepthGuard {
        DepthGuard() {
            if (Py_EnterRecursiveCall(" while encoding a JSON object")) throwPythonError();
        }
        ~DepthGuard() { Py_LeaveRecursiveCall(); }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;
    };

    void pushMarker(PyObject* o) {
        if (std::find(markers_.begin(), markers_.end(), o) != markers_.end()) {
            PyErr_SetString(PyExc_ValueError, "Circular reference detected");
            throwPythonError();
        }
        markers_.push_back(o);
    }

    void popMarker() { markers_.pop_back(); }

    void appendPyText(PyObject* text) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text, &size);
        if (data == nullptr) throwPythonError();
        out_.append(data, static_cast<size_t>(size));
    }

    void escape(Py_UCS4 c) {
        static const char hex[] = "0123456789abcdef";
        out_.push_back('\\');
        switch (c) {
            case '\\': out_.push_back('\\'); return;
            case '"': out_.push_back('"'); return;
            case '\b': out_.push_back('b'); return;
            case '\f': out_.push_back('f'); return;
            case '\n': out_.push_back('n'); return;
            case '\r': out_.push_back('r'); return;
            case '\t': out_.push_back('t'); return;
            default: break;
        }
        if (c >= 0x10000) {
            const Py_UCS4 high = Py_UNICODE_HIGH_SURROGATE(c);
            const char u[] = {'u', hex[(high >> 12) & 0xf], hex[(high >> 8) & 0xf], hex[(high >> 4) & 0xf],
                              hex[high & 0xf], '\\'};
            out_.append(u, sizeof u);
            c = Py_UNICODE_LOW_SURROGATE(c);
        }
        const char u[] = {'u', hex[(c >> 12) & 0xf], hex[(c >> 8) & 0xf], hex[(c >> 4) & 0xf], hex[c & 0xf]};
        out_.append(u, sizeof u);
    }

    static bool plain(Py_UCS4 c) { return c >= ' ' && c <= '~' && c != '\\' && c != '"'; }

    // encode_basestring_ascii: the text quoted, everything outside printable ASCII escaped.
    void string(PyObject* s) {
        if (!PyUnicode_Check(s)) {
            // An object that only claims to be a str: the standard encoder's escaping function
            // refuses it, with its own message.
            py::object text = call(detail::shared().encodeAscii, s);
            appendPyText(text.ptr());
            return;
        }
        if (PyUnicode_READY(s) < 0) throwPythonError();
        const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
        const int kind = PyUnicode_KIND(s);
        out_.push_back('"');
        if (kind == PyUnicode_1BYTE_KIND) {
            const Py_UCS1* data = PyUnicode_1BYTE_DATA(s);
            Py_ssize_t start = 0;
            for (Py_ssize_t i = 0; i < length; ++i) {
                if (plain(data[i])) continue;
                out_.append(reinterpret_cast<const char*>(data) + start, static_cast<size_t>(i - start));
                escape(data[i]);
                start = i + 1;
            }
            out_.append(reinterpret_cast<const char*>(data) + start, static_cast<size_t>(length - start));
        } else {
            const void* data = PyUnicode_DATA(s);
            for (Py_ssize_t i = 0; i < length; ++i) {
                Py_UCS4 c = PyUnicode_READ(kind, data, i);
                if (plain(c))
                    out_.push_back(static_cast<char>(c));
                else
                    escape(c);
            }
        }
        out_.push_back('"');
    }

    // int.__repr__ of the value, also for subclasses that override __repr__ (IntEnum).
    void integer(PyObject* o) {
        if (!PyLong_Check(o)) {
            appendPyText(call(detail::shared().intRepr, o).ptr());
            return;
        }
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow != 0) {
            // Beyond 64 bits: the interpreter's own conversion, with its digit limit.
            appendPyText(steal(PyLong_Type.tp_repr(o)).ptr());
            return;
        }
        if (v == -1 && PyErr_Occurred()) throwPythonError();
        char buffer[24];
        char* end = buffer + sizeof buffer;
        char* p = end;
        unsigned long long magnitude = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                             : static_cast<unsigned long long>(v);
        do {
            *--p = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (v < 0) *--p = '-';
        out_.append(p, static_cast<size_t>(end - p));
    }

    void floatRepr(PyObject* o) {
        if (!PyFloat_Check(o)) {
            appendPyText(call(detail::shared().floatRepr, o).ptr());
            return;
        }
        finiteRepr(PyFloat_AS_DOUBLE(o));
    }

    // float.__repr__ of a finite value: the shortest digits that read back as the same double,
    // laid out as the interpreter does (exponent form below 1e-4 and from 1e16 on).
    void finiteRepr(double v) {
        if (v > -1e16 && v < 1e16 && v == static_cast<double>(static_cast<long long>(v))) {
            // Whole numbers, the common case of a configuration: the integer and ".0".
            const long long whole = static_cast<long long>(v);
            if (whole == 0 && std::signbit(v)) out_.push_back('-');
            char buffer[24];
            auto r = std::to_chars(buffer, buffer + sizeof buffer, whole);
            out_.append(buffer, r.ptr);
            out_.append(".0");
            return;
        }
        char buffer[40];
        std::to_chars_result r{buffer, std::errc::value_too_large};
        if (std::isfinite(v)) r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
        if (r.ec != std::errc()) {
            // Not finite (a subclass whose comparisons hide it): the interpreter's own text.
            char* text = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (text == nullptr) throwPythonError();
            out_.append(text);
            PyMem_Free(text);
            return;
        }
        // buffer: [-]d[.ddd]e(+|-)xx
        const char* p = buffer;
        const char* end = r.ptr;
        if (*p == '-') out_.push_back(*p++);
        const char* e = std::find(p, end, 'e');
        char digits[24];
        int count = 0;
        for (const char* q = p; q < e; ++q)
            if (*q != '.') digits[count++] = *q;
        int exponent = 0;
        for (const char* q = e + 2; q < end; ++q) exponent = exponent * 10 + (*q - '0');
        if (e[1] == '-') exponent = -exponent;
        const int point = exponent + 1;  // digits are 0.d1d2... times 10**point
        if (point <= -4 || point > 16) {
            out_.push_back(digits[0]);
            if (count > 1) {
                out_.push_back('.');
                out_.append(digits + 1, static_cast<size_t>(count - 1));
            }
            out_.push_back('e');
            out_.push_back(exponent < 0 ? '-' : '+');
            const int magnitude = exponent < 0 ? -exponent : exponent;
            if (magnitude < 10) out_.push_back('0');
            out_.append(std::to_string(magnitude));
        } else if (point <= 0) {
            out_.append("0.");
            out_.append(static_cast<size_t>(-point), '0');
            out_.append(digits, static_cast<size_t>(count));
        } else if (point >= count) {
            out_.append(digits, static_cast<size_t>(count));
            out_.append(static_cast<size_t>(point - count), '0');
            out_.append(".0");
        } else {
            out_.append(digits, static_cast<size_t>(point));
            out_.push_back('.');
            out_.append(digits + point, static_cast<size_t>(count - point));
        }
    }

    static bool truth(PyObject* comparison) {
        py::object result = steal(comparison);
        return isTrue(result.ptr());
    }

    // The encoder's floatstr: the specials by `o != o`, `o == inf`, `o == -inf`, else float.__repr__.
    void floating(PyObject* o) {
        PyTypeObject* type = Py_TYPE(o);
        if (type == &PyFloat_Type ||
            (PyFloat_Check(o) && type->tp_richcompare == PyFloat_Type.tp_richcompare)) {
            const double v = PyFloat_AS_DOUBLE(o);
            if (std::isnan(v)) {
                out_.append("NaN");
            } else if (std::isinf(v)) {
                out_.append(v > 0 ? "Infinity" : "-Infinity");
            } else {
                floatRepr(o);
            }
            return;
        }
        const detail::Shared& s = detail::shared();
        if (truth(PyObject_RichCompare(o, o, Py_NE)))
            out_.append("NaN");
        else if (truth(PyObject_RichCompare(o, s.inf, Py_EQ)))
            out_.append("Infinity");
        else if (truth(PyObject_RichCompare(o, s.negInf, Py_EQ)))
            out_.append("-Infinity");
        else
            floatRepr(o);
    }

    // A value inside a list or dict: scalars in place, containers and the rest through `value`.
    void member(PyObject* v, int level) {
        switch (detail::classify(v)) {
            case Kind::Str: string(v); return;
            case Kind::None: out_.append("null"); return;
            case Kind::True: out_.append("true"); return;
            case Kind::False: out_.append("false"); return;
            case Kind::Int: integer(v); return;
            case Kind::Float: floating(v); return;
            case Kind::Sequence: sequence(v, level); return;
            case Kind::Dict: dict(v, level); return;
            case Kind::Other: value(v, level); return;
        }
    }

    void value(PyObject* o, int level) {
        switch (detail::classify(o)) {
            case Kind::Str: string(o); return;
            case Kind::None: out_.append("null"); return;
            case Kind::True: out_.append("true"); return;
            case Kind::False: out_.append("false"); return;
            case Kind::Int: integer(o); return;
            case Kind::Float: floating(o); return;
            case Kind::Sequence: sequence(o, level); return;
            case Kind::Dict: dict(o, level); return;
            case Kind::Other: break;
        }
        pushMarker(o);
        py::object name = detail::className(o);
        PyErr_Format(PyExc_TypeError, "Object of type %U is not JSON serializable", name.ptr());
        throwPythonError();
    }

    void sequence(PyObject* seq, int level) {
        const bool exactList = PyList_CheckExact(seq);
        const bool exactTuple = PyTuple_CheckExact(seq);
        bool empty;
        if (exactList)
            empty = PyList_GET_SIZE(seq) == 0;
        else if (exactTuple)
            empty = PyTuple_GET_SIZE(seq) == 0;
        else
            empty = !isTrue(seq);
        if (empty) {
            out_.append("[]");
            return;
        }
        DepthGuard depth;
        pushMarker(seq);
        out_.push_back('[');
        ++level;
        bool first = true;
        auto one = [&](PyObject* item) {
            if (!first) out_.push_back(',');
            first = false;
            newline(level);
            member(item, level);
        };
        if (exactList) {
            // Index by index against the live size, as the list iterator does: code run for a
            // member (a subclass's comparison, say) may change the list.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
                py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq, i));
                one(item.ptr());
            }
        } else if (exactTuple) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq); ++i) one(PyTuple_GET_ITEM(seq, i));
        } else {
            py::object it = steal(PyObject_GetIter(seq));
            for (;;) {
                PyObject* next = PyIter_Next(it.ptr());
                if (next == nullptr) {
                    if (PyErr_Occurred()) throwPythonError();
                    break;
                }
                py::object item = py::reinterpret_steal<py::object>(next);
                one(item.ptr());
            }
        }
        --level;
        newline(level);
        out_.push_back(']');
        popMarker();
    }

    // `sorted(dct.items())`. An exact dict whose keys are all exact str is sorted natively: its
    // keys are distinct, so the pairs compare by key alone, in code-point order. Anything else is
    // sorted by the interpreter, with its comparisons and errors.
    static void sortedItems(PyObject* d, std::vector<detail::Item>& items) {
        if (PyDict_CheckExact(d)) {
            items.reserve(static_cast<size_t>(PyDict_GET_SIZE(d)));
            bool allText = true;
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(d, &pos, &k, &v)) {
                allText = allText && PyUnicode_CheckExact(k);
                items.push_back({py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(v)});
            }
            if (allText) {
                for (auto& item : items)
                    if (PyUnicode_READY(item.key.ptr()) < 0) throwPythonError();
                std::sort(items.begin(), items.end(), [](const detail::Item& a, const detail::Item& b) {
                    return detail::unicodeLess(a.key.ptr(), b.key.ptr());
                });
                return;
            }
            py::list pairs(items.size());
            for (size_t i = 0; i < items.size(); ++i)
                PyList_SET_ITEM(pairs.ptr(), static_cast<Py_ssize_t>(i),
                                steal(PyTuple_Pack(2, items[i].key.ptr(), items[i].value.ptr())).release().ptr());
            items.clear();
            if (PyList_Sort(pairs.ptr()) < 0) throwPythonError();
            fromPairs(pairs.ptr(), items);
            return;
        }
        py::object view = callMethod(d, detail::shared().items);
        py::object pairs = steal(PySequence_List(view.ptr()));
        if (PyList_Sort(pairs.ptr()) < 0) throwPythonError();
        fromPairs(pairs.ptr(), items);
    }

    static void fromPairs(PyObject* pairs, std::vector<detail::Item>& items) {
        // Our own list: no code outside can reach it, but unpacking may run code, so hold refs.
        const Py_ssize_t n = PyList_GET_SIZE(pairs);
        items.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object pair = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(pairs, i));
            items.push_back({py::object(), py::object()});
            unpackPair(pair.ptr(), items.back().key, items.back().value);
        }
    }

    void keyText(PyObject* key) {
        switch (detail::classifyKey(key)) {
            case Kind::Str: string(key); return;
            // floatstr / int.__repr__ give plain ASCII, which the escaping only quotes.
            case Kind::Float:
                out_.push_back('"');
                floating(key);
                out_.push_back('"');
                return;
            case Kind::True: out_.append("\"true\""); return;
            case Kind::False: out_.append("\"false\""); return;
            case Kind::None: out_.append("\"null\""); return;
            case Kind::Int:
                out_.push_back('"');
                integer(key);
                out_.push_back('"');
                return;
            default: break;
        }
        py::object name = detail::className(key);
        PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %U", name.ptr());
        throwPythonError();
    }

    void dict(PyObject* d, int level) {
        const bool empty = PyDict_CheckExact(d) ? PyDict_GET_SIZE(d) == 0 : !isTrue(d);
        if (empty) {
            out_.append("{}");
            return;
        }
        DepthGuard depth;
        pushMarker(d);
        out_.push_back('{');
        ++level;
        std::vector<detail::Item> items;
        sortedItems(d, items);
        bool first = true;
        for (const auto& item : items) {
            if (!first) out_.push_back(',');
            first = false;
            newline(level);
            keyText(item.key.ptr());
            out_.append(": ");
            member(item.value.ptr(), level);
        }
        --level;
        newline(level);
        out_.push_back('}');
        popMarker();
    }
};

// `json.dumps(obj, indent=4, sort_keys=True)`.
inline py::object dumps(PyObject* obj) {
    Encoder encoder;
    return encoder.dumps(obj);
}

}  // namespace support::json_text

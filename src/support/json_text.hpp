// The JSON text the package writes, in the form of the standard encoder with an indent: byte for
// byte what `json.dumps(obj, indent=4, sort_keys=True)` gives (the configuration files, `sorted`)
// and what `json.dumps(obj, indent=2)` gives (the upgrade writer, `documentOrder`), without the
// standard library's pure-Python encoder, which an indent selects on CPython 3.10.
//
// The walk follows that encoder step by step, so that every object gets the same text and every
// fault the same exception: the same isinstance() chain (str, None, True, False, int, float,
// list/tuple, dict, else not serialisable), int.__repr__ and float.__repr__ for numbers (also for
// subclasses), "NaN"/"Infinity"/"-Infinity" decided by `o != o` and `o == inf`, ASCII escapes,
// keys sorted with `sorted(d.items())` or taken from `d.items()` in its order, the
// circular-reference check and the key-type error. Exact built-in types take native fast paths
// whose outcome cannot differ from that chain; every other object goes through the interpreter
// exactly as the standard encoder would. (From 3.13 on, json.dumps with an indent takes the C
// encoder, whose rules differ for objects beyond plain documents; the text of plain documents is
// the same.)
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/depth_guard.hpp"
#include "support/python.hpp"
#include "support/unpack.hpp"

namespace support::json_text {

// The options of json.dumps that the package's texts use.
struct Format {
    int indent;     // spaces per nesting level
    bool sortKeys;  // members in key order, else in the dict's own order
};

// `json.dumps(obj, indent=4, sort_keys=True)`: the configuration files and their copies.
inline constexpr Format sorted{4, true};
// `json.dumps(obj, indent=2)`: the documents of the upgrade writer.
inline constexpr Format documentOrder{2, false};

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

// A character that encode_basestring_ascii writes as it stands.
constexpr bool plain(Py_UCS4 c) { return c >= ' ' && c <= '~' && c != '\\' && c != '"'; }

// plain() of every one-byte character, looked up in the scan of one-byte texts (the keys and
// values of a configuration). Bench figure 4: the scan is the largest part of a save; the table
// takes about 35000 of its 575000 instructions off.
struct PlainTable {
    bool plain[256];
    constexpr PlainTable() : plain() {
        for (int c = 0; c < 256; ++c) plain[c] = detail::plain(static_cast<Py_UCS4>(c));
    }
};
inline constexpr PlainTable plainByte{};

}  // namespace detail

class Encoder {
public:
    explicit Encoder(Format format = sorted) : format_(format) { out_.reserve(4096); }

    // The whole text of `obj`, as json.dumps gives it.
    py::object dumps(PyObject* obj) {
        encode(obj);
        PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(out_.size()), 127);
        if (text == nullptr) throwPythonError();
        std::memcpy(PyUnicode_1BYTE_DATA(text), out_.data(), out_.size());
        return py::reinterpret_steal<py::object>(text);
    }

    // The text as bytes in a buffer (ASCII only), for callers that write it out themselves.
    const std::string& encode(PyObject* obj) {
        out_.clear();
        markers_.clear();
        // json.dumps answers a text at the top level before it starts the walk; the outcome is
        // the same as the walk's.
        value(obj, 0);
        return out_;
    }

private:
    using Kind = detail::Kind;

    Format format_;
    std::string out_;
    std::vector<PyObject*> markers_;  // containers on the current path (the encoder's markers)

    // A line break and the indent of `level`, in one append where the indent is not too wide
    // (bench figure 4: about 12000 of a save's instructions fewer than two appends).
    void newline(int level) {
        static constexpr char breakAndSpaces[] =
            "\n                                                                "
            "                                                                ";
        const size_t width = static_cast<size_t>(level) * static_cast<size_t>(format_.indent);
        if (width < sizeof breakAndSpaces - 1) {
            out_.append(breakAndSpaces, width + 1);
            return;
        }
        out_.push_back('\n');
        out_.append(width, ' ');
    }

    // Python's recursion limit guards the depth, as the standard encoder's frames do.
    static constexpr const char* kDepthContext = " while encoding a JSON object";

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

    static bool plain(Py_UCS4 c) { return detail::plain(c); }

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
                if (detail::plainByte.plain[data[i]]) continue;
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
        appendWhole(v);
    }

    // The decimal digits of `v`, as int.__repr__ writes them.
    void appendWhole(long long v) {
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

    // float.__repr__ of the value, also for subclasses that override __repr__: the interpreter's
    // own text. A whole number below 1e16, the floats of a configuration, has the digits of the
    // integer and ".0" as its text: bench figure 4 spends 0.005 ms (8 %) more on its 72 floats
    // when PyOS_double_to_string writes them too (75 ns against 1 ns each).
    void floatRepr(PyObject* o) {
        if (!PyFloat_Check(o)) {
            appendPyText(call(detail::shared().floatRepr, o).ptr());
            return;
        }
        const double v = PyFloat_AS_DOUBLE(o);
        const bool whole = v > -1e16 && v < 1e16 && v == static_cast<double>(static_cast<long long>(v));
        if (whole && !(v == 0 && std::signbit(v))) {
            appendWhole(static_cast<long long>(v));
            out_.append(".0");
            return;
        }
        char* text = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (text == nullptr) throwPythonError();
        out_.append(text);
        PyMem_Free(text);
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
            case Kind::Other: notSerialisable(o);
        }
    }

    // The encoder's `default`: it marks the object, then refuses it.
    [[noreturn]] __attribute__((noinline)) void notSerialisable(PyObject* o) {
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
        DepthGuard depth(kDepthContext);
        pushMarker(seq);
        out_.push_back('[');
        ++level;
        bool first = true;
        auto one = [&](PyObject* item) {
            if (!first) out_.push_back(',');
            first = false;
            newline(level);
            value(item, level);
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

    // `sorted(dct.items())`. An exact dict whose keys are all exact str is sorted natively into
    // `native`: its keys are distinct, so the pairs compare by key alone, in code-point order.
    // Anything else is sorted by the interpreter, with its comparisons and errors, into the list
    // returned (empty when the native sort was taken).
    static py::object sortedItems(PyObject* d, std::vector<Pair>& native) {
        py::object pairs;
        if (PyDict_CheckExact(d)) {
            native.reserve(static_cast<size_t>(PyDict_GET_SIZE(d)));
            bool allText = true;
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(d, &pos, &k, &v)) {
                allText = allText && PyUnicode_CheckExact(k);
                native.push_back({py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(v)});
            }
            if (allText) {
                for (auto& item : native)
                    if (PyUnicode_READY(item.key.ptr()) < 0) throwPythonError();
                std::sort(native.begin(), native.end(), [](const Pair& a, const Pair& b) {
                    return detail::unicodeLess(a.key.ptr(), b.key.ptr());
                });
                return pairs;
            }
            pairs = steal(PyList_New(static_cast<Py_ssize_t>(native.size())));
            for (size_t i = 0; i < native.size(); ++i)
                PyList_SET_ITEM(pairs.ptr(), static_cast<Py_ssize_t>(i),
                                steal(PyTuple_Pack(2, native[i].key.ptr(), native[i].value.ptr())).release().ptr());
            native.clear();
        } else {
            py::object view = callMethod(d, detail::shared().items);
            pairs = steal(PySequence_List(view.ptr()));
        }
        if (PyList_Sort(pairs.ptr()) < 0) throwPythonError();
        return pairs;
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
        DepthGuard depth(kDepthContext);
        pushMarker(d);
        out_.push_back('{');
        ++level;
        bool first = true;
        auto member = [&](PyObject* key, PyObject* v) {
            if (!first) out_.push_back(',');
            first = false;
            newline(level);
            keyText(key);
            out_.append(": ");
            value(v, level);
        };
        // `for key, value in items`: each pair is unpacked when its turn comes.
        auto unpacked = [&](PyObject* pair) {
            py::object key, v;
            unpackPair(pair, key, v);
            member(key.ptr(), v.ptr());
        };
        if (format_.sortKeys) {
            std::vector<Pair> native;
            py::object pairs = sortedItems(d, native);
            if (pairs) {
                // Our own list, which no other code can reach.
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i)
                    unpacked(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(pairs.ptr(), i)).ptr());
            } else {
                for (const Pair& item : native) member(item.key.ptr(), item.value.ptr());
            }
        } else {
            // `dct.items()` in its order, through the dict's own method and iterator, whose checks
            // for a dict changed meanwhile apply.
            py::object view = callMethod(d, detail::shared().items);
            py::object it = steal(PyObject_GetIter(view.ptr()));
            while (PyObject* next = PyIter_Next(it.ptr())) {
                py::object pair = py::reinterpret_steal<py::object>(next);
                unpacked(pair.ptr());
            }
            if (PyErr_Occurred()) throwPythonError();
        }
        --level;
        newline(level);
        out_.push_back('}');
        popMarker();
    }
};

// The text of `obj` in the given form: `json.dumps(obj, indent=4, sort_keys=True)` by default.
inline py::object dumps(PyObject* obj, Format format = sorted) {
    Encoder encoder(format);
    return encoder.dumps(obj);
}

}  // namespace support::json_text

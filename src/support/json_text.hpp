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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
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

// Objects the walk needs, made at the first encoding and kept for the life of the process.
struct EncoderObjects {
    PyObject* intRepr;      // int.__repr__
    PyObject* floatRepr;    // float.__repr__
    PyObject* encodeAscii;  // json.encoder.encode_basestring_ascii, for its error on non-str
    PyObject* inf;
    PyObject* negInf;
};
inline NameTable<EncoderObjects> encoderObjects;

inline void fillEncoderObjects(EncoderObjects& n) {
    n.intRepr = steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyLong_Type), "__repr__")).release().ptr();
    n.floatRepr = steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyFloat_Type), "__repr__")).release().ptr();
    py::object encoder = steal(PyImport_ImportModule("json.encoder"));
    n.encodeAscii = steal(PyObject_GetAttrString(encoder.ptr(), "encode_basestring_ascii")).release().ptr();
    n.inf = steal(PyFloat_FromDouble(HUGE_VAL)).release().ptr();
    n.negInf = steal(PyFloat_FromDouble(-HUGE_VAL)).release().ptr();
}

inline const EncoderObjects& shared() {
    encoderObjects.fill(fillEncoderObjects);
    return encoderObjects;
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
    py::object cls = getAttr(o, supportNames.dunderClass);
    py::object name = getAttr(cls.ptr(), supportNames.dunderName);
    return steal(PyObject_Format(name.ptr(), supportNames.empty));
}

inline bool unicodeLess(PyObject* a, PyObject* b) {
    const int ka = PyUnicode_KIND(a), kb = PyUnicode_KIND(b);
    const Py_ssize_t la = PyUnicode_GET_LENGTH(a), lb = PyUnicode_GET_LENGTH(b);
    const Py_ssize_t n = la < lb ? la : lb;
    if (ka == PyUnicode_1BYTE_KIND && kb == PyUnicode_1BYTE_KIND) {
        const Py_UCS1* da = PyUnicode_1BYTE_DATA(a);
        const Py_UCS1* db = PyUnicode_1BYTE_DATA(b);
        if (n > 0 && da[0] != db[0]) return da[0] < db[0];
        int r = std::memcmp(da, db, static_cast<size_t>(n));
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
// values of a configuration, where the scan is the largest part of a save: bench figure 4).
struct PlainTable {
    bool plain[256];
    constexpr PlainTable() : plain() {
        for (int c = 0; c < 256; ++c) plain[c] = detail::plain(static_cast<Py_UCS4>(c));
    }
};
inline constexpr PlainTable plainByte{};

// Whether any byte of `w` is not plain(): below ' ', above '~', '"' or '\\' (tests on every byte
// of a machine word at once; each is exact, not only a hint).
using Word = uintptr_t;
inline bool anyNotPlain(Word w) {
    constexpr Word ones = ~Word(0) / 255;
    constexpr Word high = ones * 0x80;
    auto anyZero = [](Word v) { return (v - ones) & ~v & high; };
    const Word below = (w - ones * ' ') & ~w & high;
    const Word above = ((w + ones * (0x7f - '~')) | w) & high;
    return (below | above | anyZero(w ^ (ones * '"')) | anyZero(w ^ (ones * '\\'))) != 0;
}

// The text being written: a byte buffer whose appends are inlined (a save makes tens of thousands
// of them), begun at the size of the previous text written in this library, so that a save grows
// it rarely.
class TextBuffer {
public:
    TextBuffer() {
        const size_t initial = lastSize() + lastSize() / 8 + 256;
        begin_ = static_cast<char*>(std::malloc(initial));
        if (begin_ == nullptr) throw std::bad_alloc();
        end_ = begin_;
        limit_ = begin_ + initial;
    }
    ~TextBuffer() {
        lastSize() = size();
        std::free(begin_);
    }
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    const char* data() const { return begin_; }
    size_t size() const { return static_cast<size_t>(end_ - begin_); }

    __attribute__((always_inline)) void push_back(char c) {
        if (end_ == limit_) grow(1);
        *end_++ = c;
    }
    __attribute__((always_inline)) void append(const char* text, size_t n) {
        if (static_cast<size_t>(limit_ - end_) < n) grow(n);
        std::memcpy(end_, text, n);
        end_ += n;
    }
    // A literal, copied with its length known where it is written.
    template <size_t N>
    void append(const char (&text)[N]) {
        append(text, N - 1);
    }
    void append(size_t n, char c) {
        if (static_cast<size_t>(limit_ - end_) < n) grow(n);
        std::memset(end_, c, n);
        end_ += n;
    }
    // Room for `n` more bytes at the end, to be written in place and then taken by advance().
    __attribute__((always_inline)) char* room(size_t n) {
        if (static_cast<size_t>(limit_ - end_) < n) grow(n);
        return end_;
    }
    void advance(size_t n) { end_ += n; }
    // The first `n` bytes of `block`, copied as the whole block (a copy of known size, inlined):
    // the bytes past `n` are written into room the buffer has, and overwritten by what follows.
    template <size_t N>
    __attribute__((always_inline)) void appendPrefix(const char (&block)[N], size_t n) {
        if (static_cast<size_t>(limit_ - end_) < N) grow(N);
        std::memcpy(end_, block, N);
        end_ += n;
    }

private:
    char* begin_;
    char* end_;
    char* limit_;

    static size_t& lastSize() {
        static size_t size = 4096;
        return size;
    }

    __attribute__((noinline)) void grow(size_t more) {
        const size_t used = size();
        const size_t capacity = static_cast<size_t>(limit_ - begin_);
        const size_t wanted = used + more > 2 * capacity ? used + more : 2 * capacity;
        char* fresh = static_cast<char*>(std::realloc(begin_, wanted));
        if (fresh == nullptr) throw std::bad_alloc();
        begin_ = fresh;
        end_ = fresh + used;
        limit_ = fresh + wanted;
    }
};

}  // namespace detail

class Encoder {
public:
    explicit Encoder(Format format = sorted) : format_(format) {}

    // The whole text of `obj`, as json.dumps gives it. One encoder writes one text.
    py::object dumps(PyObject* obj) {
        // json.dumps answers a text at the top level before it starts the walk; the outcome is
        // the same as the walk's.
        value(obj, 0);
        PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(out_.size()), 127);
        if (text == nullptr) throwPythonError();
        std::memcpy(PyUnicode_1BYTE_DATA(text), out_.data(), out_.size());
        return py::reinterpret_steal<py::object>(text);
    }

private:
    using Kind = detail::Kind;

    Format format_;
    detail::TextBuffer out_;
    std::vector<PyObject*> markers_;  // containers on the current path (the encoder's markers)
    std::vector<Pair> items_;         // the sorted members of the dicts on the current path, held

    // A line break and the indent of `level`, in one append where the indent is not too wide
    // (bench figure 4, the save, writes one per member).
    void newline(int level) {
        static constexpr char breakAndSpaces[64] =
            "\n                                                              ";
        const size_t width = static_cast<size_t>(level) * static_cast<size_t>(format_.indent);
        if (width < sizeof breakAndSpaces) {
            out_.appendPrefix(breakAndSpaces, width + 1);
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
            // Copied word by word while every byte is plain (the last word overlapping the one
            // before it, a text shorter than a word byte by byte), straight into the buffer;
            // from the first word that holds another byte on, byte by byte with the escapes.
            const Py_UCS1* const data = PyUnicode_1BYTE_DATA(s);
            const size_t n = static_cast<size_t>(length);
            char* const o = out_.room(n + 1);
            size_t done = 0;  // bytes checked and copied
            if (n >= sizeof(detail::Word)) {
                detail::Word w;
                for (; done + sizeof w <= n; done += sizeof w) {
                    std::memcpy(&w, data + done, sizeof w);
                    if (detail::anyNotPlain(w)) break;
                    std::memcpy(o + done, &w, sizeof w);
                }
                if (done + sizeof w > n && done < n) {
                    std::memcpy(&w, data + n - sizeof w, sizeof w);
                    if (!detail::anyNotPlain(w)) {
                        std::memcpy(o + n - sizeof w, &w, sizeof w);
                        done = n;
                    }
                }
            } else {
                for (; done < n && detail::plainByte.plain[data[done]]; ++done) o[done] = static_cast<char>(data[done]);
            }
            if (done == n) {
                o[n] = '"';
                out_.advance(n + 1);
                return;
            }
            out_.advance(done);
            const Py_UCS1* const end = data + n;
            const Py_UCS1* start = data + done;
            for (const Py_UCS1* p = start; p < end; ++p) {
                if (detail::plainByte.plain[*p]) continue;
                out_.append(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
                escape(*p);
                start = p + 1;
            }
            out_.append(reinterpret_cast<const char*>(start), static_cast<size_t>(end - start));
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
    // integer and ".0" as its text, written here without PyOS_double_to_string (bench figure 4,
    // the save).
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
        out_.append(text, std::strlen(text));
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
                if (v > 0)
                    out_.append("Infinity");
                else
                    out_.append("-Infinity");
            } else {
                floatRepr(o);
            }
            return;
        }
        const detail::EncoderObjects& s = detail::shared();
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

    // `sorted(dct.items())`. An exact dict whose keys are all exact str is sorted natively onto
    // the end of `items_`: its keys are distinct, so the pairs compare by key alone, in code-point
    // order (a dict already in that order, as a loaded file is, is only checked). Anything else is
    // sorted by the interpreter, with its comparisons and errors, into the list returned (empty
    // when the native sort was taken).
    py::object sortedItems(PyObject* d) {
        py::object pairs;
        const size_t base = items_.size();
        if (PyDict_CheckExact(d)) {
            items_.reserve(base + static_cast<size_t>(PyDict_GET_SIZE(d)));
            bool allText = true;
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(d, &pos, &k, &v)) {
                allText = allText && PyUnicode_CheckExact(k);
                items_.push_back({py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(v)});
            }
            const auto begin = items_.begin() + static_cast<std::ptrdiff_t>(base);
            if (allText) {
                for (auto item = begin; item != items_.end(); ++item)
                    if (PyUnicode_READY(item->key.ptr()) < 0) throwPythonError();
                auto less = [](const Pair& a, const Pair& b) { return detail::unicodeLess(a.key.ptr(), b.key.ptr()); };
                if (!std::is_sorted(begin, items_.end(), less)) std::sort(begin, items_.end(), less);
                return pairs;
            }
            pairs = steal(PyList_New(static_cast<Py_ssize_t>(items_.size() - base)));
            for (size_t i = base; i < items_.size(); ++i)
                PyList_SET_ITEM(pairs.ptr(), static_cast<Py_ssize_t>(i - base),
                                steal(PyTuple_Pack(2, items_[i].key.ptr(), items_[i].value.ptr())).release().ptr());
            items_.resize(base);
        } else {
            py::object view = callMethod(d, supportNames.items);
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
            const size_t base = items_.size();
            py::object pairs = sortedItems(d);
            if (pairs) {
                // Our own list, which no other code can reach.
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i)
                    unpacked(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(pairs.ptr(), i)).ptr());
            } else {
                // By index: the members' own dicts push their items after these (moving them, with
                // their references, when the vector grows).
                const size_t end = items_.size();
                for (size_t i = base; i < end; ++i) member(items_[i].key.ptr(), items_[i].value.ptr());
                items_.resize(base);
            }
        } else {
            // `dct.items()` in its order, through the dict's own method and iterator, whose checks
            // for a dict changed meanwhile apply.
            py::object view = callMethod(d, supportNames.items);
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

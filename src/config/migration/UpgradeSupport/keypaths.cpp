// Values of nested configuration documents addressed by delimiter-separated key paths, and the
// flat view: the walk that turns a base configuration into the flat parameter table (whose values
// are the base configuration's own node objects) and the transfers of current values between
// the flat table and nested configurations.
//
// The configuration model builds its flat table with these at every start of every process (bench
// figure 3, Config(CHARGEBOX)) and stores by key path at every write of a setting (figure 2,
// setValueSucceeded), so the common case (exact dicts, text keys, the "/" delimiter) is read in
// place: a key path is cut into keys one at a time instead of being split into a list, and the flat
// walks keep their path on a small stack instead of building a new list per level (figure 3
// builds the flat table of the shipped base configuration). Everything else goes through the
// objects' own methods, with the interpreter's errors.
// Nothing here copies a value: every object is stored, handed on and returned as it is.
#include <cstddef>
#include <cstring>

#include "config/migration/UpgradeSupport/common.hpp"

namespace upgrade_support {
namespace {

using support::callMethod;
using support::steal;
using support::throwPythonError;

// --- key lists -----------------------------------------------------------------------------

// The keys of a list or tuple the walk alone holds.
class ArrayKeys {
public:
    ArrayKeys(PyObject* const* items, Py_ssize_t count) : items_(items), count_(count) {}
    bool empty() const { return count_ == 0; }
    bool last() const { return index_ + 1 >= count_; }
    py::object current() const { return borrow(items_[index_]); }
    void advance() { ++index_; }

private:
    PyObject* const* items_;
    Py_ssize_t count_;
    Py_ssize_t index_ = 0;
};

// The keys of a text split on a one-character delimiter, as str.split gives them (every
// occurrence separates, empty keys stay), made one at a time.
class ScanKeys {
public:
    ScanKeys(PyObject* path, Py_UCS4 delimiter)
        : path_(path), length_(PyUnicode_GET_LENGTH(path)), delimiter_(delimiter) {
        end_ = find(0);
    }
    bool empty() const { return false; }
    bool last() const { return end_ == length_; }
    py::object current() const { return steal(PyUnicode_Substring(path_, start_, end_)); }
    void advance() {
        start_ = end_ + 1;
        end_ = find(start_);
    }

private:
    Py_ssize_t find(Py_ssize_t from) const {
        Py_ssize_t at = PyUnicode_FindChar(path_, delimiter_, from, length_, 1);
        if (at == -2) throwPythonError();
        return at < 0 ? length_ : at;
    }

    PyObject* path_;
    Py_ssize_t length_;
    Py_UCS4 delimiter_;
    Py_ssize_t start_ = 0;
    Py_ssize_t end_ = 0;
};

// Key lists of "/" paths, remembered by path text. A path's keys depend on nothing but its text,
// so the memo changes no result; it saves cutting the same paths into new texts at every read and
// write of a setting (bench figure 2, setValueSucceeded). The flat build fills it with the base
// configuration's own key objects. Bounded: when full it starts over, so callers with ever new
// paths cannot make it grow.
constexpr Py_ssize_t kMemoLimit = 8192;
PyObject* keyMemo = nullptr;  // dict: exact str -> tuple of exact str; lives for the process

void remember(PyObject* path, PyObject* keys) {
    if (PyDict_GET_SIZE(keyMemo) >= kMemoLimit) PyDict_Clear(keyMemo);
    if (PyDict_SetItem(keyMemo, path, keys) < 0) throwPythonError();
}

// The keys of an exact str path split on "/", as a tuple.
py::object slashKeys(PyObject* path) {
    PyObject* known = PyDict_GetItemWithError(keyMemo, path);
    if (known != nullptr) return borrow(known);
    if (PyErr_Occurred()) throwPythonError();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(path);
    Py_ssize_t count = 1;
    for (Py_ssize_t at = 0;; ++count, ++at) {
        at = PyUnicode_FindChar(path, '/', at, length, 1);
        if (at == -2) throwPythonError();
        if (at < 0) break;
    }
    py::object keys = steal(PyTuple_New(count));
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_ssize_t end = i + 1 < count ? PyUnicode_FindChar(path, '/', start, length, 1) : length;
        if (end == -2) throwPythonError();
        PyObject* key = PyUnicode_Substring(path, start, end);
        if (key == nullptr) throwPythonError();
        PyUnicode_InternInPlace(&key);  // one text per segment, however many remembered paths hold it
        PyTuple_SET_ITEM(keys.ptr(), i, key);
        start = end + 1;
    }
    remember(path, keys.ptr());
    return keys;
}

// recursiveDictGet: the first key through d's get method (default None), then down through
// dictionaries while more than one key remains.
template <class Keys>
py::object dictGet(PyObject* d, Keys& keys) {
    if (keys.empty()) return py::none();
    py::object current = borrow(d);
    for (;;) {
        py::object key = keys.current();
        py::object value = getOrNone(current.ptr(), key.ptr());
        if (!isDict(value.ptr()) || keys.last()) return value;
        keys.advance();
        current = std::move(value);
    }
}

// recursiveDictSet: a missing level is created as an empty dictionary, only the last key is
// written, and the walk goes on with whatever d's get method gives for the key.
template <class Keys>
void dictSet(PyObject* d, Keys& keys, PyObject* value) {
    if (keys.empty()) return;
    py::object current = borrow(d);
    for (;;) {
        py::object key = keys.current();
        const bool last = keys.last();
        if (PyDict_CheckExact(current.ptr()) && PyUnicode_CheckExact(key.ptr())) {
            // An exact text looked up in an exact dict runs no Python code, so one lookup stands
            // for the membership test and the get that follows it (a write sets the key either way;
            // bench figure 2, setValueSucceeded).
            if (last) {
                setItem(current.ptr(), key.ptr(), value);
                return;
            }
            PyObject* found = PyDict_GetItemWithError(current.ptr(), key.ptr());
            py::object next;
            if (found != nullptr) {
                next = borrow(found);
            } else {
                if (PyErr_Occurred()) throwPythonError();
                next = steal(PyDict_New());
                setItem(current.ptr(), key.ptr(), next.ptr());
            }
            keys.advance();
            current = std::move(next);
            continue;
        }
        int present = PyDict_CheckExact(current.ptr()) ? PyDict_Contains(current.ptr(), key.ptr())
                                                       : PySequence_Contains(current.ptr(), key.ptr());
        if (present < 0) throwPythonError();
        if (!present) {
            if (last) {
                setItem(current.ptr(), key.ptr(), value);
            } else {
                py::object level = steal(PyDict_New());
                setItem(current.ptr(), key.ptr(), level.ptr());
            }
        } else if (last) {
            setItem(current.ptr(), key.ptr(), value);
        }
        if (last) return;
        py::object next = mappingGet(current.ptr(), key.ptr());
        keys.advance();
        current = std::move(next);
    }
}

// recursiveDictRemove: deletes the last key (KeyError when absent); a missing or null level on
// the way ends the call without change.
template <class Keys>
void dictRemove(PyObject* d, Keys& keys) {
    if (keys.empty()) return;
    py::object current = borrow(d);
    for (;;) {
        py::object key = keys.current();
        const bool last = keys.last();
        // An exact dict's get has no effect of its own; the deletion below looks the key up anyway.
        py::object value = (last && PyDict_CheckExact(current.ptr())) ? py::none() : getOrNone(current.ptr(), key.ptr());
        if (last) {
            if (PyObject_DelItem(current.ptr(), key.ptr()) < 0) throwPythonError();
            return;
        }
        if (value.is_none()) return;
        keys.advance();
        current = std::move(value);
    }
}

// Runs fn on the keys of a key list given by a caller. Its items are taken at the start, as the
// recursive walk's slices would see them.
template <class Fn>
auto withKeyList(PyObject* keys, bool privateList, Fn&& fn) {
    if ((privateList && PyList_CheckExact(keys)) || PyTuple_CheckExact(keys)) {
        ArrayKeys k(PySequence_Fast_ITEMS(keys), PySequence_Fast_GET_SIZE(keys));
        return fn(k);
    }
    if (!support::isTrue(keys)) {
        ArrayKeys k(nullptr, 0);
        return fn(k);
    }
    py::object items = steal(PySequence_Tuple(keys));
    ArrayKeys k(PySequence_Fast_ITEMS(items.ptr()), PySequence_Fast_GET_SIZE(items.ptr()));
    return fn(k);
}

// Runs fn on the keys of `path.split(delimiter)`.
template <class Fn>
auto withPathKeys(PyObject* path, PyObject* delimiter, Fn&& fn) {
    if (PyUnicode_CheckExact(path) && PyUnicode_CheckExact(delimiter) && PyUnicode_GET_LENGTH(delimiter) == 1) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(delimiter, 0);
        if (c == '/') {
            py::object keys = slashKeys(path);
            ArrayKeys k(&PyTuple_GET_ITEM(keys.ptr(), 0), PyTuple_GET_SIZE(keys.ptr()));
            return fn(k);
        }
        ScanKeys k(path, c);
        return fn(k);
    }
    py::object list = callMethod(path, attributeNames.split, delimiter);
    // The list that str.split returns is new and only ours; any other split may hand out a list
    // that others hold.
    return withKeyList(list.ptr(), PyUnicode_CheckExact(path), fn);
}

py::object valueAtPath(PyObject* d, PyObject* path, PyObject* delimiter) {
    return withPathKeys(path, delimiter, [&](auto& keys) { return dictGet(d, keys); });
}

void storeAtPath(PyObject* d, PyObject* path, PyObject* delimiter, PyObject* value) {
    withPathKeys(path, delimiter, [&](auto& keys) {
        dictSet(d, keys, value);
        return 0;
    });
}

// --- walks ---------------------------------------------------------------------------------

// Strong references owned in stack order.
class RefStack {
public:
    RefStack() = default;
    RefStack(const RefStack&) = delete;
    RefStack& operator=(const RefStack&) = delete;
    ~RefStack() { truncate(0); }
    void push(PyObject* borrowed) {
        items_.push_back(borrowed);
        Py_INCREF(borrowed);
    }
    std::size_t size() const { return items_.size(); }
    PyObject* operator[](std::size_t i) const { return items_[i]; }
    void truncate(std::size_t n) {
        while (items_.size() > n) {
            PyObject* o = items_.back();
            items_.pop_back();
            Py_DECREF(o);
        }
    }

private:
    std::vector<PyObject*> items_;
};

// A document nested deeper than the interpreter's recursion limit (or one that contains itself)
// ends the walk with RecursionError, as the recursive walk would; the walks keep their own stack,
// so no depth can exhaust the C stack.
void checkDepth(std::size_t depth) {
    if (depth >= static_cast<std::size_t>(Py_GetRecursionLimit())) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while walking a configuration document");
        throwPythonError();
    }
}

// "/".join(path) over borrowed items. Exact texts, the keys of every document, are joined in
// place, without a sequence made per key (part of the in-place flat walk of bench figure 3); any
// other item goes through str.join, with its error for a key that is not a text.
py::object joinPath(const std::vector<PyObject*>& path) {
    if (path.size() == 1 && PyUnicode_CheckExact(path[0])) return borrow(path[0]);
    Py_ssize_t length = path.empty() ? 0 : static_cast<Py_ssize_t>(path.size()) - 1;
    Py_UCS4 maxChar = '/';
    for (PyObject* item : path) {
        if (!PyUnicode_CheckExact(item)) {
            py::object items = steal(PyTuple_New(static_cast<Py_ssize_t>(path.size())));
            for (std::size_t i = 0; i < path.size(); ++i)
                PyTuple_SET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i), borrow(path[i]).release().ptr());
            return steal(PyUnicode_Join(texts.delimiter, items.ptr()));
        }
        if (PyUnicode_READY(item) < 0) throwPythonError();
        length += PyUnicode_GET_LENGTH(item);
        const Py_UCS4 itemMax = PyUnicode_MAX_CHAR_VALUE(item);
        if (itemMax > maxChar) maxChar = itemMax;
    }
    py::object joined = steal(PyUnicode_New(length, maxChar));
    const int kind = PyUnicode_KIND(joined.ptr());
    void* data = PyUnicode_DATA(joined.ptr());
    Py_ssize_t at = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i > 0) PyUnicode_WRITE(kind, data, at++, '/');
        PyObject* item = path[i];
        const Py_ssize_t itemLength = PyUnicode_GET_LENGTH(item);
        const int itemKind = PyUnicode_KIND(item);
        const void* itemData = PyUnicode_DATA(item);
        if (itemKind == kind) {
            std::memcpy(static_cast<char*>(data) + at * kind, itemData, static_cast<std::size_t>(itemLength * kind));
        } else {
            for (Py_ssize_t j = 0; j < itemLength; ++j)
                PyUnicode_WRITE(kind, data, at + j, PyUnicode_READ(itemKind, itemData, j));
        }
        at += itemLength;
    }
    return joined;
}

// The depth-first walk of the two flat builds over a path that starts as a list: the walk's own
// key stack stands for the lists `traversedPath + [key]`, which are never built. A visit either
// handles d as a leaf or pushes its next layer, (key, child) pairs, onto `pending`.
class FlatWalk {
public:
    FlatWalk(PyObject* newDict, PyObject* traversedPath)
        : newDict_(newDict), prefix_(steal(PySequence_Tuple(traversedPath))) {
        const Py_ssize_t n = PyTuple_GET_SIZE(prefix_.ptr());
        path_.reserve(static_cast<std::size_t>(n) + 8);
        for (Py_ssize_t i = 0; i < n; ++i) pushKey(PyTuple_GET_ITEM(prefix_.ptr(), i));
    }

    // The path's keys; `splitsBack()` tells whether splitting their join on "/" gives them again.
    void pushKey(PyObject* key) {
        bool plain = PyUnicode_CheckExact(key);
        if (plain) {
            Py_ssize_t at = PyUnicode_FindChar(key, '/', 0, PyUnicode_GET_LENGTH(key), 1);
            if (at == -2) throwPythonError();
            plain = at < 0;
        }
        path_.push_back(key);
        plain_.push_back(plain);
        if (!plain) ++notPlain_;
    }
    void popKey() {
        if (!plain_.back()) --notPlain_;
        plain_.pop_back();
        path_.pop_back();
    }
    bool splitsBack() const { return notPlain_ == 0 && !path_.empty(); }

    template <class Visit>
    void run(PyObject* root, Visit&& visit) {
        std::size_t begin = pending_.size();
        visit(*this, root);
        if (pending_.size() == begin) return;
        frames_.push_back({begin, begin});
        while (!frames_.empty()) {
            Frame& top = frames_.back();
            // The top layer always ends at the top of the pending stack: a finished deeper layer
            // has been dropped from it.
            if (top.next >= pending_.size()) {
                pending_.truncate(top.begin);
                frames_.pop_back();
                if (!frames_.empty()) popKey();  // the key that led into the finished layer
                continue;
            }
            PyObject* key = pending_[top.next];
            PyObject* child = pending_[top.next + 1];
            top.next += 2;
            pushKey(key);
            begin = pending_.size();
            visit(*this, child);
            if (pending_.size() == begin) {
                popKey();
            } else {
                checkDepth(frames_.size());
                frames_.push_back({begin, begin});
            }
        }
    }

    PyObject* newDict() const { return newDict_; }
    std::vector<PyObject*>& path() { return path_; }
    const std::vector<PyObject*>& keys() const { return path_; }
    void pushChild(PyObject* key, PyObject* child) {
        pending_.push(key);
        pending_.push(child);
    }

private:
    struct Frame {
        std::size_t begin;
        std::size_t next;
    };

    PyObject* newDict_;
    py::object prefix_;             // owns the items of the caller's path
    std::vector<PyObject*> path_;   // borrowed: from prefix_ and from pending_
    std::vector<bool> plain_;       // per key: an exact str without "/"
    std::size_t notPlain_ = 0;
    RefStack pending_;
    std::vector<Frame> frames_;
};

// A section's members as its next layer. An exact dict gives its own pairs; anything else is read
// through its items() into a new dictionary first, as the criterion does.
void pushLayer(FlatWalk& walk, PyObject* d) {
    if (PyDict_CheckExact(d)) {
        forEachItem(d, [&](PyObject* key, PyObject* value) { walk.pushChild(key, value); });
        return;
    }
    py::object layer = steal(PyDict_New());
    forEachItem(d, [&](PyObject* key, PyObject* value) { setItem(layer.ptr(), key, value); });
    forEachItem(layer.ptr(), [&](PyObject* key, PyObject* value) { walk.pushChild(key, value); });
}

// stopAtBaseLeafAddDictRef inside the walk: a dictionary whose "Value" is present and not None is
// a base node and is registered itself; every other one is a section.
void visitBaseLeaf(FlatWalk& walk, PyObject* d) {
    py::object value = mappingGet(d, nodeKeys.baseValue);
    if (!value.is_none()) {
        py::object key = joinPath(walk.path());
        setItem(d, nodeKeys.configValue, value.ptr());
        setItem(walk.newDict(), key.ptr(), d);
        if (walk.splitsBack()) {
            // The table's paths are read and written by key path next: remember their keys.
            const auto& keys = walk.keys();
            py::object tuple = steal(PyTuple_New(static_cast<Py_ssize_t>(keys.size())));
            for (std::size_t i = 0; i < keys.size(); ++i)
                PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(i), borrow(keys[i]).release().ptr());
            remember(key.ptr(), tuple.ptr());
        }
        return;
    }
    pushLayer(walk, d);
}

// stopAtLeafAddValue inside the walk: every member that is not a dictionary is registered under
// its path before anything below the dictionary members is visited.
void visitLeafValues(FlatWalk& walk, PyObject* d) {
    py::object layer;
    const bool exact = PyDict_CheckExact(d);
    if (!exact) layer = steal(PyDict_New());
    forEachItem(d, [&](PyObject* key, PyObject* value) {
        if (isDict(value)) {
            if (exact)
                walk.pushChild(key, value);
            else
                setItem(layer.ptr(), key, value);
            return;
        }
        auto& path = walk.path();
        path.push_back(key);
        py::object flatKey;
        try {
            flatKey = joinPath(path);
        } catch (...) {
            path.pop_back();
            throw;
        }
        path.pop_back();
        setItem(walk.newDict(), flatKey.ptr(), value);
    });
    if (!exact) forEachItem(layer.ptr(), [&](PyObject* key, PyObject* value) { walk.pushChild(key, value); });
}

// recursiveDictCall with any criterion, exactly as the recursive form: the criterion's pair is
// unpacked, a false stop flag continues with every (key, child) of the next layer's items(), and
// each child gets the new list `traversedPath + [key]`.
void walkWithCriterion(PyObject* d, PyObject* newDict, PyObject* traversedPath, PyObject* criterion) {
    struct Frame {
        py::object iterator;
        py::object path;
    };
    std::vector<Frame> frames;
    auto step = [&](PyObject* node, py::object path) {
        py::object result = support::call(criterion, node, newDict, path.ptr());
        auto [stop, layer] = unpackPair(result.ptr());
        if (support::isTrue(stop.ptr())) return;
        py::object view = callMethod(layer.ptr(), attributeNames.items);
        py::object iterator = steal(PyObject_GetIter(view.ptr()));
        checkDepth(frames.size());
        frames.push_back({std::move(iterator), std::move(path)});
    };
    step(d, borrow(traversedPath));
    while (!frames.empty()) {
        PyObject* raw = PyIter_Next(frames.back().iterator.ptr());
        if (raw == nullptr) {
            if (PyErr_Occurred()) throwPythonError();
            frames.pop_back();
            continue;
        }
        py::object item = steal(raw);
        auto [key, child] = unpackPair(item.ptr());
        py::object tail = steal(PyList_New(1));
        PyList_SET_ITEM(tail.ptr(), 0, key.inc_ref().ptr());
        py::object path = steal(PyNumber_Add(frames.back().path.ptr(), tail.ptr()));
        step(child.ptr(), std::move(path));
    }
}

// The module's own criteria, as callables for the generic walk.
PyObject* baseLeafCriterion = nullptr;
PyObject* leafValueCriterion = nullptr;

// --- entry points --------------------------------------------------------------------------

py::object getValueFromPath(PyObject*, PyObject* d, PyObject* path, PyObject* delimiter) {
    return valueAtPath(d, path, delimiter);
}

void setValueFromPath(PyObject*, PyObject* d, PyObject* path, PyObject* delimiter, PyObject* value) {
    storeAtPath(d, path, delimiter, value);
}

void deleteValueFromPath(PyObject*, PyObject* d, PyObject* path, PyObject* delimiter) {
    withPathKeys(path, delimiter, [&](auto& keys) {
        dictRemove(d, keys);
        return 0;
    });
}

py::object recursiveDictGet(PyObject*, PyObject* d, PyObject* keys) {
    return withKeyList(keys, false, [&](auto& keyList) { return dictGet(d, keyList); });
}

void recursiveDictSet(PyObject*, PyObject* d, PyObject* keys, PyObject* value) {
    withKeyList(keys, false, [&](auto& keyList) {
        dictSet(d, keyList, value);
        return 0;
    });
}

void recursiveDictRemove(PyObject*, PyObject* d, PyObject* keys) {
    withKeyList(keys, false, [&](auto& keyList) {
        dictRemove(d, keyList);
        return 0;
    });
}

void recursiveDictCall(PyObject*, PyObject* d, PyObject* newDict, PyObject* traversedPath,
                       PyObject* stoppingCriteria) {
    walkWithCriterion(d, newDict, traversedPath, stoppingCriteria);
}

PyObject* stopAtBaseLeafAddDictRef(PyObject*, PyObject* d, PyObject* newDict, PyObject* traversedPath) {
    py::object layer = steal(PyDict_New());
    py::object value = mappingGet(d, nodeKeys.baseValue);
    if (!value.is_none()) {
        py::object key = steal(PyUnicode_Join(texts.delimiter, traversedPath));
        setItem(d, nodeKeys.configValue, value.ptr());
        setItem(newDict, key.ptr(), d);
        return PyTuple_Pack(2, Py_True, layer.ptr());
    }
    bool any = false;
    forEachItem(d, [&](PyObject* key, PyObject* member) {
        any = true;
        setItem(layer.ptr(), key, member);
    });
    return PyTuple_Pack(2, any ? Py_False : Py_True, layer.ptr());
}

// "/".join(traversedPath + [key])
py::object joinWithKey(PyObject* traversedPath, PyObject* key) {
    if (PyList_CheckExact(traversedPath)) {
        // Joining reads the items without running Python code, so the list cannot change meanwhile.
        const Py_ssize_t n = PyList_GET_SIZE(traversedPath);
        std::vector<PyObject*> items(static_cast<std::size_t>(n) + 1);
        for (Py_ssize_t i = 0; i < n; ++i) items[static_cast<std::size_t>(i)] = PyList_GET_ITEM(traversedPath, i);
        items[static_cast<std::size_t>(n)] = key;
        return joinPath(items);
    }
    py::object tail = steal(PyList_New(1));
    PyList_SET_ITEM(tail.ptr(), 0, py::handle(key).inc_ref().ptr());
    py::object path = steal(PyNumber_Add(traversedPath, tail.ptr()));
    return steal(PyUnicode_Join(texts.delimiter, path.ptr()));
}

PyObject* stopAtLeafAddValue(PyObject*, PyObject* d, PyObject* newDict, PyObject* traversedPath) {
    bool stop = true;
    py::object layer = steal(PyDict_New());
    forEachItem(d, [&](PyObject* key, PyObject* value) {
        if (isDict(value)) {
            stop = false;
            setItem(layer.ptr(), key, value);
        } else {
            py::object flatKey = joinWithKey(traversedPath, key);
            setItem(newDict, flatKey.ptr(), value);
        }
    });
    return PyTuple_Pack(2, stop ? Py_True : Py_False, layer.ptr());
}

void createFlatDictWithLeafDicts(PyObject*, PyObject* srcDict, PyObject* newDictFlat, PyObject* traversedPath) {
    if (PyList_CheckExact(traversedPath)) {
        FlatWalk walk(newDictFlat, traversedPath);
        walk.run(srcDict, visitBaseLeaf);
    } else {
        walkWithCriterion(srcDict, newDictFlat, traversedPath, baseLeafCriterion);
    }
}

void createFlatDictWithLeafValues(PyObject*, PyObject* srcDict, PyObject* newDictFlat, PyObject* traversedPath) {
    if (PyList_CheckExact(traversedPath)) {
        FlatWalk walk(newDictFlat, traversedPath);
        walk.run(srcDict, visitLeafValues);
    } else {
        walkWithCriterion(srcDict, newDictFlat, traversedPath, leafValueCriterion);
    }
}

void transferValuesToFlatStructure(PyObject*, PyObject* destFlatDict, PyObject* srcNestedConfig,
                                   PyObject* deprecatedConfig) {
    forEachItem(destFlatDict, [&](PyObject* path, PyObject* node) {
        py::object value = valueAtPath(srcNestedConfig, path, texts.delimiter);
        if (value.is_none()) {
            value = valueAtPath(deprecatedConfig, path, texts.delimiter);
            if (value.is_none()) return;
        }
        setItem(node, nodeKeys.configValue, value.ptr());
    });
}

void transferValuesToNestedStructure(PyObject*, PyObject* srcFlatDict, PyObject* destNestedConfig) {
    forEachItem(srcFlatDict, [&](PyObject* path, PyObject* node) {
        py::object value = getOrNone(node, nodeKeys.configValue);
        storeAtPath(destNestedConfig, path, texts.delimiter, value.ptr());
    });
}

void keep(PyObject*& slot, const py::object& f) {
    Py_XDECREF(slot);
    slot = py::object(f).release().ptr();
}

}  // namespace

void addKeyPathFunctions(support::ModuleBuilder& m) {
    using support::declare;
    if (keyMemo == nullptr) keyMemo = steal(PyDict_New()).release().ptr();
    m.function(declare<getValueFromPath>("getValueFromPath", {"d", "path", "delimiter"},
                                         "Return the value at the delimiter-separated path in d, or None."));
    m.function(declare<setValueFromPath>("setValueFromPath", {"d", "path", "delimiter", "value"},
        "Store value at the delimiter-separated path in d, creating missing dictionaries."));
    m.function(declare<deleteValueFromPath>("deleteValueFromPath", {"d", "path", "delimiter"},
        "Remove the last key of the delimiter-separated path from its dictionary in d."));
    m.function(declare<recursiveDictGet>("recursiveDictGet", {"d", "keys"},
                                         "Return the value at the key list keys in d, or None."));
    m.function(declare<recursiveDictSet>("recursiveDictSet", {"d", "keys", "value"},
                                         "Store value at the key list keys in d, creating missing dictionaries."));
    m.function(declare<recursiveDictRemove>("recursiveDictRemove", {"d", "keys"},
                                            "Remove the last key of the key list keys from its dictionary in d."));
    m.function(declare<recursiveDictCall>("recursiveDictCall", {"d", "newDict", "traversedPath", "stoppingCriteria"},
        "Walk d depth first; stoppingCriteria decides where to stop and fills newDict."));
    keep(baseLeafCriterion,
         m.function(declare<stopAtBaseLeafAddDictRef>("stopAtBaseLeafAddDictRef", {"d", "newDict", "traversedPath"},
             "Stopping criterion: register a base node of d in newDict and stop there.")));
    keep(leafValueCriterion,
         m.function(declare<stopAtLeafAddValue>("stopAtLeafAddValue", {"d", "newDict", "traversedPath"},
                                                "Stopping criterion: register the leaf values of d in newDict.")));
    m.function(declare<createFlatDictWithLeafDicts>("createFlatDictWithLeafDicts",
                                                    {"srcDict", "newDictFlat", "traversedPath"},
        "Fill newDictFlat with the flat table of srcDict: parameter path to base node."));
    m.function(declare<createFlatDictWithLeafValues>("createFlatDictWithLeafValues",
                                                     {"srcDict", "newDictFlat", "traversedPath"},
        "Fill newDictFlat with the leaf values of srcDict by parameter path."));
    m.function(declare<transferValuesToFlatStructure>("transferValuesToFlatStructure",
                                                      {"destFlatDict", "srcNestedConfig", "deprecatedConfig"},
        "Set the ConfigValue of every flat-table node from the local, else the deprecated value."));
    m.function(declare<transferValuesToNestedStructure>("transferValuesToNestedStructure",
                                                        {"srcFlatDict", "destNestedConfig"},
        "Write every flat-table node's ConfigValue into destNestedConfig at its path."));
}

}  // namespace upgrade_support

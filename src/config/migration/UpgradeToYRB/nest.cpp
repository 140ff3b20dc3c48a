// createNestedKeysFromFlat.
#include "config/migration/UpgradeToYRB/nest.hpp"

#include <cstring>

namespace yrb {

using support::borrow;
using support::isDict;
using support::steal;

Nest::Nest(PyObject* globals) : globals_(globals), result_(steal(PyDict_New())) {}

void Nest::add(PyObject* key, PyObject* value) {
    if (mayTakeTextPath(key, value))
        addText(key, value);
    else
        addLiteral(key, value);
}

// A text key with a value whose merge runs no Python code is split and merged in place, while the
// names of createNestedKeysFromFlat and updateDeep still hold this module's bodies: the same
// members as the recursive calls would build, without the one-entry objects between them (bench
// figure 8, the conversion).
bool Nest::mayTakeTextPath(PyObject* key, PyObject* value) {
    if (!PyUnicode_CheckExact(key) || !isBuiltinLeaf(value)) return false;
    if (!namesChecked_) {
        namesChecked_ =
            ModuleFunction<createNestedKeysFromFlat>(globals_, moduleNames.createNestedKeysFromFlat).runsBodyIn(globals_) &&
            ModuleFunction<updateDeep>(globals_, moduleNames.updateDeep).runsBodyIn(globals_);
    }
    return namesChecked_;
}

void Nest::storeMember(PyObject* key, PyObject* value) {
    setItem(result_.ptr(), key, value);
    if (isDict(value) && carriedObjects_.insert(value).second) carriedHeld_.push_back(borrow(value));
}

// result.setdefault(rootKey, {}), where an object the entries carried is replaced by a new object
// merged from it before anything is merged into it.
py::object Nest::memberToMergeInto(PyObject* rootKey) {
    py::object node = setDefaultDict(result_.ptr(), rootKey);
    if (carriedObjects_.count(node.ptr()) == 0) return node;
    py::object own = steal(PyDict_New());
    callModuleFunction<updateDeep>(globals_, moduleNames.updateDeep, own.ptr(), node.ptr());
    setItem(result_.ptr(), rootKey, own.ptr());
    namesChecked_ = false;  // Python code may have run
    forgetLastPath();
    return own;
}

// The levels of `key` that are those of the last text path: the same characters up to and with
// the "/" that ends each of them.
size_t Nest::levelsSharedWithLastPath(PyObject* key) const {
    if (lastLevels_.empty()) return 0;
    PyObject* last = lastPath_.ptr();
    const int kind = PyUnicode_KIND(key);
    if (PyUnicode_KIND(last) != kind) return 0;
    const auto* a = static_cast<const char*>(PyUnicode_DATA(key));
    const auto* b = static_cast<const char*>(PyUnicode_DATA(last));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(key);
    size_t shared = 0;
    Py_ssize_t checked = 0;  // characters known to be equal
    for (const Level& level : lastLevels_) {
        if (level.end >= length) break;
        const size_t bytes = static_cast<size_t>(level.end + 1 - checked) * static_cast<size_t>(kind);
        if (std::memcmp(a + checked * kind, b + checked * kind, bytes) != 0) break;
        checked = level.end + 1;
        ++shared;
    }
    return shared;
}

// Merges {key nested at its "/": value} into the result as the recursive calls would: a level that
// is missing becomes a new object, a leaf at the end is replaced, an empty object adds its key only
// where nothing is stored, and a leaf on the way gets the rest of the path merged into it by
// updateDeep, which fails as the interpreter fails on it.
void Nest::addText(PyObject* key, PyObject* value) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(key);
    Py_ssize_t slash = findSlash(key, 0);
    if (slash < 0) {
        forgetLastPath();
        storeMember(key, value);
        return;
    }
    support::DepthLevels depth;
    const size_t shared = levelsSharedWithLastPath(key);
    PyObject* node;
    Py_ssize_t start;
    if (shared > 0) {
        for (size_t i = 0; i < shared; ++i) depth.enter(" while nesting a parameter path");
        lastLevels_.resize(shared);
        node = lastLevels_.back().node;
        start = lastLevels_.back().end + 1;
    } else {
        forgetLastPath();
        depth.enter(" while nesting a parameter path");
        py::object root = memberToMergeInto(substring(key, 0, slash).ptr());
        if (!PyDict_CheckExact(root.ptr())) {
            mergeRestInto(root.ptr(), key, slash + 1, value);  // updateDeep returns root, stored again
            return;
        }
        // Every exact dict in the result below the top was made here, as is this one now.
        node = root.ptr();
        lastLevels_.push_back({slash, node});
        start = slash + 1;
    }
    lastPath_ = support::borrow(key);
    for (;;) {
        depth.enter(" while nesting a parameter path");
        slash = findSlash(key, start);
        if (slash < 0) {
            py::object member = substring(key, start, length);
            if (PyDict_CheckExact(value))
                setDefaultDict(node, member.ptr());
            else
                setItem(node, member.ptr(), value);
            return;
        }
        py::object member = substring(key, start, slash);
        py::object child = setDefaultDict(node, member.ptr());
        if (!PyDict_CheckExact(child.ptr())) {
            forgetLastPath();
            mergeRestInto(child.ptr(), key, slash + 1, value);
            return;
        }
        node = child.ptr();
        lastLevels_.push_back({slash, node});
        start = slash + 1;
    }
}

// A leaf stands where the path goes on: the rest of the path, nested as the recursive call builds
// it, is merged into that leaf by updateDeep, which fails as the interpreter fails on the leaf.
void Nest::mergeRestInto(PyObject* node, PyObject* key, Py_ssize_t start, PyObject* value) {
    py::object single = steal(PyDict_New());
    setItem(single.ptr(), substring(key, start, PyUnicode_GET_LENGTH(key)).ptr(), value);
    py::object rest =
        callModuleFunction<createNestedKeysFromFlat>(globals_, moduleNames.createNestedKeysFromFlat, single.ptr());
    callModuleFunction<updateDeep>(globals_, moduleNames.updateDeep, node, rest.ptr());
    namesChecked_ = false;
    forgetLastPath();
}

// The entry as the rules state it, for any key and value: key.split("/"), then the one-entry
// object of the rest of the key nested by createNestedKeysFromFlat and merged by updateDeep.
void Nest::addLiteral(PyObject* key, PyObject* value) {
    namesChecked_ = false;
    forgetLastPath();
    py::object segments = PyUnicode_CheckExact(key) ? steal(PyUnicode_Split(key, texts.slash, -1))
                                                    : support::callMethod(key, methodNames.split, texts.slash);
    Py_ssize_t count = PyObject_Size(segments.ptr());
    if (count < 0) support::throwPythonError();
    if (count <= 1) {
        storeMember(key, value);
        return;
    }
    py::object rootKey = steal(PyObject_GetItem(segments.ptr(), callValues.zero));
    py::object tail = steal(PySequence_GetSlice(segments.ptr(), 1, PY_SSIZE_T_MAX));
    py::object remainingKey = steal(PyUnicode_Join(texts.slash, tail.ptr()));
    py::object single = steal(PyDict_New());
    setItem(single.ptr(), remainingKey.ptr(), value);
    py::object rootKeyData =
        callModuleFunction<createNestedKeysFromFlat>(globals_, moduleNames.createNestedKeysFromFlat, single.ptr());
    py::object node = memberToMergeInto(rootKey.ptr());
    py::object merged = callModuleFunction<updateDeep>(globals_, moduleNames.updateDeep, node.ptr(), rootKeyData.ptr());
    setItem(result_.ptr(), rootKey.ptr(), merged.ptr());
}

py::object createNestedKeysFromFlat(PyObject* globals, PyObject* flatConfigData) {
    support::DepthGuard depth(" while nesting parameter paths");
    Nest nest(globals);
    // Between the entries of anything but an exact dict its own iteration runs, which may rebind
    // the helpers' names.
    const bool exactDict = PyDict_CheckExact(flatConfigData);
    support::forEachItem(flatConfigData, [&](PyObject* key, PyObject* value) {
        if (!exactDict) nest.namesMayHaveChanged();
        nest.add(key, value);
    });
    return nest.result();
}

}  // namespace yrb

// Turning flat parameter paths back into nested objects.
#pragma once

#include <unordered_set>
#include <vector>

#include "config/migration/UpgradeToYRB/yrb.hpp"

namespace yrb {

// The result of createNestedKeysFromFlat, built one entry at a time: each path is split at every
// "/", its first segment names a member of the result and the rest is merged below that member as
// updateDeep merges a one-entry object, a later one-segment entry replacing what its key held.
//
// An object that an entry itself carries (a leaf such as an empty object) stays the caller's: when
// a later path goes below it, the member becomes a new object merged from it, and the caller's
// object is never written into.
class Nest {
public:
    explicit Nest(PyObject* globals);

    void add(PyObject* key, PyObject* value);
    // Python code ran since the last entry (a mapping's own items(), for instance): the helpers'
    // names are read again before the next entry is merged in place.
    void namesMayHaveChanged() { namesChecked_ = false; }
    const py::object& result() const { return result_; }

private:
    bool mayTakeTextPath(PyObject* key, PyObject* value);
    void addText(PyObject* key, PyObject* value);
    void addLiteral(PyObject* key, PyObject* value);
    void storeMember(PyObject* key, PyObject* value);
    py::object memberToMergeInto(PyObject* rootKey);
    size_t levelsSharedWithLastPath(PyObject* key) const;
    void mergeRestInto(PyObject* node, PyObject* key, Py_ssize_t start, PyObject* value);
    void forgetLastPath() { lastLevels_.clear(); }

    PyObject* globals_;
    py::object result_;
    bool namesChecked_ = false;  // the helpers' names were seen bound to this module's own bodies
    std::unordered_set<PyObject*> carriedObjects_;
    std::vector<py::object> carriedHeld_;  // keeps those objects, so their addresses stay theirs

    // The levels of the last text path merged in place: the end of each segment but the last and
    // the object made for it. Paths in flat order share most of their levels with the one before,
    // which are then found again without cutting and looking up their segments (bench figure 8,
    // the conversion). Each such object is held by the one above it and only a later entry could
    // replace it; every step that can forgets them.
    struct Level {
        Py_ssize_t end;  // the index of the "/" after the segment
        PyObject* node;
    };
    py::object lastPath_;
    std::vector<Level> lastLevels_;
};

}  // namespace yrb

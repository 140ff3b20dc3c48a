// Filling the flat table with the loaded values: for every parameter the local file's value at its
// path, else the deprecated file's, else the base value stays. Paths are split at "/", so the rules
// are those of the key-path helpers, with one exception: a plain value where the base has a
// section (a corrupt or hand-edited file) is no value for the parameters below it.
//
// This runs at every start on every parameter, so the usual case walks the base document and the
// two loaded documents side by side instead of splitting each path anew (bench figure 3, the
// build);
// it checks at every node that the walk meets the flat table's next entry, and falls back to
// splitting the paths where it cannot stand in for them (names with "/", mappings other than
// plain dicts, a flat table that does not follow the base document).
#include <vector>

#include "SettingsView.hpp"

namespace settings_view {

namespace log = support::log;

namespace {

// Where a walk stands in a loaded document: at a section (a dict), below a plain value that sits
// where a section belongs, or nowhere (missing or null on the way).
struct Position {
    py::object section;
    py::object plain;
};

struct Lookup {
    py::object value;
    bool inPlaceOfSection;
};

class FlatFill {
public:
    FlatFill(PyObject* self, py::object flat, py::object local, py::object deprecated)
        : self_(self), local_(std::move(local)), deprecated_(std::move(deprecated)) {
        snapshot(flat.ptr(), paths_, nodes_);
        count_ = PyList_GET_SIZE(paths_.ptr());
    }

    void run(PyObject* base) {
        if (PyDict_CheckExact(base) && PyDict_CheckExact(local_.ptr()) && PyDict_CheckExact(deprecated_.ptr()))
            walk(base, Position{local_, py::object()}, Position{deprecated_, py::object()}, false, 0);
        for (; next_ < count_; ++next_) fillByPath(next_);
        for (const Warning& w : warnings_)
            logOn(self_, log::WARNING, w.local ? logTexts.localNoSection : logTexts.deprecatedNoSection, w.value.ptr(),
                  PyList_GET_ITEM(paths_.ptr(), w.index));
    }

private:
    // False where the walk cannot stand in for the flat table; nothing is filled for the
    // entry at `next_` then. The base sections are exact dicts with text keys, but the lookups in
    // the loaded documents compare their keys, and a key object of a document built by a subclass
    // can run Python code there (so can the release of a replaced "ConfigValue"). Each member is
    // therefore held by strong references while it is used, and a section that changes its size
    // meanwhile ends the walk; its warnings are logged after it.
    bool walk(PyObject* section, const Position& local, const Position& deprecated, bool slashOnPath, int depth) {
        if (depth > kMaxDepth) return false;
        py::object holdSection = borrow(section);
        const Py_ssize_t size = PyDict_GET_SIZE(section);
        Py_ssize_t position = 0;
        PyObject *borrowedKey, *borrowedMember;
        while (PyDict_Next(section, &position, &borrowedKey, &borrowedMember)) {
            py::object holdKey = borrow(borrowedKey), holdMember = borrow(borrowedMember);
            if (PyDict_GET_SIZE(section) != size) return false;
            PyObject* key = holdKey.ptr();
            PyObject* member = holdMember.ptr();
            if (!PyDict_CheckExact(member) || !PyUnicode_CheckExact(key)) return false;
            const bool slash = slashOnPath || PyUnicode_FindChar(key, '/', 0, PyUnicode_GET_LENGTH(key), 1) != -1;
            py::object baseValue = mappingGet(member, nodeKeys.baseValue);
            if (!baseValue.is_none()) {
                // A name with "/" is looked up as several levels: the paths decide, after the walk.
                if (slash || next_ >= count_ || PyList_GET_ITEM(nodes_.ptr(), next_) != member) return false;
                PyObject* current = PyDict_GetItemWithError(member, nodeKeys.configValue);
                if (current == nullptr && PyErr_Occurred()) support::throwPythonError();
                if (current != baseValue.ptr()) return false;
                Lookup fromLocal = at(local, key);
                if (!fromLocal.inPlaceOfSection && fromLocal.value.is_none())
                    fill(next_, fromLocal, at(deprecated, key));
                else
                    fill(next_, fromLocal, Lookup{none(), false});
                ++next_;
                continue;
            }
            Position belowLocal, belowDeprecated;
            if (!descend(local, key, belowLocal) || !descend(deprecated, key, belowDeprecated)) return false;
            if (!walk(member, belowLocal, belowDeprecated, slash, depth + 1)) return false;
        }
        return true;
    }

    // The member `key` of the section at `position` (always a plain dict: see descend).
    static Lookup at(const Position& position, PyObject* key) {
        if (position.plain) return {position.plain, true};
        if (!position.section) return {none(), false};
        return {mappingGet(position.section.ptr(), key), false};
    }

    static bool descend(const Position& position, PyObject* key, Position& below) {
        if (position.plain) {
            below.plain = position.plain;
            return true;
        }
        if (!position.section) return true;
        py::object value = mappingGet(position.section.ptr(), key);
        if (value.is_none()) return true;
        if (PyDict_CheckExact(value.ptr())) below.section = value;
        else if (PyDict_Check(value.ptr())) return false;
        else below.plain = value;
        return true;
    }

    // The value at the path of a flat entry, found by splitting the path.
    static Lookup atPath(PyObject* document, PyObject* path) {
        py::object keys = steal(PyUnicode_Split(path, fixedTexts.delimiter, -1));
        const Py_ssize_t count = PyList_GET_SIZE(keys.ptr());
        py::object current = borrow(document);
        for (Py_ssize_t i = 0; i < count; ++i) {
            py::object value = mappingGet(current.ptr(), PyList_GET_ITEM(keys.ptr(), i));
            if (i == count - 1 || value.is_none()) return {value, false};
            if (!PyDict_Check(value.ptr())) return {value, true};
            current = std::move(value);
        }
        return {none(), false};
    }

    void fillByPath(Py_ssize_t index) {
        PyObject* path = PyList_GET_ITEM(paths_.ptr(), index);
        Lookup fromLocal = atPath(local_.ptr(), path);
        if (!fromLocal.inPlaceOfSection && fromLocal.value.is_none())
            fill(index, fromLocal, atPath(deprecated_.ptr(), path));
        else
            fill(index, fromLocal, Lookup{none(), false});
    }

    void fill(Py_ssize_t index, const Lookup& fromLocal, const Lookup& fromDeprecated) {
        if (fromLocal.inPlaceOfSection) {
            warnings_.push_back({index, fromLocal.value, true});
            return;
        }
        const Lookup& source = fromLocal.value.is_none() ? fromDeprecated : fromLocal;
        if (source.inPlaceOfSection) {
            warnings_.push_back({index, source.value, false});
            return;
        }
        if (!source.value.is_none())
            setItem(PyList_GET_ITEM(nodes_.ptr(), index), nodeKeys.configValue, source.value.ptr());
    }

    struct Warning {
        Py_ssize_t index;
        py::object value;
        bool local;
    };
    static constexpr int kMaxDepth = 200;
    std::vector<Warning> warnings_;

    PyObject* self_;
    py::object local_, deprecated_;
    py::object paths_, nodes_;
    Py_ssize_t count_ = 0;
    Py_ssize_t next_ = 0;
};

}  // namespace

void fillFlatTable(PyObject* self) {
    FlatFill fill(self, selfAttr(self, instanceAttributes.flatConfigMerged),
                  selfAttr(self, instanceAttributes.localConfig), selfAttr(self, instanceAttributes.deprecatedConfig));
    fill.run(selfAttr(self, instanceAttributes.baseConfig).ptr());
}

}  // namespace settings_view

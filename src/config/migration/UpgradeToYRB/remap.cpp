// remapConfigKeys: moving the entries of a flat configuration to new path prefixes by a key map.
//
// The rules read every row's entries afresh from the flat configuration and test each against the
// keys still to migrate. Where nothing can change the flat configuration or the map while the rows
// are applied (exact dicts of texts and built-in values, the helpers' names bound to this module's
// bodies), one pass over the flat configuration with a prefix tree of the map's keys finds, for
// every key, the rows that take it; the rows are then applied in map order as the rules apply them
// (bench figure 8, the conversion of the charge box map).
// Once a merge may have run Python code or written into the flat configuration or the map, the
// remaining rows are applied by the rules themselves, from the map's position onwards.
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "config/migration/UpgradeToYRB/nest.hpp"

namespace yrb {
namespace {

using support::borrow;
using support::steal;

// --- the rules ---------------------------------------------------------------------------------

// renameKeys(relevantData, keyPrefixToRename=previousKey, newKeyPrefix=newKey)
py::object callRenameKeys(PyObject* globals, PyObject* data, PyObject* previousKey, PyObject* newKey) {
    ModuleFunction<renameKeys> rename(globals, moduleNames.renameKeys);
    if (rename.context != nullptr) return renameKeys(rename.context, data, previousKey, newKey);
    return support::callWithKeywords(rename.function.ptr(), callValues.renameKeywords, data, previousKey, newKey);
}

// One row of the map as the rules apply it.
void applyRow(PyObject* globals, PyObject* previousConfig, PyObject* newConfig, PyObject* previousKey,
              PyObject* newKey, PyObject* remainingKeysToMigrate) {
    if (newKey == Py_None) return;
    py::object relevantData =
        callModuleFunction<getDataForRootPath>(globals, moduleNames.getDataForRootPath, previousKey, previousConfig);
    int removed = PySet_Discard(remainingKeysToMigrate, previousKey);
    if (removed < 0) support::throwPythonError();
    if (removed == 0) {  // set.remove
        PyErr_SetObject(PyExc_KeyError, steal(PyTuple_Pack(1, previousKey)).ptr());
        support::throwPythonError();
    }
    py::object remaining = steal(PySequence_Tuple(remainingKeysToMigrate));
    py::object nestedKeys = steal(PyList_New(0));
    py::object iterator = steal(PyObject_GetIter(relevantData.ptr()));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        py::object key = steal(next);
        if (startsWith(key.ptr(), remaining.ptr()) && !support::equal(key.ptr(), previousKey))
            if (PyList_Append(nestedKeys.ptr(), key.ptr()) < 0) support::throwPythonError();
    }
    if (PyErr_Occurred()) support::throwPythonError();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nestedKeys.ptr()); ++i)
        if (PyObject_DelItem(relevantData.ptr(), PyList_GET_ITEM(nestedKeys.ptr(), i)) < 0)
            support::throwPythonError();
    py::object renamedData = callRenameKeys(globals, relevantData.ptr(), previousKey, newKey);
    py::object renamedDataNested =
        callModuleFunction<createNestedKeysFromFlat>(globals, moduleNames.createNestedKeysFromFlat, renamedData.ptr());
    callModuleFunction<updateDeep>(globals, moduleNames.updateDeep, newConfig, renamedDataNested.ptr());
}

// The rows of an exact dict map from the position `pos` of its walk, the walk failing as the dict's
// iterator does when the map's size is no longer `size`.
void applyRowsFrom(PyObject* globals, PyObject* previousConfig, PyObject* newConfig, PyObject* keyMap,
                   Py_ssize_t pos, Py_ssize_t size, PyObject* remainingKeysToMigrate) {
    py::object hold = borrow(keyMap);
    for (;;) {
        if (PyDict_GET_SIZE(keyMap) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            support::throwPythonError();
        }
        PyObject* k;
        PyObject* v;
        if (!PyDict_Next(keyMap, &pos, &k, &v)) return;
        py::object previousKey = borrow(k);
        py::object newKey = borrow(v);
        applyRow(globals, previousConfig, newConfig, previousKey.ptr(), newKey.ptr(), remainingKeysToMigrate);
    }
}

void remapByRules(PyObject* globals, PyObject* previousConfig, PyObject* newConfig, PyObject* keyMap) {
    py::object keys = PyDict_CheckExact(keyMap) ? borrow(keyMap) : support::callMethod(keyMap, methodNames.keys);
    py::object remainingKeysToMigrate = steal(PySet_New(keys.ptr()));
    if (PyDict_CheckExact(keyMap)) {
        applyRowsFrom(globals, previousConfig, newConfig, keyMap, 0, PyDict_GET_SIZE(keyMap),
                      remainingKeysToMigrate.ptr());
        return;
    }
    support::forEachItem(keyMap, [&](PyObject* previousKey, PyObject* newKey) {
        applyRow(globals, previousConfig, newConfig, previousKey, newKey, remainingKeysToMigrate.ptr());
    });
}

// --- one pass with a prefix tree -----------------------------------------------------------------

// The map's keys in a tree of their characters: walking a text down the tree meets every key that
// is a prefix of it (a plain string prefix), shortest first. The nodes live in one array, each
// with its first child and its next sibling.
class PrefixTree {
public:
    explicit PrefixTree(size_t characters) {
        nodes_.reserve(characters + 1);
        nodes_.push_back({0, kNone, kNone, -1});
    }

    void insert(PyObject* text, int row) {
        const int kind = PyUnicode_KIND(text);
        const void* data = PyUnicode_DATA(text);
        int node = 0;
        for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            int child = find(node, c);
            if (child == kNone) {
                child = static_cast<int>(nodes_.size());
                nodes_.push_back({c, kNone, nodes_[static_cast<size_t>(node)].firstChild, -1});
                nodes_[static_cast<size_t>(node)].firstChild = child;
            }
            node = child;
        }
        nodes_[static_cast<size_t>(node)].row = row;
    }

    // Where a walk down the tree stands after some characters of a text: the node reached, and of
    // the keys met on the way (the prefixes of those characters), the last row and whether a
    // null row is among them.
    struct Position {
        int node;
        int lastRow;
        bool nullRowMet;
    };

    static constexpr int kNone = -1;

    Position start() const { return {0, kNone, false}; }
    int rowAt(int node) const { return nodes_[static_cast<size_t>(node)].row; }
    int child(int node, Py_UCS4 c) const { return find(node, c); }

private:
    struct Node {
        Py_UCS4 character;
        int firstChild;
        int nextSibling;
        int row;
    };

    int find(int node, Py_UCS4 c) const {
        for (int child = nodes_[static_cast<size_t>(node)].firstChild; child != kNone;
             child = nodes_[static_cast<size_t>(child)].nextSibling)
            if (nodes_[static_cast<size_t>(child)].character == c) return child;
        return kNone;
    }

    std::vector<Node> nodes_;
};

struct Row {
    py::object previousKey;
    py::object newKey;  // empty for a null row
    Py_ssize_t nextPosition;  // the map walk's position after this row
    std::vector<std::pair<py::object, py::object>> taken;  // (flat key, value), in flat order
};

bool helpersAreThisModules(PyObject* globals) {
    return ModuleFunction<getDataForRootPath>(globals, moduleNames.getDataForRootPath).runsBodyIn(globals) &&
           ModuleFunction<renameKeys>(globals, moduleNames.renameKeys).runsBodyIn(globals) &&
           ModuleFunction<createNestedKeysFromFlat>(globals, moduleNames.createNestedKeysFromFlat)
               .runsBodyIn(globals) &&
           ModuleFunction<updateDeep>(globals, moduleNames.updateDeep).runsBodyIn(globals);
}

// Reads the map into rows, or answers false when a key or value is not what the pass handles.
bool readRows(PyObject* keyMap, std::vector<Row>& rows, size_t& characters) {
    rows.reserve(static_cast<size_t>(PyDict_GET_SIZE(keyMap)));
    characters = 0;
    Py_ssize_t pos = 0;
    PyObject* k;
    PyObject* v;
    while (PyDict_Next(keyMap, &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k) || !(v == Py_None || PyUnicode_CheckExact(v))) return false;
        rows.push_back({borrow(k), v == Py_None ? py::object() : borrow(v), pos, {}});
        characters += static_cast<size_t>(PyUnicode_GET_LENGTH(k));
    }
    return true;
}

PrefixTree treeOf(const std::vector<Row>& rows, size_t characters) {
    PrefixTree tree(characters);
    for (size_t i = 0; i < rows.size(); ++i) tree.insert(rows[i].previousKey.ptr(), static_cast<int>(i));
    return tree;
}

// Gives every flat key to the rows that move it. By the rules, a non-null row P moves a key K
// that starts with P when K is P itself, or when no key still to migrate at that row (a later
// row's key, or a null row's key anywhere in the map) starts K: that is, K goes to the row whose
// key is K, if that row is not null, and to the last row whose key starts K, if no null row's key
// starts K.
//
// Keys in flat order share long beginnings with the key before them; the walk down the tree is
// taken up again where the shared characters end, not walked from the root for each key (bench
// figure 8, the conversion).
class Distribution {
public:
    Distribution(const PrefixTree& tree, std::vector<Row>& rows) : tree_(tree), rows_(rows) {
        walk_.push_back(tree_.start());
    }

    void add(PyObject* key, PyObject* value) {
        const int kind = PyUnicode_KIND(key);
        const void* data = PyUnicode_DATA(key);
        const Py_ssize_t length = PyUnicode_GET_LENGTH(key);
        Py_ssize_t i = sharedWithLastKey(kind, data, length);
        walk_.resize(static_cast<size_t>(i) + 1);  // walk_[0] is the start
        lastKey_ = support::borrow(key);
        PrefixTree::Position at = walk_.back();
        int whole = PrefixTree::kNone;
        for (;;) {
            const int row = tree_.rowAt(at.node);
            if (row != PrefixTree::kNone) {
                if (row > at.lastRow) at.lastRow = row;
                if (!rows_[static_cast<size_t>(row)].newKey) at.nullRowMet = true;
                if (i == length) whole = row;
            }
            if (i == length) break;
            const int next = tree_.child(at.node, PyUnicode_READ(kind, data, i));
            if (next == PrefixTree::kNone) break;
            ++i;
            at.node = next;
            walk_.push_back(at);
        }
        if (whole != PrefixTree::kNone && rows_[static_cast<size_t>(whole)].newKey)
            rows_[static_cast<size_t>(whole)].taken.push_back({support::borrow(key), support::borrow(value)});
        if (at.lastRow != PrefixTree::kNone && at.lastRow != whole && !at.nullRowMet)
            rows_[static_cast<size_t>(at.lastRow)].taken.push_back({support::borrow(key), support::borrow(value)});
    }

private:
    // How many of the first characters of `key` the walk of the last key went through unchanged.
    Py_ssize_t sharedWithLastKey(int kind, const void* data, Py_ssize_t length) const {
        if (!lastKey_ || PyUnicode_KIND(lastKey_.ptr()) != kind) return 0;
        const Py_ssize_t walked = static_cast<Py_ssize_t>(walk_.size()) - 1;
        const Py_ssize_t bound = std::min(length, walked);
        const auto* a = static_cast<const unsigned char*>(data);
        const auto* b = static_cast<const unsigned char*>(PyUnicode_DATA(lastKey_.ptr()));
        const size_t bytes = static_cast<size_t>(bound) * static_cast<size_t>(kind);
        const size_t same = static_cast<size_t>(std::mismatch(a, a + bytes, b).first - a);
        return static_cast<Py_ssize_t>(same / static_cast<size_t>(kind));
    }

    const PrefixTree& tree_;
    std::vector<Row>& rows_;
    py::object lastKey_;
    std::vector<PrefixTree::Position> walk_;  // walk_[i]: the position after i characters of lastKey_
};

bool distribute(PyObject* previousConfig, const PrefixTree& tree, std::vector<Row>& rows) {
    Distribution distribution(tree, rows);
    Py_ssize_t pos = 0;
    PyObject* k;
    PyObject* v;
    while (PyDict_Next(previousConfig, &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k) || !isBuiltinLeaf(v)) return false;
        distribution.add(k, v);
    }
    return true;
}

// Applies the map in one pass, or answers false (having changed nothing) where it does not apply.
bool remapInOnePass(PyObject* globals, PyObject* previousConfig, PyObject* newConfig, PyObject* keyMap) {
    if (!PyDict_CheckExact(previousConfig) || !PyDict_CheckExact(keyMap) || !helpersAreThisModules(globals))
        return false;
    std::vector<Row> rows;
    size_t characters = 0;
    if (!readRows(keyMap, rows, characters)) return false;
    if (!distribute(previousConfig, treeOf(rows, characters), rows)) return false;

    py::object hold[] = {borrow(previousConfig), borrow(keyMap)};
    const Py_ssize_t mapSize = PyDict_GET_SIZE(keyMap);
    MergeWatch watch{previousConfig, keyMap};
    for (size_t i = 0; i < rows.size(); ++i) {
        Row& row = rows[i];
        if (!row.newKey || row.taken.empty()) continue;
        Nest nest(globals);
        const Py_ssize_t cut = PyUnicode_GET_LENGTH(row.previousKey.ptr());
        for (const auto& entry : row.taken) {
            PyObject* key = entry.first.ptr();
            py::object renamed = concat(row.newKey.ptr(), substring(key, cut, PyUnicode_GET_LENGTH(key)).ptr());
            nest.add(renamed.ptr(), entry.second.ptr());
        }
        ModuleFunction<updateDeep> merge(globals, moduleNames.updateDeep);
        if (merge.runsBodyIn(globals)) {
            mergeDeep(globals, newConfig, nest.result().ptr(), &watch);
        } else {
            watch.touched = true;
            merge(newConfig, nest.result().ptr());
        }
        if (!watch.touched) continue;
        // What was read before may be stale: the remaining rows follow the rules, with the keys
        // still to migrate that the rows so far have left.
        py::object remainingKeysToMigrate = steal(PySet_New(nullptr));
        for (size_t j = 0; j < rows.size(); ++j)
            if (j > i || !rows[j].newKey)
                if (PySet_Add(remainingKeysToMigrate.ptr(), rows[j].previousKey.ptr()) < 0)
                    support::throwPythonError();
        applyRowsFrom(globals, previousConfig, newConfig, keyMap, row.nextPosition, mapSize,
                      remainingKeysToMigrate.ptr());
        return true;
    }
    return true;
}

}  // namespace

py::object remapConfigKeys(PyObject* globals, PyObject* previousConfig, PyObject* newConfig, PyObject* keyMap) {
    if (!remapInOnePass(globals, previousConfig, newConfig, keyMap))
        remapByRules(globals, previousConfig, newConfig, keyMap);
    return py::none();
}

}  // namespace yrb

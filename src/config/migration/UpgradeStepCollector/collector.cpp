// The collector of upgrade steps: the steps registered while the module is loaded, and for a role
// and a range of versions one patch per target version, in ascending version order, each holding
// one operation per step in step order.
#include "config/migration/UpgradeStepCollector/rules.hpp"

namespace upgrade_collector {
namespace {

// Attributes and methods of the collector and its steps.
struct AttributeNames {
    PyObject* upgradeSteps;
    PyObject* target;
    PyObject* roles;
    PyObject* toJsonPatchFormat;
    PyObject* append;
};

// Module-level names, looked up when used.
struct ModuleNames {
    PyObject* Version;
    PyObject* JsonPatchExt;
    PyObject* sorted;
};

support::NameTable<AttributeNames> attributeNames;

void fillAttributeNames(AttributeNames& n) {
    n.upgradeSteps = support::intern("_upgradeSteps");
    n.target = support::intern("target");
    n.roles = support::intern("roles");
    n.toJsonPatchFormat = support::intern("toJsonPatchFormat");
    n.append = support::intern("append");
}

support::NameTable<ModuleNames> moduleNames;

void fillModuleNames(ModuleNames& n) {
    n.Version = support::intern("Version");
    n.JsonPatchExt = support::intern("JsonPatchExt");
    n.sorted = support::intern("sorted");
}

// The arguments of the sort by order: ("key",) and operator.attrgetter("order").
struct SortArguments {
    PyObject* keyKeyword;
    PyObject* orderOf;
};

support::NameTable<SortArguments> sortArguments;

void fillSortArguments(SortArguments& n) {
    n.keyKeyword = support::internTuple({"key"});
    n.orderOf = support::call(support::importFrom("operator", "attrgetter").ptr(), support::intern("order"))
                    .release()
                    .ptr();
}

void init(PyObject*, PyObject* self) { support::setAttr(self, attributeNames.upgradeSteps, py::list().ptr()); }

// `self._upgradeSteps.append(rule)`, unchecked.
void addRule(PyObject*, PyObject* self, PyObject* rule) {
    py::object steps = support::getAttr(self, attributeNames.upgradeSteps);
    if (PyList_CheckExact(steps.ptr())) {
        if (PyList_Append(steps.ptr(), rule) < 0) support::throwPythonError();
        return;
    }
    support::callMethod(steps.ptr(), attributeNames.append, rule);
}

// A new empty list; a list obtained from the attribute before keeps its steps.
void clearRules(PyObject*, PyObject* self) { support::setAttr(self, attributeNames.upgradeSteps, py::list().ptr()); }

// `sorted(steps, key=attrgetter("order"))`: a new list, stable for equal orders.
py::object sortedByOrder(PyObject* globals, PyObject* steps) {
    py::object sorted = support::lookupGlobal(globals, moduleNames.sorted);
    return support::callWithKeywords(sorted.ptr(), sortArguments.keyKeyword, steps, sortArguments.orderOf);
}

bool compare(PyObject* a, PyObject* b, int op) {
    const int r = PyObject_RichCompareBool(a, b, op);
    if (r < 0) support::throwPythonError();
    return r != 0;
}

py::object parseVersion(PyObject* globals, PyObject* text) {
    return support::call(support::lookupGlobal(globals, moduleNames.Version).ptr(), text);
}

// The steps for `role` whose target lies above the start and not above the destination, by target.
// Targets equal as versions share one entry, under the first such target.
py::dict rulesPerPatch(PyObject* globals, PyObject* self, PyObject* startVersion, PyObject* destVersion,
                       PyObject* role) {
    py::dict perPatch;
    py::object steps = support::getAttr(self, attributeNames.upgradeSteps);
    py::object iterator = support::steal(PyObject_GetIter(steps.ptr()));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        py::object step = support::steal(next);
        py::object start = parseVersion(globals, startVersion);  // anew for every step
        py::object target = support::getAttr(step.ptr(), attributeNames.target);
        if (!compare(start.ptr(), target.ptr(), Py_LT)) continue;
        if (!compare(target.ptr(), parseVersion(globals, destVersion).ptr(), Py_LE)) continue;
        py::object roles = support::getAttr(step.ptr(), attributeNames.roles);
        if (!support::contains(roles.ptr(), role)) continue;

        PyObject* found = PyDict_GetItemWithError(perPatch.ptr(), target.ptr());
        if (found == nullptr && PyErr_Occurred()) support::throwPythonError();
        py::object entry;
        if (found == nullptr) {
            entry = py::list();
            if (PyList_Append(entry.ptr(), step.ptr()) < 0) support::throwPythonError();
        } else {
            // The entry is what `sorted` gave before: a list unless the module's `sorted` is rebound.
            py::object previous = support::borrow(found);
            if (PyList_CheckExact(previous.ptr())) {
                if (PyList_Append(previous.ptr(), step.ptr()) < 0) support::throwPythonError();
            } else {
                support::callMethod(previous.ptr(), attributeNames.append, step.ptr());
            }
            entry = sortedByOrder(globals, previous.ptr());
        }
        if (PyDict_SetItem(perPatch.ptr(), target.ptr(), entry.ptr()) < 0) support::throwPythonError();
    }
    if (PyErr_Occurred()) support::throwPythonError();
    return perPatch;
}

py::list filterRules(PyObject* globals, PyObject* self, PyObject* startVersion, PyObject* destVersion,
                     PyObject* role) {
    py::dict perPatch = rulesPerPatch(globals, self, startVersion, destVersion, role);
    py::list versions = support::steal(PyDict_Keys(perPatch.ptr()));
    if (PyList_Sort(versions.ptr()) < 0) support::throwPythonError();

    py::list patches;
    for (py::handle version : versions) {
        py::object steps = support::steal(PyObject_GetItem(perPatch.ptr(), version.ptr()));
        py::list operations;
        for (py::handle step : steps)
            operations.append(support::callMethod(step.ptr(), attributeNames.toJsonPatchFormat));
        py::object patchType = support::lookupGlobal(globals, moduleNames.JsonPatchExt);
        patches.append(support::call(patchType.ptr(), operations.ptr()));
    }
    return patches;
}

void body(support::ModuleBuilder& m) {
    attributeNames.fill(fillAttributeNames);
    moduleNames.fill(fillModuleNames);
    sortArguments.fill(fillSortArguments);
    m.importNames("jsonpatchext", {"JsonPatchExt"});
    m.importNames("packaging.version", {"Version"});
    m.importNames("config.data.Role", {"Role"});
    m.importNames("config.migration.UpgradeStep", {"UpgradeStep"});
    importStepFunctions(m);

    support::ClassBuilder collector(m, "UpgradeStepCollector");
    collector.doc("The registered upgrade steps, filtered per role into one patch per target version.");
    collector.method(support::declare<init>("__init__", {"self"}, "Start with no registered steps."))
        .method(support::declare<addRule>("addRule", {"self", "rule"}, "Register the upgrade step rule."))
        .method(support::declare<filterRules>("filterRules", {"self", "startVersion", "destVersion", "role"},
            "Return one patch per target version after startVersion up to destVersion, of the steps for role."))
        .method(support::declare<clearRules>("clearRules", {"self"}, "Forget every registered step."));
    py::object cls = collector.build();
    m.add("_collector", cls());

    registerSteps(m);
}

}  // namespace
}  // namespace upgrade_collector

CONFIG_MODULE(UpgradeStepCollector, upgrade_collector::body)

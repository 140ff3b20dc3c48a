// The record of one upgrade step: the configuration version it reaches, the roles it serves, the
// wrapped step, its order among the steps of that version and a description. A mutable data record
// that compares field by field, prints like a data class and refuses hashing; it turns itself into
// one "mutate" operation on the whole document.
#include <array>

#include "support/module.hpp"

namespace {

struct RecordNames {
    PyObject* target;
    PyObject* roles;
    PyObject* mutator;
    PyObject* order;
    PyObject* desc;
    // The fields in their order; the record's equality, text form and initializer follow it.
    std::array<PyObject*, 5> fields;
    // The text form: the class's qualified name, the pieces joined by the empty text.
    PyObject* classAttribute;
    PyObject* qualname;
    PyObject* empty;
    // The members of a patch operation beside `mutator`, and the fixed values it holds.
    PyObject* op;
    PyObject* path;
    PyObject* mut;
    PyObject* value;
    PyObject* mutate;
    PyObject* wholeDocument;
    PyObject* custom;
};

support::NameTable<RecordNames> names;

void fillNames(RecordNames& n) {
    using support::intern;
    n.target = intern("target");
    n.roles = intern("roles");
    n.mutator = intern("mutator");
    n.order = intern("order");
    n.desc = intern("desc");
    n.fields = {n.target, n.roles, n.mutator, n.order, n.desc};
    n.classAttribute = intern("__class__");
    n.qualname = intern("__qualname__");
    n.empty = intern("");
    n.op = intern("op");
    n.path = intern("path");
    n.mut = intern("mut");
    n.value = intern("value");
    n.mutate = intern("mutate");
    n.wholeDocument = intern("");
    n.custom = intern("custom");
}

void init(PyObject*, PyObject* self, PyObject* target, PyObject* roles, PyObject* mutator, PyObject* order,
          PyObject* desc) {
    PyObject* values[] = {target, roles, mutator, order, desc};
    for (std::size_t i = 0; i < names.fields.size(); ++i) support::setAttr(self, names.fields[i], values[i]);
}

// The fields as a tuple, read from the instance.
py::tuple fieldValues(PyObject* self) {
    py::tuple values(names.fields.size());
    for (std::size_t i = 0; i < names.fields.size(); ++i)
        PyTuple_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i),
                         support::getAttr(self, names.fields[i]).release().ptr());
    return values;
}

// "UpgradeStep(target=..., roles=..., mutator=..., order=..., desc=...)", each value in its repr;
// a record that contains itself shows "..." where it recurs.
PyObject* repr(PyObject*, PyObject* self) {
    const int entered = Py_ReprEnter(self);
    if (entered != 0) return entered > 0 ? PyUnicode_FromString("...") : nullptr;
    struct Leave {
        PyObject* self;
        ~Leave() { Py_ReprLeave(self); }
    } leave{self};
    py::object cls = support::getAttr(self, names.classAttribute);
    py::list pieces;
    pieces.append(support::getAttr(cls.ptr(), names.qualname));
    pieces.append(py::str("("));
    for (std::size_t i = 0; i < names.fields.size(); ++i) {
        if (i > 0) pieces.append(py::str(", "));
        pieces.append(py::handle(names.fields[i]));
        pieces.append(py::str("="));
        py::object value = support::getAttr(self, names.fields[i]);
        pieces.append(support::steal(PyObject_Repr(value.ptr())));
    }
    pieces.append(py::str(")"));
    return PyUnicode_Join(names.empty, pieces.ptr());
}

// Equal to a record of the very same class whose fields are equal, compared in field order.
PyObject* eq(PyObject*, PyObject* self, PyObject* other) {
    py::object mine = support::getAttr(self, names.classAttribute);
    py::object theirs = support::getAttr(other, names.classAttribute);
    if (mine.ptr() != theirs.ptr()) Py_RETURN_NOTIMPLEMENTED;
    py::tuple left = fieldValues(self);
    py::tuple right = fieldValues(other);
    return PyObject_RichCompare(left.ptr(), right.ptr(), Py_EQ);
}

// A new patch operation: the step's version and mutator, read at the call.
py::dict toJsonPatchFormat(PyObject*, PyObject* self) {
    py::object target = support::getAttr(self, names.target);
    py::object mutator = support::getAttr(self, names.mutator);
    py::dict operation;
    const std::pair<PyObject*, PyObject*> members[] = {
        {names.op, names.mutate}, {names.path, names.wholeDocument}, {names.mut, names.custom},
        {names.value, target.ptr()}, {names.mutator, mutator.ptr()}};
    for (const auto& [key, value] : members)
        if (PyDict_SetItem(operation.ptr(), key, value) < 0) support::throwPythonError();
    return operation;
}

void body(support::ModuleBuilder& m) {
    names.fill(fillNames);
    m.importNames("packaging.version", {"Version"});

    py::object typing = support::importModule("typing");
    py::object optional = typing.attr("Optional");
    py::dict annotations;
    annotations["target"] = m.globals()["Version"];
    annotations["roles"] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyList_Type));
    annotations["mutator"] = typing.attr("Callable");
    annotations["order"] = optional[py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))];
    annotations["desc"] = optional[py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type))];

    support::ClassBuilder record(m, "UpgradeStep");
    record.doc("UpgradeStep(target, roles, mutator, order=0, desc=None): one upgrade step bound to the "
               "configuration version it reaches, the roles it serves and its order within that version.")
        .attr("__annotations__", annotations)
        .attr("order", py::int_(0))
        .attr("desc", py::none())
        .method(support::declare<toJsonPatchFormat>("toJsonPatchFormat", {"self"},
            "Return the step as a \"mutate\" operation of a JSON patch on the whole document."))
        .method(support::declare<init>("__init__", {"self", "target", "roles", "mutator", "order", "desc"},
            "Record a step: target version, roles, the wrapped step function, order and description."),
                py::make_tuple(0, py::none()))
        .method(support::declare<repr>("__repr__", {"self"}, "Return repr(self)."))
        .method(support::declare<eq>("__eq__", {"self", "other"}, "Return self==value."))
        .attr("__hash__", py::none())
        .attr("__match_args__", py::make_tuple("target", "roles", "mutator", "order", "desc"));
    record.build();
}

}  // namespace

CONFIG_MODULE(UpgradeStep, body)

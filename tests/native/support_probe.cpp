// A test-only module that exercises the support layer: argument binding, methods, properties,
// class and static methods, logging and the error boundary. Built only with CONFIG_BUILD_PROBE.
#include <stdexcept>

#include "support/log.hpp"
#include "support/module.hpp"

namespace {

PyObject* s_table;
PyObject* s_configValue;
PyObject* s_valueFormat;

PyObject* init(PyObject*, PyObject* const* a) {
    if (PyObject_SetAttr(a[0], s_table, a[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* lookup(PyObject*, PyObject* const* a) {
    py::object table = support::getAttr(a[0], s_table);
    py::object node = support::steal(PyObject_GetItem(table.ptr(), a[1]));
    return PyObject_GetItem(node.ptr(), s_configValue);
}

PyObject* withDefaults(PyObject*, PyObject* const* a) { return PyTuple_Pack(3, a[1], a[2], a[3]); }

PyObject* size(PyObject*, PyObject* const* a) {
    py::object table = support::getAttr(a[0], s_table);
    Py_ssize_t n = PyObject_Length(table.ptr());
    return n < 0 ? nullptr : PyLong_FromSsize_t(n);
}

PyObject* make(PyObject*, PyObject* const* a) { return PyObject_CallOneArg(a[0], a[1]); }

PyObject* twice(PyObject*, PyObject* const* a) { return PyNumber_Add(a[0], a[0]); }

PyObject* fail(PyObject*, PyObject* const* a) {
    PyErr_SetObject(PyExc_ValueError, a[1]);
    return nullptr;
}

PyObject* failThrough(PyObject*, PyObject* const* a) {
    // A Python error raised by a call inside the body travels as a C++ exception and is restored.
    support::call(a[1]);
    Py_RETURN_NONE;
}

PyObject* cppThrow(PyObject*, PyObject* const*) { throw std::runtime_error("broken invariant"); }

PyObject* logValue(PyObject*, PyObject* const* a) {
    support::log::write(a[1], support::log::INFO, s_valueFormat, a[2]);
    Py_RETURN_NONE;
}

PyObject* add(PyObject*, PyObject* const* a) { return PyNumber_Add(a[0], a[1]); }

PyObject* hookCaller(PyObject*, PyObject* const* a) {
    // Hooks are called through the instance so that a subclass's override takes effect.
    static PyObject* name = support::intern("hook");
    return support::callMethod(a[0], name, a[1]).release().ptr();
}

PyObject* importName(PyObject*, PyObject* const* a) {
    const char* module = PyUnicode_AsUTF8(a[0]);
    const char* name = module ? PyUnicode_AsUTF8(a[1]) : nullptr;
    if (!name) return nullptr;
    return support::importFrom(module, name).release().ptr();
}

PyObject* hook(PyObject*, PyObject* const* a) { return PyTuple_Pack(2, PyUnicode_FromString("native"), a[1]); }

void body(support::ModuleBuilder& m) {
    s_table = support::intern("_table");
    s_configValue = support::intern("ConfigValue");
    s_valueFormat = support::intern("Value %s");
    m.function({"add", {"a", "b"}, add}, py::make_tuple(1));
    m.function({"importName", {"module", "name"}, importName});
    support::ClassBuilder cls(m, "Probe");
    cls.method({"__init__", {"self", "table"}, init})
        .method({"lookup", {"self", "path"}, lookup})
        .method({"withDefaults", {"self", "a", "b", "c"}, withDefaults}, py::make_tuple(2, py::none()))
        .property("size", size)
        .classMethod({"make", {"cls", "table"}, make})
        .staticMethod({"twice", {"x"}, twice})
        .method({"fail", {"self", "message"}, fail})
        .method({"failThrough", {"self", "callable"}, failThrough})
        .method({"cppThrow", {"self"}, cppThrow})
        .method({"logValue", {"self", "logger", "value"}, logValue})
        .method({"hookCaller", {"self", "value"}, hookCaller})
        .method({"hook", {"self", "value"}, hook});
    cls.build();
}

}  // namespace

CONFIG_MODULE(_support_probe, body)

// A test-only module that exercises the support layer: argument binding, methods, properties,
// class and static methods, logging and the error boundary. Built only with CONFIG_BUILD_PROBE.
#include <new>
#include <stdexcept>

#include "support/depth_guard.hpp"
#include "support/fast_paths.hpp"
#include "support/log.hpp"
#include "support/message.hpp"
#include "support/module.hpp"
#include "support/thread_state.hpp"

namespace {

struct ProbeNames {
    PyObject* table;  // "_table"
    PyObject* configValue;
    PyObject* valueFormat;
    PyObject* hook;
    PyObject* take;
    PyObject* secondKeyword;  // ("second",)
};

support::NameTable<ProbeNames> names;

void fillNames(ProbeNames& n) {
    n.table = support::intern("_table");
    n.configValue = support::intern("ConfigValue");
    n.valueFormat = support::intern("Value %s");
    n.hook = support::intern("hook");
    n.take = support::intern("take");
    n.secondKeyword = support::internTuple({"second"});
}

// A table whose fill can be made to fail half-way, to show what a failed fill leaves behind.
struct TwoTexts {
    PyObject* first;
    PyObject* second;
};

support::NameTable<TwoTexts> twoTexts;

// Fills `twoTexts` with (first, second); `failing` raises ValueError after the first entry.
void fillTwoTexts(PyObject*, PyObject* first, PyObject* second, PyObject* failing) {
    const bool fail = support::isTrue(failing);
    twoTexts.fill([&](TwoTexts& n) {
        n.first = py::handle(first).inc_ref().ptr();
        if (fail) {
            PyErr_SetString(PyExc_ValueError, "the fill fails");
            support::throwPythonError();
        }
        n.second = py::handle(second).inc_ref().ptr();
    });
}

// What the table holds: (first, second), None for an empty entry.
py::tuple readTwoTexts(PyObject*) {
    const TwoTexts& t = twoTexts;
    return py::make_tuple(support::borrow(t.first ? t.first : Py_None), support::borrow(t.second ? t.second : Py_None));
}

// `callable(first, second=second)` and `obj.take(first, second=second)`.
py::object callWithSecond(PyObject*, PyObject* callable, PyObject* first, PyObject* second) {
    return support::callWithKeywords(callable, names.secondKeyword, first, second);
}

py::object takeWithSecond(PyObject*, PyObject* obj, PyObject* first, PyObject* second) {
    return support::callMethodWithKeywords(obj, names.take, names.secondKeyword, first, second);
}

PyObject* init(PyObject*, PyObject* const* a) {
    if (PyObject_SetAttr(a[0], names.table, a[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* lookup(PyObject*, PyObject* const* a) {
    py::object table = support::getAttr(a[0], names.table);
    py::object node = support::steal(PyObject_GetItem(table.ptr(), a[1]));
    return PyObject_GetItem(node.ptr(), names.configValue);
}

// Bodies with named parameters, bound by the support layer's adapter.
py::tuple withDefaults(PyObject*, PyObject*, PyObject* a, PyObject* b, PyObject* c) {
    return py::make_tuple(support::borrow(a), support::borrow(b), support::borrow(c));
}

PyObject* size(PyObject*, PyObject* const* a) {
    py::object table = support::getAttr(a[0], names.table);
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

// Throws from work done with the thread state released: std::bad_alloc when `memory` is true,
// else a std::runtime_error.
PyObject* throwReleased(PyObject*, PyObject* const* a) {
    const bool memory = support::isTrue(a[0]);
    support::withThreadStateReleased([memory] {
        if (memory) throw std::bad_alloc();
        throw std::runtime_error("failed without the thread state");
    });
    Py_RETURN_NONE;
}

PyObject* logValue(PyObject*, PyObject* const* a) {
    support::log::write(a[1], support::log::INFO, names.valueFormat, a[2]);
    Py_RETURN_NONE;
}

PyObject* add(PyObject*, PyObject* a, PyObject* b) { return PyNumber_Add(a, b); }

PyObject* hookCaller(PyObject*, PyObject* const* a) {
    // Hooks are called through the instance so that a subclass's override takes effect.
    return support::callMethod(a[0], names.hook, a[1]).release().ptr();
}

PyObject* importName(PyObject*, PyObject* const* a) {
    const char* module = PyUnicode_AsUTF8(a[0]);
    const char* name = module ? PyUnicode_AsUTF8(a[1]) : nullptr;
    if (!name) return nullptr;
    return support::importFrom(module, name).release().ptr();
}

PyObject* hook(PyObject*, PyObject* const* a) { return PyTuple_Pack(2, PyUnicode_FromString("native"), a[1]); }

py::str describe(PyObject*, PyObject* key, PyObject* value) {
    return support::message(key, " set to ", value);
}

bool depthOf(PyObject* value) {
    support::DepthGuard depth(" while measuring a nesting");
    if (PyList_Check(value))
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) depthOf(PyList_GET_ITEM(value, i));
    return true;
}

PyObject* walk(PyObject*, PyObject* value) { return PyBool_FromLong(depthOf(value)); }

// `bool(a == b)` through the support layer's equality.
PyObject* isEqual(PyObject*, PyObject* a, PyObject* b) { return PyBool_FromLong(support::equal(a, b)); }

// `def echo(*args, **kwargs): return (context, args, kwargs)`
PyObject* echo(PyObject* context, const support::CallArguments& arguments) {
    py::tuple positional(arguments.positionalCount());
    for (Py_ssize_t i = 0; i < arguments.positionalCount(); ++i)
        PyTuple_SET_ITEM(positional.ptr(), i, py::handle(arguments.positional(i)).inc_ref().ptr());
    py::dict keywords;
    for (Py_ssize_t k = 0; k < arguments.keywordCount(); ++k)
        keywords[py::handle(arguments.keywordName(k))] = py::handle(arguments.keywordValue(k));
    return py::make_tuple(py::handle(context), positional, keywords).release().ptr();
}

// A new variadic function at every call, to be dressed by functools.update_wrapper.
py::object makeEcho(PyObject*) {
    return support::makeVariadicFunction("echo", echo, py::str("context").ptr(), nullptr, "echo");
}

void body(support::ModuleBuilder& m) {
    names.fill(fillNames);
    m.function(support::declare<add>("add", {"a", "b"}), py::make_tuple(1));
    m.function(support::declare<describe>("describe", {"key", "value"}));
    m.function(support::declare<walk>("walk", {"value"}));
    m.function(support::declare<isEqual>("isEqual", {"a", "b"}));
    m.function({"importName", {"module", "name"}, importName});
    m.function({"throwReleased", {"memory"}, throwReleased});
    m.function(support::declare<makeEcho>("makeEcho"));
    m.function(support::declare<fillTwoTexts>("fillTwoTexts", {"first", "second", "failing"}));
    m.function(support::declare<readTwoTexts>("readTwoTexts"));
    m.function(support::declare<callWithSecond>("callWithSecond", {"callable", "first", "second"}));
    m.function(support::declare<takeWithSecond>("takeWithSecond", {"obj", "first", "second"}));
    m.add("echo", support::makeVariadicFunction("echo", echo, py::str("context").ptr(), m.name().ptr(), "echo"));
    // The private fast paths this build uses, for the benchmark's table.
    m.add("privateFastPaths", py::str(support::fast_paths::privateFastPaths()));
    support::ClassBuilder cls(m, "Probe");
    cls.method({"__init__", {"self", "table"}, init})
        .method({"lookup", {"self", "path"}, lookup})
        .method(support::declare<withDefaults>("withDefaults", {"self", "a", "b", "c"}), py::make_tuple(2, py::none()))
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

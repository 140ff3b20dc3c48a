// A test-only module exercising the native coroutine type: bodies that await Python awaitables,
// handle their errors, return and raise.
#include <stdexcept>

#include "support/coroutine.hpp"
#include "support/module.hpp"

namespace {

using support::Step;

// Awaits each awaitable in turn and returns the tuple of their results. With `catchErrors`, an
// error of an awaitable is caught and its repr() takes the place of the result.
class AwaitAll : public support::CoroutineBody {
public:
    AwaitAll(py::tuple awaitables, bool catchErrors) : awaitables_(std::move(awaitables)), catch_(catchErrors) {}

    Step resume(PyObject* sent) override {
        if (index_ > 0) {
            if (sent == nullptr) {
                if (!catch_) support::throwPythonError();
                py::error_already_set error;
                results_.append(py::repr(error.value()));
            } else {
                results_.append(py::handle(sent));
            }
        }
        if (index_ < static_cast<Py_ssize_t>(awaitables_.size())) return Step::await(awaitables_[index_++]);
        return Step::finish(py::tuple(results_));
    }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(awaitables_.ptr());
        Py_VISIT(results_.ptr());
        return 0;
    }

private:
    py::tuple awaitables_;
    py::list results_;
    Py_ssize_t index_ = 0;
    bool catch_;
};

class Raising : public support::CoroutineBody {
public:
    explicit Raising(bool cpp) : cpp_(cpp) {}
    Step resume(PyObject*) override {
        if (cpp_) throw std::runtime_error("native failure");
        PyErr_SetString(PyExc_ValueError, "body failed");
        support::throwPythonError();
    }

private:
    bool cpp_;
};

PyObject* awaitAll(PyObject*, PyObject* const* a) {
    auto body = std::make_unique<AwaitAll>(py::reinterpret_borrow<py::tuple>(a[0]), support::isTrue(a[1]));
    return support::makeCoroutine(std::move(body), py::str("awaitAll"), py::str("awaitAll")).release().ptr();
}

PyObject* raising(PyObject*, PyObject* const* a) {
    return support::makeCoroutine(std::make_unique<Raising>(support::isTrue(a[0])), py::str("raising"),
                                  py::str("raising"))
        .release()
        .ptr();
}

void body(support::ModuleBuilder& m) {
    m.function({"awaitAll", {"awaitables", "catchErrors"}, awaitAll}, py::make_tuple(false));
    m.function({"raising", {"cpp"}, raising}, py::make_tuple(false));
}

}  // namespace

CONFIG_MODULE(_coroutine_probe, body)

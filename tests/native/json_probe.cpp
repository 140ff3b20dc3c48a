// A test-only module exposing the package's JSON text encoder, so that its output and its errors
// can be compared with the standard library's json.dumps(indent=4, sort_keys=True) and
// json.dumps(indent=2).
#include "support/json_text.hpp"
#include "support/module.hpp"

namespace {

PyObject* dumps(PyObject*, PyObject* const* a) { return support::json_text::dumps(a[0]).release().ptr(); }

PyObject* dumpsInOrder(PyObject*, PyObject* const* a) {
    return support::json_text::dumps(a[0], support::json_text::documentOrder).release().ptr();
}

void body(support::ModuleBuilder& m) {
    m.function({"dumps", {"obj"}, dumps});
    m.function({"dumpsInOrder", {"obj"}, dumpsInOrder});
}

}  // namespace

CONFIG_MODULE(_json_probe, body)

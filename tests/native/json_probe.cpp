// A test-only module exposing the text encoder of the configuration files, so that its output
// and its errors can be compared with the standard library's json.dumps(indent=4, sort_keys=True).
#include "support/json_text.hpp"
#include "support/module.hpp"

namespace {

PyObject* dumps(PyObject*, PyObject* const* a) { return support::json_text::dumps(a[0]).release().ptr(); }

void body(support::ModuleBuilder& m) { m.function({"dumps", {"obj"}, dumps}); }

}  // namespace

CONFIG_MODULE(_json_probe, body)

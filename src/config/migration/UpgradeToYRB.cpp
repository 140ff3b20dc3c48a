// Conversion of the old flat layout into the sectioned layout (placeholder until it is written).
#include "support/module.hpp"

namespace {

PyObject* migrateChargeboxConfigToYrb(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "the conversion is not written yet");
    return nullptr;
}

void body(support::ModuleBuilder& m) {
    m.function(support::declare<migrateChargeboxConfigToYrb>("migrateChargeboxConfigToYrb", {"previousConfig"}));
}

}  // namespace

CONFIG_MODULE(UpgradeToYRB, body)

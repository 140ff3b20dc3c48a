// Placeholder until the module is written.
#include "support/module.hpp"

namespace {

void body(support::ModuleBuilder&) {}

}  // namespace

CONFIG_MODULE(SettingsChecks, body)

// The steps the collector registers while its module is loaded: the step functions imported from
// config.migration.UpgradeSteps and their records, bound to target versions and roles (rules.cpp).
#pragma once

#include "support/module.hpp"

namespace upgrade_collector {

// Binds the registered step functions of config.migration.UpgradeSteps in the module namespace;
// runs before the collector class is made.
void importStepFunctions(support::ModuleBuilder& module);

// Registers every step into the module's `_collector`; runs right after `_collector` is made.
void registerSteps(support::ModuleBuilder& module);

}  // namespace upgrade_collector

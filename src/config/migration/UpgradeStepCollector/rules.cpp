// The registered upgrade steps. No step function is registered yet: loading the module loads
// config.migration.UpgradeSteps and binds none of its names.
#include "config/migration/UpgradeStepCollector/rules.hpp"

namespace upgrade_collector {

void importStepFunctions(support::ModuleBuilder&) { support::importModule("config.migration.UpgradeSteps"); }

void registerSteps(support::ModuleBuilder&) {}

}  // namespace upgrade_collector

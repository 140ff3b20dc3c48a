#include "config/migration/UpgradeSteps/steps.hpp"

namespace upgrade_steps {

Steps powerUnitSteps() { return {}; }

}  // namespace upgrade_steps

#include "config/migration/UpgradeSteps/steps.hpp"

namespace upgrade_steps {

Steps networkSteps() { return {}; }

}  // namespace upgrade_steps

#include "config/migration/UpgradeSteps/steps.hpp"

namespace upgrade_steps {

Steps serviceSteps() { return {}; }

}  // namespace upgrade_steps

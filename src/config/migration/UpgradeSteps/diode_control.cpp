#include "config/migration/UpgradeSteps/steps.hpp"

namespace upgrade_steps {

Steps diodeControlSteps() { return {}; }

}  // namespace upgrade_steps

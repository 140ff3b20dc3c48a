#include "config/migration/UpgradeSteps/steps.hpp"

namespace upgrade_steps {

Steps plugSteps() { return {}; }

}  // namespace upgrade_steps

#include "config/migration/UpgradeSteps/steps.hpp"

namespace upgrade_steps {

Steps extensionBoardSteps() { return {}; }

}  // namespace upgrade_steps

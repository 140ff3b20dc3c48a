#include "config/migration/UpgradeSteps/steps.hpp"

namespace upgrade_steps {

Steps meterAndDeviceSteps() { return {}; }

}  // namespace upgrade_steps

#include "config/migration/UpgradeSteps/steps.hpp"

namespace upgrade_steps {

Steps paymentSteps() { return {}; }

}  // namespace upgrade_steps

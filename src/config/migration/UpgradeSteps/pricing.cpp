#include "config/migration/UpgradeSteps/steps.hpp"

namespace upgrade_steps {

Steps pricingSteps() { return {}; }

}  // namespace upgrade_steps

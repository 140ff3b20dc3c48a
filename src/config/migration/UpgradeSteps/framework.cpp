// The step framework: the upgrade logger, the wrapper every registered step goes through and the
// logged setters.
#include "config/migration/UpgradeSteps/steps.hpp"

namespace upgrade_steps {

void addFramework(support::ModuleBuilder& module) {
    module.add("MIGRATION_LOG_NAME", py::str("Migration"));
    module.add("_logger", support::importFrom("logging", "getLogger")(py::str("Migration")));
    module.add("NEW_TEMP_CONTROL_KEY", py::str("ExtensionTemp"));
}

py::object wrapStep(PyObject*, py::handle step) { return support::borrow(step.ptr()); }

}  // namespace upgrade_steps

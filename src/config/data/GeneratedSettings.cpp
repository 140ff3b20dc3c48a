// Parameter paths whose value is produced at run time by a registered callback.
#include "support/module.hpp"

namespace {

void body(support::ModuleBuilder& m) {
    py::object Enum = support::importFrom("enum", "Enum");
    m.add("Enum", Enum);
    py::list members;
    members.append(py::make_tuple("availableLogs", "System/LogManager/AvailableLogs"));
    py::object GeneratedSettings = Enum(py::str("GeneratedSettings"), members, py::arg("module") = m.name(),
                                        py::arg("qualname") = "GeneratedSettings");
    GeneratedSettings.attr("__doc__") = py::str("The parameter paths whose value is generated at run time.");
    m.add("GeneratedSettings", GeneratedSettings);
}

}  // namespace

CONFIG_MODULE(GeneratedSettings, body)

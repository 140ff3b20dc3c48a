// Parameter paths whose value is produced at run time by a registered callback.
#include "support/module.hpp"

namespace {

void body(support::ModuleBuilder& m) {
    py::object Enum = support::importFrom("enum", "Enum");
    m.add("Enum", Enum);
    py::list members;
    members.append(py::make_tuple("availableLogs", "System/LogManager/AvailableLogs"));
    m.add("GeneratedSettings", Enum(py::str("GeneratedSettings"), members, py::arg("module") = m.name(),
                                    py::arg("qualname") = "GeneratedSettings"));
}

}  // namespace

CONFIG_MODULE(GeneratedSettings, body)

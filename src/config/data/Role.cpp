// The device roles that own a configuration file. Each member's value is its own name, and the
// value is stored data: it prefixes the role's file names ("POWERSINK_config.json").
#include "support/module.hpp"

namespace {

constexpr const char* kRoles[] = {"CHARGEBOX", "VEHICLE", "POWERSINK", "METER", "QLM", "HBQ"};

void body(support::ModuleBuilder& m) {
    m.add("annotations", support::importFrom("__future__", "annotations"));
    py::object Enum = support::importFrom("enum", "Enum");
    m.add("Enum", Enum);
    // Name and value are one interned text, as in a class body `CHARGEBOX = "CHARGEBOX"`.
    py::list members;
    for (const char* role : kRoles) {
        py::object name = support::internedText(role);
        members.append(py::make_tuple(name, name));
    }
    py::object Role = Enum(py::str("Role"), members, py::arg("module") = m.name(), py::arg("qualname") = "Role",
                           py::arg("type") = py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
    Role.attr("__doc__") = py::str("The device roles that own a configuration file, each valued by its name.");
    m.add("Role", Role);
}

}  // namespace

CONFIG_MODULE(Role, body)

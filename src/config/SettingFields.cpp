// Attribute names of a parameter node in the base configuration, permission words and the status
// words of the configuration model's log lines. The texts are stored data: they are the keys of
// every base configuration file and cannot change.
#include "support/module.hpp"

namespace {

constexpr std::pair<const char*, const char*> kFields[] = {
    {"CONFIG_DELIMITER", "/"},
    {"CONFIG_VALUE", "ConfigValue"},
    {"BASE_VALUE", "Value"},
    {"BASE_DEFAULT", "Default"},
    {"FORMAT", "Format"},
    {"MIN", "Min"},
    {"MAX", "Max"},
    {"SELECT", "Select"},
    {"UNIT", "Unit"},
    {"PERMISSION", "Permission"},
    {"SERVICE_PERMISSION", "ServiceMenuPermission"},
    {"READ_PERMISSION", "Read"},
    {"WRITE_PERMISSION", "Write"},
    {"READ_WRITE_PERMISSION", "ReadWrite"},
    {"HIDDEN_PERMISSION", "Hidden"},
    {"STATUS_SUCCEEDED", "succeeded"},
    {"STATUS_FAILED", "failed"},
};

void body(support::ModuleBuilder& m) {
    m.importNames("pathlib", {"Path"});
    // Every constant is declared as `str`, in definition order.
    py::dict annotations;
    py::handle strType(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    m.add("__annotations__", annotations);
    for (const auto& [name, value] : kFields) {
        annotations[name] = strType;
        m.add(name, py::str(value));
    }
}

}  // namespace

CONFIG_MODULE(SettingFields, body)

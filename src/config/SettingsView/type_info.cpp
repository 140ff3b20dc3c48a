// What a class does to the lookups of the model on its instances: which instance attributes a
// class attribute could take precedence over, and which hooks are still the module's own.
#include "SettingsView.hpp"

namespace settings_view {

TypeInfo computeTypeInfo(PyTypeObject* type) {
    TypeInfo info{true, 0};
    const InstanceAttributes& a = instanceAttributes;
    for (PyObject* name : {a.router, a.role, a.configLog, a.baseConfigFilePath, a.configFilePath, a.backupFilePath,
                           a.deprecatedFilePath, a.parsingFailureConfigFlag, a.configChanged, a.localConfig,
                           a.baseConfig, a.flatConfigMerged, a.deprecatedConfig, a.runtimeConfigParam,
                           a.conversionToType, a.setValueHashedResults})
        if (support::fast_paths::typeLookup(type, name) != nullptr) info.plainAttributes = false;
    for (unsigned h = 0; h < kHookCount; ++h)
        if (ownFunctions[h] != nullptr && support::fast_paths::typeLookup(type, hookNames[h]) == ownFunctions[h])
            info.ownHooks |= 1u << h;
    return info;
}

}  // namespace settings_view

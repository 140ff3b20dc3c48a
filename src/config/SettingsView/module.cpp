// The module config.SettingsView: its imports, the hashing constants and function, and the class
// SettingsView assembled from the loading, conversion, write, read and hashing files.
#include "SettingsView.hpp"

namespace settings_view {
namespace {

// `from <package> import <name>`, importing the submodule <package>.<name> when the package
// does not hold the name yet, as the import statement does.
py::object importFromPackage(const char* package, const char* name) {
    py::object module = support::importModule(package);
    PyObject* value = PyObject_GetAttrString(module.ptr(), name);
    if (value != nullptr) return steal(value);
    // Only a missing attribute leads on to the submodule import. Another error raised by the
    // lookup is passed to the importer unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) support::throwPythonError();
    // The pending AttributeError has to be cleared first, because the import below must not run
    // with an error already set.
    PyErr_Clear();
    // For example, "messaging.messages" and "UserInteraction" give
    // "messaging.messages.UserInteraction".
    std::string full = std::string(package) + "." + name;
    support::importModule(full.c_str());
    // Python binds a loaded submodule as an attribute of its parent package, so a second lookup on
    // the same module object can now succeed.
    return support::nameFromModule(module, name);
}

// Binds the imported names as globals of this module. The methods look several of them up there by
// name when they run, such as deepcopy, getValueFromPath and GeneratedSettings, so dropping an
// import that seems unused here can break a method in another file.
void addImports(support::ModuleBuilder& m) {
    for (const char* name : {"ast", "asyncio", "base64", "hashlib", "logging", "secrets"})
        m.add(name, support::importModule(name));
    m.importNames("asyncio", {"Task", "Future"});
    m.importNames("copy", {"deepcopy"});
    m.importNames("json", {"JSONDecodeError"});
    m.importNames("typing", {"Any", "Callable", "Dict", "List", "Optional", "Tuple", "Union"});

    const std::string package = m.package();
    m.importNames((package + ".data.Role").c_str(), {"Role"});
    m.importNames((package + ".migration.UpgradeSupport").c_str(),
                  {"WekResources", "createFlatDictWithLeafDicts", "getValueFromPath", "readConfigFile",
                   "setValueFromPath", "transferValuesToFlatStructure", "transferValuesToNestedStructure"});

    m.add("UserInteraction", importFromPackage("messaging.messages", "UserInteraction"));
    m.importNames("messaging.Router", {"Router"});
    m.importNames("taskmanagement.TaskHelpers", {"handleTaskResultShouldStop"});
    m.importNames("utils.singleton.RoleSingleton", {"RoleSingleton"});

    m.importStar((package + ".SettingFields").c_str());
    m.importNames((package + ".data.GeneratedSettings").c_str(), {"GeneratedSettings"});
    m.importNames((package + ".Validation").c_str(),
                  {"cardHandArrowValidator", "tqvKeyOverwriteValidator", "ipv4ListValidator", "iPv4Validator",
                   "ipv6AddressListValidator", "ipv6AddressValidator", "ipv6NetworkValidator",
                   "logLevelsValidation", "meterValueValidator", "periodsValidator",
                   "sessionDetailUrlPatternValidator", "timeZoneValidator", "websocketAddressValidator"});
}

// Returns a borrowed handle. The built-in types live as long as the interpreter, so no reference
// is needed here.
py::handle builtinType(PyTypeObject* type) { return py::handle(reinterpret_cast<PyObject*>(type)); }

// Keeps a method's function object as the class's own, for the direct calls through the instance.
void keep(Hook hook, const py::object& function) { ownFunctions[hook] = function.inc_ref().ptr(); }

void body(support::ModuleBuilder& m) {
    initNames();
    TypeInfoCache::clear();
    addImports(m);
    rememberImportedSetValueFromPath(m.globals()["setValueFromPath"].ptr());

    m.add("PBKDF2_ALG", py::str("pbkdf2_sha256"));
    m.add("PBKDF2_ITERATIONS", py::int_(310000));
    m.add("SALT_BYTES", py::int_(16));
    m.add("DK_BYTES", py::int_(32));

    const LoadingMethods loading = loadingMethods();
    const ConversionMethods conversion = conversionMethods();
    const WriteMethods writes = writeMethods();
    const ReadMethods reads = readMethods();
    const HashingEntries hashing = hashingEntries();

    py::object hashFunction = m.function(hashing.hashPasswordPbkdf2, py::make_tuple(m.globals()["PBKDF2_ITERATIONS"]));
    py::dict hashAnnotations;
    hashAnnotations["password"] = builtinType(&PyBytes_Type);
    hashAnnotations["salt"] = builtinType(&PyBytes_Type);
    hashAnnotations["iterations"] = builtinType(&PyLong_Type);
    hashAnnotations["return"] = builtinType(&PyUnicode_Type);
    hashFunction.attr("__annotations__") = hashAnnotations;

    support::ClassBuilder cls(m, "SettingsView");
    cls.doc("The configuration of one role in memory: loading, reads, validated writes; it writes no file.");
    cls.attr("FORMAT_VALIDATION_DICT", makeFormatValidationDict(m.globals()));
    cls.attr("LOGGER_NAME", py::str("Config_"));

    auto method = [&](const support::FunctionDecl& decl) {
        py::object f = cls.makeMethod(decl);
        cls.attr(decl.name, f);
        return f;
    };
    py::object initFunction = method(loading.init);
    py::dict initAnnotations;
    initAnnotations["role"] = m.globals()["Role"];
    initFunction.attr("__annotations__") = initAnnotations;
    method(loading.prepareConfigs);
    method(loading.parseConfigs);
    method(loading.parseLocalConfig);
    method(loading.parseDeprecatedConfigFile);
    method(loading.prepareInternalFlatDict);
    method(loading.checkConfig);
    keep(kApplyBoundaries, method(loading.applyBoundaries));
    keep(kTypeConversion, method(conversion.typeConversion));
    method(conversion.convertToBool);
    method(conversion.convertToBytes);
    method(conversion.convertToList);
    keep(kEvaluateAndSetValue, method(writes.evaluateAndSetValue));
    method(writes.setFromBase);
    method(loading.writeConfig);
    keep(kScheduleConfigSave, method(loading.scheduleConfigSave));
    py::object hashConfigValue = method(hashing.hashConfigValue);
    // Recognised by asyncio.iscoroutinefunction, as a coroutine function should be.
    support::fast_paths::markCoroutineFunction(hashConfigValue.ptr());
    cls.property(reads.isFullyMigrated);
    method(reads.checkLocalValuePresent);
    method(reads.getNestedKeys);
    method(reads.getValue);
    keep(kGetValuePermission, method(reads.getValuePermission));
    method(reads.getLegacyValue);
    method(reads.getBaseNode);
    method(hashing.setValueHashed);
    method(writes.setValue);
    keep(kSetValueSucceeded, method(writes.setValueSucceeded));
    method(reads.getConfigDict);
    method(writes.setDefault);
    method(writes.setBaseConfigValue);
    method(reads.getConfigItems);
    method(reads.addRuntimeConfigParameter);

    cls.build(m.globals()["RoleSingleton"], py::tuple());
}

}  // namespace
}  // namespace settings_view

CONFIG_MODULE(SettingsView, settings_view::body)

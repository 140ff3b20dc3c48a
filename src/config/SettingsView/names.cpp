// The interned names and fixed texts of the configuration model, and the small helpers that the
// loading, read and write files share.
#include "SettingsView.hpp"

namespace settings_view {

Names N;
PyObject* ownFunctions[kHookCount];
PyObject* hookNames[kHookCount];

namespace {

PyObject* in(const char* text) { return support::intern(text); }

PyObject* names(std::initializer_list<const char*> list) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(list.size()));
    if (t == nullptr) support::throwPythonError();
    Py_ssize_t i = 0;
    for (const char* n : list) PyTuple_SET_ITEM(t, i++, in(n));
    return t;
}

}  // namespace

void initNames() {
    static bool ready = false;
    if (ready) return;  // a second import of the module shares them
    N.configValue = in("ConfigValue");
    N.baseValue = in("Value");
    N.baseDefault = in("Default");
    N.format = in("Format");
    N.min = in("Min");
    N.max = in("Max");
    N.select = in("Select");
    N.unit = in("Unit");
    N.permission = in("Permission");
    N.servicePermission = in("ServiceMenuPermission");
    N.readPermission = in("Read");
    N.delimiter = in("/");
    N.version = in("_version");
    N.succeeded = in("succeeded");
    N.failed = in("failed");
    N.firstVersion = in("0.1.0");

    N.router = in("_router");
    N.role = in("role");
    N.configLog = in("_configLog");
    N.baseConfigFilePath = in("_baseConfigFilePath");
    N.configFilePath = in("_configFilePath");
    N.backupFilePath = in("_backupFilePath");
    N.deprecatedFilePath = in("_deprecatedFilePath");
    N.parsingFailureConfigFlag = in("_parsingFailureConfigFlag");
    N.configChanged = in("_configChanged");
    N.localConfig = in("_localConfig");
    N.baseConfig = in("_baseConfig");
    N.flatConfigMerged = in("_flatConfigMerged");
    N.deprecatedConfig = in("_deprecatedConfig");
    N.runtimeConfigParam = in("_runtimeConfigParam");
    N.conversionToType = in("_conversionToType");
    N.setValueHashedResults = in("setValueHashedResults");

    N.prepareConfigs = in("_prepareConfigs");
    N.parseConfigs = in("_parseConfigs");
    N.parseLocalConfig = in("_parseLocalConfig");
    N.parseDeprecatedConfigFile = in("_parseDeprecatedConfigFile");
    N.prepareInternalFlatDict = in("_prepareInternalFlatDict");
    N.checkConfig = in("_checkConfig");
    N.applyBoundaries = in("_applyBoundaries");
    N.typeConversion = in("_typeConversion");
    N.convertToBool = in("_convertToBool");
    N.convertToBytes = in("_convertToBytes");
    N.convertToList = in("_convertToList");
    N.evaluateAndSetValue = in("_evaluateAndSetValue");
    N.setFromBase = in("_setFromBase");
    N.scheduleConfigSave = in("_scheduleConfigSave");
    N.hashConfigValue = in("_hashConfigValue");
    N.getValuePermission = in("getValuePermission");
    N.setValueSucceeded = in("setValueSucceeded");

    N.gRouter = in("Router");
    N.gLogging = in("logging");
    N.gWekResources = in("WekResources");
    N.gReadConfigFile = in("readConfigFile");
    N.gCreateFlatDict = in("createFlatDictWithLeafDicts");
    N.gTransferToNested = in("transferValuesToNestedStructure");
    N.gSetValueFromPath = in("setValueFromPath");
    N.gGetValueFromPath = in("getValueFromPath");
    N.gUserInteraction = in("UserInteraction");
    N.gSettingsView = in("SettingsView");
    N.gDeepcopy = in("deepcopy");
    N.gAst = in("ast");
    N.gAsyncio = in("asyncio");
    N.gSecrets = in("secrets");
    N.gHashlib = in("hashlib");
    N.gBase64 = in("base64");
    N.gHashPassword = in("hashPasswordPbkdf2");
    N.gHandleTaskResult = in("handleTaskResultShouldStop");
    N.gGeneratedSettings = in("GeneratedSettings");
    N.gIterations = in("PBKDF2_ITERATIONS");
    N.gSaltBytes = in("SALT_BYTES");
    N.gDkBytes = in("DK_BYTES");
    N.gAlgorithm = in("PBKDF2_ALG");

    N.getProcessIdentity = in("getProcessIdentity");
    N.getLogger = in("getLogger");
    N.loggerName = in("LOGGER_NAME");
    N.getBaseConfigFilePath = in("getBaseConfigFilePath");
    N.getConfigFilePath = in("getConfigFilePath");
    N.getConfigBackupFilePath = in("getConfigBackupFilePath");
    N.getDeprecatedConfigFilePath = in("getDeprecatedConfigFilePath");
    N.isFile = in("is_file");
    N.send = in("send");
    N.changedMsg = in("ConfigParameterChangedMsg");
    N.formatValidationDict = in("FORMAT_VALIDATION_DICT");
    N.get = in("get");
    N.lower = in("lower");
    N.encode = in("encode");
    N.decode = in("decode");
    N.literalEval = in("literal_eval");
    N.getRunningLoop = in("get_running_loop");
    N.createFuture = in("create_future");
    N.createTask = in("create_task");
    N.addDoneCallback = in("add_done_callback");
    N.done = in("done");
    N.setResult = in("set_result");
    N.setException = in("set_exception");
    N.tokenBytes = in("token_bytes");
    N.pbkdf2Hmac = in("pbkdf2_hmac");
    N.urlsafeB64Encode = in("urlsafe_b64encode");
    N.sha256 = in("sha256");
    N.ascii = in("ascii");
    N.utf8 = in("utf-8");
    N.equalsSign = in("=");
    N.dollar = in("$");
    N.valueAttr = in("value");
    N.module = in("__module__");
    N.removeprefix = in("removeprefix");
    N.startswith = in("startswith");

    N.kwSetValueFromPath = names({"d", "path", "delimiter", "value"});
    N.kwGetValueFromPath = names({"d", "path", "delimiter"});
    N.kwCreateFlatDict = names({"srcDict", "newDictFlat", "traversedPath"});
    N.kwTransferToNested = names({"srcFlatDict", "destNestedConfig"});
    N.kwChangedMsg = names({"path", "value"});

    N.logBaseParsed = in("Parsing base config was successful");
    N.logParsingLocalFrom = in("Parsing local config from %s");
    N.logParsingLocalFailed = in("Parsing local config from %s failed with %s");
    N.logParsingLocal = in("Parsing local config %s");
    N.logAppliedBoundaries = in("Applied boundaries to %s resulting in %s");
    N.logNotAllowedWriting = in("Not allowed writing call from %s");
    N.logNoBaseValue = in("Access to non existing base value %s");
    N.logNoValue = in("Access to non existing value %s");
    N.logListElements = in("List element validation failed at %s for %s");
    N.logPermission = in("Permission check failed at %s");
    N.logFormat = in("Format validation failed at %s for %s");
    N.logSelect = in("Select validation failed at %s for %s");
    N.logSetValue = in("Set value at %s %s with value %s");
    N.logNoBaseValueRestore = in("Access to non existing base value %s in _setFromBase");
    N.logRestored = in("Restored %s from base %s");
    N.logConvertFailed = in("Failed to convert %s based on %s/%s with %s.");
    N.logStringEvaluation = in("Exception happened while string evaluation: %s");
    N.logNotFinite = in("Number validation failed at %s for %s");
    N.logNotJson = in("JSON validation failed at %s for %s");
    N.logLocalNoSection = in("Local value %s in place of a section ignored for %s");
    N.logDeprecatedNoSection = in("Deprecated value %s in place of a section ignored for %s");
    N.logIncomparable = in("Loaded value %s at %s ignored, it cannot be compared with its limits: %s");
    N.logLoadedNotFinite = in("Loaded value %s at %s ignored, it is out of range");
    N.logLoadStoreFailed = in("Storing %s at %s in the local config failed with %s");

    N.missing = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (N.missing == nullptr) support::throwPythonError();

    hookNames[kGetValuePermission] = N.getValuePermission;
    hookNames[kEvaluateAndSetValue] = N.evaluateAndSetValue;
    hookNames[kTypeConversion] = N.typeConversion;
    hookNames[kApplyBoundaries] = N.applyBoundaries;
    hookNames[kScheduleConfigSave] = N.scheduleConfigSave;
    hookNames[kSetValueSucceeded] = N.setValueSucceeded;
    ready = true;
}

TypeInfo typeCache[kTypeCacheSize];

namespace {

int typeCacheNext = 0;

}  // namespace

void resetTypeInfo() {
    for (TypeInfo& entry : typeCache) entry = TypeInfo{nullptr, 0, false, 0};
}

TypeInfo computeTypeInfo(PyTypeObject* type) {
    TypeInfo info{type, 0, true, 0};
    for (PyObject* name : {N.router, N.role, N.configLog, N.baseConfigFilePath, N.configFilePath, N.backupFilePath,
                           N.deprecatedFilePath, N.parsingFailureConfigFlag, N.configChanged, N.localConfig,
                           N.baseConfig, N.flatConfigMerged, N.deprecatedConfig, N.runtimeConfigParam,
                           N.conversionToType, N.setValueHashedResults})
        if (support::fast_paths::typeLookup(type, name) != nullptr) info.plainAttributes = false;
    for (unsigned h = 0; h < kHookCount; ++h)
        if (ownFunctions[h] != nullptr && support::fast_paths::typeLookup(type, hookNames[h]) == ownFunctions[h])
            info.ownHooks |= 1u << h;
    // Only a type with a version may be cached.
    if (const unsigned int tag = support::fast_paths::typeVersion(type)) {
        info.tag = tag;
        typeCache[typeCacheNext] = info;
        typeCacheNext = (typeCacheNext + 1) % kTypeCacheSize;
    }
    return info;
}

void snapshot(PyObject* mapping, py::object& keys, py::object& values) {
    if (PyDict_CheckExact(mapping)) {
        keys = steal(PyDict_Keys(mapping));
        values = steal(PyDict_Values(mapping));
        return;
    }
    py::object items = steal(PyMapping_Items(mapping));
    const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
    keys = steal(PyList_New(count));
    values = steal(PyList_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        auto [key, value] = unpackPair(PyList_GET_ITEM(items.ptr(), i));
        PyList_SET_ITEM(keys.ptr(), i, key.release().ptr());
        PyList_SET_ITEM(values.ptr(), i, value.release().ptr());
    }
}

PyObject* importedSetValueFromPath = nullptr;

void rememberImportedSetValueFromPath(PyObject* function) {
    // Never released: the address must not be reused by another object while it is compared.
    Py_INCREF(function);
    importedSetValueFromPath = function;
}

void setValueFromPath(PyObject* context, PyObject* d, PyObject* path, PyObject* value) {
    py::object function = global(context, N.gSetValueFromPath);
    PyObject* args[] = {nullptr, d, path, N.delimiter, value};
    // The imported function's parameters are (d, path, delimiter, value): the same call by
    // position spares it the binding of the keywords. Anything rebound in its place gets keywords.
    PyObject* keywords = function.ptr() == importedSetValueFromPath ? nullptr : N.kwSetValueFromPath;
    const size_t positional = keywords == nullptr ? 4 : 0;
    steal(PyObject_Vectorcall(function.ptr(), args + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
}

}  // namespace settings_view

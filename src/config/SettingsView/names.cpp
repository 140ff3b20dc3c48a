// The interned names and fixed texts of the configuration model, and the small helpers that the
// loading, read and write files share.
#include "SettingsView.hpp"

namespace settings_view {

NodeKeys nodeKeys;
FixedTexts fixedTexts;
InstanceAttributes instanceAttributes;
InstanceMethods instanceMethods;
ModuleNames moduleNames;
OtherMembers otherMembers;
KeywordTuples keywordTuples;
LogTexts logTexts;
PyObject* missingMarker;
PyObject* ownFunctions[kHookCount];
PyObject* hookNames[kHookCount];

namespace {

PyObject* in(const char* text) { return support::intern(text); }

}  // namespace

void initNames() {
    static bool ready = false;
    if (ready) return;  // a second import of the module shares them
    nodeKeys.configValue = in("ConfigValue");
    nodeKeys.baseValue = in("Value");
    nodeKeys.baseDefault = in("Default");
    nodeKeys.format = in("Format");
    nodeKeys.min = in("Min");
    nodeKeys.max = in("Max");
    nodeKeys.select = in("Select");
    nodeKeys.unit = in("Unit");
    nodeKeys.permission = in("Permission");
    nodeKeys.servicePermission = in("ServiceMenuPermission");
    nodeKeys.version = in("_version");

    fixedTexts.readPermission = in("Read");
    fixedTexts.firstVersion = in("0.1.0");
    fixedTexts.delimiter = in("/");
    fixedTexts.falseDigit = in("0");
    fixedTexts.falseWord = in("false");
    fixedTexts.trueDigit = in("1");
    fixedTexts.trueWord = in("true");
    fixedTexts.sha256 = in("sha256");
    fixedTexts.ascii = in("ascii");
    fixedTexts.utf8 = in("utf-8");
    fixedTexts.base64Padding = in("=");
    fixedTexts.hashFieldSeparator = in("$");

    instanceAttributes.router = in("_router");
    instanceAttributes.role = in("role");
    instanceAttributes.configLog = in("_configLog");
    instanceAttributes.baseConfigFilePath = in("_baseConfigFilePath");
    instanceAttributes.configFilePath = in("_configFilePath");
    instanceAttributes.backupFilePath = in("_backupFilePath");
    instanceAttributes.deprecatedFilePath = in("_deprecatedFilePath");
    instanceAttributes.parsingFailureConfigFlag = in("_parsingFailureConfigFlag");
    instanceAttributes.configChanged = in("_configChanged");
    instanceAttributes.localConfig = in("_localConfig");
    instanceAttributes.baseConfig = in("_baseConfig");
    instanceAttributes.flatConfigMerged = in("_flatConfigMerged");
    instanceAttributes.deprecatedConfig = in("_deprecatedConfig");
    instanceAttributes.runtimeConfigParam = in("_runtimeConfigParam");
    instanceAttributes.conversionToType = in("_conversionToType");
    instanceAttributes.setValueHashedResults = in("setValueHashedResults");

    instanceMethods.prepareConfigs = in("_prepareConfigs");
    instanceMethods.parseConfigs = in("_parseConfigs");
    instanceMethods.parseLocalConfig = in("_parseLocalConfig");
    instanceMethods.parseDeprecatedConfigFile = in("_parseDeprecatedConfigFile");
    instanceMethods.prepareInternalFlatDict = in("_prepareInternalFlatDict");
    instanceMethods.checkConfig = in("_checkConfig");
    instanceMethods.applyBoundaries = in("_applyBoundaries");
    instanceMethods.typeConversion = in("_typeConversion");
    instanceMethods.convertToBool = in("_convertToBool");
    instanceMethods.convertToBytes = in("_convertToBytes");
    instanceMethods.convertToList = in("_convertToList");
    instanceMethods.evaluateAndSetValue = in("_evaluateAndSetValue");
    instanceMethods.setFromBase = in("_setFromBase");
    instanceMethods.scheduleConfigSave = in("_scheduleConfigSave");
    instanceMethods.hashConfigValue = in("_hashConfigValue");
    instanceMethods.getValuePermission = in("getValuePermission");
    instanceMethods.setValueSucceeded = in("setValueSucceeded");
    instanceMethods.hashConfigValueQualname = in("SettingsView._hashConfigValue");

    moduleNames.router = in("Router");
    moduleNames.logging = in("logging");
    moduleNames.wekResources = in("WekResources");
    moduleNames.readConfigFile = in("readConfigFile");
    moduleNames.createFlatDict = in("createFlatDictWithLeafDicts");
    moduleNames.transferToNested = in("transferValuesToNestedStructure");
    moduleNames.setValueFromPath = in("setValueFromPath");
    moduleNames.getValueFromPath = in("getValueFromPath");
    moduleNames.userInteraction = in("UserInteraction");
    moduleNames.settingsView = in("SettingsView");
    moduleNames.deepcopy = in("deepcopy");
    moduleNames.ast = in("ast");
    moduleNames.asyncio = in("asyncio");
    moduleNames.secrets = in("secrets");
    moduleNames.hashlib = in("hashlib");
    moduleNames.base64 = in("base64");
    moduleNames.hashPassword = in("hashPasswordPbkdf2");
    moduleNames.handleTaskResult = in("handleTaskResultShouldStop");
    moduleNames.generatedSettings = in("GeneratedSettings");
    moduleNames.iterations = in("PBKDF2_ITERATIONS");
    moduleNames.saltBytes = in("SALT_BYTES");
    moduleNames.dkBytes = in("DK_BYTES");
    moduleNames.algorithm = in("PBKDF2_ALG");

    otherMembers.loggerName = in("LOGGER_NAME");
    otherMembers.formatValidationDict = in("FORMAT_VALIDATION_DICT");
    otherMembers.moduleName = in("__module__");
    otherMembers.getProcessIdentity = in("getProcessIdentity");
    otherMembers.send = in("send");
    otherMembers.getLogger = in("getLogger");
    otherMembers.getBaseConfigFilePath = in("getBaseConfigFilePath");
    otherMembers.getConfigFilePath = in("getConfigFilePath");
    otherMembers.getConfigBackupFilePath = in("getConfigBackupFilePath");
    otherMembers.getDeprecatedConfigFilePath = in("getDeprecatedConfigFilePath");
    otherMembers.isFile = in("is_file");
    otherMembers.changedMsg = in("ConfigParameterChangedMsg");
    otherMembers.value = in("value");
    otherMembers.lower = in("lower");
    otherMembers.encode = in("encode");
    otherMembers.decode = in("decode");
    otherMembers.rstrip = in("rstrip");
    otherMembers.removeprefix = in("removeprefix");
    otherMembers.startswith = in("startswith");
    otherMembers.literalEval = in("literal_eval");
    otherMembers.getRunningLoop = in("get_running_loop");
    otherMembers.createFuture = in("create_future");
    otherMembers.createTask = in("create_task");
    otherMembers.addDoneCallback = in("add_done_callback");
    otherMembers.done = in("done");
    otherMembers.setResult = in("set_result");
    otherMembers.setException = in("set_exception");
    otherMembers.exception = in("exception");
    otherMembers.tokenBytes = in("token_bytes");
    otherMembers.pbkdf2Hmac = in("pbkdf2_hmac");
    otherMembers.urlsafeB64Encode = in("urlsafe_b64encode");

    keywordTuples.setValueFromPath = support::internTuple({"d", "path", "delimiter", "value"});
    keywordTuples.getValueFromPath = support::internTuple({"d", "path", "delimiter"});
    keywordTuples.createFlatDict = support::internTuple({"srcDict", "newDictFlat", "traversedPath"});
    keywordTuples.transferToNested = support::internTuple({"srcFlatDict", "destNestedConfig"});
    keywordTuples.changedMsg = support::internTuple({"path", "value"});

    logTexts.baseParsed = in("Parsing base config was successful");
    logTexts.parsingLocalFrom = in("Parsing local config from %s");
    logTexts.parsingLocalFailed = in("Parsing local config from %s failed with %s");
    logTexts.parsingLocal = in("Parsing local config %s");
    logTexts.appliedBoundaries = in("Applied boundaries to %s resulting in %s");
    logTexts.notAllowedWriting = in("Not allowed writing call from %s");
    logTexts.noBaseValue = in("Access to non existing base value %s");
    logTexts.noValue = in("Access to non existing value %s");
    logTexts.listElementsFailed = in("List element validation failed at %s for %s");
    logTexts.permissionFailed = in("Permission check failed at %s");
    logTexts.formatFailed = in("Format validation failed at %s for %s");
    logTexts.selectFailed = in("Select validation failed at %s for %s");
    logTexts.setValue = in("Set value at %s %s with value %s");
    logTexts.noBaseValueRestore = in("Access to non existing base value %s in _setFromBase");
    logTexts.restored = in("Restored %s from base %s");
    logTexts.convertFailed = in("Failed to convert %s based on %s/%s with %s.");
    logTexts.stringEvaluation = in("Exception happened while string evaluation: %s");
    logTexts.notFinite = in("Number validation failed at %s for %s");
    logTexts.notJson = in("JSON validation failed at %s for %s");
    logTexts.localNoSection = in("Local value %s in place of a section ignored for %s");
    logTexts.deprecatedNoSection = in("Deprecated value %s in place of a section ignored for %s");
    logTexts.incomparable = in("Loaded value %s at %s ignored, it cannot be compared with its limits: %s");
    logTexts.loadedNotFinite = in("Loaded value %s at %s ignored, it is out of range");
    logTexts.loadStoreFailed = in("Storing %s at %s in the local config failed with %s");
    logTexts.succeeded = in("succeeded");
    logTexts.failed = in("failed");

    missingMarker = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (missingMarker == nullptr) support::throwPythonError();

    hookNames[kGetValuePermission] = instanceMethods.getValuePermission;
    hookNames[kEvaluateAndSetValue] = instanceMethods.evaluateAndSetValue;
    hookNames[kTypeConversion] = instanceMethods.typeConversion;
    hookNames[kApplyBoundaries] = instanceMethods.applyBoundaries;
    hookNames[kScheduleConfigSave] = instanceMethods.scheduleConfigSave;
    hookNames[kSetValueSucceeded] = instanceMethods.setValueSucceeded;
    ready = true;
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

void setValueFromPath(PyObject* globals, PyObject* d, PyObject* path, PyObject* value) {
    py::object function = global(globals, moduleNames.setValueFromPath);
    PyObject* args[] = {nullptr, d, path, fixedTexts.delimiter, value};
    // The imported function's parameters are (d, path, delimiter, value): the same call by
    // position spares it the binding of the keywords (bench figure 2, setValueSucceeded). Anything
    // rebound in its place gets keywords.
    PyObject* keywords = function.ptr() == importedSetValueFromPath ? nullptr : keywordTuples.setValueFromPath;
    const size_t positional = keywords == nullptr ? 4 : 0;
    steal(PyObject_Vectorcall(function.ptr(), args + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
}

}  // namespace settings_view

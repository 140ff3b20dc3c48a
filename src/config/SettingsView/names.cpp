// The interned names and fixed texts of the configuration model, and the small helpers that the
// loading, read and write files share.
#include "SettingsView.hpp"

namespace settings_view {

support::NameTable<NodeKeys> nodeKeys;
support::NameTable<FixedTexts> fixedTexts;
support::NameTable<InstanceAttributes> instanceAttributes;
support::NameTable<InstanceMethods> instanceMethods;
support::NameTable<ModuleNames> moduleNames;
support::NameTable<OtherMembers> otherMembers;
support::NameTable<KeywordTuples> keywordTuples;
support::NameTable<LogTexts> logTexts;
support::NameTable<Markers> markers;
// Indexed by Hook and filled by keep while the module body runs. An entry is null until then, and
// computeTypeInfo passes over it.
PyObject* ownFunctions[kHookCount];
// Runs parallel to ownFunctions: the same Hook index gives the Python name under which that
// function is looked up on a type.
PyObject* hookNames[kHookCount];

void initNames() {
    using support::intern;
    nodeKeys.fill([](NodeKeys& n) {
        n.configValue = intern("ConfigValue");
        n.baseValue = intern("Value");
        n.baseDefault = intern("Default");
        n.format = intern("Format");
        n.min = intern("Min");
        n.max = intern("Max");
        n.select = intern("Select");
        n.unit = intern("Unit");
        n.permission = intern("Permission");
        n.servicePermission = intern("ServiceMenuPermission");
        n.version = intern("_version");
    });

    fixedTexts.fill([](FixedTexts& n) {
        n.readPermission = intern("Read");
        n.firstVersion = intern("0.1.0");
        n.delimiter = intern("/");
        n.falseDigit = intern("0");
        n.falseWord = intern("false");
        n.trueDigit = intern("1");
        n.trueWord = intern("true");
        n.sha256 = intern("sha256");
        n.ascii = intern("ascii");
        n.utf8 = intern("utf-8");
        n.base64Padding = intern("=");
        n.hashFieldSeparator = intern("$");
    });

    instanceAttributes.fill([](InstanceAttributes& n) {
        n.router = intern("_router");
        n.role = intern("role");
        n.configLog = intern("_configLog");
        n.baseConfigFilePath = intern("_baseConfigFilePath");
        n.configFilePath = intern("_configFilePath");
        n.backupFilePath = intern("_backupFilePath");
        n.deprecatedFilePath = intern("_deprecatedFilePath");
        n.parsingFailureConfigFlag = intern("_parsingFailureConfigFlag");
        n.configChanged = intern("_configChanged");
        n.localConfig = intern("_localConfig");
        n.baseConfig = intern("_baseConfig");
        n.flatConfigMerged = intern("_flatConfigMerged");
        n.deprecatedConfig = intern("_deprecatedConfig");
        n.runtimeConfigParam = intern("_runtimeConfigParam");
        n.conversionToType = intern("_conversionToType");
        n.setValueHashedResults = intern("setValueHashedResults");
    });

    instanceMethods.fill([](InstanceMethods& n) {
        n.prepareConfigs = intern("_prepareConfigs");
        n.parseConfigs = intern("_parseConfigs");
        n.parseLocalConfig = intern("_parseLocalConfig");
        n.parseDeprecatedConfigFile = intern("_parseDeprecatedConfigFile");
        n.prepareInternalFlatDict = intern("_prepareInternalFlatDict");
        n.checkConfig = intern("_checkConfig");
        n.applyBoundaries = intern("_applyBoundaries");
        n.typeConversion = intern("_typeConversion");
        n.convertToBool = intern("_convertToBool");
        n.convertToBytes = intern("_convertToBytes");
        n.convertToList = intern("_convertToList");
        n.evaluateAndSetValue = intern("_evaluateAndSetValue");
        n.setFromBase = intern("_setFromBase");
        n.scheduleConfigSave = intern("_scheduleConfigSave");
        n.hashConfigValue = intern("_hashConfigValue");
        n.getValuePermission = intern("getValuePermission");
        n.setValueSucceeded = intern("setValueSucceeded");
        n.hashConfigValueQualname = intern("SettingsView._hashConfigValue");
    });

    moduleNames.fill([](ModuleNames& n) {
        n.router = intern("Router");
        n.logging = intern("logging");
        n.wekResources = intern("WekResources");
        n.readConfigFile = intern("readConfigFile");
        n.createFlatDict = intern("createFlatDictWithLeafDicts");
        n.transferToNested = intern("transferValuesToNestedStructure");
        n.setValueFromPath = intern("setValueFromPath");
        n.getValueFromPath = intern("getValueFromPath");
        n.userInteraction = intern("UserInteraction");
        n.settingsView = intern("SettingsView");
        n.deepcopy = intern("deepcopy");
        n.ast = intern("ast");
        n.asyncio = intern("asyncio");
        n.secrets = intern("secrets");
        n.hashlib = intern("hashlib");
        n.base64 = intern("base64");
        n.hashPassword = intern("hashPasswordPbkdf2");
        n.handleTaskResult = intern("handleTaskResultShouldStop");
        n.generatedSettings = intern("GeneratedSettings");
        n.iterations = intern("PBKDF2_ITERATIONS");
        n.saltBytes = intern("SALT_BYTES");
        n.dkBytes = intern("DK_BYTES");
        n.algorithm = intern("PBKDF2_ALG");
    });

    otherMembers.fill([](OtherMembers& n) {
        n.loggerName = intern("LOGGER_NAME");
        n.formatValidationDict = intern("FORMAT_VALIDATION_DICT");
        n.moduleName = intern("__module__");
        n.getProcessIdentity = intern("getProcessIdentity");
        n.send = intern("send");
        n.getLogger = intern("getLogger");
        n.getBaseConfigFilePath = intern("getBaseConfigFilePath");
        n.getConfigFilePath = intern("getConfigFilePath");
        n.getConfigBackupFilePath = intern("getConfigBackupFilePath");
        n.getDeprecatedConfigFilePath = intern("getDeprecatedConfigFilePath");
        n.isFile = intern("is_file");
        n.changedMsg = intern("ConfigParameterChangedMsg");
        n.value = intern("value");
        n.lower = intern("lower");
        n.encode = intern("encode");
        n.decode = intern("decode");
        n.rstrip = intern("rstrip");
        n.removeprefix = intern("removeprefix");
        n.startswith = intern("startswith");
        n.literalEval = intern("literal_eval");
        n.getRunningLoop = intern("get_running_loop");
        n.createFuture = intern("create_future");
        n.createTask = intern("create_task");
        n.addDoneCallback = intern("add_done_callback");
        n.done = intern("done");
        n.setResult = intern("set_result");
        n.setException = intern("set_exception");
        n.exception = intern("exception");
        n.tokenBytes = intern("token_bytes");
        n.pbkdf2Hmac = intern("pbkdf2_hmac");
        n.urlsafeB64Encode = intern("urlsafe_b64encode");
    });

    keywordTuples.fill([](KeywordTuples& n) {
        n.setValueFromPath = support::internTuple({"d", "path", "delimiter", "value"});
        n.getValueFromPath = support::internTuple({"d", "path", "delimiter"});
        n.createFlatDict = support::internTuple({"srcDict", "newDictFlat", "traversedPath"});
        n.transferToNested = support::internTuple({"srcFlatDict", "destNestedConfig"});
        n.changedMsg = support::internTuple({"path", "value"});
    });

    logTexts.fill([](LogTexts& n) {
        n.baseParsed = intern("Parsing base config was successful");
        n.parsingLocalFrom = intern("Parsing local config from %s");
        n.parsingLocalFailed = intern("Parsing local config from %s failed with %s");
        n.parsingLocal = intern("Parsing local config %s");
        n.appliedBoundaries = intern("Applied boundaries to %s resulting in %s");
        n.notAllowedWriting = intern("Not allowed writing call from %s");
        n.noBaseValue = intern("Access to non existing base value %s");
        n.noValue = intern("Access to non existing value %s");
        n.listElementsFailed = intern("List element validation failed at %s for %s");
        n.permissionFailed = intern("Permission check failed at %s");
        n.formatFailed = intern("Format validation failed at %s for %s");
        n.selectFailed = intern("Select validation failed at %s for %s");
        n.setValue = intern("Set value at %s %s with value %s");
        n.noBaseValueRestore = intern("Access to non existing base value %s in _setFromBase");
        n.restored = intern("Restored %s from base %s");
        n.convertFailed = intern("Failed to convert %s based on %s/%s with %s.");
        n.stringEvaluation = intern("Exception happened while string evaluation: %s");
        n.notFinite = intern("Number validation failed at %s for %s");
        n.notJson = intern("JSON validation failed at %s for %s");
        n.localNoSection = intern("Local value %s in place of a section ignored for %s");
        n.deprecatedNoSection = intern("Deprecated value %s in place of a section ignored for %s");
        n.incomparable = intern("Loaded value %s at %s ignored, it cannot be compared with its limits: %s");
        n.loadedNotFinite = intern("Loaded value %s at %s ignored, it is out of range");
        n.loadStoreFailed = intern("Storing %s at %s in the local config failed with %s");
        n.succeeded = intern("succeeded");
        n.failed = intern("failed");
    });

    markers.fill([](Markers& n) {
        n.missing = steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type))).release().ptr();
    });

    hookNames[kGetValuePermission] = instanceMethods.getValuePermission;
    hookNames[kEvaluateAndSetValue] = instanceMethods.evaluateAndSetValue;
    hookNames[kTypeConversion] = instanceMethods.typeConversion;
    hookNames[kApplyBoundaries] = instanceMethods.applyBoundaries;
    hookNames[kScheduleConfigSave] = instanceMethods.scheduleConfigSave;
    hookNames[kSetValueSucceeded] = instanceMethods.setValueSucceeded;
}

// Copies the keys and values into two lists in which index i belongs to the same entry. The caller
// can walk them while the mapping itself changes.
void snapshot(PyObject* mapping, py::object& keys, py::object& values) {
    // Only an exact dict is read directly. A dict subclass may override items(), so it goes
    // through PyMapping_Items, which respects that.
    if (PyDict_CheckExact(mapping)) {
        keys = steal(PyDict_Keys(mapping));
        values = steal(PyDict_Values(mapping));
        return;
    }
    py::object items = steal(PyMapping_Items(mapping));
    const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
    // The new lists start with empty slots that the loop fills. If unpackPair throws midway, the
    // slots left are null, which freeing a list tolerates.
    keys = steal(PyList_New(count));
    values = steal(PyList_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        auto [key, value] = unpackPair(PyList_GET_ITEM(items.ptr(), i));
        // PyList_SET_ITEM takes over the reference it is given, so release() gives up ownership
        // here; otherwise the object would be released twice.
        PyList_SET_ITEM(keys.ptr(), i, key.release().ptr());
        PyList_SET_ITEM(values.ptr(), i, value.release().ptr());
    }
}

// Null until the module body has run. No function matches it then, and the call below uses
// keywords.
PyObject* importedSetValueFromPath = nullptr;

void rememberImportedSetValueFromPath(PyObject* function) {
    // Never released: the address must not be reused by another object while it is compared.
    Py_INCREF(function);
    importedSetValueFromPath = function;
}

void setValueFromPath(PyObject* globals, PyObject* d, PyObject* path, PyObject* value) {
    py::object function = global(globals, moduleNames.setValueFromPath);
    // The imported function's parameters are (d, path, delimiter, value): the same call by
    // position spares it the binding of the keywords (bench figure 2, setValueSucceeded). Anything
    // rebound in its place gets keywords.
    if (function.ptr() == importedSetValueFromPath)
        support::call(function.ptr(), d, path, fixedTexts.delimiter, value);
    else
        support::callWithKeywords(function.ptr(), keywordTuples.setValueFromPath, d, path, fixedTexts.delimiter, value);
}

}  // namespace settings_view

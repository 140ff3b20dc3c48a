// Construction and loading: the base, local (or backup) and deprecated files, the flat table with
// the loaded values, the start-up check that clamps values into their limits, and the two hooks
// through which the writable subclass saves.
//
// The content of the local, backup and deprecated files never ends the construction: those files
// are written by earlier releases, by hand or by a power cut in the middle of a write, and a device
// that cannot build its configuration cannot be repaired remotely. Unusable content is logged and
// the parameter keeps its base value.
#include <cmath>
#include <vector>

#include "SettingsView.hpp"
#include "support/regular_file.hpp"

namespace settings_view {

using support::callMethod;
using support::isTrue;
namespace log = support::log;

namespace {

py::object newDict() { return steal(PyDict_New()); }

bool errorMatches(std::initializer_list<PyObject*> types) {
    for (PyObject* t : types)
        if (PyErr_ExceptionMatches(t)) return true;
    return false;
}

// The error that keeps `path` from being read when it names something other than a regular file
// (a FIFO, a device, a socket, a directory): opening such a file for reading could block the
// construction for good. An empty object when it is a regular file or cannot be opened at all;
// readConfigFile then gives its usual result or error.
py::object notRegularFile(PyObject* path) {
    support::FsPath file;
    try {
        file = support::fsPath(path);
    } catch (py::error_already_set& e) {
        // Not a path: readConfigFile gives its own answer to such an object.
        if (!e.matches(PyExc_TypeError)) throw;
        return py::object();
    }
    const support::OpenedForReading opened = support::openRegularReleasingThreads(file.bytes.c_str());
    if (opened.fd >= 0) ::close(opened.fd);
    if (!opened.special) return py::object();
    return support::notRegularFileError(file.text.ptr(), opened.directory);
}

// readConfigFile(path) of the module namespace for a file that is regular; the error of its
// failure is returned in `error` (a new reference), the document otherwise.
PyObject* readRegularConfigFile(PyObject* globals, PyObject* path, py::object& error) {
    error = notRegularFile(path);
    if (error) return nullptr;
    py::object reader = global(globals, moduleNames.readConfigFile);
    return PyObject_CallOneArg(reader.ptr(), path);
}

py::object notAnObjectError(PyObject* document) {
    py::object message =
        steal(PyUnicode_FromFormat("the document is %.200s, not an object", Py_TYPE(document)->tp_name));
    return support::call(PyExc_TypeError, message.ptr());
}

// Stores a value that loading repaired into both views and marks the configuration changed.
void storeLoaded(PyObject* globals, PyObject* self, PyObject* path, PyObject* node, PyObject* value) {
    py::object local = selfAttr(self, instanceAttributes.localConfig);
    try {
        setValueFromPath(globals, local.ptr(), path, value);
    } catch (py::error_already_set& e) {
        // A plain value in the local file where a section belongs: the parameter's value is held
        // in the flat table, and the next accepted write of it reports the conflict.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_AttributeError)) throw;
        logOn(self, log::WARNING, logTexts.loadStoreFailed, value, path, e.value().ptr());
    }
    setItem(node, nodeKeys.configValue, value);
    setAttr(self, instanceAttributes.configChanged, Py_True);
}

bool isNan(PyObject* v) { return PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v)); }

}  // namespace

py::object applyBoundaries(PyObject* self, const TypeInfo& info, PyObject* value, PyObject* baseMin,
                           PyObject* baseMax) {
    // max(min(value, baseMax), baseMin) with the builtins' comparisons: a limit replaces the value
    // only when it compares strictly beyond it.
    PyObject* newValue = value;
    int r = PyObject_RichCompareBool(baseMax, newValue, Py_LT);
    if (r < 0) support::throwPythonError();
    if (r) newValue = baseMax;
    r = PyObject_RichCompareBool(baseMin, newValue, Py_GT);
    if (r < 0) support::throwPythonError();
    if (r) newValue = baseMin;
    py::object result = borrow(newValue);
    if (notEqual(value, newValue)) logWith(self, info, log::INFO, logTexts.appliedBoundaries, value, newValue);
    return result;
}

py::object callApplyBoundaries(PyObject* self, const TypeInfo& info, PyObject* value, PyObject* baseMin,
                               PyObject* baseMax) {
    if (resolvesTo(self, info, kApplyBoundaries)) return applyBoundaries(self, info, value, baseMin, baseMax);
    return callMethod(self, instanceMethods.applyBoundaries, value, baseMin, baseMax);
}

py::object keepParameterType(PyObject* bounded, PyObject* value, PyObject* baseMin, PyObject* baseMax,
                             PyObject* parameterType) {
    // A limit written with another number type than the parameter's ("Max": 10.0 on an integer
    // parameter) must not change the parameter's type: every later write would fail its type check.
    if (bounded == value || Py_TYPE(bounded) == reinterpret_cast<PyTypeObject*>(parameterType)) return borrow(bounded);
    if (parameterType == reinterpret_cast<PyObject*>(&PyFloat_Type) && PyLong_Check(bounded))
        return steal(PyNumber_Float(bounded));
    if (parameterType == reinterpret_cast<PyObject*>(&PyLong_Type)) {
        if (PyFloat_Check(bounded)) {
            double d = PyFloat_AS_DOUBLE(bounded);
            if (!std::isfinite(d)) return borrow(bounded);
            // Rounded towards the inside of the range, so the result still lies within the limits.
            if (bounded == baseMax) d = std::floor(d);
            else if (bounded == baseMin) d = std::ceil(d);
            return steal(PyLong_FromDouble(d));
        }
        if (PyBool_Check(bounded)) return steal(PyNumber_Long(bounded));
    }
    return borrow(bounded);
}

void callScheduleConfigSave(PyObject* self, const TypeInfo& info) {
    if (resolvesTo(self, info, kScheduleConfigSave)) return;
    callMethod(self, instanceMethods.scheduleConfigSave);
}

namespace {

void initMethod(PyObject* globals, PyObject* self, PyObject* role) {
    setAttr(self, instanceAttributes.router, support::call(global(globals, moduleNames.router).ptr()).ptr());
    setAttr(self, instanceAttributes.role, role);
    py::object router = selfAttr(self, instanceAttributes.router);
    py::object identity = callMethod(router.ptr(), otherMembers.getProcessIdentity);
    py::object identityText = steal(PyObject_Str(identity.ptr()));
    py::object prefix = getAttr(global(globals, moduleNames.settingsView).ptr(), otherMembers.loggerName);
    py::object loggerName = steal(PyNumber_Add(prefix.ptr(), identityText.ptr()));
    py::object logging = global(globals, moduleNames.logging);
    py::object logger = callMethod(logging.ptr(), otherMembers.getLogger, loggerName.ptr());
    setAttr(self, instanceAttributes.configLog, logger.ptr());
    if (log::isEnabledFor(logger.ptr(), log::DEBUG)) {
        py::object text = steal(PyUnicode_FromFormat("New Instance %S was created", self));
        log::write(logger.ptr(), log::DEBUG, text.ptr());
    }

    py::object resources = global(globals, moduleNames.wekResources);
    auto setPath = [&](PyObject* attribute, PyObject* getter) {
        setAttr(self, attribute, callMethod(resources.ptr(), getter, role).ptr());
    };
    setPath(instanceAttributes.baseConfigFilePath, otherMembers.getBaseConfigFilePath);
    setPath(instanceAttributes.configFilePath, otherMembers.getConfigFilePath);
    setPath(instanceAttributes.backupFilePath, otherMembers.getConfigBackupFilePath);
    setPath(instanceAttributes.deprecatedFilePath, otherMembers.getDeprecatedConfigFilePath);

    setAttr(self, instanceAttributes.parsingFailureConfigFlag, Py_True);
    setAttr(self, instanceAttributes.configChanged, Py_False);
    for (PyObject* name : {instanceAttributes.localConfig, instanceAttributes.baseConfig,
                           instanceAttributes.flatConfigMerged, instanceAttributes.deprecatedConfig,
                           instanceAttributes.runtimeConfigParam})
        setAttr(self, name, newDict().ptr());

    // The converters by the exact type of a parameter's default, three of them bound to this object.
    py::object table = newDict();
    auto entry = [&](PyTypeObject* type, py::object converter) {
        setItem(table.ptr(), reinterpret_cast<PyObject*>(type), converter.ptr());
    };
    entry(&PyBool_Type, getAttr(self, instanceMethods.convertToBool));
    entry(&PyLong_Type, borrow(reinterpret_cast<PyObject*>(&PyLong_Type)));
    entry(&PyFloat_Type, borrow(reinterpret_cast<PyObject*>(&PyFloat_Type)));
    entry(&PyBytes_Type, getAttr(self, instanceMethods.convertToBytes));
    entry(&PyUnicode_Type, borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
    entry(&PyList_Type, getAttr(self, instanceMethods.convertToList));
    setAttr(self, instanceAttributes.conversionToType, table.ptr());

    callMethod(self, instanceMethods.prepareConfigs);
    setAttr(self, instanceAttributes.setValueHashedResults, newDict().ptr());
}

void prepareConfigsMethod(PyObject*, PyObject* self) {
    callMethod(self, instanceMethods.parseConfigs);
    callMethod(self, instanceMethods.prepareInternalFlatDict);
}

void parseConfigsMethod(PyObject* globals, PyObject* self) {
    py::object basePath = selfAttr(self, instanceAttributes.baseConfigFilePath);
    py::object base = support::call(global(globals, moduleNames.readConfigFile).ptr(), basePath.ptr());
    setAttr(self, instanceAttributes.baseConfig, base.ptr());
    logOn(self, log::INFO, logTexts.baseParsed);
    py::object parsingFailed = callMethod(self, instanceMethods.parseLocalConfig);
    setAttr(self, instanceAttributes.parsingFailureConfigFlag, parsingFailed.ptr());
    callMethod(self, instanceMethods.parseDeprecatedConfigFile);
}

py::object parseLocalConfigMethod(PyObject* globals, PyObject* self) {
    py::object localPath = selfAttr(self, instanceAttributes.configFilePath);
    py::object backupPath = selfAttr(self, instanceAttributes.backupFilePath);
    py::list candidates;
    const bool localExists = isTrue(callMethod(localPath.ptr(), otherMembers.isFile).ptr());
    if (localExists) candidates.append(localPath);
    if (isTrue(callMethod(backupPath.ptr(), otherMembers.isFile).ptr())) candidates.append(backupPath);
    logOn(self, log::DEBUG, logTexts.parsingLocalFrom, candidates.ptr());

    std::vector<py::object> order;
    for (py::handle c : candidates) order.push_back(borrow(c.ptr()));
    bool failed = true;
    bool localUnusable = false;
    for (const py::object& candidate : order) {
        py::object error;
        PyObject* document = readRegularConfigFile(globals, candidate.ptr(), error);
        if (error) {
            // Not a regular file: unusable, like a file that does not parse.
        } else if (document == nullptr) {
            // Undecodable bytes and text that is no JSON (or nested too deep to parse) are
            // content faults of the file: try the next candidate.
            if (!errorMatches({PyExc_ValueError, PyExc_RecursionError})) support::throwPythonError();
            error = fetchError();
        } else if (!PyDict_Check(document)) {
            error = notAnObjectError(document);
            Py_DECREF(document);
        }
        if (error) {
            logOn(self, log::WARNING, logTexts.parsingLocalFailed, candidate.ptr(), error.ptr());
            if (candidate.ptr() == localPath.ptr() && localExists) localUnusable = true;
            continue;
        }
        py::object parsed = steal(document);
        setAttr(self, instanceAttributes.localConfig, parsed.ptr());
        failed = false;
        break;
    }
    // Loaded from the backup because the local file is broken: the first save must rewrite the
    // local file, before a backup copy could copy the broken file over the good backup.
    if (!failed && localUnusable) setAttr(self, instanceAttributes.configChanged, Py_True);
    logOn(self, log::INFO, logTexts.parsingLocal, failed ? logTexts.failed : logTexts.succeeded);
    return boolObject(failed);
}

void parseDeprecatedConfigFileMethod(PyObject* globals, PyObject* self) {
    py::object path = selfAttr(self, instanceAttributes.deprecatedFilePath);
    py::object error;
    PyObject* document = readRegularConfigFile(globals, path.ptr(), error);
    if (error) {
        // Not a regular file: absent, as a missing one.
    } else if (document == nullptr) {
        // The file is optional: whatever keeps it from being read makes it absent.
        if (!errorMatches({PyExc_OSError, PyExc_ValueError, PyExc_RecursionError})) support::throwPythonError();
        error = fetchError();
    } else if (!PyDict_Check(document)) {
        error = notAnObjectError(document);
        Py_DECREF(document);
    } else {
        py::object parsed = steal(document);
        setAttr(self, instanceAttributes.deprecatedConfig, parsed.ptr());
        return;
    }
    py::object logger = selfAttr(self, instanceAttributes.configLog);
    if (log::isEnabledFor(logger.ptr(), log::WARNING)) {
        py::object text = steal(
            PyUnicode_FromFormat("Parsing deprecated config from %S failed with %S", path.ptr(), error.ptr()));
        log::write(logger.ptr(), log::WARNING, text.ptr());
    }
}

void prepareInternalFlatDictMethod(PyObject* globals, PyObject* self) {
    py::object flat = selfAttr(self, instanceAttributes.flatConfigMerged);
    {
        py::object base = selfAttr(self, instanceAttributes.baseConfig);
        py::object traversed = steal(PyList_New(0));
        support::callWithKeywords(global(globals, moduleNames.createFlatDict).ptr(), keywordTuples.createFlatDict,
                                  base.ptr(), flat.ptr(), traversed.ptr());
    }
    if (isTrue(selfAttr(self, instanceAttributes.parsingFailureConfigFlag).ptr())) {
        py::object local = selfAttr(self, instanceAttributes.localConfig);
        support::callWithKeywords(global(globals, moduleNames.transferToNested).ptr(), keywordTuples.transferToNested,
                                  flat.ptr(), local.ptr());
        setAttr(self, instanceAttributes.configChanged, Py_True);
        callScheduleConfigSave(self, typeInfo(Py_TYPE(self)));
    } else {
        fillFlatTable(self);
        callMethod(self, instanceMethods.checkConfig);
    }
}

void checkConfigMethod(PyObject* globals, PyObject* self) {
    py::object flat = selfAttr(self, instanceAttributes.flatConfigMerged);
    py::object paths, nodes;
    snapshot(flat.ptr(), paths, nodes);
    const Py_ssize_t count = PyList_GET_SIZE(paths.ptr());
    // Whether the limits are applied by the model's own method; asked again after anything that
    // could run Python code (a repair logs and stores), not at every parameter (bench figure 3,
    // the build).
    TypeInfo info = typeInfo(Py_TYPE(self));
    bool ownBoundaries = resolvesTo(self, info, kApplyBoundaries);
    auto repaired = [&](PyObject* path, PyObject* node, PyObject* value) {
        storeLoaded(globals, self, path, node, value);
        info = typeInfo(Py_TYPE(self));
        ownBoundaries = resolvesTo(self, info, kApplyBoundaries);
    };
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object path = borrow(PyList_GET_ITEM(paths.ptr(), i));
        py::object node = borrow(PyList_GET_ITEM(nodes.ptr(), i));
        py::object lower = mappingGet(node.ptr(), nodeKeys.min);
        py::object upper = mappingGet(node.ptr(), nodeKeys.max);
        py::object current = mappingGet(node.ptr(), nodeKeys.configValue);
        if (isNan(current.ptr())) {
            // No limit can hold a NaN, and the save could not write it as JSON.
            logOn(self, log::WARNING, logTexts.loadedNotFinite, current.ptr(), path.ptr());
            repaired(path.ptr(), node.ptr(), mappingGet(node.ptr(), nodeKeys.baseValue).ptr());
            continue;
        }
        if (lower.is_none() || upper.is_none()) continue;
        py::object bounded;
        try {
            bounded = ownBoundaries ? applyBoundaries(self, info, current.ptr(), lower.ptr(), upper.ptr())
                                    : callMethod(self, instanceMethods.applyBoundaries, current.ptr(), lower.ptr(),
                                                 upper.ptr());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            logOn(self, log::WARNING, logTexts.incomparable, current.ptr(), path.ptr(), e.value().ptr());
            repaired(path.ptr(), node.ptr(), mappingGet(node.ptr(), nodeKeys.baseValue).ptr());
            continue;
        }
        if (bounded.ptr() != current.ptr()) {
            py::object deflt = mappingGet(node.ptr(), nodeKeys.baseDefault);
            bounded = keepParameterType(bounded.ptr(), current.ptr(), lower.ptr(), upper.ptr(),
                                        reinterpret_cast<PyObject*>(Py_TYPE(deflt.ptr())));
        }
        if (notEqual(bounded.ptr(), current.ptr())) repaired(path.ptr(), node.ptr(), bounded.ptr());
    }
}

py::object applyBoundariesMethod(PyObject*, PyObject* self, PyObject* value, PyObject* baseMin,
                                 PyObject* baseMax) {
    return applyBoundaries(self, typeInfo(Py_TYPE(self)), value, baseMin, baseMax);
}

py::object writeConfigMethod(PyObject*, PyObject* self) {
    py::object moduleName = getAttr(self, otherMembers.moduleName);
    logOn(self, log::WARNING, logTexts.notAllowedWriting, moduleName.ptr());
    return boolObject(false);
}

// The view never saves; the writable subclass replaces this hook.
void scheduleConfigSaveMethod(PyObject*, PyObject*) {}

}  // namespace

LoadingMethods loadingMethods() {
    using support::declare;
    LoadingMethods methods;
    methods.init = declare<initMethod>("__init__", {"self", "role"},
                                       "Load the base, local (or backup) and deprecated configuration of role.");
    methods.prepareConfigs = declare<prepareConfigsMethod>("_prepareConfigs", {"self"});
    methods.parseConfigs = declare<parseConfigsMethod>("_parseConfigs", {"self"});
    methods.parseLocalConfig = declare<parseLocalConfigMethod>("_parseLocalConfig", {"self"});
    methods.parseDeprecatedConfigFile =
        declare<parseDeprecatedConfigFileMethod>("_parseDeprecatedConfigFile", {"self"});
    methods.prepareInternalFlatDict = declare<prepareInternalFlatDictMethod>("_prepareInternalFlatDict", {"self"});
    methods.checkConfig = declare<checkConfigMethod>("_checkConfig", {"self"});
    methods.applyBoundaries =
        declare<applyBoundariesMethod>("_applyBoundaries", {"self", "value", "baseMin", "baseMax"});
    methods.writeConfig = declare<writeConfigMethod>("_writeConfig", {"self"});
    methods.scheduleConfigSave = declare<scheduleConfigSaveMethod>("_scheduleConfigSave", {"self"});
    return methods;
}

}  // namespace settings_view

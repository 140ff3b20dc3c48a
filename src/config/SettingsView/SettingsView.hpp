// Private header of the configuration model module: the names it uses, the helpers that read the
// instance and the module namespace, and the entry points of the files that make up the class.
#pragma once

#include <utility>

#include "support/coroutine.hpp"
#include "support/fast_paths.hpp"
#include "support/log.hpp"
#include "support/module.hpp"
#include "support/unpack.hpp"

// Everything declared here stays inside this library, so the tables and caches below are read at
// their addresses, not through the global offset table (bench figure 2, setValueSucceeded).
#pragma GCC visibility push(hidden)

namespace settings_view {

// Keys of the stored documents: the members of a parameter's base node and the version entry.
struct NodeKeys {
    PyObject *configValue, *baseValue, *baseDefault, *format, *min, *max, *select, *unit, *permission,
        *servicePermission, *version;
};
extern support::NameTable<NodeKeys> nodeKeys;

// Texts compared with stored data or passed as arguments.
struct FixedTexts {
    // The read-only permission, the version of a local file without one, the path delimiter.
    PyObject *readPermission, *firstVersion, *delimiter;
    // The words of a boolean text, in lower case.
    PyObject *falseDigit, *falseWord, *trueDigit, *trueWord;
    // The hash name, the encodings and the separators of a stored password hash.
    PyObject *sha256, *ascii, *utf8, *base64Padding, *hashFieldSeparator;
};
extern support::NameTable<FixedTexts> fixedTexts;

// Attributes of the instance, read and written through it.
struct InstanceAttributes {
    PyObject *router, *role, *configLog, *baseConfigFilePath, *configFilePath, *backupFilePath,
        *deprecatedFilePath, *parsingFailureConfigFlag, *configChanged, *localConfig, *baseConfig,
        *flatConfigMerged, *deprecatedConfig, *runtimeConfigParam, *conversionToType, *setValueHashedResults;
};
extern support::NameTable<InstanceAttributes> instanceAttributes;

// Methods called through the instance (a subclass or the instance may replace them), and the
// qualified name of the coroutine that _hashConfigValue makes.
struct InstanceMethods {
    PyObject *prepareConfigs, *parseConfigs, *parseLocalConfig, *parseDeprecatedConfigFile,
        *prepareInternalFlatDict, *checkConfig, *applyBoundaries, *typeConversion, *convertToBool,
        *convertToBytes, *convertToList, *evaluateAndSetValue, *setFromBase, *scheduleConfigSave, *hashConfigValue,
        *getValuePermission, *setValueSucceeded;
    PyObject* hashConfigValueQualname;
};
extern support::NameTable<InstanceMethods> instanceMethods;

// Entries of the module namespace, looked up at each use so that a rebound name takes effect.
struct ModuleNames {
    PyObject *router, *logging, *wekResources, *readConfigFile, *createFlatDict, *transferToNested,
        *setValueFromPath, *getValueFromPath, *userInteraction, *settingsView, *deepcopy, *ast, *asyncio,
        *secrets, *hashlib, *base64, *hashPassword, *handleTaskResult, *generatedSettings, *iterations,
        *saltBytes, *dkBytes, *algorithm;
};
extern support::NameTable<ModuleNames> moduleNames;

// Attributes and methods of other objects: the class, the router, the resources, paths, texts,
// the event loop and its futures, the hashing modules.
struct OtherMembers {
    PyObject *loggerName, *formatValidationDict, *moduleName, *getProcessIdentity, *send, *getLogger,
        *getBaseConfigFilePath, *getConfigFilePath, *getConfigBackupFilePath, *getDeprecatedConfigFilePath, *isFile,
        *changedMsg, *value, *lower, *encode, *decode, *rstrip, *removeprefix, *startswith, *literalEval,
        *getRunningLoop, *createFuture, *createTask, *addDoneCallback, *done, *setResult, *setException,
        *exception, *tokenBytes, *pbkdf2Hmac, *urlsafeB64Encode;
};
extern support::NameTable<OtherMembers> otherMembers;

// Keyword-name tuples of the calls into the key-path helpers and of the change notice.
struct KeywordTuples {
    PyObject *setValueFromPath, *getValueFromPath, *createFlatDict, *transferToNested, *changedMsg;
};
extern support::NameTable<KeywordTuples> keywordTuples;

// Log texts ("%s" formats), and the status words of the write and load messages.
struct LogTexts {
    PyObject *baseParsed, *parsingLocalFrom, *parsingLocalFailed, *parsingLocal, *appliedBoundaries,
        *notAllowedWriting, *noBaseValue, *noValue, *listElementsFailed, *permissionFailed, *formatFailed,
        *selectFailed, *setValue, *noBaseValueRestore, *restored, *convertFailed, *stringEvaluation, *notFinite,
        *notJson, *localNoSection, *deprecatedNoSection, *incomparable, *loadedNotFinite, *loadStoreFailed;
    PyObject *succeeded, *failed;
};
extern support::NameTable<LogTexts> logTexts;

// Objects of the model's own that stand for something.
struct Markers {
    PyObject* missing;  // a key that a mapping lacks, where None is a stored value
};
extern support::NameTable<Markers> markers;

// Fills the tables above (support/names.hpp) and the hook names below.
void initNames();

// The methods whose calls through the instance go straight to the native body when neither the
// class nor the instance replaces them (bench figures 1, getValue, and 2, setValueSucceeded). The
// class's own function objects are kept alive for the life of the process, so that an
// address can never be reused by another object.
enum Hook : unsigned {
    kGetValuePermission,
    kEvaluateAndSetValue,
    kTypeConversion,
    kApplyBoundaries,
    kScheduleConfigSave,
    kSetValueSucceeded,
    kHookCount
};
extern PyObject* ownFunctions[kHookCount];
extern PyObject* hookNames[kHookCount];

// What a class does to the lookups of the model on its instances, kept while the class and its
// bases stay as they are (support::fast_paths::TypeCache; bench figure 1, getValue).
struct TypeInfo {
    bool plainAttributes;  // no class attribute has the name of one of the instance attributes
    unsigned ownHooks;     // bit per Hook: the class holds the module's own function
};
TypeInfo computeTypeInfo(PyTypeObject* type);
using TypeInfoCache = support::fast_paths::TypeCache<TypeInfo, computeTypeInfo>;

// The answer for a class whose changes cannot be followed: every lookup through the instance.
inline constexpr TypeInfo kPlainTypeInfo{false, 0};

inline TypeInfo typeInfo(PyTypeObject* type) { return TypeInfoCache::get(type, kPlainTypeInfo); }

using support::fast_paths::InstanceDict;

// ----- helpers ---------------------------------------------------------------------------------

using support::borrow;
using support::getAttr;
using support::mappingGet;
using support::setAttr;
using support::setItem;
using support::steal;
using support::unpackInto;
using support::unpackPair;

inline py::object none() { return borrow(Py_None); }

// A name of the module namespace, looked up at the moment of use (rebinding it takes effect).
inline py::object global(PyObject* globals, PyObject* name) { return support::lookupGlobal(globals, name); }

inline bool notEqual(PyObject* a, PyObject* b) {
    // An exact int or text is equal to itself; two exact texts compare without a call (bench
    // figure 2, setValueSucceeded).
    if (a == b && (PyLong_CheckExact(a) || PyUnicode_CheckExact(a))) return false;
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return a != b && PyUnicode_Compare(a, b) != 0;
    // Python's `a != b`: the operator itself, without the identity shortcut of RichCompareBool.
    return support::isTrue(steal(PyObject_RichCompare(a, b, Py_NE)).ptr());
}

// Takes the pending Python error as an exception object (normalised, traceback attached).
inline py::object fetchError() { return steal(support::fast_paths::takeRaisedException()); }

// A new `[]` for each comparison: the other operand's comparison could change a shared one.
inline py::object emptyList() { return steal(PyList_New(0)); }

inline py::object boolObject(bool b) { return borrow(b ? Py_True : Py_False); }

// True when `self.<hook>` resolves to the class's own function: the instance uses the ordinary
// attribute lookup, the class (or a base) holds that very function and the instance dict does not
// shadow it. Then a call through the instance may run the native body directly.
inline bool classHoldsOwn(PyObject* self, const TypeInfo& info, Hook hook) {
    return Py_TYPE(self)->tp_getattro == PyObject_GenericGetAttr && (info.ownHooks & (1u << hook));
}

inline bool notShadowed(const InstanceDict& dict, Hook hook) {
    if (dict) {
        if (PyDict_GetItemWithError(dict.get(), hookNames[hook]) != nullptr) return false;
        if (PyErr_Occurred()) support::throwPythonError();
    }
    return true;
}

inline bool resolvesTo(PyObject* self, const TypeInfo& info, Hook hook) {
    return classHoldsOwn(self, info, hook) && notShadowed(InstanceDict{self}, hook);
}

inline bool resolvesTo(PyObject* self, Hook hook) { return resolvesTo(self, typeInfo(Py_TYPE(self)), hook); }

// `self.<name>` for the instance attributes of the model: straight from the instance dict when no
// class attribute of that name could take precedence, else the ordinary attribute lookup (bench
// figures 1, getValue, and 2, setValueSucceeded). `dict` is the instance dict read for an
// attribute just before.
inline py::object selfAttr(PyObject* self, const TypeInfo& info, const InstanceDict& dict, PyObject* name) {
    if (info.plainAttributes && Py_TYPE(self)->tp_getattro == PyObject_GenericGetAttr && dict) {
        PyObject* v = PyDict_GetItemWithError(dict.get(), name);
        if (v != nullptr) return borrow(v);
        if (PyErr_Occurred()) support::throwPythonError();
    }
    return getAttr(self, name);
}

inline py::object selfAttr(PyObject* self, const TypeInfo& info, PyObject* name) {
    if (info.plainAttributes && Py_TYPE(self)->tp_getattro == PyObject_GenericGetAttr)
        return selfAttr(self, info, InstanceDict{self}, name);
    return getAttr(self, name);
}

inline py::object selfAttr(PyObject* self, PyObject* name) { return selfAttr(self, typeInfo(Py_TYPE(self)), name); }

// `self.<name> = value` for the instance attributes of the model, with the same shortcut.
inline void selfSetAttr(PyObject* self, const TypeInfo& info, PyObject* name, PyObject* value) {
    if (info.plainAttributes && Py_TYPE(self)->tp_setattro == PyObject_GenericSetAttr) {
        if (InstanceDict dict{self}) {
            if (PyDict_SetItem(dict.get(), name, value) < 0) support::throwPythonError();
            return;
        }
    }
    setAttr(self, name, value);
}

// Logging on the instance logger `_configLog`, read from the instance at each use.
template <class... Args>
void logWith(PyObject* self, const TypeInfo& info, support::log::Level level, PyObject* format, Args... args) {
    py::object logger = selfAttr(self, info, instanceAttributes.configLog);
    support::log::write(logger.ptr(), level, format, static_cast<PyObject*>(args)...);
}

template <class... Args>
void logOn(PyObject* self, support::log::Level level, PyObject* format, Args... args) {
    logWith(self, typeInfo(Py_TYPE(self)), level, format, args...);
}

inline void logText(PyObject* self, support::log::Level level, PyObject* message) {
    logOn(self, level, message);
}

// The keys and the values of a mapping as two lists in its order: a snapshot to walk while Python
// code (a hook, a log handler) could change the mapping itself.
void snapshot(PyObject* mapping, py::object& keys, py::object& values);

// `setValueFromPath(d=..., path=..., delimiter=CONFIG_DELIMITER, value=...)` of the module namespace.
void setValueFromPath(PyObject* globals, PyObject* d, PyObject* path, PyObject* value);
// The key-path module's own setValueFromPath, as the module imported it.
void rememberImportedSetValueFromPath(PyObject* function);

// Whether a value can be written as JSON by the save (finite numbers only).
enum class JsonCheck { Ok, NotFinite, NotJson };
JsonCheck checkJson(PyObject* value);

inline bool isNotFiniteFloat(PyObject* v) {
    if (!PyFloat_Check(v)) return false;
    double d = PyFloat_AS_DOUBLE(v);
    return !(d - d == 0.0);  // false for NaN and both infinities
}

// ----- the cores of the methods, shared by the entry points and the direct calls ---------------

// The answer of a method that returns two values, as its tuple holds them: (value, permission) of
// getValuePermission, (value, succeeded) of the writes.
using TwoValues = std::pair<py::object, py::object>;

// fill.cpp
void fillFlatTable(PyObject* self);

// loading.cpp
py::object applyBoundaries(PyObject* self, const TypeInfo& info, PyObject* value, PyObject* baseMin,
                           PyObject* baseMax);
py::object callApplyBoundaries(PyObject* self, const TypeInfo& info, PyObject* value, PyObject* baseMin,
                               PyObject* baseMax);
py::object keepParameterType(PyObject* bounded, PyObject* value, PyObject* baseMin, PyObject* baseMax,
                             PyObject* parameterType);
void callScheduleConfigSave(PyObject* self, const TypeInfo& info);

// conversion.cpp
py::object typeConversion(PyObject* globals, PyObject* self, PyObject* valueCandidate, PyObject* baseDefault,
                          PyObject* baseValue);
py::object callTypeConversion(PyObject* globals, PyObject* self, const TypeInfo& info, PyObject* candidate,
                              PyObject* baseDefault, PyObject* baseValue);

// writes.cpp
TwoValues setValueSucceeded(PyObject* globals, PyObject* self, const TypeInfo& info,
                                                    PyObject* path, PyObject* value);
py::object callSetValueSucceeded(PyObject* globals, PyObject* self, PyObject* path, PyObject* value);

// ----- the entry points, declared by each file beside their bodies -----------------------------

// loading.cpp
struct LoadingMethods {
    support::FunctionDecl init, prepareConfigs, parseConfigs, parseLocalConfig, parseDeprecatedConfigFile,
        prepareInternalFlatDict, checkConfig, applyBoundaries, writeConfig, scheduleConfigSave;
};
LoadingMethods loadingMethods();

// conversion.cpp
struct ConversionMethods {
    support::FunctionDecl typeConversion, convertToBool, convertToBytes, convertToList;
};
ConversionMethods conversionMethods();

// writes.cpp
struct WriteMethods {
    support::FunctionDecl evaluateAndSetValue, setFromBase, setValue, setValueSucceeded, setDefault, setBaseConfigValue;
};
WriteMethods writeMethods();
py::dict makeFormatValidationDict(py::dict globals);

// reads.cpp (isFullyMigrated: the getter of the property)
struct ReadMethods {
    support::FunctionDecl isFullyMigrated, checkLocalValuePresent, getNestedKeys, getValue, getValuePermission,
        getLegacyValue, getBaseNode, getConfigDict, getConfigItems, addRuntimeConfigParameter;
};
ReadMethods readMethods();

// hashing.cpp: the module function hashPasswordPbkdf2 and two methods
struct HashingEntries {
    support::FunctionDecl hashPasswordPbkdf2, hashConfigValue, setValueHashed;
};
HashingEntries hashingEntries();

}  // namespace settings_view

#pragma GCC visibility pop

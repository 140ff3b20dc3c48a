// Where the configuration, data, schema, upload and certificate files lie, for the normal and the
// rescue system and per device role, and whole-file reading and writing of configuration
// documents. The module is installed on the rescue system as well, so it imports nothing beyond
// the standard library and two vocabulary modules of the package.
#include "config/migration/UpgradeSupport/common.hpp"

namespace upgrade_support {
namespace {

using support::callMethod;
using support::getAttr;
using support::steal;

// Absolute path text of the package root, fixed when the module is first initialised so that the
// data directory does not depend on the working directory of later calls.
PyObject* packageRoot = nullptr;

struct ClassNames {
    PyObject* WORK_DIR_VAR;
    PyObject* DEFAULT_WORK_DIR;
    PyObject* CONFIG_DIR;
    PyObject* CONFIG_FILE;
    PyObject* BASE_CONFIG_DATA_DIR;
    PyObject* CONFIG_SCHEMAS_DIR;
    PyObject* CERTIFICATES_DIR;
    PyObject* CUSTOM_CENTRAL_SYSTEM_ROOT_CERTIFICATES_DIR;
    PyObject* BACKUP_FILE;
    PyObject* UPLOAD_DIR;
    PyObject* UPLOADED_FILE;
    PyObject* DEPRECATED_FILE;
    PyObject* BASE_CONFIG_FILE;
    PyObject* SCHEMA_FILE;
    PyObject* getWorkingDir;
    PyObject* getConfigDir;
    PyObject* getDataDir;
    PyObject* getSchemaDir;
    PyObject* getCertificatesDir;
};
ClassNames cn{};

py::object join(const py::object& dir, PyObject* name) { return steal(PyNumber_TrueDivide(dir.ptr(), name)); }

py::object joinAttr(const py::object& dir, PyObject* cls, PyObject* attr) {
    py::object name = getAttr(cls, attr);
    return join(dir, name.ptr());
}

// --- BaseResources -------------------------------------------------------------------------

PyObject* getWorkingDir(PyObject* g, PyObject* const* a) {
    PyObject* cls = a[0];
    py::object Path = lookupGlobal(g, names.Path);
    py::object environ = getAttr(lookupGlobal(g, names.os).ptr(), names.environ);
    py::object getter = getAttr(environ.ptr(), names.get);
    py::object var = getAttr(cls, cn.WORK_DIR_VAR);
    py::object fallback = getAttr(cls, cn.DEFAULT_WORK_DIR);
    py::object text = support::call(getter.ptr(), var.ptr(), fallback.ptr());
    return support::call(Path.ptr(), text.ptr()).release().ptr();
}

PyObject* getConfigDir(PyObject*, PyObject* const* a) {
    return joinAttr(callMethod(a[0], cn.getWorkingDir), a[0], cn.CONFIG_DIR).release().ptr();
}

PyObject* getDataDir(PyObject* g, PyObject* const* a) {
    py::object Path = lookupGlobal(g, names.Path);
    py::object root = support::call(Path.ptr(), packageRoot);
    return joinAttr(root, a[0], cn.BASE_CONFIG_DATA_DIR).release().ptr();
}

PyObject* getSchemaDir(PyObject*, PyObject* const* a) {
    return joinAttr(callMethod(a[0], cn.getDataDir), a[0], cn.CONFIG_SCHEMAS_DIR).release().ptr();
}

PyObject* getConfigFilePathPlain(PyObject*, PyObject* const* a) {
    return joinAttr(callMethod(a[0], cn.getConfigDir), a[0], cn.CONFIG_FILE).release().ptr();
}

PyObject* getCertificatesDir(PyObject*, PyObject* const* a) {
    return joinAttr(callMethod(a[0], cn.getWorkingDir), a[0], cn.CERTIFICATES_DIR).release().ptr();
}

PyObject* getCustomCentralSystemRootCertificatesDir(PyObject*, PyObject* const* a) {
    return joinAttr(callMethod(a[0], cn.getCertificatesDir), a[0], cn.CUSTOM_CENTRAL_SYSTEM_ROOT_CERTIFICATES_DIR)
        .release()
        .ptr();
}

// --- WekResources: per-role files ----------------------------------------------------------

// The directory first, then the role tag, then the file name of the class: dir / (tag + name).
py::object roleFile(PyObject* g, PyObject* cls, PyObject* role, const py::object& dir, PyObject* fileAttr) {
    py::object tag = support::call(lookupGlobal(g, names.getRoleTag).ptr(), role);
    py::object file = getAttr(cls, fileAttr);
    py::object name = steal(PyNumber_Add(tag.ptr(), file.ptr()));
    return join(dir, name.ptr());
}

PyObject* getBaseConfigFilePath(PyObject* g, PyObject* const* a) {
    return roleFile(g, a[0], a[1], callMethod(a[0], cn.getDataDir), cn.BASE_CONFIG_FILE).release().ptr();
}

PyObject* getConfigFilePathForRole(PyObject* g, PyObject* const* a) {
    return roleFile(g, a[0], a[1], callMethod(a[0], cn.getConfigDir), cn.CONFIG_FILE).release().ptr();
}

PyObject* getConfigBackupFilePath(PyObject* g, PyObject* const* a) {
    return roleFile(g, a[0], a[1], callMethod(a[0], cn.getConfigDir), cn.BACKUP_FILE).release().ptr();
}

PyObject* getDeprecatedConfigFilePath(PyObject* g, PyObject* const* a) {
    return roleFile(g, a[0], a[1], callMethod(a[0], cn.getConfigDir), cn.DEPRECATED_FILE).release().ptr();
}

PyObject* getUploadConfigFilePath(PyObject* g, PyObject* const* a) {
    return roleFile(g, a[0], a[1], getAttr(a[0], cn.UPLOAD_DIR), cn.UPLOADED_FILE).release().ptr();
}

// --- RescueResources -----------------------------------------------------------------------

PyObject* getConfigSchemaFile(PyObject*, PyObject* const* a) {
    return joinAttr(callMethod(a[0], cn.getSchemaDir), a[0], cn.SCHEMA_FILE).release().ptr();
}

// --- module functions ----------------------------------------------------------------------

PyObject* getRoleTag(PyObject* g, PyObject* const* a) {
    PyObject* role = a[0];
    if (role == Py_None) return py::handle(names.empty).inc_ref().ptr();
    py::object chargebox = getAttr(lookupGlobal(g, names.Role).ptr(), names.chargebox);
    if (support::equal(role, chargebox.ptr())) return py::handle(names.empty).inc_ref().ptr();
    py::object value = getAttr(role, names.valueAttr);
    return PyNumber_Add(value.ptr(), names.underscore);
}

// The file is decoded as UTF-8 whatever the locale of the process: the files are written by other
// processes and systems, and a locale-dependent decoder would refuse (or misread) a document that
// holds a non-ASCII text.
PyObject* readConfigFile(PyObject* g, PyObject* const* a) {
    py::object loads = lookupGlobal(g, names.loads);
    PyObject* args[] = {a[0], names.utf8};
    py::object text = steal(PyObject_VectorcallMethod(names.readText, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                      names.encodingKw));
    return support::call(loads.ptr(), text.ptr()).release().ptr();
}

// --- building ------------------------------------------------------------------------------

py::object text(const char* value) { return py::reinterpret_steal<py::object>(support::intern(value)); }

struct Attribute {
    const char* name;
    bool annotated;
};

void addAttributes(support::ClassBuilder& c, std::initializer_list<std::pair<Attribute, const char*>> attrs) {
    py::dict annotations;
    c.attr("__annotations__", annotations);
    for (const auto& [attr, value] : attrs) {
        if (attr.annotated) annotations[attr.name] = py::str("str");
        c.attr(attr.name, text(value));
    }
}

void classMethod(support::ClassBuilder& c, const char* name, support::Impl impl, bool perRole) {
    py::object f = perRole ? c.makeMethod({name, {"cls", "role"}, impl}) : c.makeMethod({name, {"cls"}, impl});
    if (perRole)
        support::setAnnotations(f, {{"role", "Role"}, {"return", "Path"}});
    else
        support::setAnnotations(f, {{"return", "Path"}});
    c.attr(name, steal(PyClassMethod_New(f.ptr())));
}

}  // namespace

void addResources(support::ModuleBuilder& m) {
    if (cn.WORK_DIR_VAR == nullptr) {
        using support::intern;
        cn.WORK_DIR_VAR = intern("WORK_DIR_VAR");
        cn.DEFAULT_WORK_DIR = intern("DEFAULT_WORK_DIR");
        cn.CONFIG_DIR = intern("CONFIG_DIR");
        cn.CONFIG_FILE = intern("CONFIG_FILE");
        cn.BASE_CONFIG_DATA_DIR = intern("BASE_CONFIG_DATA_DIR");
        cn.CONFIG_SCHEMAS_DIR = intern("CONFIG_SCHEMAS_DIR");
        cn.CERTIFICATES_DIR = intern("CERTIFICATES_DIR");
        cn.CUSTOM_CENTRAL_SYSTEM_ROOT_CERTIFICATES_DIR = intern("CUSTOM_CENTRAL_SYSTEM_ROOT_CERTIFICATES_DIR");
        cn.BACKUP_FILE = intern("BACKUP_FILE");
        cn.UPLOAD_DIR = intern("UPLOAD_DIR");
        cn.UPLOADED_FILE = intern("UPLOADED_FILE");
        cn.DEPRECATED_FILE = intern("DEPRECATED_FILE");
        cn.BASE_CONFIG_FILE = intern("BASE_CONFIG_FILE");
        cn.SCHEMA_FILE = intern("SCHEMA_FILE");
        cn.getWorkingDir = intern("getWorkingDir");
        cn.getConfigDir = intern("getConfigDir");
        cn.getDataDir = intern("getDataDir");
        cn.getSchemaDir = intern("getSchemaDir");
        cn.getCertificatesDir = intern("getCertificatesDir");
    }

    // The package root is the parent of this module's "migration" directory.
    py::object path = support::importModule("os.path");
    py::object file = m.globals()["__file__"];
    py::object root = path.attr("dirname")(path.attr("dirname")(path.attr("abspath")(file)));
    Py_XDECREF(packageRoot);  // a re-initialised module replaces the old text
    packageRoot = root.release().ptr();

    py::object Path = m.globals()["Path"];
    py::handle type(reinterpret_cast<PyObject*>(&PyType_Type));

    support::ClassBuilder base(m, "BaseResources");
    addAttributes(base, {{{"WORK_DIR_VAR", true}, ""},
                         {{"DEFAULT_WORK_DIR", true}, ""},
                         {{"CONFIG_DIR", true}, "config"},
                         {{"CONFIG_FILE", true}, "config.json"},
                         {{"BASE_CONFIG_DATA_DIR", true}, "data"},
                         {{"CONFIG_SCHEMAS_DIR", true}, "schemas"},
                         {{"CERTIFICATES_DIR", true}, "certificates"},
                         {{"CUSTOM_CENTRAL_SYSTEM_ROOT_CERTIFICATES_DIR", true}, "cs_root"}});
    classMethod(base, "getWorkingDir", getWorkingDir, false);
    classMethod(base, "getConfigDir", getConfigDir, false);
    classMethod(base, "getDataDir", getDataDir, false);
    classMethod(base, "getSchemaDir", getSchemaDir, false);
    classMethod(base, "getConfigFilePath", getConfigFilePathPlain, false);
    classMethod(base, "getCertificatesDir", getCertificatesDir, false);
    classMethod(base, "getCustomCentralSystemRootCertificatesDir", getCustomCentralSystemRootCertificatesDir, false);
    py::object BaseResources = base.build(type, py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));

    support::ClassBuilder wek(m, "WekResources");
    py::dict wekAnnotations;
    wek.attr("__annotations__", wekAnnotations);
    wek.attr("WORK_DIR_VAR", text("WEK_WORK_FILES_DIR"));
    wek.attr("DEFAULT_WORK_DIR", text("/mnt/persistent-data/sarvo-wek-data"));
    wekAnnotations["BACKUP_FILE"] = py::str("str");
    wek.attr("BACKUP_FILE", text("backup_config.json"));
    wek.attr("UPLOAD_DIR", Path(py::str("/mnt/persistent-data/uploads")));
    wekAnnotations["UPLOADED_FILE"] = py::str("str");
    wek.attr("UPLOADED_FILE", text("uploaded_config.json"));
    wekAnnotations["DEPRECATED_FILE"] = py::str("str");
    wek.attr("DEPRECATED_FILE", text("deprecated_config.json"));
    wekAnnotations["BASE_CONFIG_FILE"] = py::str("str");
    wek.attr("BASE_CONFIG_FILE", text("BASE_CONFIG.json"));
    classMethod(wek, "getBaseConfigFilePath", getBaseConfigFilePath, true);
    classMethod(wek, "getConfigFilePath", getConfigFilePathForRole, true);
    classMethod(wek, "getConfigBackupFilePath", getConfigBackupFilePath, true);
    classMethod(wek, "getDeprecatedConfigFilePath", getDeprecatedConfigFilePath, true);
    classMethod(wek, "getUploadConfigFilePath", getUploadConfigFilePath, true);
    wek.build(type, py::make_tuple(BaseResources));

    support::ClassBuilder rescue(m, "RescueResources");
    addAttributes(rescue, {{{"WORK_DIR_VAR", true}, "RESCUEOS_WORK_FILES_DIR"},
                           {{"DEFAULT_WORK_DIR", true}, "/mnt/rescue-data/sarvo-wek-data"},
                           {{"SCHEMA_FILE", true}, "CONFIG_RESCUEOS.schema.json"}});
    classMethod(rescue, "getConfigSchemaFile", getConfigSchemaFile, false);
    rescue.build(type, py::make_tuple(BaseResources));

    py::object f = m.function({"getRoleTag", {"role"}, getRoleTag}, py::make_tuple(py::none()));
    support::setAnnotations(f, {{"role", "Optional[Role]"}, {"return", "str"}});
    f = m.function({"readConfigFile", {"filename"}, readConfigFile});
    support::setAnnotations(f, {{"filename", "Path"}, {"return", "Dict[str, Any]"}});
    f = m.function({"writeConfigFile", {"outfilePath", "config"}, writeConfigFile});
    support::setAnnotations(f, {{"outfilePath", "Path"}, {"config", "Dict[str, Any]"}, {"return", "None"}});
}

void initNames() {
    if (names.get != nullptr) return;
    using support::intern;
    names.get = intern("get");
    names.items = intern("items");
    names.split = intern("split");
    names.value = intern("Value");
    names.configValue = intern("ConfigValue");
    names.slash = intern("/");
    names.empty = intern("");
    names.underscore = intern("_");
    names.environ = intern("environ");
    names.readText = intern("read_text");
    names.writeText = intern("write_text");
    names.encodingKw = steal(PyTuple_Pack(1, intern("encoding"))).release().ptr();
    names.utf8 = intern("utf-8");
    names.indentKw = steal(PyTuple_Pack(1, intern("indent"))).release().ptr();
    names.two = PyLong_FromLong(2);
    names.chargebox = intern("CHARGEBOX");
    names.valueAttr = intern("value");
    names.os = intern("os");
    names.dumps = intern("dumps");
    names.loads = intern("loads");
    names.sync = intern("sync");
    names.Path = intern("Path");
    names.Role = intern("Role");
    names.getRoleTag = intern("getRoleTag");
}

}  // namespace upgrade_support

namespace {

void body(support::ModuleBuilder& m) {
    upgrade_support::initNames();
    m.add("annotations", support::importFrom("__future__", "annotations"));
    m.add("os", support::importModule("os"));
    m.importNames("json", {"dumps", "loads"});
    upgrade_support::rememberStandardDumps(m.globals()["dumps"].ptr());
    m.importNames("os", {"sync"});
    m.importNames("pathlib", {"Path"});
    m.importNames("typing", {"Any", "Callable", "Dict", "List", "Optional", "Union"});
    m.importNames("config.SettingFields", {"BASE_VALUE", "CONFIG_DELIMITER", "CONFIG_VALUE"});
    m.importNames("config.data.Role", {"Role"});
    upgrade_support::addResources(m);
    upgrade_support::addKeyPathFunctions(m);
}

}  // namespace

CONFIG_MODULE(UpgradeSupport, body)

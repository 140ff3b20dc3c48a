// Where the configuration, data, schema, upload and certificate files lie, for the normal and the
// rescue system and per device role, and whole-file reading and writing of configuration
// documents. The module is installed on the rescue system as well, so it imports nothing beyond
// the standard library and two vocabulary modules of the package.
#include "config/migration/UpgradeSupport/common.hpp"
#include "support/regular_file.hpp"

namespace upgrade_support {
namespace {

using support::callMethod;
using support::getAttr;
using support::steal;

// Absolute path text of the package root, fixed when the module is first initialised so that the
// data directory does not depend on the working directory of later calls.
PyObject* packageRoot = nullptr;

// The class attributes and class methods of the resource classes, read through the class a
// method is called on (so that a subclass's values take effect).
struct ResourceNames {
    // These fields hold attribute names, not values. A path method reads the value with getAttr on
    // its class at each call, so a subclass that sets only CONFIG_DIR changes every path derived
    // from it.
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
    // The directory getters are kept by name as well: one getter calls another through callMethod
    // on the class, so an override of getWorkingDir also moves the config and certificates
    // directories.
    PyObject* getWorkingDir;
    PyObject* getConfigDir;
    PyObject* getDataDir;
    PyObject* getSchemaDir;
    PyObject* getCertificatesDir;
};
support::NameTable<ResourceNames> resourceNames;

// The division is pathlib's own operator, so dir has to be a Path. An absolute name on the right
// replaces dir altogether: /w divided by "/x/y" gives /x/y, not a path under /w.
py::object join(const py::object& dir, PyObject* name) { return steal(PyNumber_TrueDivide(dir.ptr(), name)); }

// The caller has already computed dir, so an error from the directory getter is raised before a
// missing attribute is noticed.
py::object joinAttr(const py::object& dir, PyObject* cls, PyObject* attr) {
    py::object name = getAttr(cls, attr);
    return join(dir, name.ptr());
}

// --- BaseResources -------------------------------------------------------------------------

py::object getWorkingDir(PyObject* globals, PyObject* cls) {
    // Path and os are looked up in the module's globals at each call, not held from
    // initialisation, so a replaced global takes effect at once.
    py::object Path = lookupGlobal(globals, moduleNames.Path);
    py::object environ = getAttr(lookupGlobal(globals, moduleNames.os).ptr(), attributeNames.environ);
    py::object getter = getAttr(environ.ptr(), attributeNames.get);
    py::object var = getAttr(cls, resourceNames.WORK_DIR_VAR);
    py::object fallback = getAttr(cls, resourceNames.DEFAULT_WORK_DIR);
    // The environment is read at every call and the result is not cached. The fallback serves only
    // when the variable is absent: one that is set but empty wins, and Path of an empty text is
    // the current directory.
    py::object text = support::call(getter.ptr(), var.ptr(), fallback.ptr());
    return support::call(Path.ptr(), text.ptr());
}

// With the environment variable set to /w and CONFIG_DIR "config", the result is /w/config.
py::object getConfigDir(PyObject*, PyObject* cls) {
    return joinAttr(callMethod(cls, resourceNames.getWorkingDir), cls, resourceNames.CONFIG_DIR);
}

// Starts from packageRoot instead of the working directory, so the environment variable does not
// move the shipped data. A root of /app gives /app/data here and /app/data/schemas in
// getSchemaDir.
py::object getDataDir(PyObject* globals, PyObject* cls) {
    py::object Path = lookupGlobal(globals, moduleNames.Path);
    py::object root = support::call(Path.ptr(), packageRoot);
    return joinAttr(root, cls, resourceNames.BASE_CONFIG_DATA_DIR);
}

py::object getSchemaDir(PyObject*, PyObject* cls) {
    return joinAttr(callMethod(cls, resourceNames.getDataDir), cls, resourceNames.CONFIG_SCHEMAS_DIR);
}

// The variant without a role, which BaseResources offers under the Python name getConfigFilePath.
// RescueResources inherits it; WekResources replaces it with the per-role one.
py::object getConfigFilePathPlain(PyObject*, PyObject* cls) {
    return joinAttr(callMethod(cls, resourceNames.getConfigDir), cls, resourceNames.CONFIG_FILE);
}

py::object getCertificatesDir(PyObject*, PyObject* cls) {
    return joinAttr(callMethod(cls, resourceNames.getWorkingDir), cls, resourceNames.CERTIFICATES_DIR);
}

// Two steps below the working directory: /w gives /w/certificates, then /w/certificates/cs_root.
py::object getCustomCentralSystemRootCertificatesDir(PyObject*, PyObject* cls) {
    return joinAttr(callMethod(cls, resourceNames.getCertificatesDir), cls,
                    resourceNames.CUSTOM_CENTRAL_SYSTEM_ROOT_CERTIFICATES_DIR);
}

// --- WekResources: per-role files ----------------------------------------------------------

// The directory first, then the role tag, then the file name of the class: dir / (tag + name).
py::object roleFile(PyObject* globals, PyObject* cls, PyObject* role, const py::object& dir, PyObject* fileAttr) {
    // For a role whose value is "X" the tag is "X_", so "config.json" under /w/config becomes
    // /w/config/X_config.json. No role, or the chargebox role, leaves plain /w/config/config.json.
    py::object tag = support::call(lookupGlobal(globals, moduleNames.getRoleTag).ptr(), role);
    py::object file = getAttr(cls, fileAttr);
    // Tag and name are joined as text before the path division, so the tag is a prefix of the file
    // name and not a directory level.
    py::object name = steal(PyNumber_Add(tag.ptr(), file.ptr()));
    return join(dir, name.ptr());
}

// The base configuration lies in the data directory under the package root; the current, backup
// and deprecated files lie in the config directory under the working directory.
py::object getBaseConfigFilePath(PyObject* globals, PyObject* cls, PyObject* role) {
    return roleFile(globals, cls, role, callMethod(cls, resourceNames.getDataDir), resourceNames.BASE_CONFIG_FILE);
}

py::object getConfigFilePathForRole(PyObject* globals, PyObject* cls, PyObject* role) {
    return roleFile(globals, cls, role, callMethod(cls, resourceNames.getConfigDir), resourceNames.CONFIG_FILE);
}

py::object getConfigBackupFilePath(PyObject* globals, PyObject* cls, PyObject* role) {
    return roleFile(globals, cls, role, callMethod(cls, resourceNames.getConfigDir), resourceNames.BACKUP_FILE);
}

py::object getDeprecatedConfigFilePath(PyObject* globals, PyObject* cls, PyObject* role) {
    return roleFile(globals, cls, role, callMethod(cls, resourceNames.getConfigDir), resourceNames.DEPRECATED_FILE);
}

// UPLOAD_DIR is an attribute that already holds a Path, not a getter's result. A subclass that
// overrides it with a plain text would make the division in join raise TypeError.
py::object getUploadConfigFilePath(PyObject* globals, PyObject* cls, PyObject* role) {
    return roleFile(globals, cls, role, getAttr(cls, resourceNames.UPLOAD_DIR), resourceNames.UPLOADED_FILE);
}

// --- RescueResources -----------------------------------------------------------------------

py::object getConfigSchemaFile(PyObject*, PyObject* cls) {
    // SCHEMA_FILE is defined on RescueResources alone, which is why this method is registered only
    // there.
    return joinAttr(callMethod(cls, resourceNames.getSchemaDir), cls, resourceNames.SCHEMA_FILE);
}

// --- module functions ----------------------------------------------------------------------

py::object getRoleTag(PyObject* globals, PyObject* role) {
    // Tested first because None has no value attribute to read further down.
    if (role == Py_None) return borrow(texts.empty);
    py::object chargebox = getAttr(lookupGlobal(globals, moduleNames.Role).ptr(), attributeNames.chargebox);
    // The chargebox role shares the empty tag with None, so both lead to the same unprefixed
    // files.
    if (support::equal(role, chargebox.ptr())) return borrow(texts.empty);
    py::object value = getAttr(role, attributeNames.value);
    // An addition of two texts: a role whose value is not a str raises TypeError here.
    return steal(PyNumber_Add(value.ptr(), texts.roleTagSeparator));
}

// The file is decoded as UTF-8 whatever the locale of the process: the files are written by other
// processes and systems, and a locale-dependent decoder would refuse (or misread) a document that
// holds a non-ASCII text. Only a regular file is read (support::readText).
py::object readConfigFile(PyObject* globals, PyObject* filename) {
    py::object loads = lookupGlobal(globals, moduleNames.loads);
    py::object text = support::readText(filename, texts.utf8);
    return support::call(loads.ptr(), text.ptr());
}

// --- building ------------------------------------------------------------------------------

using support::internedText;

// A name with annotated set also gets an entry in the class's `__annotations__`; otherwise only
// the value is set.
struct Attribute {
    const char* name;
    bool annotated;
};

void addAttributes(support::ClassBuilder& c, std::initializer_list<std::pair<Attribute, const char*>> attrs) {
    py::dict annotations;
    c.attr("__annotations__", annotations);
    for (const auto& [attr, value] : attrs) {
        if (attr.annotated) annotations[attr.name] = py::str("str");
        c.attr(attr.name, internedText(value));
    }
}

// A class method that gives a Path; a per-role one takes the role as its second parameter.
void pathClassMethod(support::ClassBuilder& c, const support::FunctionDecl& decl) {
    py::object f = c.makeMethod(decl);
    // The parameter count includes cls: one means no role, two means the second is the role.
    if (decl.parameters.size() > 1)
        support::setAnnotations(f, {{"role", "Role"}, {"return", "Path"}});
    else
        support::setAnnotations(f, {{"return", "Path"}});
    // The classmethod wrapper passes the class the call was made on.
    // RescueResources.getConfigDir() therefore runs the shared function with RescueResources as
    // cls and finds that class's work directory settings.
    c.attr(decl.name, steal(PyClassMethod_New(f.ptr())));
}

}  // namespace

void addResources(support::ModuleBuilder& m) {
    resourceNames.fill([](ResourceNames& n) {
        using support::intern;
        n.WORK_DIR_VAR = intern("WORK_DIR_VAR");
        n.DEFAULT_WORK_DIR = intern("DEFAULT_WORK_DIR");
        n.CONFIG_DIR = intern("CONFIG_DIR");
        n.CONFIG_FILE = intern("CONFIG_FILE");
        n.BASE_CONFIG_DATA_DIR = intern("BASE_CONFIG_DATA_DIR");
        n.CONFIG_SCHEMAS_DIR = intern("CONFIG_SCHEMAS_DIR");
        n.CERTIFICATES_DIR = intern("CERTIFICATES_DIR");
        n.CUSTOM_CENTRAL_SYSTEM_ROOT_CERTIFICATES_DIR = intern("CUSTOM_CENTRAL_SYSTEM_ROOT_CERTIFICATES_DIR");
        n.BACKUP_FILE = intern("BACKUP_FILE");
        n.UPLOAD_DIR = intern("UPLOAD_DIR");
        n.UPLOADED_FILE = intern("UPLOADED_FILE");
        n.DEPRECATED_FILE = intern("DEPRECATED_FILE");
        n.BASE_CONFIG_FILE = intern("BASE_CONFIG_FILE");
        n.SCHEMA_FILE = intern("SCHEMA_FILE");
        n.getWorkingDir = intern("getWorkingDir");
        n.getConfigDir = intern("getConfigDir");
        n.getDataDir = intern("getDataDir");
        n.getSchemaDir = intern("getSchemaDir");
        n.getCertificatesDir = intern("getCertificatesDir");
    });

    // The package root is the parent of this module's "migration" directory.
    py::object path = support::importModule("os.path");
    py::object file = m.globals()["__file__"];
    py::object root = path.attr("dirname")(path.attr("dirname")(path.attr("abspath")(file)));
    Py_XDECREF(packageRoot);  // a re-initialised module replaces the old text
    packageRoot = root.release().ptr();

    py::object Path = m.globals()["Path"];
    py::handle type(reinterpret_cast<PyObject*>(&PyType_Type));

    support::ClassBuilder base(m, "BaseResources");
    base.doc("The file locations that the normal and the rescue system share, as class methods.");
    addAttributes(base, {{{"WORK_DIR_VAR", true}, ""},
                         {{"DEFAULT_WORK_DIR", true}, ""},
                         {{"CONFIG_DIR", true}, "config"},
                         {{"CONFIG_FILE", true}, "config.json"},
                         {{"BASE_CONFIG_DATA_DIR", true}, "data"},
                         {{"CONFIG_SCHEMAS_DIR", true}, "schemas"},
                         {{"CERTIFICATES_DIR", true}, "certificates"},
                         {{"CUSTOM_CENTRAL_SYSTEM_ROOT_CERTIFICATES_DIR", true}, "cs_root"}});
    pathClassMethod(base, support::declare<getWorkingDir>("getWorkingDir", {"cls"},
        "Return the work directory: the environment variable WORK_DIR_VAR, else DEFAULT_WORK_DIR."));
    pathClassMethod(base, support::declare<getConfigDir>("getConfigDir", {"cls"},
        "Return the directory of the configuration files in the work directory."));
    pathClassMethod(base, support::declare<getDataDir>("getDataDir", {"cls"}, "Return the package's data directory."));
    pathClassMethod(base, support::declare<getSchemaDir>("getSchemaDir", {"cls"},
                                                         "Return the package's schema directory."));
    pathClassMethod(base, support::declare<getConfigFilePathPlain>("getConfigFilePath", {"cls"},
                                                                   "Return the path of the local configuration file."));
    pathClassMethod(base, support::declare<getCertificatesDir>("getCertificatesDir", {"cls"},
        "Return the certificate directory in the work directory."));
    pathClassMethod(base, support::declare<getCustomCentralSystemRootCertificatesDir>(
                              "getCustomCentralSystemRootCertificatesDir", {"cls"},
                              "Return the directory of the central system's custom root certificates."));
    py::object BaseResources = base.build(type, py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));

    support::ClassBuilder wek(m, "WekResources");
    wek.doc("The file locations of the normal system, per role, as class methods.");
    py::dict wekAnnotations;
    wek.attr("__annotations__", wekAnnotations);
    wek.attr("WORK_DIR_VAR", internedText("WEK_WORK_FILES_DIR"));
    wek.attr("DEFAULT_WORK_DIR", internedText("/mnt/persistent-data/sarvo-wek-data"));
    wekAnnotations["BACKUP_FILE"] = py::str("str");
    wek.attr("BACKUP_FILE", internedText("backup_config.json"));
    wek.attr("UPLOAD_DIR", Path(py::str("/mnt/persistent-data/uploads")));
    wekAnnotations["UPLOADED_FILE"] = py::str("str");
    wek.attr("UPLOADED_FILE", internedText("uploaded_config.json"));
    wekAnnotations["DEPRECATED_FILE"] = py::str("str");
    wek.attr("DEPRECATED_FILE", internedText("deprecated_config.json"));
    wekAnnotations["BASE_CONFIG_FILE"] = py::str("str");
    wek.attr("BASE_CONFIG_FILE", internedText("BASE_CONFIG.json"));
    pathClassMethod(wek, support::declare<getBaseConfigFilePath>("getBaseConfigFilePath", {"cls", "role"},
                                                                 "Return the path of the base configuration of role."));
    pathClassMethod(wek, support::declare<getConfigFilePathForRole>("getConfigFilePath", {"cls", "role"},
        "Return the path of the local configuration file of role."));
    pathClassMethod(wek, support::declare<getConfigBackupFilePath>("getConfigBackupFilePath", {"cls", "role"},
        "Return the path of the backup of the local configuration of role."));
    pathClassMethod(wek, support::declare<getDeprecatedConfigFilePath>("getDeprecatedConfigFilePath", {"cls", "role"},
        "Return the path of the file of deprecated settings of role."));
    pathClassMethod(wek, support::declare<getUploadConfigFilePath>("getUploadConfigFilePath", {"cls", "role"},
        "Return the path of an uploaded configuration of role."));
    wek.build(type, py::make_tuple(BaseResources));

    support::ClassBuilder rescue(m, "RescueResources");
    rescue.doc("The file locations of the rescue system, as class methods.");
    addAttributes(rescue, {{{"WORK_DIR_VAR", true}, "RESCUEOS_WORK_FILES_DIR"},
                           {{"DEFAULT_WORK_DIR", true}, "/mnt/rescue-data/sarvo-wek-data"},
                           {{"SCHEMA_FILE", true}, "CONFIG_RESCUEOS.schema.json"}});
    pathClassMethod(rescue, support::declare<getConfigSchemaFile>("getConfigSchemaFile", {"cls"},
        "Return the path of the rescue system's configuration schema."));
    rescue.build(type, py::make_tuple(BaseResources));

    py::object f = m.function(support::declare<getRoleTag>("getRoleTag", {"role"},
        "Return the prefix of role's file names: empty for CHARGEBOX or None, else the role followed by \"_\"."),
        py::make_tuple(py::none()));
    support::setAnnotations(f, {{"role", "Optional[Role]"}, {"return", "str"}});
    f = m.function(support::declare<readConfigFile>("readConfigFile", {"filename"},
                                                    "Return the parsed JSON document of the file filename."));
    support::setAnnotations(f, {{"filename", "Path"}, {"return", "Dict[str, Any]"}});
    f = m.function(support::declare<writeConfigFile>("writeConfigFile", {"outfilePath", "config"},
        "Replace the file outfilePath atomically by config as JSON text (indent 2), then sync."));
    support::setAnnotations(f, {{"outfilePath", "Path"}, {"config", "Dict[str, Any]"}, {"return", "None"}});
}

void initNames() {
    using support::intern;
    attributeNames.fill([](AttributeNames& n) {
        n.get = intern("get");
        n.items = intern("items");
        n.split = intern("split");
        n.environ = intern("environ");
        n.writeText = intern("write_text");
        n.chargebox = intern("CHARGEBOX");
        n.value = intern("value");
    });

    nodeKeys.fill([](NodeKeys& n) {
        n.baseValue = intern("Value");
        n.configValue = intern("ConfigValue");
    });

    texts.fill([](Texts& n) {
        n.delimiter = intern("/");
        n.empty = intern("");
        n.roleTagSeparator = intern("_");
        n.utf8 = intern("utf-8");
    });

    keywordArguments.fill([](KeywordArguments& n) {
        n.indent = support::internTuple({"indent"});
        n.indentWidth = steal(PyLong_FromLong(2)).release().ptr();
    });

    moduleNames.fill([](ModuleNames& n) {
        n.os = intern("os");
        n.dumps = intern("dumps");
        n.loads = intern("loads");
        n.sync = intern("sync");
        n.Path = intern("Path");
        n.Role = intern("Role");
        n.getRoleTag = intern("getRoleTag");
    });
}

}  // namespace upgrade_support

namespace {

// The name tables come first and the imports before the functions, since addResources reads Path
// from the globals. On a repeated run the name tables and the key memo stay, while the package
// root and the stored criteria are replaced.
void body(support::ModuleBuilder& m) {
    upgrade_support::initNames();
    m.add("annotations", support::importFrom("__future__", "annotations"));
    m.add("os", support::importModule("os"));
    m.importNames("json", {"dumps", "loads"});
    // Reads dumps from the globals, so it has to follow the json import.
    upgrade_support::rememberStandardDumps(m.globals()["dumps"].ptr());
    m.importNames("os", {"sync"});
    m.importNames("pathlib", {"Path"});
    // The annotations are plain texts such as "Dict[str, Any]"; a tool that resolves them looks
    // for these names in the module's globals.
    m.importNames("typing", {"Any", "Callable", "Dict", "List", "Optional", "Union"});
    m.importNames("config.SettingFields", {"BASE_VALUE", "CONFIG_DELIMITER", "CONFIG_VALUE"});
    m.importNames("config.data.Role", {"Role"});
    upgrade_support::addResources(m);
    // Also creates the key memo, without which no "/" path could be split.
    upgrade_support::addKeyPathFunctions(m);
}

}  // namespace

CONFIG_MODULE(UpgradeSupport, body)

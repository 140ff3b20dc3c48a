// writeConfigFile: a configuration document as JSON text (indent 2, keys in document order),
// replacing its file atomically.
//
// The upgrade service writes the only copy of a device's settings with this function, so a power
// cut or a full disk must never leave a truncated file: the support layer's atomic writer replaces
// the file (or the target of its link) by way of a synced temporary file. Until the rename, the old
// file is untouched; on any failure the temporary file is removed and the error reaches the caller.
#include "config/migration/UpgradeSupport/common.hpp"
#include "support/atomic_file.hpp"
#include "support/json_text.hpp"

namespace upgrade_support {
namespace {

PyObject* standardDumps = nullptr;

}  // namespace

void rememberStandardDumps(PyObject* function) {
    // Never released: the address must not be reused by another object while it is compared.
    Py_INCREF(function);
    standardDumps = function;
}

void writeConfigFile(PyObject* globals, PyObject* outfilePath, PyObject* config) {
    // `dumps(config, indent=2)`: the package's encoder gives json.dumps's text and errors; a
    // function rebound in its place is called. From 3.13 on, json.dumps with an indent runs the
    // interpreter's C encoder, which tells a dict by its type rather than by isinstance, so there
    // the interpreter's own function is called to keep its errors.
    py::object dumps = lookupGlobal(globals, moduleNames.dumps);
    py::object text;
    if (PY_VERSION_HEX < 0x030D0000 && dumps.ptr() == standardDumps) {
        text = support::json_text::dumps(config, support::json_text::documentOrder);
    } else {
        text = support::callWithKeywords(dumps.ptr(), keywordArguments.indent, config, keywordArguments.indentWidth);
    }

    // The file is named by a path object: a plain text is refused with the AttributeError of its
    // missing write_text.
    support::getAttr(outfilePath, attributeNames.writeText);
    const support::FsPath target = support::fsPath(outfilePath);
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "data must be str, not %.100s", Py_TYPE(text.ptr())->tp_name);
        support::throwPythonError();
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) support::throwPythonError();
    support::atomic_file::replaceFile(target, data, static_cast<std::size_t>(size));

    support::call(lookupGlobal(globals, moduleNames.sync).ptr());
}

}  // namespace upgrade_support

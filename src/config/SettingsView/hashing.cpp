// Password hashing: the stored-hash format, and the event-loop task per parameter path that
// hashes a clear text and writes the hash through the validated write.
#include <memory>

#include "SettingsView.hpp"

namespace settings_view {

using support::callMethod;
using support::isTrue;

namespace {

// URL-safe Base64 without the "=" padding.
py::object unpaddedBase64(PyObject* globals, PyObject* data) {
    py::object encoded = callMethod(global(globals, moduleNames.base64).ptr(), otherMembers.urlsafeB64Encode, data);
    py::object text = callMethod(encoded.ptr(), otherMembers.decode, fixedTexts.ascii);
    return callMethod(text.ptr(), otherMembers.rstrip, fixedTexts.base64Padding);
}

// The body of one hashing task: hash, write, resolve the request's future. It never awaits, so the
// whole derivation and the write happen in one step of the loop.
class HashBody : public support::CoroutineBody {
public:
    HashBody(PyObject* globals, PyObject* self, PyObject* path, PyObject* value, PyObject* future)
        : globals_(borrow(globals)), self_(borrow(self)), path_(borrow(path)), value_(borrow(value)),
          future_(borrow(future)) {}

    support::Step resume(PyObject* sent) override {
        if (sent == nullptr) support::throwPythonError();
        try {
            hashAndWrite();
        } catch (py::error_already_set& e) {
            // The failure also resolves the future: otherwise the path would stay locked against
            // every further request for the life of the process.
            passToFuture(e.value().ptr());
            throw;
        }
        return support::Step::finish(none());
    }

    int traverse(visitproc visit, void* arg) override {
        for (py::object* o : {&globals_, &self_, &path_, &value_, &future_}) Py_VISIT(o->ptr());
        return 0;
    }

    void clear() override {
        for (py::object* o : {&globals_, &self_, &path_, &value_, &future_}) *o = py::object();
    }

private:
    void hashAndWrite() {
        PyObject* globals = globals_.ptr();
        py::object saltBytes = global(globals, moduleNames.saltBytes);
        py::object secrets = global(globals, moduleNames.secrets);
        py::object salt = callMethod(secrets.ptr(), otherMembers.tokenBytes, saltBytes.ptr());
        py::object clearText = callMethod(value_.ptr(), otherMembers.encode, fixedTexts.utf8);
        py::object iterations = global(globals, moduleNames.iterations);
        py::object hashed = support::call(global(globals, moduleNames.hashPassword).ptr(), clearText.ptr(), salt.ptr(),
                                          iterations.ptr());
        py::object result = callSetValueSucceeded(globals, self_.ptr(), path_.ptr(), hashed.ptr());
        callMethod(future_.ptr(), otherMembers.setResult, result.ptr());
    }

    void passToFuture(PyObject* error) {
        if (!future_ || error == nullptr) return;
        PyObject* done = PyObject_CallMethodNoArgs(future_.ptr(), otherMembers.done);
        int isDone = done == nullptr ? -1 : PyObject_IsTrue(done);
        Py_XDECREF(done);
        if (isDone == 0) {
            PyObject* r = PyObject_CallMethodOneArg(future_.ptr(), otherMembers.setException, error);
            // The task carries the error to its done callback; the future's copy is marked as
            // retrieved, or the loop would report it as never retrieved once the future is gone.
            // A caller that awaits the future still gets the error.
            if (r != nullptr) {
                Py_DECREF(r);
                r = PyObject_CallMethodNoArgs(future_.ptr(), otherMembers.exception);
            }
            Py_XDECREF(r);
        }
        // A future that cannot take the error changes nothing: the task still ends with it.
        if (PyErr_Occurred()) PyErr_Clear();
    }

    py::object globals_, self_, path_, value_, future_;
};

PyObject* hashPasswordPbkdf2Function(PyObject* globals, PyObject* password, PyObject* salt, PyObject* iterations) {
    py::object hashlib = global(globals, moduleNames.hashlib);
    py::object keyLength = global(globals, moduleNames.dkBytes);
    py::object derived = callMethod(hashlib.ptr(), otherMembers.pbkdf2Hmac, fixedTexts.sha256, password, salt,
                                    iterations, keyLength.ptr());
    py::object fields[] = {
        steal(PyObject_Str(global(globals, moduleNames.algorithm).ptr())),
        steal(PyObject_Str(iterations)),
        unpaddedBase64(globals, salt),
        unpaddedBase64(globals, derived.ptr()),
    };
    py::object parts = steal(PyList_New(4));
    for (Py_ssize_t i = 0; i < 4; ++i) PyList_SET_ITEM(parts.ptr(), i, fields[i].release().ptr());
    return PyUnicode_Join(fixedTexts.hashFieldSeparator, parts.ptr());
}

py::object hashConfigValueMethod(PyObject* globals, PyObject* self, PyObject* path, PyObject* value,
                                 PyObject* taskResult) {
    auto body = std::make_unique<HashBody>(globals, self, path, value, taskResult);
    return support::makeCoroutine(std::move(body), py::reinterpret_borrow<py::str>(instanceMethods.hashConfigValue),
                                  py::reinterpret_borrow<py::str>(instanceMethods.hashConfigValueQualname));
}

py::object setValueHashedMethod(PyObject* globals, PyObject* self, PyObject* path, PyObject* value) {
    py::object asyncio = global(globals, moduleNames.asyncio);
    py::object loop = callMethod(asyncio.ptr(), otherMembers.getRunningLoop);
    py::object results = selfAttr(self, instanceAttributes.setValueHashedResults);
    py::object entry = mappingGet(results.ptr(), path);
    if (!entry.is_none()) {
        py::object task = steal(PySequence_GetItem(entry.ptr(), 0));
        py::object future = steal(PySequence_GetItem(entry.ptr(), 1));
        // Pending while the future is open; a task that ended without reaching its future (it
        // was cancelled before it ran) frees the path.
        if (!isTrue(callMethod(future.ptr(), otherMembers.done).ptr()) &&
            !isTrue(callMethod(task.ptr(), otherMembers.done).ptr()))
            return boolObject(false);
    }
    py::object future = callMethod(loop.ptr(), otherMembers.createFuture);
    py::object coroutine = callMethod(self, instanceMethods.hashConfigValue, path, value, future.ptr());
    py::object task = callMethod(asyncio.ptr(), otherMembers.createTask, coroutine.ptr());
    setItem(results.ptr(), path, steal(PyTuple_Pack(2, task.ptr(), future.ptr())).ptr());
    callMethod(task.ptr(), otherMembers.addDoneCallback, global(globals, moduleNames.handleTaskResult).ptr());
    return boolObject(true);
}

}  // namespace

HashingEntries hashingEntries() {
    using support::declare;
    HashingEntries entries;
    entries.hashPasswordPbkdf2 =
        declare<hashPasswordPbkdf2Function>("hashPasswordPbkdf2", {"password", "salt", "iterations"},
            "Return the stored form of the PBKDF2-HMAC-SHA256 hash of password with salt.");
    entries.hashConfigValue =
        declare<hashConfigValueMethod>("_hashConfigValue", {"self", "path", "value", "taskResult"});
    entries.setValueHashed = declare<setValueHashedMethod>("setValueHashed", {"self", "path", "value"},
        "Schedule the hashing of the clear text value and its write at path; False while one is pending.");
    return entries;
}

}  // namespace settings_view

// Password hashing: the stored-hash format, and the event-loop task per parameter path that
// hashes a clear text and writes the hash through the validated write.
#include <memory>

#include "SettingsView.hpp"

namespace settings_view {

using support::callMethod;
using support::isTrue;

namespace {

// URL-safe Base64 without the "=" padding.
py::object unpaddedBase64(PyObject* context, PyObject* data) {
    py::object encoded = callMethod(global(context, N.gBase64).ptr(), N.urlsafeB64Encode, data);
    py::object text = callMethod(encoded.ptr(), N.decode, N.ascii);
    static PyObject* const rstrip = support::intern("rstrip");
    return callMethod(text.ptr(), rstrip, N.equalsSign);
}

// The body of one hashing task: hash, write, resolve the request's future. It never awaits, so the
// whole derivation and the write happen in one step of the loop.
class HashBody : public support::CoroutineBody {
public:
    HashBody(PyObject* context, PyObject* self, PyObject* path, PyObject* value, PyObject* future)
        : context_(borrow(context)), self_(borrow(self)), path_(borrow(path)), value_(borrow(value)),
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
        for (py::object* o : {&context_, &self_, &path_, &value_, &future_}) Py_VISIT(o->ptr());
        return 0;
    }

    void clear() override {
        for (py::object* o : {&context_, &self_, &path_, &value_, &future_}) *o = py::object();
    }

private:
    void hashAndWrite() {
        PyObject* context = context_.ptr();
        py::object saltBytes = global(context, N.gSaltBytes);
        py::object salt = callMethod(global(context, N.gSecrets).ptr(), N.tokenBytes, saltBytes.ptr());
        py::object clearText = callMethod(value_.ptr(), N.encode, N.utf8);
        py::object iterations = global(context, N.gIterations);
        py::object hashed = support::call(global(context, N.gHashPassword).ptr(), clearText.ptr(), salt.ptr(),
                                          iterations.ptr());
        py::object result = callSetValueSucceeded(context, self_.ptr(), path_.ptr(), hashed.ptr());
        callMethod(future_.ptr(), N.setResult, result.ptr());
    }

    void passToFuture(PyObject* error) {
        if (!future_ || error == nullptr) return;
        PyObject* done = PyObject_CallMethodNoArgs(future_.ptr(), N.done);
        int isDone = done == nullptr ? -1 : PyObject_IsTrue(done);
        Py_XDECREF(done);
        if (isDone == 0) {
            PyObject* r = PyObject_CallMethodOneArg(future_.ptr(), N.setException, error);
            // The task carries the error to its done callback; the future's copy is marked as
            // retrieved, or the loop would report it as never retrieved once the future is gone.
            // A caller that awaits the future still gets the error.
            if (r != nullptr) {
                static PyObject* const exceptionName = support::intern("exception");
                Py_DECREF(r);
                r = PyObject_CallMethodNoArgs(future_.ptr(), exceptionName);
            }
            Py_XDECREF(r);
        }
        // A future that cannot take the error changes nothing: the task still ends with it.
        if (PyErr_Occurred()) PyErr_Clear();
    }

    py::object context_, self_, path_, value_, future_;
};

}  // namespace

PyObject* hashPasswordPbkdf2Function(PyObject* context, PyObject* const* argv) {
    PyObject* password = argv[0];
    PyObject* salt = argv[1];
    PyObject* iterations = argv[2];
    py::object hashlib = global(context, N.gHashlib);
    py::object keyLength = global(context, N.gDkBytes);
    py::object derived = callMethod(hashlib.ptr(), N.pbkdf2Hmac, N.sha256, password, salt, iterations, keyLength.ptr());
    py::object fields[] = {
        steal(PyObject_Str(global(context, N.gAlgorithm).ptr())),
        steal(PyObject_Str(iterations)),
        unpaddedBase64(context, salt),
        unpaddedBase64(context, derived.ptr()),
    };
    py::object parts = steal(PyList_New(4));
    for (Py_ssize_t i = 0; i < 4; ++i) PyList_SET_ITEM(parts.ptr(), i, fields[i].release().ptr());
    return PyUnicode_Join(N.dollar, parts.ptr());
}

PyObject* hashConfigValueMethod(PyObject* context, PyObject* const* argv) {
    static PyObject* const name = support::intern("_hashConfigValue");
    static PyObject* const qualname = support::intern("SettingsView._hashConfigValue");
    auto body = std::make_unique<HashBody>(context, argv[0], argv[1], argv[2], argv[3]);
    return support::makeCoroutine(std::move(body), py::reinterpret_borrow<py::str>(name),
                                  py::reinterpret_borrow<py::str>(qualname))
        .release()
        .ptr();
}

PyObject* setValueHashedMethod(PyObject* context, PyObject* const* argv) {
    PyObject* self = argv[0];
    PyObject* path = argv[1];
    PyObject* value = argv[2];
    py::object asyncio = global(context, N.gAsyncio);
    py::object loop = callMethod(asyncio.ptr(), N.getRunningLoop);
    py::object results = selfAttr(self, N.setValueHashedResults);
    py::object entry = mappingGet(results.ptr(), path);
    if (!entry.is_none()) {
        py::object task = steal(PySequence_GetItem(entry.ptr(), 0));
        py::object future = steal(PySequence_GetItem(entry.ptr(), 1));
        // Pending while the future is open; a task that ended without reaching its future (it
        // was cancelled before it ran) no longer holds the path.
        if (!isTrue(callMethod(future.ptr(), N.done).ptr()) && !isTrue(callMethod(task.ptr(), N.done).ptr()))
            Py_RETURN_FALSE;
    }
    py::object future = callMethod(loop.ptr(), N.createFuture);
    py::object coroutine = callMethod(self, N.hashConfigValue, path, value, future.ptr());
    py::object task = callMethod(asyncio.ptr(), N.createTask, coroutine.ptr());
    setItem(results.ptr(), path, steal(PyTuple_Pack(2, task.ptr(), future.ptr())).ptr());
    callMethod(task.ptr(), N.addDoneCallback, global(context, N.gHandleTaskResult).ptr());
    Py_RETURN_TRUE;
}

}  // namespace settings_view

// Conversion of a written value to the type of its parameter's default: the dispatch through the
// object's converter table and the three converters that are methods of the object.
#include "SettingsView.hpp"

namespace settings_view {

using support::callMethod;
namespace log = support::log;

namespace {

// Needs a pending Python error. Subclasses match too, such as UnicodeDecodeError under ValueError;
// a KeyError or OverflowError does not and goes on to the caller.
bool matchesConversionError() {
    return PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError);
}

PyObject* typeObject(PyTypeObject* t) { return reinterpret_cast<PyObject*>(t); }

// `[convert(element) for element in candidate]`
py::object convertElements(PyObject* candidate, PyTypeObject* convert) {
    py::object iterator = steal(PyObject_GetIter(candidate));
    py::object out = steal(PyList_New(0));
    for (;;) {
        PyObject* element = PyIter_Next(iterator.ptr());
        if (element == nullptr) {
            if (PyErr_Occurred()) support::throwPythonError();
            return out;
        }
        py::object held = steal(element);
        py::object converted = support::call(typeObject(convert), held.ptr());
        if (PyList_Append(out.ptr(), converted.ptr()) < 0) support::throwPythonError();
    }
}

py::object convertToBoolMethod(PyObject*, PyObject*, PyObject* valueCandidate) {
    if (PyUnicode_Check(valueCandidate)) {
        // Lowering first makes the match ignore case, so "TRUE" and "true" give the same result.
        py::object lowered = callMethod(valueCandidate, otherMembers.lower);
        for (PyObject* word : {fixedTexts.falseDigit, fixedTexts.falseWord})
            if (support::equal(lowered.ptr(), word)) return boolObject(false);
        for (PyObject* word : {fixedTexts.trueDigit, fixedTexts.trueWord})
            if (support::equal(lowered.ptr(), word)) return boolObject(true);
        // Unknown text has no truth value here: going on to the truth test below would turn every
        // non-empty text into true.
        return none();
    }
    return boolObject(support::isTrue(valueCandidate));
}

py::object convertToBytesMethod(PyObject*, PyObject*, PyObject* valueCandidate) {
    py::object candidate = borrow(valueCandidate);
    if (PyUnicode_Check(candidate.ptr())) candidate = callMethod(candidate.ptr(), otherMembers.encode);
    return support::call(typeObject(&PyBytes_Type), candidate.ptr());
}

// The converter table calls with one argument, so typeConversion packs candidate, default and base
// value into the tuple unpacked here.
py::object convertToListMethod(PyObject* globals, PyObject* self, PyObject* arguments) {
    py::object items[3];
    unpackInto(arguments, items, 3);
    py::object candidate = items[0];
    PyObject* baseDefault = items[1].ptr();
    PyObject* baseValue = items[2].ptr();
    if (PyUnicode_Check(candidate.ptr())) {
        py::object ast = global(globals, moduleNames.ast);
        PyObject* evaluated = PyObject_CallMethodOneArg(ast.ptr(), otherMembers.literalEval, candidate.ptr());
        if (evaluated == nullptr) {
            // Text that does not parse, such as "[1, 2", ends here with a warning and None. A bare
            // name such as "abc" parses but raises ValueError, which typeConversion logs and also
            // turns into None.
            if (!PyErr_ExceptionMatches(PyExc_SyntaxError)) support::throwPythonError();
            py::object error = fetchError();
            logOn(self, log::WARNING, logTexts.stringEvaluation, error.ptr());
            return none();
        }
        candidate = steal(evaluated);
    }
    if (notEqual(baseDefault, emptyList().ptr()) || notEqual(baseValue, emptyList().ptr())) {
        py::object zero = steal(PyLong_FromLong(0));
        // The first element of a non-empty default decides the element type, else that of the base
        // value. Default [] with base value [1.5] picks float, so "[1, 2]" becomes [1.0, 2.0].
        PyObject* sample = support::isTrue(baseDefault) ? baseDefault : baseValue;
        py::object reference = steal(PyObject_GetItem(sample, zero.ptr()));
        if (PyLong_Check(reference.ptr())) return convertElements(candidate.ptr(), &PyLong_Type);
        if (PyFloat_Check(reference.ptr())) return convertElements(candidate.ptr(), &PyFloat_Type);
        if (PyUnicode_Check(reference.ptr())) return convertElements(candidate.ptr(), &PyUnicode_Type);
        return none();
    }
    // Without a sample element nothing is converted, and only a real list passes: "(1, 2)"
    // evaluates to a tuple and gives None, while with the sample [0] it becomes [1, 2].
    return PyList_Check(candidate.ptr()) ? candidate : none();
}

}  // namespace

py::object typeConversion(PyObject*, PyObject* self, PyObject* valueCandidate, PyObject* baseDefault,
                          PyObject* baseValue) {
    py::object candidate = borrow(valueCandidate);
    if (PyBytes_Check(valueCandidate)) candidate = callMethod(valueCandidate, otherMembers.decode);
    py::object argument = PyList_Check(baseDefault)
                              ? steal(PyTuple_Pack(3, candidate.ptr(), baseDefault, baseValue))
                              : candidate;
    py::object table = selfAttr(self, instanceAttributes.conversionToType);
    // The key is the exact type, so a default of True finds the bool converter although bool
    // derives from int. A type without an entry raises KeyError, which is not treated as a failed
    // conversion below.
    PyObject* converter = PyObject_GetItem(table.ptr(), typeObject(Py_TYPE(baseDefault)));
    PyObject* result = nullptr;
    if (converter != nullptr) {
        result = PyObject_CallOneArg(converter, argument.ptr());
        Py_DECREF(converter);
    }
    // Null stands for a failed lookup as well as a failed call; the Python error is still pending
    // in both cases.
    if (result != nullptr) return steal(result);
    if (!matchesConversionError()) support::throwPythonError();
    py::object error = fetchError();
    logOn(self, log::WARNING, logTexts.convertFailed, candidate.ptr(), baseDefault, baseValue, error.ptr());
    // None tells the caller that there is no converted value: "abc" for an integer default raises
    // ValueError in int(), is logged and ends here.
    return none();
}

py::object callTypeConversion(PyObject* globals, PyObject* self, const TypeInfo& info, PyObject* candidate,
                              PyObject* baseDefault, PyObject* baseValue) {
    // The direct call skips the attribute lookup; when the type resolves the method to something
    // else, the call below goes through the object so that the override runs.
    if (resolvesTo(self, info, kTypeConversion))
        return typeConversion(globals, self, candidate, baseDefault, baseValue);
    return callMethod(self, instanceMethods.typeConversion, candidate, baseDefault, baseValue);
}

ConversionMethods conversionMethods() {
    using support::declare;
    ConversionMethods methods;
    methods.typeConversion =
        declare<typeConversion>("_typeConversion", {"self", "valueCandidate", "baseDefault", "baseValue"});
    methods.convertToBool = declare<convertToBoolMethod>("_convertToBool", {"self", "valueCandidate"});
    methods.convertToBytes = declare<convertToBytesMethod>("_convertToBytes", {"self", "valueCandidate"});
    methods.convertToList = declare<convertToListMethod>("_convertToList", {"self", "arguments"});
    return methods;
}

}  // namespace settings_view

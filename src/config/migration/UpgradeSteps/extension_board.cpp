// Extension board: the section BaseHat of Interfaces moves into the PWM outputs section (one
// source per output) and into the temperature-sensor section of Device (one sensor per input).
// BaseHat itself stays as it is.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "config/migration/UpgradeSteps/steps.hpp"
#include "support/unpack.hpp"

namespace upgrade_steps {
namespace {

// Methods of the output sections, and the module-level name of the temperature-sensor key.
struct ExtensionBoardNames {
    PyObject* update;
    PyObject* sort;
    PyObject* NEW_TEMP_CONTROL_KEY;
};

support::NameTable<ExtensionBoardNames> names;

void fillNames(ExtensionBoardNames& n) {
    n.update = support::intern("update");
    n.sort = support::intern("sort");
    n.NEW_TEMP_CONTROL_KEY = support::intern("NEW_TEMP_CONTROL_KEY");
}

constexpr const char* DIODE_OUTPUT0 = "DiodeOutput0";
constexpr const char* DIODE_OUTPUT1 = "DiodeOutput1";
constexpr const char* DIODE_OUTPUT_COMB = "DiodeOutputComb";

// The board outputs that feed an output and the one source each stands for, in test order.
constexpr std::pair<const char*, const char*> kDiodeSources[] = {
    {DIODE_OUTPUT0, "Plug0Plug4"},
    {DIODE_OUTPUT1, "Plug1Plug3"},
    {DIODE_OUTPUT_COMB, "PowerUnit"},
};

// The words sought in the signal names of an input and the part of the signal text each adds,
// in the fixed order of the signal text.
constexpr std::pair<const char*, const char*> kSignalWords[] = {
    {"Plug0", "Plug0"}, {"Plug1", "Plug1"}, {"Plug3", "Plug3"}, {"Plug4", "Plug4"}, {"PUGCombined", "PowerUnit"},
};

// The one source of an output, from its sorted list of sources.
py::object sourceOf(PyObject* sources) {
    for (const auto& [output, source] : kDiodeSources)
        if (has(sources, output)) return py::str(source);
    if (support::isTrue(sources)) return support::steal(PySequence_GetItem(sources, 0));
    return py::str("None");
}

void migrateBaseHatOutputTo4_1_0(PyObject* globals, PyObject* previousConfig) {
    py::object ifaces = get(previousConfig, "Interfaces");
    if (isAbsent(ifaces.ptr())) return;
    py::object baseHat = get(ifaces.ptr(), "BaseHat");
    if (isAbsent(baseHat.ptr())) return;
    // Any PWM section with content is kept.
    if (!isAbsent(get(ifaces.ptr(), "PWM").ptr())) return;

    // Everything below works on the copy; the document changes only when it is stored.
    py::object newPwm = deepCopy(baseHat.ptr());
    py::str inputsKey("Inputs");
    if (support::contains(newPwm.ptr(), inputsKey.ptr()) && PyObject_DelItem(newPwm.ptr(), inputsKey.ptr()) < 0)
        support::throwPythonError();

    py::object outputs = get(baseHat.ptr(), "Outputs");
    if (!isAbsent(outputs.ptr())) {
        bool outputMissing = false;
        for (const char* name : {"Output0", "Output1", "Output2", "Output3"})
            if (isAbsent(get(newPwm.ptr(), name).ptr())) {
                outputMissing = true;
                break;
            }
        if (outputMissing) support::callMethod(newPwm.ptr(), names.update, deepCopy(outputs.ptr()).ptr());
    }

    std::vector<support::Pair> members;
    support::itemsOf(newPwm.ptr(), members);
    std::vector<py::object> candidates;
    py::str outputsKey("Outputs");
    for (const support::Pair& member : members)
        if (!support::equal(member.key.ptr(), outputsKey.ptr()) && support::isDict(member.value.ptr()))
            candidates.push_back(member.value);

    for (const py::object& output : candidates) {
        py::object sources = get(output.ptr(), "Sources");
        if (!PyList_Check(sources.ptr()) || !isAbsent(get(output.ptr(), "Source").ptr())) continue;
        support::callMethod(sources.ptr(), names.sort);
        setValue(globals, output.ptr(), "Source", sourceOf(sources.ptr()).ptr());
    }
    setValue(globals, ifaces.ptr(), "PWM", newPwm.ptr());
}

// `any(word in name for name in signals)`
bool anyContains(PyObject* signals, PyObject* word) {
    py::object iterator = support::steal(PyObject_GetIter(signals));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        py::object name = support::steal(next);
        if (support::contains(name.ptr(), word)) return true;
    }
    if (PyErr_Occurred()) support::throwPythonError();
    return false;
}

// The input numbers of an object of inputs, ascending: the digits of each member named "Input"
// followed by a number in decimal (no leading zero), as text. Other members are no input.
std::vector<std::string> inputNumbers(PyObject* inputs) {
    py::object names = support::steal(PySequence_List(inputs));
    std::vector<std::string> numbers;
    const Py_ssize_t count = PyList_GET_SIZE(names.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PyList_GET_ITEM(names.ptr(), i);
        if (!PyUnicode_Check(name)) continue;
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(name, &length);
        if (text == nullptr) {
            // A name that has no UTF-8 form (a lone surrogate) is no input name.
            PyErr_Clear();
            continue;
        }
        std::string key(text, static_cast<size_t>(length));
        if (key.size() <= 5 || key.compare(0, 5, "Input") != 0) continue;
        std::string digits = key.substr(5);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        if (digits.size() > 1 && digits[0] == '0') continue;
        numbers.push_back(std::move(digits));
    }
    // Numbers without leading zeros compare by length first, then digit by digit.
    std::sort(numbers.begin(), numbers.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return numbers;
}

// One sensor of the sensor section from the input of the same number.
void migrateInput(PyObject* globals, PyObject* tempControl, PyObject* input, const std::string& number) {
    py::dict sensor;
    setValue(globals, tempControl, py::str("Sensor" + number).ptr(), sensor.ptr());
    if (support::equal(get(input, "Type").ptr(), py::str("NTC").ptr()) &&
        support::equal(get(input, "Parameter").ptr(), py::str("B3988-R10000").ptr()))
        setValue(globals, sensor.ptr(), "Type", py::str("NTC B3988-R10000").ptr());
    else
        setValue(globals, sensor.ptr(), "Type", py::str("None").ptr());

    py::object signals = get(input, "Signal");
    if (!support::isTrue(signals.ptr())) return;
    py::object name;
    if (anyContains(signals.ptr(), py::str("TPriDiode").ptr()))
        name = py::str("TPriDiode");
    else if (anyContains(signals.ptr(), py::str("TSecDiode").ptr()))
        name = py::str("TSecDiode");
    else
        name = support::steal(PyObject_GetItem(signals.ptr(), py::int_(0).ptr()));
    std::string signal;
    for (const auto& [word, part] : kSignalWords)
        if (anyContains(signals.ptr(), py::str(word).ptr())) signal += part;
    if (signal.empty()) signal = "None";
    setValue(globals, sensor.ptr(), "Name", name.ptr());
    setValue(globals, sensor.ptr(), "Signal", py::str(signal).ptr());
}

void migrateBaseHatInputTo4_1_0(PyObject* globals, PyObject* previousConfig) {
    py::object ifaces = get(previousConfig, "Interfaces");
    if (isAbsent(ifaces.ptr())) return;
    py::object baseHat = get(ifaces.ptr(), "BaseHat");
    if (isAbsent(baseHat.ptr())) return;
    py::object tempControlKey = support::lookupGlobal(globals, names.NEW_TEMP_CONTROL_KEY);
    py::dict noDevice;
    // Any sensor section with content is kept.
    if (!isAbsent(support::mappingGet(get(previousConfig, "Device", noDevice.ptr()).ptr(), tempControlKey.ptr()).ptr()))
        return;

    if (isAbsent(get(previousConfig, "Device").ptr())) setValue(globals, previousConfig, "Device", py::dict().ptr());
    setValue(globals, get(previousConfig, "Device").ptr(), tempControlKey.ptr(), py::dict().ptr());
    py::object tempControl = support::mappingGet(get(previousConfig, "Device").ptr(), tempControlKey.ptr());

    py::object enable = get(baseHat.ptr(), "Enable");
    if (!isAbsent(enable.ptr())) setValue(globals, tempControl.ptr(), "Enable", enable.ptr());
    py::object inputs = get(baseHat.ptr(), "Inputs");
    if (isAbsent(inputs.ptr())) return;

    // Every input that is there, each to the sensor of its own number. Inputs that are no object
    // are looked up by the numbers below their length (`inputs.get(f"Input{i}")`), with the errors
    // of that lookup.
    const Py_ssize_t count = PyObject_Size(inputs.ptr());
    if (count < 0) support::throwPythonError();
    auto visit = [&](const std::string& number) {
        py::object input = get(inputs.ptr(), ("Input" + number).c_str());
        if (!isAbsent(input.ptr())) migrateInput(globals, tempControl.ptr(), input.ptr(), number);
    };
    if (support::isDict(inputs.ptr())) {
        for (const std::string& number : inputNumbers(inputs.ptr())) visit(number);
    } else {
        for (Py_ssize_t i = 0; i < count; ++i) visit(std::to_string(i));
    }
}

}  // namespace

Steps extensionBoardSteps() {
    names.fill(fillNames);
    return {
        support::declare<migrateBaseHatOutputTo4_1_0>("migrateBaseHatOutputTo4_1_0", {"previousConfig"},
            "Copy Interfaces/BaseHat without its inputs to Interfaces/PWM and derive one Source per output."),
        support::declare<migrateBaseHatInputTo4_1_0>("migrateBaseHatInputTo4_1_0", {"previousConfig"},
            "Create Device/ExtensionTemp with one temperature sensor per input of Interfaces/BaseHat."),
    };
}

}  // namespace upgrade_steps

// Pricing: the tariff object built from the older value sections (3.6 to 3.7), then the single
// discount spread over four discount kinds and a list of discount periods (3.7 to 3.8).
#include "config/migration/UpgradeSteps/steps.hpp"

namespace upgrade_steps {
namespace {

// The format of a two-digit time field, and the test of its text.
struct PricingNames {
    PyObject* twoDigits;
    PyObject* isdecimal;
};

support::NameTable<PricingNames> names;

void fillNames(PricingNames& n) {
    n.twoDigits = support::intern("02");
    n.isdecimal = support::intern("isdecimal");
}

// Moved from BasicValues up into Pricing itself.
constexpr const char* kGeneralPricingValues[] = {"Currency", "cvmFreeLimit", "MinimumPaymentFee",
                                                 "roundPriceToMultipleSubunit"};

// The members of Tariff1/Basic, in this order.
constexpr const char* kBasicTariffValues[] = {"ElectricityPrice",       "ChargingTimeFee",      "ParkingTimeFee",
                                              "MaxUsageTime",           "minimumThresholdEnergy",
                                              "minimumThresholdTime",   "informationText"};

constexpr const char* kDiscountKinds[] = {"EnergyDiscount", "ChargingTimeDiscount", "ParkingTimeDiscount",
                                          "OverUsageDiscount"};

bool isNoneOrEmptyList(PyObject* value) {
    return isAmong(value, py::list(py::make_tuple(py::none(), py::list())));
}

void migratePricingFrom3_6To3_7(PyObject* globals, PyObject* previousConfig) {
    py::object pricing = get(previousConfig, "Pricing");
    if (isAbsent(pricing.ptr())) return;
    // A tariff that is there already: the document is in the tariff layout.
    if (!isAbsent(get(pricing.ptr(), "Tariff1").ptr())) return;

    py::object plugs = get(previousConfig, "Plugs");
    if (!isAbsent(plugs.ptr())) {
        py::object configuredPlugs = get(plugs.ptr(), "ConfiguredPlugs");
        // The very list of the configured plugs, shared with Plugs.
        if (!isNoneOrEmptyList(configuredPlugs.ptr()))
            setValue(globals, pricing.ptr(), "PlugsTariff1", configuredPlugs.ptr());
    }

    py::dict tariff;
    py::dict basic;
    py::object basicValues = get(pricing.ptr(), "BasicValues");
    if (!isAbsent(basicValues.ptr())) {
        for (const char* name : kGeneralPricingValues)
            setValue(globals, pricing.ptr(), name, get(basicValues.ptr(), name).ptr());
        for (const char* name : kBasicTariffValues) basic[name] = get(basicValues.ptr(), name);
        setValue(globals, tariff.ptr(), "Basic", basic.ptr());
    }
    py::object discountValues = get(pricing.ptr(), "DiscountValues");
    if (!isAbsent(discountValues.ptr()))
        setValue(globals, tariff.ptr(), "Discount", deepCopy(discountValues.ptr()).ptr());
    py::object overstayValues = get(pricing.ptr(), "OverstayValues");
    if (!isAbsent(overstayValues.ptr()))
        setValue(globals, tariff.ptr(), "Overstay", deepCopy(overstayValues.ptr()).ptr());
    setValue(globals, pricing.ptr(), "Tariff1", tariff.ptr());
}

// One hour or minute of a period text: at least two characters, zero-filled, as
// `format(number, "02")` writes it. Once the window is in use, a missing time is 0, and a decimal
// text stands for the number it holds; any other value is formatted as it is (a list or an object
// raises the TypeError of its format).
py::object periodField(PyObject* time) {
    py::object number = support::borrow(time);
    if (time == Py_None)
        number = py::int_(0);
    else if (PyUnicode_Check(time) && support::isTrue(support::callMethod(time, names.isdecimal).ptr()))
        number = support::steal(PyNumber_Long(time));
    return support::steal(PyObject_Format(number.ptr(), names.twoDigits));
}

// `{hour:02}:{minute:02}`
py::str periodTime(PyObject* hour, PyObject* minute) {
    py::object hourText = periodField(hour);
    py::object minuteText = periodField(minute);
    return support::message(hourText, ":", minuteText);
}

void migratePricingFrom3_7To3_8(PyObject* globals, PyObject* previousConfig) {
    py::object pricing = get(previousConfig, "Pricing");
    if (isAbsent(pricing.ptr())) return;
    py::object tariff = get(pricing.ptr(), "Tariff1");
    if (isAbsent(tariff.ptr())) return;
    py::object discount = get(tariff.ptr(), "Discount");
    if (isAbsent(discount.ptr())) return;
    py::object value = get(discount.ptr(), "Discount");
    if (isAbsent(value.ptr())) return;
    // Periods that are there already: migrated before.
    if (!isNoneOrEmptyList(get(discount.ptr(), "DiscountPeriods").ptr())) return;

    // The periods are formed before anything is written, so that a time that cannot be written as
    // a number leaves the document as it was.
    py::object startHour = get(discount.ptr(), "DiscountStartTimeHour");
    py::object startMin = get(discount.ptr(), "DiscountStartTimeMin");
    py::object endHour = get(discount.ptr(), "DiscountEndTimeHour");
    py::object endMin = get(discount.ptr(), "DiscountEndTimeMin");
    py::list periods;
    if (support::isTrue(startHour.ptr()) || support::isTrue(startMin.ptr()) || support::isTrue(endHour.ptr()) ||
        support::isTrue(endMin.ptr())) {
        py::str startTime = periodTime(startHour.ptr(), startMin.ptr());
        py::str endTime = periodTime(endHour.ptr(), endMin.ptr());
        py::dict period;
        period["StartTime"] = startTime;
        period["EndTime"] = endTime;
        periods.append(period);
    }

    // All four kinds hold the one value object.
    for (const char* kind : kDiscountKinds) setValue(globals, discount.ptr(), kind, value.ptr());
    setValue(globals, discount.ptr(), "DiscountPeriods", periods.ptr());
}

}  // namespace

Steps pricingSteps() {
    names.fill(fillNames);
    return {
        support::declare<migratePricingFrom3_6To3_7>("migratePricingFrom3_6To3_7", {"previousConfig"},
            "Build Pricing/Tariff1 from the older pricing sections and Pricing/PlugsTariff1 from the plugs."),
        support::declare<migratePricingFrom3_7To3_8>("migratePricingFrom3_7To3_8", {"previousConfig"},
            "Spread the single discount of Pricing/Tariff1 over four discount values and a list of discount periods."),
    };
}

}  // namespace upgrade_steps

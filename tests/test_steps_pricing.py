"""The pricing steps: the tariff object from the older value sections, then the single discount
spread over four discount kinds and a list of discount periods."""
import copy
import inspect

import pytest
from hypothesis import given

from step_testing import (  # noqa: F401
    anything, assert_document, called, documents, hypothesis_settings, log, run_anything, run_arbitrary, steps,
)

TO_3_7 = "migratePricingFrom3_6To3_7"
TO_3_8 = "migratePricingFrom3_7To3_8"

SEVEN_NULLS = {
    "ElectricityPrice": None,
    "ChargingTimeFee": None,
    "ParkingTimeFee": None,
    "MaxUsageTime": None,
    "minimumThresholdEnergy": None,
    "minimumThresholdTime": None,
    "informationText": None,
}


# --- 3.6 to 3.7 ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "document",
    [
        {"Plugs": {"ConfiguredPlugs": [0]}},
        {"Pricing": None, "Plugs": {"ConfiguredPlugs": [0]}},
        {"Pricing": {}},
        {"Pricing": {"Tariff1": {"Basic": {}}, "BasicValues": {"Currency": "EUR"}}},
        # Any value but null and an empty object counts as a tariff that is there.
        {"Pricing": {"Tariff1": [], "BasicValues": {"Currency": "EUR"}}},
        {"Pricing": {"Tariff1": 0, "DiscountValues": {"Discount": 1}}},
        {"Pricing": {"Tariff1": "", "OverstayValues": {"Fee": 1}}},
    ],
)
def test_tariff_layout_documents_left_alone(steps, log, document):
    before = copy.deepcopy(document)
    getattr(steps, TO_3_7)(document)
    assert_document(document, before)
    assert log.lines == called(TO_3_7)


def test_empty_document_is_not_passed_to_the_step(steps, log):
    document = {}
    assert getattr(steps, TO_3_7)(document) is document
    assert document == {}
    assert log.lines == [("info", f"{TO_3_7}: Config empty nothing to be done")]


def test_basic_values_holding_only_the_currency(steps, log):
    document = {"Pricing": {"BasicValues": {"Currency": "EUR"}}}
    getattr(steps, TO_3_7)(document)
    assert_document(
        document,
        {
            "Pricing": {
                "BasicValues": {"Currency": "EUR"},
                "Currency": "EUR",
                "cvmFreeLimit": None,
                "MinimumPaymentFee": None,
                "roundPriceToMultipleSubunit": None,
                "Tariff1": {"Basic": SEVEN_NULLS},
            }
        },
    )
    assert log.lines == called(
        TO_3_7,
        "Currency set to EUR",
        "cvmFreeLimit set to None",
        "MinimumPaymentFee set to None",
        "roundPriceToMultipleSubunit set to None",
        f"Basic set to {SEVEN_NULLS}",
        f"Tariff1 set to {{'Basic': {SEVEN_NULLS}}}",
    )


def test_all_three_older_sections_and_the_configured_plugs(steps, log):
    basic_values = {
        "informationText": "Hello",
        "Currency": "CHF",
        "ElectricityPrice": 0.3,
        "ChargingTimeFee": 1,
        "ParkingTimeFee": 2,
        "MaxUsageTime": 120,
        "minimumThresholdEnergy": 0.5,
        "minimumThresholdTime": 60,
        "cvmFreeLimit": 50,
        "MinimumPaymentFee": 1,
        "roundPriceToMultipleSubunit": 5,
        "Unknown": True,
    }
    discount_values = {"Discount": 10, "DiscountStartTimeHour": 8, "Days": [1, 2]}
    overstay_values = {"OverstayFee": 3}
    document = {
        "Plugs": {"ConfiguredPlugs": ["Plug0", "Plug1"]},
        "Pricing": {
            "Currency": "EUR",
            "BasicValues": basic_values,
            "DiscountValues": discount_values,
            "OverstayValues": overstay_values,
        },
    }
    getattr(steps, TO_3_7)(document)
    basic = {
        "ElectricityPrice": 0.3,
        "ChargingTimeFee": 1,
        "ParkingTimeFee": 2,
        "MaxUsageTime": 120,
        "minimumThresholdEnergy": 0.5,
        "minimumThresholdTime": 60,
        "informationText": "Hello",
    }
    tariff = {"Basic": basic, "Discount": discount_values, "Overstay": overstay_values}
    assert_document(
        document,
        {
            "Plugs": {"ConfiguredPlugs": ["Plug0", "Plug1"]},
            "Pricing": {
                # An existing member keeps its place and gets the new value.
                "Currency": "CHF",
                "BasicValues": basic_values,
                "DiscountValues": discount_values,
                "OverstayValues": overstay_values,
                "PlugsTariff1": ["Plug0", "Plug1"],
                "cvmFreeLimit": 50,
                "MinimumPaymentFee": 1,
                "roundPriceToMultipleSubunit": 5,
                "Tariff1": tariff,
            },
        },
    )
    assert log.lines == called(
        TO_3_7,
        "PlugsTariff1 set to ['Plug0', 'Plug1']",
        "Currency set to CHF",
        "cvmFreeLimit set to 50",
        "MinimumPaymentFee set to 1",
        "roundPriceToMultipleSubunit set to 5",
        f"Basic set to {basic}",
        f"Discount set to {discount_values}",
        f"Overstay set to {overstay_values}",
        f"Tariff1 set to {tariff}",
    )
    pricing = document["Pricing"]
    # The plugs of the tariff are the configured plugs themselves; the sections are deep copies.
    assert pricing["PlugsTariff1"] is document["Plugs"]["ConfiguredPlugs"]
    assert pricing["Tariff1"]["Discount"] is not pricing["DiscountValues"]
    assert pricing["Tariff1"]["Discount"]["Days"] is not pricing["DiscountValues"]["Days"]
    assert pricing["Tariff1"]["Overstay"] is not pricing["OverstayValues"]


def test_a_missing_basic_value_overwrites_the_general_value_with_null(steps, log):
    document = {"Pricing": {"Currency": "EUR", "BasicValues": {"ElectricityPrice": 1}}}
    getattr(steps, TO_3_7)(document)
    assert list(document["Pricing"]) == [
        "Currency", "BasicValues", "cvmFreeLimit", "MinimumPaymentFee", "roundPriceToMultipleSubunit", "Tariff1",
    ]
    assert document["Pricing"]["Currency"] is None


@pytest.mark.parametrize(
    "plugs",
    [{}, {"Plugs": None}, {"Plugs": {}}, {"Plugs": {"ConfiguredPlugs": []}}, {"Plugs": {"ConfiguredPlugs": None}},
     {"Plugs": {"Other": [0]}}],
)
def test_no_tariff_plugs_without_configured_plugs(steps, log, plugs):
    document = {**plugs, "Pricing": {"Old": 1}}
    getattr(steps, TO_3_7)(document)
    assert_document(document["Pricing"], {"Old": 1, "Tariff1": {}})
    assert log.lines == called(TO_3_7, "Tariff1 set to {}")


def test_other_kinds_of_discount_and_overstay_values_are_copied_as_they_are(steps, log):
    document = {"Pricing": {"DiscountValues": [1, [2]], "OverstayValues": "none"}}
    getattr(steps, TO_3_7)(document)
    assert_document(document["Pricing"]["Tariff1"], {"Discount": [1, [2]], "Overstay": "none"})
    assert document["Pricing"]["Tariff1"]["Discount"][1] is not document["Pricing"]["DiscountValues"][1]


class CopiedMarker:
    """Tells apart a copy made by copy.deepcopy, which calls __deepcopy__."""

    def __deepcopy__(self, memo):
        return "deep copy"


def test_sections_are_copied_by_the_interpreters_deep_copy(steps, log):
    document = {"Pricing": {"DiscountValues": {"Marker": CopiedMarker()}, "OverstayValues": CopiedMarker()}}
    getattr(steps, TO_3_7)(document)
    assert document["Pricing"]["Tariff1"] == {"Discount": {"Marker": "deep copy"}, "Overstay": "deep copy"}


def test_an_empty_tariff_is_built_again_a_filled_one_is_kept(steps, log):
    document = {"Pricing": {"Old": 1}}
    getattr(steps, TO_3_7)(document)
    first = document["Pricing"]["Tariff1"]
    getattr(steps, TO_3_7)(document)
    assert document["Pricing"]["Tariff1"] == {} and document["Pricing"]["Tariff1"] is not first
    assert log.lines == called(TO_3_7, "Tariff1 set to {}") + called(TO_3_7, "Tariff1 set to {}")

    log.clear()
    document = {"Pricing": {"BasicValues": {"Currency": "EUR"}}}
    getattr(steps, TO_3_7)(document)
    result = copy.deepcopy(document)
    log.clear()
    getattr(steps, TO_3_7)(document)
    assert_document(document, result)
    assert log.lines == called(TO_3_7)


def test_every_document_gets_its_own_tariff(steps, log):
    first = {"Pricing": {"BasicValues": {"Currency": "EUR"}}}
    second = {"Pricing": {"BasicValues": {"Currency": "EUR"}}}
    getattr(steps, TO_3_7)(first)
    getattr(steps, TO_3_7)(second)
    assert first == second
    assert first["Pricing"]["Tariff1"] is not second["Pricing"]["Tariff1"]
    assert first["Pricing"]["Tariff1"]["Basic"] is not second["Pricing"]["Tariff1"]["Basic"]


@pytest.mark.parametrize(
    "document, lines",
    [
        ({"Pricing": []}, []),
        ({"Pricing": "EUR"}, []),
        ({"Pricing": 5}, []),
        ({"Pricing": {"Old": 1}, "Plugs": ["Plug0"]}, []),
        # "PlugsTariff1" is written before BasicValues is read.
        ({"Pricing": {"BasicValues": [1]}, "Plugs": {"ConfiguredPlugs": [0]}}, ["PlugsTariff1 set to [0]"]),
    ],
)
def test_sections_of_the_wrong_kind_raise_attribute_error(steps, log, document, lines):
    before = copy.deepcopy(document)
    with pytest.raises(AttributeError):
        getattr(steps, TO_3_7)(document)
    assert log.lines == called(TO_3_7, *lines)
    if lines:
        assert document["Pricing"] == {"BasicValues": [1], "PlugsTariff1": [0]}
    else:
        assert_document(document, before)


# --- 3.7 to 3.8 ----------------------------------------------------------------------------------


def discount_document(**members):
    return {"Pricing": {"Tariff1": {"Discount": {"Discount": 5, **members}}}}


@pytest.mark.parametrize(
    "document",
    [
        {"Plugs": {}},
        {"Pricing": None},
        {"Pricing": {"Tariff1": None}},
        {"Pricing": {"Tariff1": {}}},
        {"Pricing": {"Tariff1": {"Discount": {}}}},
        {"Pricing": {"Tariff1": {"Discount": None}}},
        {"Pricing": {"Tariff1": {"Discount": {"DiscountStartTimeHour": 8}}}},
        {"Pricing": {"Tariff1": {"Discount": {"Discount": None, "DiscountStartTimeHour": 8}}}},
        {"Pricing": {"Tariff1": {"Discount": {"Discount": {}}}}},
        # Periods that are there: migrated before.
        discount_document(DiscountPeriods=[{"StartTime": "08:00", "EndTime": "09:00"}]),
        discount_document(DiscountPeriods={}),
        discount_document(DiscountPeriods="08:00"),
    ],
)
def test_discount_documents_left_alone(steps, log, document):
    before = copy.deepcopy(document)
    getattr(steps, TO_3_8)(document)
    assert_document(document, before)
    assert log.lines == called(TO_3_8)


@pytest.mark.parametrize(
    "window, periods",
    [
        ((8, 0, 18, 30), [{"StartTime": "08:00", "EndTime": "18:30"}]),
        ((0, 0, 6, 0), [{"StartTime": "00:00", "EndTime": "06:00"}]),
        ((0, 0, 0, 0), []),
        ((None, False, "", 0), []),
        ((123, 5, 7, 59), [{"StartTime": "123:05", "EndTime": "07:59"}]),
        ((True, False, 8.5, 0), [{"StartTime": "01:00", "EndTime": "8.5:00"}]),
        # A decimal text is the number it holds.
        (("8", "0", "18", "30"), [{"StartTime": "08:00", "EndTime": "18:30"}]),
        (("08", "5", "123", "007"), [{"StartTime": "08:05", "EndTime": "123:07"}]),
        # Once the window is used, a missing or null time is 0.
        ((8, None, None, None), [{"StartTime": "08:00", "EndTime": "00:00"}]),
        ((None, None, 6, None), [{"StartTime": "00:00", "EndTime": "06:00"}]),
        # Other texts are formatted as they are.
        (("ab", 0, 1, 2), [{"StartTime": "ab:00", "EndTime": "01:02"}]),
    ],
)
def test_discount_window_becomes_the_list_of_periods(steps, log, window, periods):
    names = ["DiscountStartTimeHour", "DiscountStartTimeMin", "DiscountEndTimeHour", "DiscountEndTimeMin"]
    times = dict(zip(names, window))
    document = discount_document(**times)
    getattr(steps, TO_3_8)(document)
    assert_document(
        document,
        {
            "Pricing": {
                "Tariff1": {
                    "Discount": {
                        "Discount": 5,
                        **times,
                        "EnergyDiscount": 5,
                        "ChargingTimeDiscount": 5,
                        "ParkingTimeDiscount": 5,
                        "OverUsageDiscount": 5,
                        "DiscountPeriods": periods,
                    }
                }
            }
        },
    )
    assert log.lines == called(
        TO_3_8,
        "EnergyDiscount set to 5",
        "ChargingTimeDiscount set to 5",
        "ParkingTimeDiscount set to 5",
        "OverUsageDiscount set to 5",
        f"DiscountPeriods set to {periods}",
    )


def test_window_without_time_members_and_a_zero_discount(steps, log):
    document = {"Pricing": {"Tariff1": {"Discount": {"Discount": 0, "DiscountPeriods": [], "ParkingTimeDiscount": 9}}}}
    getattr(steps, TO_3_8)(document)
    assert_document(
        document["Pricing"]["Tariff1"]["Discount"],
        {
            "Discount": 0,
            "DiscountPeriods": [],
            "ParkingTimeDiscount": 0,
            "EnergyDiscount": 0,
            "ChargingTimeDiscount": 0,
            "OverUsageDiscount": 0,
        },
    )
    assert log.lines[-1] == ("info", "DiscountPeriods set to []")


def test_the_four_discount_kinds_share_the_one_value(steps, log):
    value = {"Percent": 5}
    document = {"Pricing": {"Tariff1": {"Discount": {"Discount": value}}}}
    getattr(steps, TO_3_8)(document)
    discount = document["Pricing"]["Tariff1"]["Discount"]
    for kind in ("EnergyDiscount", "ChargingTimeDiscount", "ParkingTimeDiscount", "OverUsageDiscount"):
        assert discount[kind] is value


@pytest.mark.parametrize("time", [[8], {"h": 8}])
def test_a_list_or_object_time_raises_before_anything_is_written(steps, log, time):
    document = discount_document(DiscountStartTimeHour=8, DiscountEndTimeHour=time)
    before = copy.deepcopy(document)
    with pytest.raises(TypeError):
        getattr(steps, TO_3_8)(document)
    assert_document(document, before)
    assert log.lines == called(TO_3_8)


@pytest.mark.parametrize(
    "document",
    [
        {"Pricing": ["Tariff1"]},
        {"Pricing": {"Tariff1": "Discount"}},
        {"Pricing": {"Tariff1": {"Discount": 5}}},
        {"Pricing": {"Tariff1": {"Discount": [5]}}},
    ],
)
def test_discount_sections_of_the_wrong_kind_raise_attribute_error(steps, log, document):
    before = copy.deepcopy(document)
    with pytest.raises(AttributeError):
        getattr(steps, TO_3_8)(document)
    assert_document(document, before)


def test_both_steps_in_order_on_a_3_6_layout(steps, log):
    older = {"Discount": 15, "DiscountStartTimeHour": 22, "DiscountStartTimeMin": 0,
             "DiscountEndTimeHour": 6, "DiscountEndTimeMin": 0}
    document = {"Pricing": {"DiscountValues": dict(older)}}
    getattr(steps, TO_3_7)(document)
    getattr(steps, TO_3_8)(document)
    assert document["Pricing"]["DiscountValues"] == older
    assert_document(
        document["Pricing"]["Tariff1"],
        {
            "Discount": {
                **older,
                "EnergyDiscount": 15,
                "ChargingTimeDiscount": 15,
                "ParkingTimeDiscount": 15,
                "OverUsageDiscount": 15,
                "DiscountPeriods": [{"StartTime": "22:00", "EndTime": "06:00"}],
            }
        },
    )


def test_without_a_logger_the_steps_work_silently(steps, log, monkeypatch):
    monkeypatch.setattr(steps, "_logger", None)
    document = {"Pricing": {"DiscountValues": {"Discount": 1, "DiscountStartTimeHour": 1}}}
    getattr(steps, TO_3_7)(document)
    getattr(steps, TO_3_8)(document)
    assert document["Pricing"]["Tariff1"]["Discount"]["DiscountPeriods"] == [{"StartTime": "01:00", "EndTime": "00:00"}]
    assert log.lines == []


@pytest.mark.parametrize("name", [TO_3_7, TO_3_8])
def test_steps_answer_to_their_names_and_take_the_document(steps, name):
    step = getattr(steps, name)
    assert step.__name__ == name
    assert list(inspect.signature(step).parameters) == ["previousConfig"]


# --- arbitrary documents -------------------------------------------------------------------------

NAMES = {
    "Pricing", "Plugs", "ConfiguredPlugs", "Tariff1", "BasicValues", "DiscountValues", "OverstayValues", "Discount",
    "DiscountPeriods", "DiscountStartTimeHour", "DiscountStartTimeMin", "DiscountEndTimeHour", "DiscountEndTimeMin",
    "Currency",
}
VALUES = {"8", "08", "0", ""}



@pytest.mark.parametrize("name", [TO_3_7, TO_3_8])
@hypothesis_settings
@given(document=documents(NAMES, VALUES))
def test_arbitrary_documents(steps, log, name, document):
    run_arbitrary(getattr(steps, name), document, unchanged_on_error=name == TO_3_8)


@pytest.mark.parametrize("name", [TO_3_7, TO_3_8])
@hypothesis_settings
@given(value=anything(NAMES, VALUES))
def test_arbitrary_objects(steps, log, name, value):
    run_anything(getattr(steps, name), value)

"""The step framework of the upgrade steps: the module logger and its rule, the wrapper every
registered step goes through, the logged setters, and the upgrade road with the real patch library:
records of the collector, patches of jsonpatchext, steps that change the document in place."""
import functools
import gc
import inspect
import logging
import weakref

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from jsonpatch import InvalidJsonPatch
from jsonpatchext import JsonPatchExt
from packaging.version import Version

import config.migration.UpgradeSteps as steps
from config.data.Role import Role
from config.migration.UpgradeStep import UpgradeStep
from config.migration.UpgradeStepCollector import UpgradeStepCollector
from answers import answer

FRAMEWORK = ["migrateChargeboxConfigToYrb", "MIGRATION_LOG_NAME", "_logger", "NEW_TEMP_CONTROL_KEY",
             "setLogger", "configMutator", "setValue", "setValueIfNotSet"]
# The module's functions after the framework, in the order the module defines them; True: wrapped.
FUNCTIONS = [
    ("migratePricingFrom3_6To3_7", True), ("migratePricingFrom3_7To3_8", True), ("migrateGPRSFrom3_8To4_0", True),
    ("migrateNetworkFrom3_8To4_0alpha", True), ("migrateNetworkTo4_0_0", True), ("migrateModusTo4_0_0", True),
    ("migrateServicesTo4_0", True), ("migrateDiodeControlTo4_0_0", True),
    ("migrateDiodeControlTo4_0_0InPowerSink", True), ("migrateControllerBoardTo4_1_0", True),
    ("migrateControllerBoardPatchTo4_1_0", True), ("migrateBaseHatOutputTo4_1_0", True),
    ("migrateBaseHatInputTo4_1_0", True), ("migrateDiodeControlTo4_1_0", True),
    ("migrateDiodeControlTo4_1_0_Orvane", True), ("migrateGfdModeTo4_1_0", True),
    ("migrateModemTechnologyTo4_X", True), ("migratePlug0ImdDisableTo4_x", True),
    ("migratePlugMeterAddressTo4_X", True), ("migratePaymentTerminalConfigTo4_4", True),
    ("checkValidIpConfigurationString", False), ("migrateRfidAndTokenReaderConfiguration", False),
    ("checkValidCustomConfigurationString", False), ("migrateCustomTerminalSetting", False),
    ("migrateMeterControlMeters", False), ("migrateMeterControlMetersType", True), ("migrateMaxStackLevel", True),
    ("migrateQN6DeviceType", True), ("migrateChademoProtocolNo_4_5_x", True), ("migrateToYRB_4_5_x", True),
    ("migrateTellinPU_4_5_x", True), ("migrateOcppKeyInterpretation_4_5_x", True),
    ("migrateDeviceParameter_4_5_x", True),
]


class Recorder:
    """A logger that keeps (level, message, args) of every call."""

    def __init__(self):
        self.lines = []

    def info(self, message, *args):
        self.lines.append(("info", message) + args)

    def warning(self, message, *args):
        self.lines.append(("warning", message) + args)

    def error(self, message, *args):
        self.lines.append(("error", message) + args)


@pytest.fixture(autouse=True)
def restore_logger():
    saved = steps._logger
    yield
    steps._logger = saved


@pytest.fixture
def log():
    recorder = Recorder()
    steps.setLogger(recorder)
    return recorder.lines


def make_step(calls, name="migrateSomething", result=None):
    def step(previousConfig):
        calls.append(previousConfig)
        return result

    step.__name__ = step.__qualname__ = name
    return step


class TestModule:
    def test_namespace_binds_the_conversion_the_constants_and_the_framework_first(self):
        names = [n for n in vars(steps) if not n.startswith("__")]
        assert names[:len(FRAMEWORK)] == FRAMEWORK
        table = [name for name, _ in FUNCTIONS]
        rest = names[len(FRAMEWORK):]
        assert rest == [name for name in table if name in rest]  # the module's order, as far as written

    def test_constants_and_the_process_wide_logger(self):
        from config.migration.UpgradeToYRB import migrateChargeboxConfigToYrb

        assert steps.MIGRATION_LOG_NAME == "Migration" and steps.NEW_TEMP_CONTROL_KEY == "ExtensionTemp"
        assert steps._logger is logging.getLogger("Migration")
        assert steps.migrateChargeboxConfigToYrb is migrateChargeboxConfigToYrb

    def test_framework_signatures(self):
        assert str(inspect.signature(steps.setLogger)) == "(logger)"
        assert str(inspect.signature(steps.configMutator)) == "(func)"
        assert str(inspect.signature(steps.setValue)) == "(objDict, key, value)"
        assert str(inspect.signature(steps.setValueIfNotSet)) == "(objDict, key, value)"
        assert steps.setValue.__module__ == "config.migration.UpgradeSteps"

    @pytest.mark.parametrize("name, wrapped", [(n, w) for n, w in FUNCTIONS if n in vars(steps)])
    def test_written_steps_are_reachable_in_their_declared_form(self, name, wrapped):
        function = getattr(steps, name)
        assert function.__name__ == name
        assert hasattr(function, "__wrapped__") == wrapped


class TestSetLogger:
    @pytest.mark.parametrize("logger", [None, 0, "text", Recorder()])
    def test_takes_anything_unchecked(self, logger):
        assert steps.setLogger(logger) is None
        assert steps._logger is logger
        assert steps.setLogger(logger=Recorder()) is None and type(steps._logger) is Recorder

    def test_the_default_logger_records_through_logging(self, caplog):
        wrapped = steps.configMutator(make_step([]))
        with caplog.at_level(logging.INFO, logger="Migration"):
            wrapped({"a": 1})
        [record] = caplog.records
        assert (record.name, record.levelname, record.getMessage()) == (
            "Migration", "INFO", "Call config mutator migrateSomething")


class TestWrapper:
    def test_carries_the_step_s_names_and_attributes_as_functools_wraps_does(self):
        def migrateGfdModeTo4_1_0(previousConfig: dict) -> None:
            """Derives the insulation monitor setting."""

        migrateGfdModeTo4_1_0.release = "4.1.0"
        wrapped = steps.configMutator(migrateGfdModeTo4_1_0)
        reference = functools.wraps(migrateGfdModeTo4_1_0)(lambda *args, **kwargs: None)
        for attribute in ("__name__", "__qualname__", "__module__", "__doc__", "__annotations__", "__wrapped__",
                          "release"):
            assert getattr(wrapped, attribute) == getattr(reference, attribute), attribute
        assert wrapped.__wrapped__ is migrateGfdModeTo4_1_0
        assert vars(wrapped) == vars(reference)
        assert inspect.signature(wrapped) == inspect.signature(migrateGfdModeTo4_1_0)
        assert repr(wrapped).startswith(f"<function {migrateGfdModeTo4_1_0.__qualname__} at ")

    def test_wraps_a_native_callable(self):
        wrapped = steps.configMutator(dict.clear)
        document = {"a": 1}
        assert wrapped(document) is document and document == {}
        assert wrapped.__name__ == "clear" and wrapped.__qualname__ == "dict.clear" and wrapped.__wrapped__ is dict.clear
        assert wrapped.__module__ == "config.migration.UpgradeSteps"  # dict.clear has none to give

    def test_each_wrapping_is_a_new_function(self):
        step = make_step([])
        assert steps.configMutator(step) is not steps.configMutator(step)
        assert steps.configMutator(func=step).__wrapped__ is step

    @pytest.mark.parametrize("document", [None, {}], ids=["None", "empty"])
    def test_an_absent_document_is_returned_without_calling_the_step(self, log, document):
        calls = []
        assert steps.configMutator(make_step(calls))(document) is document
        assert calls == [] and log == [("info", "migrateSomething: Config empty nothing to be done")]

    def test_a_mapping_equal_to_an_empty_object_is_absent(self, log):
        class Mapping(dict):
            pass

        calls = []
        document = Mapping()
        assert steps.configMutator(make_step(calls))(document) is document and calls == []

    @pytest.mark.parametrize("document", [False, 0, 0.0, "", [], {"a": None}, "text"],
                             ids=["False", "0", "0.0", "empty text", "empty list", "object", "text"])
    def test_any_other_document_is_handed_to_the_step(self, log, document):
        calls = []
        assert steps.configMutator(make_step(calls, result="ignored"))(document) is document
        assert calls == [document] and calls[0] is document
        assert log == [("info", "Call config mutator migrateSomething")]

    def test_only_the_document_reaches_the_step(self, log):
        calls = []
        document = {"a": 1}
        wrapped = steps.configMutator(make_step(calls, result={"other": 1}))
        assert wrapped(document, Version("1.0.0"), "more", key="word", previousConfig=None) is document
        assert calls == [document]

    @pytest.mark.parametrize("kwargs", [{}, {"previousConfig": {"a": 1}}])
    def test_without_a_positional_argument_index_error_before_any_log(self, log, kwargs):
        calls = []
        with pytest.raises(IndexError, match="tuple index out of range"):
            steps.configMutator(make_step(calls))(**kwargs)
        assert calls == [] and log == []

    def test_the_step_s_error_passes_through_after_the_call_line(self, log):
        error = KeyError("Interfaces")

        def migrateBroken(previousConfig):
            previousConfig["seen"] = True
            raise error

        document = {"a": 1}
        with pytest.raises(KeyError) as raised:
            steps.configMutator(migrateBroken)(document)
        assert raised.value is error
        assert document == {"a": 1, "seen": True}
        assert log == [("info", "Call config mutator migrateBroken")]

    def test_the_name_is_the_step_s_own_at_the_time_of_the_call(self, log):
        step = make_step([], name="first")
        wrapped = steps.configMutator(step)
        wrapped.__name__ = "renamed wrapper"
        step.__name__ = "second"
        wrapped({"a": 1})
        assert log == [("info", "Call config mutator second")]

    def test_errors_of_the_absence_test_reach_the_caller(self):
        class Uncomparable:
            def __eq__(self, other):
                raise RuntimeError("eq")

        with pytest.raises(RuntimeError, match="eq"):
            steps.configMutator(make_step([]))(Uncomparable())


class TestLoggingRule:
    def test_set_logger_and_assignment_both_take_effect_at_the_next_call(self):
        first, second = Recorder(), Recorder()
        wrapped = steps.configMutator(make_step([]))
        steps.setLogger(first)
        wrapped({"a": 1})
        steps._logger = second
        wrapped({"a": 1})
        steps.setValue({}, "k", 1)
        assert len(first.lines) == 1 and len(second.lines) == 2

    @pytest.mark.parametrize("silent", [None, False, 0, ""])
    def test_a_logger_that_tests_false_silences_everything_and_work_goes_on(self, silent):
        calls = []
        steps.setLogger(silent)
        wrapped = steps.configMutator(make_step(calls))
        document = {"a": 1}
        assert wrapped(document) is document and wrapped(None) is None
        steps.setValue(document, "b", 2)
        steps.setValueIfNotSet(document, "c", 3)
        assert calls == [document] and document == {"a": 1, "b": 2, "c": 3}
        resumed = Recorder()
        steps.setLogger(resumed)
        wrapped(document)
        assert resumed.lines == [("info", "Call config mutator migrateSomething")]

    def test_truth_is_asked_at_every_call(self):
        class Switch(Recorder):
            on = False

            def __bool__(self):
                return self.on

        switch = Switch()
        steps.setLogger(switch)
        wrapped = steps.configMutator(make_step([]))
        wrapped({"a": 1})
        switch.on = True
        wrapped({"a": 1})
        assert switch.lines == [("info", "Call config mutator migrateSomething")]

    def test_a_logger_without_the_level_method_raises_attribute_error(self):
        calls = []
        steps.setLogger(object())
        with pytest.raises(AttributeError):
            steps.configMutator(make_step(calls))({"a": 1})
        assert calls == []  # before the step is called
        document = {}
        with pytest.raises(AttributeError):
            steps.setValue(document, "k", 1)
        assert document == {"k": 1}  # after the change that was to be logged

    @pytest.mark.parametrize("replaced", ["subclass", "instance"])
    def test_a_replaced_level_method_is_called_while_the_level_is_off(self, replaced):
        calls = []
        if replaced == "subclass":
            class Replacing(logging.Logger):
                def info(self, message, *args):
                    calls.append(message)

            logger = Replacing("Migration.replacing")
        else:
            logger = logging.Logger("Migration.replacing")
            logger.info = lambda message, *args: calls.append(message)
        logger.setLevel(logging.WARNING)
        assert not logger.isEnabledFor(logging.INFO)  # the level cache answers: off
        steps.setLogger(logger)
        wrapped = steps.configMutator(make_step([]))
        wrapped({"a": 1})
        wrapped({"a": 1})
        steps.setValue({}, "k", 1)
        assert calls == ["Call config mutator migrateSomething"] * 2 + ["k set to 1"]

    def test_a_standard_logger_writes_again_once_its_level_is_on(self):
        logger = logging.getLogger("Migration.levels")  # the manager clears its level cache
        records = []
        handler = logging.Handler()
        handler.emit = records.append
        logger.addHandler(handler)
        try:
            logger.setLevel(logging.WARNING)
            steps.setLogger(logger)
            wrapped = steps.configMutator(make_step([]))
            wrapped({"a": 1})
            wrapped({"a": 1})
            logger.setLevel(logging.INFO)
            wrapped({"a": 1})
            logger.disabled = True
            wrapped({"a": 1})
            logger.disabled = False
            steps.setValue({}, "k", 1)
        finally:
            logger.removeHandler(handler)
            logger.setLevel(logging.NOTSET)
        assert [r.getMessage() for r in records] == ["Call config mutator migrateSomething", "k set to 1"]

    def test_a_deleted_logger_is_a_name_error(self):
        del steps._logger
        with pytest.raises(NameError, match="_logger"):
            steps.setValue({}, "k", 1)


class TestSetters:
    def test_set_value_appends_a_new_key_and_logs_it(self, log):
        document = {"a": 1}
        assert steps.setValue(document, "b", {"x": [1, "y"], "z": None}) is None
        assert list(document.items()) == [("a", 1), ("b", {"x": [1, "y"], "z": None})]
        assert log == [("info", "b set to {'x': [1, 'y'], 'z': None}")]

    def test_set_value_replaces_in_place(self, log):
        document = {"a": 1, "b": 2, "c": 3}
        steps.setValue(objDict=document, key="b", value=True)
        assert list(document.items()) == [("a", 1), ("b", True), ("c", 3)]
        assert log == [("info", "b set to True")]

    @pytest.mark.parametrize("key, value, text", [
        (1, 2.5, "1 set to 2.5"), (None, None, "None set to None"), ("k", "", "k set to "),
        (("t", 1), [], "('t', 1) set to []"), ("k", "ü", "k set to ü"),
    ])
    def test_set_value_text_is_the_f_string_form(self, log, key, value, text):
        steps.setValue({}, key, value)
        assert log == [("info", text)]

    @pytest.mark.parametrize("target", [None, "text", 5, (1,), frozenset()])
    def test_set_value_without_item_assignment_raises_type_error_and_logs_nothing(self, log, target):
        with pytest.raises(TypeError):
            steps.setValue(target, "k", 1)
        assert log == []

    def test_set_value_stores_into_any_mapping_or_sequence(self, log):
        items = [0, 1]
        steps.setValue(items, 1, "x")
        assert items == [0, "x"] and log == [("info", "1 set to x")]
        with pytest.raises(IndexError):
            steps.setValue(items, 5, "x")

    def test_set_value_if_not_set_only_for_a_missing_key(self, log):
        document = {"present": None}
        assert steps.setValueIfNotSet(document, "present", 1) is None
        assert document == {"present": None} and log == []
        steps.setValueIfNotSet(document, "new", [1])
        assert document == {"present": None, "new": [1]} and log == [("info", "new set to [1]")]

    def test_set_value_if_not_set_goes_through_the_module_s_set_value(self, monkeypatch):
        seen = []
        monkeypatch.setattr(steps, "setValue", lambda *args: seen.append(args))
        document = {}
        steps.setValueIfNotSet(document, "k", 1)
        assert seen == [(document, "k", 1)] and document == {}

    @pytest.mark.parametrize("target", [None, 5, 2.5, True])
    def test_set_value_if_not_set_without_membership_raises_type_error(self, log, target):
        with pytest.raises(TypeError):
            steps.setValueIfNotSet(target, "k", 1)
        assert log == []

    def test_set_value_if_not_set_uses_the_object_s_own_membership(self, log):
        class Everything(dict):
            def __contains__(self, key):
                return True

        document = Everything()
        steps.setValueIfNotSet(document, "k", 1)
        assert document == {} and log == []


# --- the upgrade road with the real patch library --------------------------------------------------


def road(*specs):
    """A collector of wrapped Python steps: (target, order, body) each; the bodies record their calls."""
    collector = UpgradeStepCollector()
    for target, order, body in specs:
        body.__name__ = body.__qualname__ = f"step_{target}_{order}"
        collector.addRule(UpgradeStep(Version(target), [Role.CHARGEBOX], steps.configMutator(body), order))
    return collector


class TestUpgradeRoad:
    def bodies(self, trace):
        def add_pricing(previousConfig):
            trace.append(("pricing", list(previousConfig)))
            previousConfig["Pricing"] = {"Tariff1": 1}

        def spread_discount(previousConfig):
            trace.append(("discount", list(previousConfig)))
            previousConfig["Pricing"]["Discounts"] = [previousConfig["Pricing"]["Tariff1"]] * 4

        def rename_device(previousConfig):
            trace.append(("device", list(previousConfig)))
            previousConfig["DeviceDetails"] = previousConfig.pop("Device")
            return {"replacement": "ignored"}

        return [("1.0.16", 0, rename_device), ("1.0.0", 1, spread_discount), ("1.0.0", 0, add_pricing)]

    def expected(self):
        return {"Pricing": {"Tariff1": 1, "Discounts": [1, 1, 1, 1]}, "DeviceDetails": {"Type": "x"}}

    def test_apply_changes_a_copy_step_by_step_in_order(self, log):
        trace = []
        patches = road(*self.bodies(trace)).filterRules("0.1", "1.0.16", Role.CHARGEBOX)
        document = {"Device": {"Type": "x"}}
        result = document
        for patch in patches:
            result = patch.apply(result)
        assert result == self.expected() and document == {"Device": {"Type": "x"}}
        assert trace == [("pricing", ["Device"]), ("discount", ["Device", "Pricing"]),
                         ("device", ["Device", "Pricing"])]
        assert [line[1] for line in log] == ["Call config mutator step_1.0.0_0", "Call config mutator step_1.0.0_1",
                                             "Call config mutator step_1.0.16_0"]

    def test_apply_in_place_keeps_the_document_object(self):
        patches = road(*self.bodies([])).filterRules("0.1", "1.0.16", Role.CHARGEBOX)
        document = {"Device": {"Type": "x"}}
        for patch in patches:
            assert patch.apply(document, in_place=True) is document
        assert document == self.expected()

    def test_a_step_s_error_reaches_the_caller_as_the_library_gives_it(self, log):
        def missing_section(previousConfig):
            previousConfig["Interfaces"]["GPRS"]

        def first(previousConfig):
            previousConfig["first"] = True

        patches = road(("1.0.0", 0, first), ("1.0.3", 0, missing_section)).filterRules(
            "0", "2", Role.CHARGEBOX)
        document = {"a": 1}
        patches[0].apply(document, in_place=True)
        with pytest.raises(InvalidJsonPatch, match="Invalid mutation: 'Interfaces'") as raised:
            patches[1].apply(document, in_place=True)
        assert isinstance(raised.value.__cause__ or raised.value.__context__, KeyError)
        assert document == {"a": 1, "first": True}  # the changes before the error stay

    def test_absent_documents_pass_untouched(self, log):
        calls = []
        [patch] = road(("1.0.0", 0, lambda previousConfig: calls.append(previousConfig))).filterRules(
            "0", "1", Role.CHARGEBOX)
        empty = {}
        assert patch.apply(empty, in_place=True) is empty and calls == []
        assert log == [("info", "step_1.0.0_0: Config empty nothing to be done")]

    def test_a_native_step_through_the_library(self):
        patch = JsonPatchExt([UpgradeStep(Version("1"), [], steps.configMutator(dict.clear)).toJsonPatchFormat()])
        document = {"a": 1}
        assert patch.apply(document) == {} and document == {"a": 1}


def test_a_long_run_of_upgrades_grows_no_memory(log):
    import sys

    def one_round():
        collector = road(("1.0.0", 1, lambda previousConfig: steps.setValue(previousConfig, "b", [1])),
                         ("1.0.0", 0, lambda previousConfig: steps.setValueIfNotSet(previousConfig, "a", None)),
                         ("1.0.3", 0, lambda previousConfig: previousConfig.pop("b")))
        document = {"x": {"y": 1}}
        for patch in collector.filterRules("0.1", "2", Role.CHARGEBOX):
            patch.apply(document, in_place=True)
        steps.configMutator(dict.clear)({})
        try:
            steps.configMutator(len)()
        except IndexError:
            pass
        log.clear()

    def counts():
        gc.collect()
        return len(gc.get_objects()), sys.getallocatedblocks()

    for _ in range(50):
        one_round()
    before = counts()
    for _ in range(500):
        one_round()
    after = counts()
    assert after[0] <= before[0] + 10 and after[1] <= before[1] + 200


def test_wrappers_in_a_cycle_are_collected():
    class Marker:
        pass

    def step(previousConfig):
        pass

    step.marker = Marker()
    alive = weakref.ref(step.marker)
    wrapped = steps.configMutator(step)
    step.wrapper = wrapped  # step -> wrapper (and its copy of the dict) -> step
    del step, wrapped
    gc.collect()
    assert alive() is None


class Hostile:
    def __eq__(self, other):
        raise RuntimeError("eq")

    def __hash__(self):
        raise RuntimeError("hash")

    def __format__(self, format_spec):
        raise RuntimeError("format")

    def __contains__(self, item):
        raise RuntimeError("contains")

    def __setitem__(self, key, value):
        raise RuntimeError("setitem")

    def __getattr__(self, name):
        raise RuntimeError(name)


anything = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=6) | st.builds(Hostile)
    | st.builds(Recorder) | st.sampled_from([repr, dict.clear, len, Hostile, lambda *a, **k: a]),
    lambda children: st.lists(children, max_size=3) | st.dictionaries(st.text(max_size=2), children, max_size=3),
    max_leaves=8)


@settings(max_examples=300)
@given(a=anything, b=anything, c=anything, args=st.lists(anything, max_size=3),
       kwargs=st.dictionaries(st.sampled_from(["previousConfig", "x"]), anything, max_size=2))
def test_every_entry_point_answers_any_object_with_a_result_or_an_error(a, b, c, args, kwargs):
    saved = steps._logger
    try:
        for call in (lambda: steps.setValue(a, b, c),
                     lambda: steps.setValueIfNotSet(a, b, c),
                     lambda: steps.configMutator(a)(*args, **kwargs),
                     lambda: steps.configMutator(make_step([]))(*args, **kwargs),
                     lambda: steps.setLogger(a),
                     lambda: steps.configMutator(repr)(b),
                     lambda: steps.setValue(b, c, a)):
            answer(call)
    finally:
        steps._logger = saved

"""The collector of upgrade steps: registration, and the filter that turns the steps of a role and a
version range into one patch per target version, ascending, each in step order."""
import gc
import sys
import weakref

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from jsonpatchext import JsonPatchExt
from packaging.version import InvalidVersion, Version

import config.migration.UpgradeStepCollector as module
from config.data.Role import Role
from config.migration.UpgradeStep import UpgradeStep
from config.migration.UpgradeStepCollector import UpgradeStepCollector

from answers import answer


def mutator(name):
    def step(previousConfig):
        return previousConfig

    step.__name__ = name
    return step


def record(target, role=Role.CHARGEBOX, order=0, name=None):
    return UpgradeStep(Version(target), [role], mutator(name or f"step_{target}_{order}"), order)


@pytest.fixture
def collector():
    return UpgradeStepCollector()


def collect(collector, *records):
    for r in records:
        collector.addRule(r)
    return collector


def summary(patches):
    """Each patch as (its version text, the names of its steps' mutators)."""
    out = []
    for patch in patches:
        assert type(patch) is JsonPatchExt
        operations = patch.patch
        versions = {str(op["value"]) for op in operations}
        assert len(versions) == 1
        out.append((versions.pop(), [op["mutator"].__name__ for op in operations]))
    return out


# The registered step functions, imported in the order the step module defines them.
STEP_FUNCTIONS = [
    "migratePricingFrom3_6To3_7", "migratePricingFrom3_7To3_8", "migrateGPRSFrom3_8To4_0",
    "migrateNetworkFrom3_8To4_0alpha", "migrateNetworkTo4_0_0", "migrateModusTo4_0_0", "migrateServicesTo4_0",
    "migrateDiodeControlTo4_0_0", "migrateDiodeControlTo4_0_0InPowerSink", "migrateControllerBoardTo4_1_0",
    "migrateControllerBoardPatchTo4_1_0", "migrateBaseHatOutputTo4_1_0", "migrateBaseHatInputTo4_1_0",
    "migrateDiodeControlTo4_1_0", "migrateDiodeControlTo4_1_0_Orvane", "migrateGfdModeTo4_1_0",
    "migrateModemTechnologyTo4_X", "migratePlug0ImdDisableTo4_x", "migratePlugMeterAddressTo4_X",
    "migratePaymentTerminalConfigTo4_4", "migrateMeterControlMetersType", "migrateMaxStackLevel",
    "migrateQN6DeviceType", "migrateChademoProtocolNo_4_5_x", "migrateToYRB_4_5_x", "migrateTellinPU_4_5_x",
    "migrateOcppKeyInterpretation_4_5_x", "migrateDeviceParameter_4_5_x",
]


def test_module_binds_its_imports_then_the_collector():
    assert [n for n in vars(module) if not n.startswith("__")] == [
        "JsonPatchExt", "Version", "Role", "UpgradeStep", *STEP_FUNCTIONS, "UpgradeStepCollector", "_collector",
        "CHARGEBOX_RULES", "POWERSINK_RULES"]
    assert module.JsonPatchExt is JsonPatchExt and module.Version is Version and module.Role is Role
    assert module.UpgradeStep is UpgradeStep
    assert type(module._collector) is UpgradeStepCollector
    assert UpgradeStepCollector.__bases__ == (object,)
    assert [n for n in vars(UpgradeStepCollector) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "addRule", "filterRules", "clearRules"]
    # loading the collector loads the upgrade steps, whose step functions it registers
    assert "config.migration.UpgradeSteps" in sys.modules


class TestRegistration:
    def test_a_new_collector_holds_an_empty_list(self, collector):
        assert collector._upgradeSteps == [] and type(collector._upgradeSteps) is list
        assert UpgradeStepCollector()._upgradeSteps is not collector._upgradeSteps

    def test_add_rule_appends_anything_with_duplicates(self, collector):
        r = record("1.0.0")
        for rule in (r, r, 5, None):
            assert collector.addRule(rule) is None
        assert collector._upgradeSteps == [r, r, 5, None] and collector._upgradeSteps[1] is r
        assert collector.addRule(rule=r) is None and len(collector._upgradeSteps) == 5

    def test_clear_rules_starts_a_new_list(self, collector):
        collect(collector, record("1.0.0"))
        before = collector._upgradeSteps
        assert collector.clearRules() is None
        assert collector._upgradeSteps == [] and len(before) == 1

    def test_after_clearing_nothing_is_parsed(self, collector):
        collect(collector, record("1.0.0"))
        collector.clearRules()
        assert collector.filterRules("abc", None, Role.CHARGEBOX) == []

    def test_steps_kept_in_another_iterable_are_walked(self, collector):
        collector._upgradeSteps = (record("1.0.1"), record("1.0.0"))
        assert summary(collector.filterRules("0", "9", Role.CHARGEBOX)) == [
            ("1.0.0", ["step_1.0.0_0"]), ("1.0.1", ["step_1.0.1_0"])]
        with pytest.raises(AttributeError):
            collector.addRule(record("2"))


class TestVersionRange:
    @pytest.fixture
    def filled(self, collector):
        return collect(collector, record("1.0.0"), record("1.0.9"), record("1.1.0"), record("1.0.16"),
                       record("2.1.44"))

    @pytest.mark.parametrize("start, dest, versions", [
        ("1.0.0", "1.0.0", []),
        ("2.1.44", "1.0.0", []),
        ("1.0.0", "1.0.9", ["1.0.9"]),  # start exclusive, destination inclusive
        ("0.1.0", "1.1.0", ["1.0.0", "1.0.9", "1.0.16", "1.1.0"]),  # 1.0.16 registered last, sorted by version
        ("1.0.8", "1.0.16", ["1.0.9", "1.0.16"]),  # components compare as numbers
        ("1.0", "1.0.9.0", ["1.0.9"]),  # equal versions in other spellings
        ("0", "99999", ["1.0.0", "1.0.9", "1.0.16", "1.1.0", "2.1.44"]),
        ("1.0.0rc1", "1.0.0", ["1.0.0"]),  # a pre-release lies below its release
        ("1.0.9", "1.0.16.dev0", []),  # and a development release below that
        ("1.1.0.post1", "2.1.44", ["2.1.44"]),
        ("v1.0.0", " 1.0.16 ", ["1.0.9", "1.0.16"]),  # the parser's own leniency
    ])
    def test_targets_above_the_start_up_to_the_destination(self, filled, start, dest, versions):
        patches = filled.filterRules(start, dest, Role.CHARGEBOX)
        assert [v for v, _ in summary(patches)] == versions

    def test_equal_targets_share_one_patch_under_the_first_target(self, collector):
        first, second = record("1.4", order=0, name="a"), record("1.4.0", order=0, name="b")
        collect(collector, first, second)
        [patch] = collector.filterRules("1.3", "1.4", Role.CHARGEBOX)
        assert [op["mutator"].__name__ for op in patch.patch] == ["a", "b"]
        assert [op["value"] for op in patch.patch] == [first.target, second.target]
        assert patch.patch[1]["value"] is second.target  # each operation keeps its own step's target

    @pytest.mark.parametrize("start, dest", [("", "1.0.0"), ("abc", "1.0.0"), ("1.0.0", "abc"), ("1.0.0", "")])
    def test_invalid_version_texts_raise_the_parser_s_error(self, filled, start, dest):
        with pytest.raises(InvalidVersion):
            filled.filterRules(start, dest, Role.CHARGEBOX)

    def test_the_destination_is_parsed_only_for_a_step_above_the_start(self, filled):
        assert filled.filterRules("3.0", "abc", Role.CHARGEBOX) == []
        assert filled.filterRules("3.0", None, Role.CHARGEBOX) == []

    def test_without_steps_nothing_is_parsed(self, collector):
        assert collector.filterRules("abc", "", Role.CHARGEBOX) == []
        assert collector.filterRules(None, 5, None) == []

    @pytest.mark.parametrize("start, dest", [(None, "1.0.0"), (1.0, "1.0.0"), ("0.1", None), ("0.1", 2)])
    def test_version_arguments_that_are_not_text_raise_the_parser_s_error(self, filled, start, dest):
        # TypeError from older releases of the parser, its InvalidVersion from newer ones
        with pytest.raises((TypeError, InvalidVersion)):
            filled.filterRules(start, dest, Role.CHARGEBOX)

    def test_a_target_that_is_not_a_version_raises_type_error_when_reached(self, collector):
        bad = UpgradeStep("1.0.5", [Role.CHARGEBOX], mutator("bad"))
        collect(collector, record("1.0.0"), bad)
        with pytest.raises(TypeError):
            collector.filterRules("0.1", "2.0", Role.CHARGEBOX)

    def test_the_start_is_parsed_anew_for_every_step(self, collector, monkeypatch):
        parsed = []

        def counting(text):
            parsed.append(text)
            return Version(text)

        collect(collector, record("1.0.0"), record("1.0.3"), record("2.0"))
        monkeypatch.setattr(module, "Version", counting)
        collector.filterRules("1.0.1", "1.5", Role.CHARGEBOX)
        assert parsed == ["1.0.1", "1.0.1", "1.5", "1.0.1", "1.5"]


class TestRoles:
    @pytest.fixture
    def filled(self, collector):
        return collect(collector, record("1.0.0", Role.CHARGEBOX), record("1.0.2", Role.POWERSINK),
                       UpgradeStep(Version("1.0.3"), [Role.METER, Role.CHARGEBOX], mutator("both")))

    @pytest.mark.parametrize("role, versions", [
        (Role.CHARGEBOX, ["1.0.0", "1.0.3"]),
        ("CHARGEBOX", ["1.0.0", "1.0.3"]),  # the value text selects the same steps
        ("chargebox", []),
        (Role.POWERSINK, ["1.0.2"]),
        (Role.METER, ["1.0.3"]),
        (Role.VEHICLE, []),
        (None, []),
        (0, []),
    ])
    def test_role_is_a_member_of_the_step_s_roles(self, filled, role, versions):
        assert [v for v, _ in summary(filled.filterRules("0", "9", role))] == versions

    def test_roles_without_a_membership_test_raise_type_error_after_the_version_tests(self, collector):
        collect(collector, UpgradeStep(Version("1.0.0"), None, mutator("x")))
        assert collector.filterRules("1.0.0", "2", Role.CHARGEBOX) == []  # version test fails first
        with pytest.raises(TypeError):
            collector.filterRules("0.1", "2", Role.CHARGEBOX)

    def test_roles_compare_with_the_interpreter_s_equality(self, collector):
        class Anything:
            def __eq__(self, other):
                return True

        collect(collector, UpgradeStep(Version("1.0.0"), [Anything()], mutator("x")))
        assert len(collector.filterRules("0", "1", object())) == 1


class TestStepOrder:
    def test_order_within_a_version_is_a_stable_sort(self, collector):
        collect(collector,
                record("1.0.0", order=2, name="late"),
                record("1.0.0", order=0, name="first-of-equal"),
                record("1.0.0", order=1, name="middle"),
                record("1.0.0", order=0, name="second-of-equal"),
                record("1.0.0", order=-1, name="earliest"))
        [(version, names)] = summary(collector.filterRules("0", "1", Role.CHARGEBOX))
        assert names == ["earliest", "first-of-equal", "second-of-equal", "middle", "late"]

    def test_a_step_registered_twice_gives_two_operations(self, collector):
        r = record("1.0.0", name="twice")
        collect(collector, r, r)
        [patch] = collector.filterRules("0", "1", Role.CHARGEBOX)
        assert [op["mutator"] for op in patch.patch] == [r.mutator, r.mutator]
        assert patch.patch[0] is not patch.patch[1]

    def test_a_single_step_without_order_passes_but_two_cannot_be_sorted(self, collector):
        collect(collector, record("1.0.0", order=None), record("1.0.1", order=None))
        assert len(collector.filterRules("0", "2", Role.CHARGEBOX)) == 2
        collect(collector, record("1.0.1", order=0))
        with pytest.raises(TypeError):
            collector.filterRules("0", "2", Role.CHARGEBOX)

    def test_orders_compare_with_the_interpreter_s_rules(self, collector):
        collect(collector, record("1.0.0", order=1.5, name="b"), record("1.0.0", order=True, name="a"))
        assert summary(collector.filterRules("0", "1", Role.CHARGEBOX)) == [("1.0.0", ["a", "b"])]

    # (target, order) of the charge box's steps, in registration order
    CHARGEBOX_TABLE = [("1.0.0", o) for o in range(7)] + [
        ("1.0.3", 0), ("1.0.9", 0), ("1.1.0", 0), ("1.0.16", 0), ("1.0.16", 1), ("1.0.16", 2), ("1.0.16", 3),
        ("1.0.30", 0), ("1.0.45", 0), ("1.0.56", 0), ("1.3.0", 0), ("1.4.0", 0), ("1.4.7", 0), ("1.4.9", 0),
        ("1.5.3", 0), ("2.0.0", 0), ("2.1.22", 0), ("2.1.31", 0), ("2.1.44", 0)]

    def test_a_table_like_the_registered_one(self, collector):
        collect(collector, *(record(v, order=o) for v, o in self.CHARGEBOX_TABLE))
        patches = summary(collector.filterRules("0.1.0", "1.1.0", Role.CHARGEBOX))
        assert [v for v, _ in patches] == ["1.0.0", "1.0.3", "1.0.9", "1.0.16", "1.0.30", "1.0.45", "1.0.56", "1.1.0"]
        assert patches[0][1] == [f"step_1.0.0_{o}" for o in range(7)]
        assert len(patches[3][1]) == 4
        all_patches = collector.filterRules("0.1.0", "2.1.44", Role.CHARGEBOX)
        assert [len(p.patch) for p in all_patches] == [7] + [1] * 2 + [4] + [1] * 13


class TestResult:
    def test_filter_changes_nothing_and_builds_new_patches(self, collector):
        records = [record("1.0.0", order=1), record("1.0.0", order=0), record("1.0.3")]
        collect(collector, *records)
        steps = collector._upgradeSteps
        first = collector.filterRules("0", "2", Role.CHARGEBOX)
        second = collector.filterRules("0", "2", Role.CHARGEBOX)
        assert collector._upgradeSteps is steps and steps == records
        assert [r.order for r in records] == [1, 0, 0]
        assert first[0] is not second[0] and first[0].patch[0] is not second[0].patch[0]
        assert first[0].patch == second[0].patch
        assert type(first) is list

    def test_operations_come_from_each_record_s_own_method(self, collector):
        class Described(UpgradeStep):
            def toJsonPatchFormat(self):
                operation = super().toJsonPatchFormat()
                operation["desc"] = self.desc
                return operation

        collect(collector, Described(Version("1.0.0"), [Role.CHARGEBOX], mutator("x"), desc="said"))
        [patch] = collector.filterRules("0", "1", Role.CHARGEBOX)
        assert patch.patch[0]["desc"] == "said"

    @pytest.mark.parametrize("kind, outcome", [
        (tuple, AttributeError),  # the next step of the version cannot be appended to a tuple
        (lambda steps: Appending(steps), None),
    ])
    def test_a_rebound_sorted_gives_the_entry_the_next_step_is_appended_to(self, collector, monkeypatch, kind,
                                                                           outcome):
        monkeypatch.setattr(module, "sorted", lambda steps, key: kind(steps), raising=False)
        collect(collector, record("1.0.0", order=2, name="a"), record("1.0.0", order=1, name="b"),
                record("1.0.0", order=0, name="c"))
        if outcome is None:
            assert summary(collector.filterRules("0", "1", Role.CHARGEBOX)) == [("1.0.0", ["a", "b", "c"])]
        else:
            with pytest.raises(outcome, match="append"):
                collector.filterRules("0", "1", Role.CHARGEBOX)

    def test_errors_of_the_patch_class_reach_the_caller(self, collector, monkeypatch):
        def refusing(operations):
            raise ValueError("refused")

        collect(collector, record("1.0.0"))
        monkeypatch.setattr(module, "JsonPatchExt", refusing)
        with pytest.raises(ValueError, match="refused"):
            collector.filterRules("0", "1", Role.CHARGEBOX)

    def test_steps_changed_while_filtering_are_seen_as_a_for_loop_sees_them(self, collector):
        class Growing:
            def __eq__(self, other):
                if len(collector._upgradeSteps) < 4:
                    collector._upgradeSteps.append(record("1.0.5", role="grown"))
                return other == "grown"

        collect(collector, UpgradeStep(Version("1.0.0"), [Growing()], mutator("x")))
        patches = collector.filterRules("0", "2", "grown")
        assert len(collector._upgradeSteps) == 2
        assert summary(patches) == [("1.0.0", ["x"]), ("1.0.5", ["step_1.0.5_0"])]


def test_collectors_in_a_cycle_are_collected():
    class Marker:
        pass

    collector = UpgradeStepCollector()
    marker = Marker()
    collector.addRule(UpgradeStep(Version("1"), [marker], collector))
    alive = weakref.ref(marker)
    del collector, marker
    gc.collect()
    assert alive() is None


# --- against a plain model of the filter ----------------------------------------------------------


def model_filter(steps, start, dest, role):
    per_patch = {}
    for step in steps:
        if Version(start) < step.target and step.target <= Version(dest) and role in step.roles:
            if step.target not in per_patch:
                per_patch[step.target] = [step]
            else:
                per_patch[step.target].append(step)
                per_patch[step.target] = sorted(per_patch[step.target], key=lambda s: s.order)
    return [[s.toJsonPatchFormat() for s in per_patch[v]] for v in sorted(per_patch)]


VERSIONS = st.sampled_from(["0.1", "1", "1.0", "1.0.0", "1.0.1", "1.0.10", "1.0.9", "1.1", "1.4", "1.4.0",
                            "2.0.0rc1", "2.0.0", "2.0.0.post1", "10"])
ROLE_CHOICES = st.sampled_from([Role.CHARGEBOX, Role.POWERSINK, Role.METER, "CHARGEBOX", "METER"])
STEPS = st.lists(st.tuples(VERSIONS, st.lists(ROLE_CHOICES, max_size=2), st.integers(0, 3)), max_size=12)


@settings(max_examples=300)
@given(steps=STEPS, start=VERSIONS, dest=VERSIONS, role=ROLE_CHOICES)
def test_filter_agrees_with_the_model(steps, start, dest, role):
    collector = UpgradeStepCollector()
    records = [UpgradeStep(Version(v), roles, mutator(f"s{i}"), order) for i, (v, roles, order) in enumerate(steps)]
    for r in records:
        collector.addRule(r)
    patches = collector.filterRules(start, dest, role)
    assert [p.patch for p in patches] == model_filter(records, start, dest, role)


class Hostile:
    def __eq__(self, other):
        raise RuntimeError("eq")

    def __lt__(self, other):
        raise RuntimeError("lt")

    def __hash__(self):
        raise RuntimeError("hash")

    def __contains__(self, item):
        raise RuntimeError("contains")

    def __iter__(self):
        raise RuntimeError("iter")


anything = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=6) | VERSIONS
    | VERSIONS.map(Version) | ROLE_CHOICES | st.builds(Hostile),
    lambda children: st.lists(children, max_size=3) | st.dictionaries(st.text(max_size=2), children, max_size=3),
    max_leaves=8)
records = st.builds(UpgradeStep, anything, anything, anything, anything, anything) | anything


@settings(max_examples=150)
@given(rules=st.lists(records, max_size=5), start=anything, dest=anything, role=anything,
       steps_attribute=st.none() | anything)
def test_every_entry_point_answers_any_object_with_a_result_or_an_error(rules, start, dest, role, steps_attribute):
    collector = UpgradeStepCollector()
    for rule in rules:
        collector.addRule(rule)
    for call in (lambda: collector.filterRules(start, dest, role),
                 lambda: UpgradeStepCollector.filterRules(start, dest, role, rules),
                 lambda: UpgradeStepCollector.addRule(start, dest),
                 lambda: UpgradeStepCollector.clearRules(role),
                 lambda: UpgradeStepCollector.__init__(start)):
        answer(call)
    if steps_attribute is not None:
        collector._upgradeSteps = steps_attribute
        answer(collector.filterRules, start, dest, role)


class Appending:
    """A sequence of steps that is no list but can be appended to."""

    def __init__(self, steps):
        self.steps = list(steps)

    def append(self, step):
        self.steps.append(step)

    def __iter__(self):
        return iter(self.steps)

"""The roster of announced loggers: the last list of every announcing process, their union, and
announcements that are refused because they hold something other than a list of texts."""
import gc
import logging
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import config.LoggerRoster as LR
from config.LoggerRoster import LoggerRoster
from messaging.messages.Application import UpdateAvailableLoggersMsg
from messaging.Router import Router


def announce(pid, loggers):
    Router().send(UpdateAvailableLoggersMsg(processPid=pid, availableLoggers=loggers))


def test_roster_registers_its_handler_and_starts_empty():
    roster = LoggerRoster()
    assert roster._loggersPerPID == {}
    assert isinstance(roster._router, Router)
    assert Router._handlers == [(UpdateAvailableLoggersMsg, roster._handleAvailableLoggers)]
    assert roster.getAvailableLoggers() == []
    assert "multiple processes" in LoggerRoster.__doc__


def test_several_processes_each_keep_their_last_list():
    roster = LoggerRoster()
    announce(100, ["A", "B"])
    announce(200, ["B", "C"])
    result = roster.getAvailableLoggers()
    assert sorted(result) == ["A", "B", "C"] and len(result) == 3

    announce(100, ["C"])  # replaces the process's previous list
    assert sorted(roster.getAvailableLoggers()) == ["B", "C"]

    announce(300, [])
    assert sorted(roster.getAvailableLoggers()) == ["B", "C"]
    assert roster._loggersPerPID == {100: ["C"], 200: ["B", "C"], 300: []}

    announce(400, ["D", "D", "B"])
    assert sorted(roster.getAvailableLoggers()) == ["B", "C", "D"]


def test_list_is_stored_as_received_and_every_answer_is_a_new_list():
    roster = LoggerRoster()
    loggers = ["A"]
    pid = ("host", 7)  # any hashable value serves as a key, exactly as received
    roster._handleAvailableLoggers(UpdateAvailableLoggersMsg(processPid=pid, availableLoggers=loggers))
    assert roster._loggersPerPID[pid] is loggers
    first = roster.getAvailableLoggers()
    first.append("X")
    assert roster.getAvailableLoggers() == ["A"]
    assert roster.getAvailableLoggers() is not roster.getAvailableLoggers()


def test_two_rosters_gather_the_same_announcements():
    one, two = LoggerRoster(), LoggerRoster()
    announce(1, ["A"])
    assert one.getAvailableLoggers() == two.getAvailableLoggers() == ["A"]


class Text(str):
    pass


class Names(list):
    pass


@pytest.mark.parametrize("loggers", [
    None, "AB", ("A", "B"), {"A"}, {"A": 1}, ["A", 1], ["A", None], [b"A"], [["A"]],
    [Text("A")], Names(["A"]), 5,
], ids=repr)
def test_malformed_announcement_is_logged_and_not_stored(caplog, loggers):
    roster = LoggerRoster()
    announce(100, ["A"])
    with caplog.at_level(logging.WARNING, logger="config.LoggerRoster"):
        announce(100, loggers)
        announce(200, loggers)
    assert roster._loggersPerPID == {100: ["A"]}
    assert roster.getAvailableLoggers() == ["A"]
    refusals = [r for r in caplog.records if r.name == "config.LoggerRoster"]
    assert len(refusals) == 2 and all(r.levelno == logging.WARNING for r in refusals)
    assert refusals[0].args == (100, loggers)
    assert Router.handlerErrors == []


@pytest.mark.parametrize("message, error", [
    (types.SimpleNamespace(processPid=1), AttributeError),
    (types.SimpleNamespace(availableLoggers=["A"]), AttributeError),
    (types.SimpleNamespace(processPid=[1], availableLoggers=["A"]), TypeError),  # unhashable key
    (None, AttributeError),
])
def test_message_without_its_fields_raises_and_changes_nothing(message, error):
    roster = LoggerRoster()
    announce(1, ["A"])
    with pytest.raises(error):
        roster._handleAvailableLoggers(message)
    assert roster._loggersPerPID == {1: ["A"]}


def test_router_failures_reach_the_builder(monkeypatch):
    class Broken:
        def __init__(self):
            raise RuntimeError("no router")

    monkeypatch.setattr(LR, "Router", Broken)
    with pytest.raises(RuntimeError, match="no router"):
        LoggerRoster()

    class Refusing:
        def register(self, messageType, handler):
            raise ValueError(messageType)

    monkeypatch.setattr(LR, "Router", Refusing)
    with pytest.raises(ValueError):
        LoggerRoster()


def test_rebound_module_names_are_used(monkeypatch):
    calls = []

    class Recording:
        def register(self, *args):
            calls.append(args)
            return "ignored"

    class Announcement:
        pass

    monkeypatch.setattr(LR, "Router", Recording)
    monkeypatch.setattr(LR, "UpdateAvailableLoggersMsg", Announcement)
    roster = LoggerRoster()
    assert calls == [(Announcement, roster._handleAvailableLoggers)]
    assert isinstance(roster._router, Recording)


def test_replaced_store_object_is_walked_with_its_own_protocol():
    roster = LoggerRoster()

    class Store(dict):
        def values(self):
            return [["A"], ("B",)]

    roster._loggersPerPID = Store()
    assert sorted(roster.getAvailableLoggers()) == ["A", "B"]


objects = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=4) | st.binary(max_size=4),
    lambda children: st.lists(children, max_size=4) | st.tuples(children, children)
    | st.dictionaries(st.text(max_size=2), children, max_size=3) | st.frozensets(st.integers(), max_size=3),
    max_leaves=8)


@settings(max_examples=150, deadline=None)
@given(announcements=st.lists(st.tuples(objects, objects), max_size=6), stray=objects)
def test_any_announcement_leaves_a_roster_that_answers(announcements, stray):
    Router.reset()
    roster = LoggerRoster()
    for pid, loggers in announcements:
        try:
            roster._handleAvailableLoggers(types.SimpleNamespace(processPid=pid, availableLoggers=loggers))
        except TypeError:
            pass  # an unhashable process id
    for call in (lambda: roster._handleAvailableLoggers(stray), lambda: LoggerRoster(stray),
                 lambda: roster.getAvailableLoggers(stray)):
        try:
            call()
        except (AttributeError, TypeError):
            pass
    names = roster.getAvailableLoggers()
    assert all(type(name) is str for name in names)
    assert len(set(names)) == len(names)


def test_names_that_empty_the_roster_while_the_union_is_built_end_in_an_answer():
    roster = LoggerRoster()

    class Emptying(str):
        def __hash__(self):
            for names in list(roster._loggersPerPID.values()):
                names.clear()
            roster._loggersPerPID.clear()
            gc.collect()
            return str.__hash__(self)

    roster._loggersPerPID = {1: ["A", Emptying("B"), "C"], 2: ["D"]}
    assert sorted(roster.getAvailableLoggers()) == ["A", "B"]  # the emptied lists end their walk
    assert roster._loggersPerPID == {}

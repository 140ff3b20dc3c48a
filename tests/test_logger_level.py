"""Native code logs exactly when the logger's own isEnabledFor would let a Python caller log,
whatever the logger's class, state or level cache holds."""
import logging

import pytest

import _support_probe as probe_module


class Recorded(logging.Handler):
    def __init__(self):
        super().__init__()
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


def logged(logger):
    """Whether one native write at INFO reaches the logger's handler."""
    handler = Recorded()
    logger.addHandler(handler)
    try:
        probe_module.Probe({}).logValue(logger, 1)
    finally:
        logger.removeHandler(handler)
    return handler.messages == ["Value 1"]


_names = iter(range(10**9))


def registered(logger):
    """The logger as logging.getLogger gives it: known to the manager, whose level changes and
    logging.disable drop the answers it keeps."""
    logging.Logger.manager.loggerDict[logger.name] = logger
    return logger


def plain(level=logging.INFO):
    logger = registered(logging.Logger("level_probe.%d" % next(_names)))
    logger.setLevel(level)
    logger.isEnabledFor(logging.INFO)  # the standard method keeps its answer in the level cache
    return logger


class Always(logging.Logger):
    def isEnabledFor(self, level):
        return True


class DisabledByProperty(logging.Logger):
    disabled = property(lambda self: True, lambda self, value: None)


class CacheSaysYes(dict):
    def __getitem__(self, level):
        return True


def disabled_flag(flag):
    logger = plain()
    logger.disabled = flag
    return logger


def with_instance_method():
    logger = plain(logging.WARNING)
    logger.isEnabledFor = lambda level: True
    return logger


def with_cache(cache):
    logger = plain(logging.WARNING)
    logger._cache = cache
    return logger


def with_class(cls, level=logging.WARNING):
    logger = registered(cls("level_probe.%d" % next(_names)))
    logger.setLevel(level)
    return logger


def level_changed_after_caching():
    logger = plain(logging.INFO)
    logger.setLevel(logging.WARNING)
    return logger


def answer_planted_in_cache(answer):
    logger = plain(logging.WARNING)
    logger._cache[logging.INFO] = answer
    return logger


@pytest.mark.parametrize("make, expected", [
    (plain, True),
    (lambda: plain(logging.WARNING), False),
    (level_changed_after_caching, False),
    (lambda: disabled_flag(True), False),
    (lambda: disabled_flag(1), False),
    (lambda: disabled_flag(0), True),
    (with_instance_method, True),
    (lambda: with_cache(CacheSaysYes()), True),
    (lambda: with_cache({logging.INFO: True}), True),
    (lambda: with_cache({}), False),
    (lambda: answer_planted_in_cache(1), True),
    (lambda: answer_planted_in_cache(0), False),
    (lambda: with_class(Always), True),
    (lambda: with_class(DisabledByProperty, logging.INFO), False),
], ids=["at INFO", "at WARNING", "level raised after an answer", "disabled", "disabled by 1",
        "disabled 0", "instance isEnabledFor", "cache of a dict subclass", "cache replaced",
        "empty cache", "truthy answer", "falsy answer", "class isEnabledFor", "class property disabled"])
def test_native_code_logs_when_the_logger_says_so(make, expected):
    # Python's own answer, from a twin made the same way (asking changes what the logger keeps).
    assert bool(make().isEnabledFor(logging.INFO)) is expected
    assert logged(make()) is expected


def test_logging_disable_and_a_replaced_method_take_effect_at_once(monkeypatch):
    logger = plain()
    assert logged(logger) is True
    logging.disable(logging.INFO)
    try:
        assert logged(logger) is False
    finally:
        logging.disable(logging.NOTSET)
    assert logged(logger) is True
    monkeypatch.setattr(logging.Logger, "isEnabledFor", lambda self, level: False)
    assert logged(logger) is False


def test_a_cache_that_is_no_dict_is_the_loggers_own_business():
    logger = plain(logging.WARNING)
    logger._cache = None
    with pytest.raises(TypeError):
        logger.isEnabledFor(logging.INFO)
    with pytest.raises(TypeError):
        logged(logger)


@pytest.fixture(autouse=True)
def forget_probe_loggers():
    yield
    for name in [n for n in logging.Logger.manager.loggerDict if n.startswith("level_probe.")]:
        del logging.Logger.manager.loggerDict[name]

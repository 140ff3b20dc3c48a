import logging

_log = logging.getLogger("TaskHelpers")

# Every task handed to handleTaskResultShouldStop, in the order they finished.
finishedTasks = []


def _taskName(task):
    getName = getattr(task, "get_name", None)
    return getName() if getName is not None else repr(task)


def handleTaskResultShouldStop(task):
    """Done callback: True when the task failed or was cancelled, False when it completed."""
    finishedTasks.append(task)
    if task.cancelled():
        _log.error("Task %s was cancelled", _taskName(task))
        return True
    # Reading the exception marks it retrieved, so the loop does not complain later.
    exc = task.exception()
    if exc is not None:
        _log.error("Task %s raised %r", _taskName(task), exc, exc_info=exc)
        return True
    return False

"""The warning log that all processes of the application share.

The stand-in keeps every text in `sharedWarnings` (cleared in place by `reset()`) and also logs it
as a warning on the logger "SharedWarnings".
"""
import logging

_log = logging.getLogger("SharedWarnings")

sharedWarnings = []


def logToWarnings(text):
    sharedWarnings.append(text)
    _log.warning("%s", text)


def reset():
    sharedWarnings.clear()

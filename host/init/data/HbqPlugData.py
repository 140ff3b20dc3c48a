"""Plug descriptors of the controller hardware.

`HBQ_PLUG_COLLECTION` is a list, so a test may change it in place (or rebind the name where it
was imported).
"""
import enum
from typing import NamedTuple


class HbqPlugType(enum.Enum):
    AC = "AC"
    DC = "DC"


class HbqPlug(NamedTuple):
    name: str
    type: HbqPlugType


# The AC plugs are those whose energy meter sits on an SPI device in the shipped base configuration.
_AC_PLUGS = {"Plug2", "Plug5", "Plug6"}

HBQ_PLUG_COLLECTION = [
    HbqPlug("Plug%d" % number, HbqPlugType.AC if "Plug%d" % number in _AC_PLUGS else HbqPlugType.DC)
    for number in range(10)
]

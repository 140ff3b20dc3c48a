from dataclasses import dataclass
from typing import Any


@dataclass(kw_only=True)
class ConfigParameterChangedMsg:
    path: str
    value: Any

from dataclasses import dataclass
from typing import Any, List, Optional


@dataclass(kw_only=True)
class WriteToFile:
    path: Any  # pathlib.Path or str
    data: Any  # str for the text modes, bytes for the binary one
    mode: Any  # utils.io.FileWritingMode.FileWritingMode


@dataclass(kw_only=True)
class ShutdownExecutionNotificationMsg:
    reason: Optional[str] = None


@dataclass(kw_only=True)
class UpdateAvailableLoggersMsg:
    processPid: Any
    availableLoggers: List[str]

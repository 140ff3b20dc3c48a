"""Carries out WriteToFile orders received through the router."""
import logging
import os
import pathlib
import stat
import tempfile

from messaging.messages.Application import WriteToFile
from utils.io.FileWritingMode import FileWritingMode

_log = logging.getLogger("FileWriter")


def _fsyncDirectory(directory):
    # Makes the rename itself survive a power cut, not only the file content.
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def writeAtomically(path, data, binary=False):
    """Replace path by data so that a reader sees the old or the new file, never a part."""
    path = pathlib.Path(path)
    directory = path.parent
    try:
        mode = stat.S_IMODE(os.stat(path).st_mode)
    except FileNotFoundError:
        mode = 0o644
    fd, tmpName = tempfile.mkstemp(dir=directory, prefix="." + path.name + ".", suffix=".tmp")
    try:
        if binary:
            f = os.fdopen(fd, "wb")
        else:
            # newline="" keeps the text exactly as given.
            f = os.fdopen(fd, "w", encoding="utf-8", newline="")
        with f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmpName, mode)
        os.replace(tmpName, path)
    except BaseException:
        try:
            os.unlink(tmpName)
        except FileNotFoundError:
            pass
        raise
    _fsyncDirectory(directory)


class FileWriter:
    def __init__(self, router):
        self.writtenPaths = []
        self._router = router
        router.register(WriteToFile, self._onWriteToFile)

    def _onWriteToFile(self, message):
        path = pathlib.Path(message.path)
        mode = message.mode
        if mode is FileWritingMode.WRITE_TEXT_OVERRIDE:
            writeAtomically(path, message.data)
        elif mode is FileWritingMode.WRITE_BINARY_OVERRIDE:
            writeAtomically(path, message.data, binary=True)
        elif mode is FileWritingMode.WRITE_TEXT_APPEND:
            with open(path, "a", encoding="utf-8", newline="") as f:
                f.write(message.data)
                f.flush()
                os.fsync(f.fileno())
        else:
            raise ValueError(f"unknown file writing mode {mode!r}")
        _log.debug("Wrote %s (%s)", path, mode.name)
        self.writtenPaths.append(path)

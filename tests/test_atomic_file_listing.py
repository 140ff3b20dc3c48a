"""The atomic writer over a directory listing that fails part-way, as the 32-bit readdir fails on
an entry whose inode number or offset does not fit: the search for abandoned temporary files stops
at the failure, takes nothing listed after it, and the write goes on."""
import errno
import json

import pytest

probe = pytest.importorskip("_atomic_file_probe")

NAME = "config.json"
ABANDONED = {".{}.4242.{}.tmp".format(NAME, serial) for serial in range(6)}


@pytest.fixture
def directory(tmp_path):
    """A directory holding the file, the temporaries of killed writes of it and another file."""
    (tmp_path / NAME).write_text('{"old": true}')
    for name in ABANDONED:
        (tmp_path / name).write_text("{")
    (tmp_path / "other.json").write_text("{}")
    return tmp_path


def temporaries(directory):
    return {p.name for p in directory.iterdir() if p.name.endswith(".tmp")}


@pytest.mark.parametrize("error", [errno.EOVERFLOW, errno.EIO])
@pytest.mark.parametrize("entries", [0, 1, 5])
def test_a_listing_that_fails_keeps_what_it_did_not_list_and_the_write_goes_on(directory, entries, error):
    listed = probe.replace(directory / NAME, b'{"a": 1}', entries, error)
    assert len(listed) == entries
    assert json.loads((directory / NAME).read_text()) == {"a": 1}
    assert temporaries(directory) == ABANDONED - set(listed)
    assert (directory / "other.json").read_text() == "{}"


@pytest.mark.parametrize("entries, error", [
    (None, 0),                # read to the end
    (100, errno.EOVERFLOW),   # the end comes before the failure
    (0, errno.EOVERFLOW),
    (3, errno.EIO),
])
def test_the_search_tells_a_failed_read_from_the_end_of_the_directory(directory, entries, error):
    result, listed = probe.removeAbandoned(directory, NAME, entries, error)
    complete = entries is None or entries > len(listed)
    assert result == (0 if complete else error)
    if complete:
        assert ABANDONED <= set(listed)
    assert temporaries(directory) == ABANDONED - set(listed)


def test_a_directory_that_cannot_be_opened_is_reported_and_left_alone(tmp_path):
    assert probe.removeAbandoned(tmp_path / "missing", NAME, None, 0) == (errno.ENOENT, [])


@pytest.mark.parametrize("arguments, raised", [
    (("{}", 0, 0), TypeError),
    ((b"{}", -1, 0), ValueError),
    ((b"{}", "0", 0), TypeError),
    ((b"{}", 0, -5), ValueError),
    ((b"{}", 0, 2 ** 70), OverflowError),
])
def test_the_probe_refuses_what_it_cannot_use(tmp_path, arguments, raised):
    with pytest.raises(raised):
        probe.replace(tmp_path / NAME, *arguments)
    assert not (tmp_path / NAME).exists()

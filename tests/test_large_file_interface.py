"""Every built module uses the 64-bit file interface: it imports no file call by the name whose
32-bit form fails with EOVERFLOW on a large file, or on a file system with 64-bit inode numbers
or directory offsets, on a 32-bit target. Read from the modules' dynamic symbol tables."""
import pathlib
import struct

import config

# File calls that have a 64-bit form beside them (open64, readdir64, ...).
NARROW_FILE_CALLS = {
    "open", "openat", "creat", "__open_2", "__openat_2", "fopen", "freopen", "tmpfile",
    "stat", "fstat", "lstat", "fstatat", "__xstat", "__fxstat", "__lxstat", "__fxstatat",
    "statfs", "fstatfs", "statvfs", "fstatvfs",
    "readdir", "readdir_r", "scandir", "scandirat", "alphasort", "versionsort", "getdirentries",
    "glob", "globfree", "ftw", "nftw",
    "lseek", "pread", "pwrite", "preadv", "pwritev", "preadv2", "pwritev2", "truncate", "ftruncate",
    "fseeko", "ftello", "fgetpos", "fsetpos", "mmap", "lockf", "fcntl",
    "posix_fadvise", "posix_fallocate", "fallocate", "sendfile", "getrlimit", "setrlimit", "prlimit",
}

SHT_DYNSYM = 11
SHN_UNDEF = 0


def imported_symbols(path):
    """The names of the undefined symbols in the dynamic symbol table of the ELF file at `path`."""
    data = path.read_bytes()
    assert data[:4] == b"\x7fELF", path
    order = "<" if data[5] == 1 else ">"
    if data[4] == 2:  # 64-bit
        (table,) = struct.unpack_from(order + "Q", data, 0x28)
        size, count = struct.unpack_from(order + "HH", data, 0x3A)
        section, symbol, name_of, index_of = order + "IIQQQQIIQQ", order + "IBBHQQ", 0, 3
    else:
        (table,) = struct.unpack_from(order + "I", data, 0x20)
        size, count = struct.unpack_from(order + "HH", data, 0x2E)
        section, symbol, name_of, index_of = order + "IIIIIIIIII", order + "IIIBBH", 0, 5
    sections = [struct.unpack_from(section, data, table + i * size) for i in range(count)]
    names = set()
    for _, kind, _, _, offset, length, link, _, _, entry in sections:
        if kind != SHT_DYNSYM:
            continue
        strings = sections[link][4]
        for at in range(offset, offset + length, entry):
            fields = struct.unpack_from(symbol, data, at)
            if fields[index_of] == SHN_UNDEF and fields[name_of]:
                start = strings + fields[name_of]
                names.add(data[start:data.index(b"\0", start)].decode())
    return names


def built_modules():
    package = pathlib.Path(config.__path__[0])
    # The package's modules and the test-only modules installed beside it.
    return sorted(package.rglob("*.so")) + sorted(package.parent.glob("_*_probe*.so"))


def test_no_module_imports_a_file_call_by_its_32_bit_name():
    modules = built_modules()
    assert len(modules) >= 16
    imported = {module.name: imported_symbols(module) for module in modules}
    narrow = {name: sorted(symbols & NARROW_FILE_CALLS) for name, symbols in imported.items()}
    assert {name: calls for name, calls in narrow.items() if calls} == {}
    # The table was read: the writer's directory listing is there, by its 64-bit name.
    assert "readdir64" in set().union(*imported.values())

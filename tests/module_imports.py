"""The built extension modules (the package's and the test-only ones beside it) and the functions
each imports, read from its ELF dynamic symbol table (32- or 64-bit, either byte order), so that
no tool of the build host is needed to read a module built for another architecture."""
import pathlib
import struct

import config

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

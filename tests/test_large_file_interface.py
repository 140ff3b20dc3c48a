"""Every built module uses the 64-bit file interface: it imports no file call by the name whose
32-bit form fails with EOVERFLOW on a large file, or on a file system with 64-bit inode numbers
or directory offsets, on a 32-bit target. Read from the modules' dynamic symbol tables."""
from module_imports import built_modules, imported_symbols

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


def test_no_module_imports_a_file_call_by_its_32_bit_name():
    modules = built_modules()
    assert len(modules) >= 16
    imported = {module.name: imported_symbols(module) for module in modules}
    narrow = {name: sorted(symbols & NARROW_FILE_CALLS) for name, symbols in imported.items()}
    assert {name: calls for name, calls in narrow.items() if calls} == {}
    # The table was read: the writer's directory listing is there, by its 64-bit name.
    assert "readdir64" in set().union(*imported.values())

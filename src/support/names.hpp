// Tables of interned names: the attribute, key and module-level names, keyword-name tuples and
// fixed texts that a module passes on its calls, created once and kept for the life of the process.
//
// A table is a plain struct of `PyObject*` fields, each named for what it holds, at namespace
// scope, and one function that fills every field by name:
//
//     struct ModuleNames {
//         PyObject* asyncio;
//         PyObject* json;
//     };
//     support::NameTable<ModuleNames> moduleNames;
//
//     void fillModuleNames(ModuleNames& n) {
//         n.asyncio = support::intern("asyncio");
//         n.json = support::intern("json");
//     }
//
// The module body calls `moduleNames.fill(fillModuleNames)`; the code reads `moduleNames.asyncio`
// at a fixed address, with no check at the use.
#pragma once

#include <type_traits>

namespace support {

// The first execution of the module fills the table; later ones (the module imported again after
// its removal from sys.modules) share it. The fill writes into a fresh table that is copied into
// place only once every entry exists, so a fill that fails leaves this table empty, and unused,
// since the module's execution fails with it; the next execution fills it again. The entries are
// references that are never released: no static destructor touches the interpreter once it has
// gone.
template <class Table>
class NameTable : public Table {
    static_assert(std::is_trivially_copyable_v<Table> && std::is_trivially_destructible_v<Table>,
                  "a name table holds plain pointers");

public:
    constexpr NameTable() : Table{}, filled_(false) {}
    NameTable(const NameTable&) = delete;
    NameTable& operator=(const NameTable&) = delete;

    // Runs `fillTable(Table&)` unless the table is filled already.
    template <class Fill>
    void fill(Fill&& fillTable) {
        if (filled_) return;
        Table fresh{};
        fillTable(fresh);
        static_cast<Table&>(*this) = fresh;
        filled_ = true;
    }

private:
    bool filled_;
};

}  // namespace support

// The module's constants and the two key maps, each new prefix built from the section constants
// as the module is loaded.
#include "config/migration/UpgradeToYRB/yrb.hpp"

namespace yrb {
namespace {

// Holds the two rename tables as plain constant rows and turns them into Python dicts when the
// module is loaded. Each row names a section by enumerator, and its text is looked up only when
// the dict is built, so the section texts are spelled in one place, addConstants. From there one
// SectionTexts goes both into the module's constants and through keyMap, which asks newPrefix for
// the value of each row. The finished dicts hold joined strings, so rebinding a constant such as
// SYSTEM later does not change them. texts.slash has to be filled before addConstants runs,
// because the pricing paths are joined with it.
enum class Section { None, DeviceDetails, System, Dispenser, PowerStack, ControlHub, Ocpp, DispenserPricing };

// A row of a key map: the old path prefix; the new one, a section followed by a suffix, or null.
struct KeyMapRow {
    // Becomes the dict key as it stands, without a trailing slash.
    const char* oldPrefix;
    // Section::None gives the prefix the value None instead of a new path.
    Section section;
    // Starts with "/" unless it is empty, since newPrefix joins it to the section text without a
    // separator. An empty suffix maps the old prefix to the section itself; null appears only
    // together with Section::None.
    const char* suffix;
};

// Where one prefix begins another, the shorter one stands first and its exceptions follow; the
// dict keeps this order, so a new row belongs after the general row it refines. For instance,
// "PowerUnits" goes to the power stack section, "PowerUnits/PowerUnitAC0" to None, and
// "PowerUnits/PowerUnitAC0/PhaseMapping" to "Dispenser/Plugs/Plug2/PhaseMapping". Several old
// prefixes may share a target, as the three Tariff1 rows do.
constexpr KeyMapRow kChargeboxRows[] = {
    {"Authentication", Section::Dispenser, "/Auth"},
    {"Authentication/ServicePassword", Section::System, "/ServicePassword"},
    {"Authentication/ProtectServiceMenu", Section::System, "/ProtectServiceMenu"},
    {"Device/AmbientLight", Section::Dispenser, "/AmbientLight"},
    {"Device/AmbientLight/AmbientLightSensor/Threshold", Section::Dispenser, "/AmbientLight/LightSensorThreshold"},
    {"Device/AmbientLight/TimeProfile/Profile", Section::Dispenser, "/AmbientLight/TimeProfile"},
    {"Device/AmbientLight/SunCycle/OnOffset", Section::Dispenser, "/AmbientLight/SunCycleOnOffset"},
    {"Device/AmbientLight/SunCycle/OffOffset", Section::Dispenser, "/AmbientLight/SunCycleOffOffset"},
    {"Device/HalvorMaster", Section::System, "/HalvorMaster"},
    {"Device/ConfiguredLanguages", Section::Dispenser, "/ConfiguredLanguages"},
    {"Device/ClimateControl", Section::System, "/CabinetClimate"},
    {"Device/ExtensionTemp", Section::System, "/ExtensionTemp"},
    {"Device/GridCurrent", Section::ControlHub, "/LoadManagement/GridCurrent"},
    {"Device/Language", Section::Dispenser, "/Language"},
    {"Device/Location", Section::System, "/Location"},
    {"Device/MeterControl", Section::System, "/EnableMeterControl"},
    {"Device/NtpServer", Section::System, "/NtpServer"},
    {"Device/Role", Section::System, "/Role"},
    {"Device/Serial", Section::DeviceDetails, ""},
    {"Device/TimeZone", Section::System, "/TimeZone"},
    {"Device/Type", Section::DeviceDetails, "/Type"},
    {"Device/Variant", Section::DeviceDetails, "/Variant"},
    {"Device/TokenReader", Section::Dispenser, "/TokenReader"},
    {"Device/EichrechtCompliantOperation", Section::Dispenser, "/EichrechtCompliantOperation"},
    {"Interfaces/MobileBroadband", Section::System, "/MobileBroadband"},
    {"Interfaces/VPN", Section::System, "/VPN"},
    {"Interfaces/Network", Section::System, "/LAN"},
    {"Interfaces/QLM", Section::ControlHub, "/QLM"},
    {"Interfaces/QLM/ConsumptionDiffIntegralThreshold", Section::ControlHub, "/QLM/ConsumptDiffIntegralThreshold"},
    {"Interfaces/Syslog", Section::System, "/Syslog"},
    {"Interfaces/IO", Section::System, "/IO"},
    {"Interfaces/LED/StateIndication", Section::Dispenser, "/StatusLight"},
    {"Interfaces/PWM", Section::System, "/PWM"},
    {"Interfaces/Modbus", Section::Dispenser, "/Modbus"},
    {"Interfaces/REST", Section::System, "/REST"},
    {"LogManager", Section::System, "/LogManager"},
    {"LogManager/NetworkPacketCapture", Section::Dispenser, "/NetworkPacketCapture"},
    {"OCPP", Section::Ocpp, ""},
    {"Plugs", Section::Dispenser, "/Plugs"},
    {"Plugs/Plug0/PowerUnits", Section::None, nullptr},
    {"Plugs/Plug1/PowerUnits", Section::None, nullptr},
    {"Plugs/Plug2/PowerUnits", Section::None, nullptr},
    {"Plugs/Plug3/PowerUnits", Section::None, nullptr},
    {"Plugs/Plug4/PowerUnits", Section::None, nullptr},
    {"Plugs/Plug5/PowerUnits", Section::None, nullptr},
    {"Plugs/Plug6/PowerUnits", Section::None, nullptr},
    {"Plugs/Plug7/PowerUnits", Section::None, nullptr},
    {"Plugs/Plug8/PowerUnits", Section::None, nullptr},
    {"Plugs/Plug9/PowerUnits", Section::None, nullptr},
    {"PowerUnits", Section::PowerStack, ""},
    {"PowerUnits/MaxFanSpeed", Section::System, "/CabinetClimate/MaxDutyCycle"},
    {"PowerUnits/PowerUnitAC0", Section::None, nullptr},
    {"PowerUnits/PowerUnitAC0/MaxOutputACCurrent", Section::Dispenser, "/Plugs/Plug2/MaxOutputCurrent"},
    {"PowerUnits/PowerUnitAC0/PhaseMapping", Section::Dispenser, "/Plugs/Plug2/PhaseMapping"},
    {"PowerUnits/PowerUnitAC1", Section::None, nullptr},
    {"PowerUnits/PowerUnitAC1/MaxOutputACCurrent", Section::Dispenser, "/Plugs/Plug5/MaxOutputCurrent"},
    {"PowerUnits/PowerUnitAC1/PhaseMapping", Section::Dispenser, "/Plugs/Plug5/PhaseMapping"},
    {"PowerUnits/PowerUnitAC2", Section::None, nullptr},
    {"PowerUnits/PowerUnitAC2/MaxOutputACCurrent", Section::Dispenser, "/Plugs/Plug6/MaxOutputCurrent"},
    {"PowerUnits/PowerUnitAC2/PhaseMapping", Section::Dispenser, "/Plugs/Plug6/PhaseMapping"},
    {"PowerUnits/PowerUnitAC3", Section::None, nullptr},
    {"PowerUnits/PowerUnitAC3/MaxOutputACCurrent", Section::Dispenser, "/Plugs/Plug7/MaxOutputCurrent"},
    {"PowerUnits/PowerUnitAC3/PhaseMapping", Section::Dispenser, "/Plugs/Plug7/PhaseMapping"},
    {"Pricing", Section::DispenserPricing, ""},
    {"Pricing/Tariff1/Basic", Section::DispenserPricing, "/Tariff1"},
    {"Pricing/Tariff1/Discount", Section::DispenserPricing, "/Tariff1"},
    {"Pricing/Tariff1/Overstay", Section::DispenserPricing, "/Tariff1"},
    {"Pricing/Tariff2/Basic", Section::DispenserPricing, "/Tariff2"},
    {"Pricing/Tariff2/Discount", Section::DispenserPricing, "/Tariff2"},
    {"Pricing/Tariff2/Overstay", Section::DispenserPricing, "/Tariff2"},
    {"PaymentTerminal", Section::Dispenser, "/PaymentTerminal"},
    {"UserInterface", Section::Dispenser, "/UI"},
};

// Seven of these prefixes also stand in kChargeboxRows with the same target, so moving one of them
// in a single table makes the two layouts differ. The rows for MergedPowerUnits,
// EnableDynamicSwitching and ConfiguredPowerUnit exist only here.
constexpr KeyMapRow kPowerSinkRows[] = {
    {"PowerUnits", Section::PowerStack, ""},
    {"PowerUnits/MergedPowerUnits", Section::None, nullptr},
    {"PowerUnits/EnableDynamicSwitching", Section::None, nullptr},
    {"PowerUnits/ConfiguredPowerUnit", Section::PowerStack, "/ConfiguredPowerUnits"},
    {"PowerUnits/MaxFanSpeed", Section::System, "/CabinetClimate/MaxDutyCycle"},
    {"LogManager", Section::System, "/LogManager"},
    {"Device/ExtensionTemp", Section::System, "/ExtensionTemp"},
    {"Interfaces/Syslog", Section::System, "/Syslog"},
    {"Interfaces/PWM", Section::System, "/PWM"},
    {"Interfaces/QLM", Section::ControlHub, "/QLM"},
};

struct SectionTexts {
    // Filled by position in addConstants. All members have the same type, so a changed order here
    // would compile and silently send rows to the wrong section.
    py::object deviceDetails, system, dispenser, powerStack, controlHub, ocpp, pricing;

    // Joins section text and suffix into a new string: System with "/LAN" gives "System/LAN", and
    // Device/Serial, with its empty suffix, gives just "DeviceDetails". With that pair renameKeys
    // turns "Device/Serial/Serial" into "DeviceDetails/Serial".
    py::object newPrefix(const KeyMapRow& row) const {
        // Built before the switch for every row, so a null suffix has to be replaced first; a
        // Python string cannot be made from a null pointer.
        py::str suffix(row.suffix == nullptr ? "" : row.suffix);
        switch (row.section) {
            case Section::None: return py::none();
            case Section::DeviceDetails: return concat(deviceDetails.ptr(), suffix.ptr());
            case Section::System: return concat(system.ptr(), suffix.ptr());
            case Section::Dispenser: return concat(dispenser.ptr(), suffix.ptr());
            case Section::PowerStack: return concat(powerStack.ptr(), suffix.ptr());
            case Section::ControlHub: return concat(controlHub.ptr(), suffix.ptr());
            case Section::Ocpp: return concat(ocpp.ptr(), suffix.ptr());
            // The one section that lies inside another: the path is put together from two section
            // texts, so "/Tariff1" becomes "Dispenser/Pricing/Tariff1".
            case Section::DispenserPricing: {
                py::object path = concat(concat(dispenser.ptr(), texts.slash).ptr(), pricing.ptr());
                return concat(path.ptr(), suffix.ptr());
            }
        }
        // Each enumerator returns inside the switch, so this is reached only by a value outside
        // the enumeration.
        return py::none();
    }
};

// N is deduced from the table, so rows can be added or removed without keeping a count.
template <size_t N>
py::dict keyMap(const KeyMapRow (&rows)[N], const SectionTexts& sections) {
    py::dict map;
    // Insertion order is row order. If an old prefix were listed twice, the later row's target
    // would win but keep the position of the first.
    for (const KeyMapRow& row : rows) map[py::str(row.oldPrefix)] = sections.newPrefix(row);
    return map;
}

}  // namespace

using support::internedText;

void addConstants(support::ModuleBuilder& m) {
    // The order must be that of the members of SectionTexts: deviceDetails, system, dispenser,
    // powerStack, controlHub, ocpp, pricing.
    SectionTexts sections{internedText("DeviceDetails"), internedText("System"),     internedText("Dispenser"),
                          internedText("PowerStage"),    internedText("ControlHub"), internedText("OCPP"),
                          internedText("Pricing")};
    m.add("DEVICE_DETAILS", sections.deviceDetails);
    m.add("SYSTEM", sections.system);
    m.add("DISPENSER", sections.dispenser);
    // The text behind this constant is "PowerStage", so paths moved to this section start with
    // "PowerStage" and not with the constant's name.
    m.add("POWER_STACK", sections.powerStack);
    m.add("CONTROL_HUB", sections.controlHub);
    m.add("OCPP", sections.ocpp);
    m.add("PRICING", sections.pricing);
    m.add("POWER_SINK_CONFIG", py::str("POWERSINK_config.json"));
    // These are the plugs to which kChargeboxRows moves the settings of PowerUnitAC0 to
    // PowerUnitAC3, in that order: unit 0 to Plug2, 1 to Plug5, 2 to Plug6 and 3 to Plug7. A
    // change to one list has to be made in the other.
    m.add("AC_PLUGS", py::make_tuple(py::str("Plug2"), py::str("Plug5"), py::str("Plug6"), py::str("Plug7")));
    m.add("POWER_STACK_DEVICES", py::make_tuple(py::str("quillon"), py::str("quillon 6")));
    m.add("CHARGEBOX_KEY_MAP", keyMap(kChargeboxRows, sections));
    m.add("POWERSINK_KEY_MAP", keyMap(kPowerSinkRows, sections));
}

}  // namespace yrb

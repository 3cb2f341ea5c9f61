// Settings files of arbitrary bytes. Each property restores into the buffer the library keeps
// for it (a heap block of exactly its size), as a registration or a restore point does; every
// restore answers one of the restore's codes.

#include "settings_files_fuzz.h"
#include "fuzz_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/toolkit_settings.h"

namespace {

constexpr int readWriteSaveRestore = 3 | 0x4000;
constexpr int devices = 4;

struct Property {
    const char* name;
    int count;
    int format;
};

// Traces, flags and spectra keep each slot's value in a companion file.
constexpr Property properties[] = {
    {"NUMBER", 1, 512}, {"NAME", 8, 516},  {"TRACE", 8, 512}, {"FLAGS", 4, 545}, {"U64", 1, 578},
    {"SHORT", 1, 513},  {"LABEL", 1, 521}, {"USTR", 1, 536},  {"TEXT", 1, 569},  {"PAIR", 1, 526},
    {"NAMED", 1, 522},  {"SPECT", 8, 540},
};
constexpr const char* stockAttributes[] = {"ZPOSITION", "DEVMASK", "DEVREGION", "DEVLOCATION", "DEVDESCRIPTION"};

int module(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

std::string settingsPath(const char* property)
{
    return fuzz_files::directory() + "home/MOD/" + property + "-settings.csv";
}

// The one file every settings file is a link to: an input is written once.
std::string inputPath()
{
    return fuzz_files::directory() + "input.csv";
}

// Companion files of slots 0 to 3: whole, one byte short, empty, missing.
void writeCompanions(const PropertyListStruct* entry)
{
    const std::size_t whole = entry->savedSize * static_cast<std::size_t>(GetFormatSize(entry->formatOut)) / devices;
    const std::vector<std::uint8_t> bytes(whole, 0x41);
    const std::string stem = settingsPath(entry->name);
    const std::string base = stem.substr(0, stem.size() - 4) + ".";
    fuzz_files::write(base + "0", bytes.data(), whole);
    fuzz_files::write(base + "1", bytes.data(), whole - 1);
    fuzz_files::write(base + "2", bytes.data(), 0);
}

void setUp()
{
    static const bool done = [] {
        const std::string home = fuzz_files::directory() + "home";
        const std::string logs = fuzz_files::directory() + "log";
        std::filesystem::create_directories(home + "/MOD");
        std::filesystem::create_directories(logs);
        setenv("FEC_HOME", home.c_str(), 1);
        setenv("FEC_LOG", logs.c_str(), 1);
        FUZZ_CHECK(InitSystemMutexSet() == 0);
        SetRunAsServer();
        fixFecRepository();
        gSystemRunningStandAlone = -1;
        FUZZ_CHECK(RegisterEquipmentModule("MOD", "MOD", devices, module, nullptr, nullptr, 0, nullptr) == 0);
        for (const char* name : {"A", "B", "C"})
            FUZZ_CHECK(RegisterDeviceName("MOD", name, name[0] - 'A') == 0);
        for (const Property& p : properties) {
            FUZZ_CHECK(RegisterProperty("MOD", p.name, p.count, p.format, readWriteSaveRestore, p.name) >= 0);
            const PropertyListStruct* entry = GetPropertyListStructEx("MOD", p.name, nullptr, lookupSaveRestore);
            FUZZ_CHECK(entry != nullptr && entry->savedValues != nullptr);
            if (p.count > 1 && p.format != 516)
                writeCompanions(entry);
        }
        fuzz_files::write(inputPath(), nullptr, 0);
        for (const Property& p : properties)
            std::filesystem::create_hard_link(inputPath(), settingsPath(p.name));
        for (const char* name : stockAttributes)
            std::filesystem::create_hard_link(inputPath(), settingsPath(name));
        return true;
    }();
    (void)done;
}

bool restoresWith(int cc)
{
    // 0, no rows (59), a device beyond the buffer (35), or what the module answered.
    return cc == 0 || cc == 59 || cc == 35;
}

} // namespace

bool settings_files::restore(const std::uint8_t* data, std::size_t size)
{
    setUp();
    fuzz_files::write(inputPath(), data, size);

    bool number = false;
    for (const Property& p : properties) {
        PropertyListStruct* entry = GetPropertyListStructEx("MOD", p.name, nullptr, lookupSaveRestore);
        const int cc = _RestorePropertyValues("MOD", p.name, entry->savedValues, entry->formatOut,
                                              static_cast<int>(entry->savedSize), 0);
        FUZZ_CHECK(restoresWith(cc));
        if (p.format == 512 && p.count == 1)
            number = cc == 0;
    }
    ExportListItem* item = getExportListItem("MOD");
    for (const char* name : stockAttributes) {
        const int cc = RestoreStockPropertyValues(item, name);
        FUZZ_CHECK(cc == 0 || cc == 50 || cc == 35);
    }
    return number;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 1 << 16)
        return 0;
    settings_files::restore(data, size);
    return 0;
}

/*
 * Assigns region codes to a module's devices by matching their names against pattern rules.
 * applyRegionRules drives it: getRegionRules loads the module's CSV file, merges in what
 * getRegionRulesFromCAS supplies, sorts and writes the file back, and then named devices get the
 * code of their first matching rule. Lookups stop at the first hit, so the sort by pattern length
 * decides which rule wins. The rule table is heap memory held by the module's export entry and is
 * loaded only while that pointer is null.
 */
#include "vask/srvdbase_regions.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "srvdbase_devregistry.h"
#include "srvdbase_neighbours.h"
#include "runtime/syslib_replace_file.h"
#include "vask/dbtools.h"
#include "vask/load_order.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_wildcards.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"

namespace {

// Means no region found, so a rule with code 255 cannot be told from a miss.
constexpr int noRegion = 255;
constexpr const char* rulesFile = "regionrules.csv";

int gIgnoreRegionRules = 0;

VASK_LOAD_FIRST CsvColumn regionRuleColumns[] = {
    {"PATTERN", "0", -1, 516, 64, offsetof(RgnRule, pattern), nullptr, 0},
    {"REGION", "0", -1, 516, 16, offsetof(RgnRule, region), nullptr, 0},
    {"CODE", "0", -1, 515, 1, offsetof(RgnRule, code), nullptr, 0},
};
// One descriptor serves all modules: the record count of a read is left here and must be taken
// before the next read.
VASK_LOAD_FIRST CsvDb csvRegionRulesDb = {regionRuleColumns, 3, 0, csvStdInit, csvStdIterator, csvStdExit,
                                          0,                 nullptr, sizeof(RgnRule), 0};

ExportListItem* moduleOf(const char* module)
{
    return module != nullptr ? getExportListItem(module) : nullptr;
}

std::string localNameOf(const ExportListItem* item)
{
    return std::string(item->localName, strnlen(item->localName, 6));
}

std::string textOf(const char* field, std::size_t width)
{
    return std::string(field, strnlen(field, width));
}

bool isValid(const RgnRule& rule)
{
    return rule.region[0] != '\0' && std::strncmp(rule.region, "0", sizeof rule.region) != 0 && rule.code >= 0;
}

std::size_t patternLength(const RgnRule& rule)
{
    return strnlen(rule.pattern, sizeof rule.pattern);
}

// Updates the rules the table has and adds those it lacks, in CAS order; those with an empty
// pattern are passed over. 0, or 60 when the table could not grow.
int mergeCasRules(ExportListItem* item, const RgnRule* rules, int count)
{
    const std::string module = localNameOf(item);
    int missing = 0;
    for (int i = 0; i < count; ++i) {
        // Updates a known pattern in place and answers 2 for an unknown one. The count is an upper
        // bound: a new pattern listed twice counts 2, though the second pass adds it once.
        const int merged = chkInRegionsList(module.c_str(), &rules[i]);
        missing += merged == 2 && rules[i].pattern[0] != '\0';
    }
    if (missing == 0)
        return 0;
    // Held apart from item->regionRules, because a failed realloc leaves the old table valid and
    // still in use.
    auto* grown = static_cast<RgnRule*>(
        std::realloc(item->regionRules, static_cast<std::size_t>(item->numRegionRules + missing) * sizeof(RgnRule)));
    if (grown == nullptr) {
        feclogEx(2, "could not reallocate device regions area!");
        return 60;
    }
    item->regionRules = grown;
    for (int i = 0; i < count; ++i) {
        if (rules[i].pattern[0] == '\0')
            continue;
        bool present = false;
        // numRegionRules grows as rules are added, so this search also sees those just appended
        // and no pattern is added twice.
        for (int j = 0; j < item->numRegionRules && !present; ++j)
            present = strncasecmp(item->regionRules[j].pattern, rules[i].pattern, sizeof rules[i].pattern) == 0;
        if (!present)
            item->regionRules[item->numRegionRules++] = rules[i];
    }
    return 0;
}

} // namespace

// "MOD1" and "regionrules.csv" give "MOD1/regionrules.csv"; with inModule 0 or no module the
// result is just the file name. The buffer is per thread, and that thread's next call overwrites
// it.
const char* makeDbFileName(const char* module, const char* file, int inModule)
{
    static thread_local char name[dbFileNameSize];
    if (inModule && module != nullptr)
        std::snprintf(name, sizeof name, "%.6s%c%s", module, '/', file != nullptr ? file : "");
    else
        std::snprintf(name, sizeof name, "%s", file != nullptr ? file : "");
    return name;
}

void SetIgnoreRegionRules(int flag)
{
    gIgnoreRegionRules = flag;
}

int getRegionRulesFromFile(const char* module)
{
    ExportListItem* item = moduleOf(module);
    if (item == nullptr)
        return 86;
    // Loading again would drop the only pointer to the present table.
    if (item->regionRules != nullptr)
        return 135;
    const std::string name = localNameOf(item);
    void* read = nullptr;
    const int cc = csvReadFile(fecDbPath, makeDbFileName(name.c_str(), rulesFile, -1), &csvRegionRulesDb, &read);
    if (cc != 0 || read == nullptr) {
        std::free(read);
        return cc != 0 ? cc : 66;
    }
    // The entry takes over the buffer, which must come from malloc because mergeCasRules may
    // realloc it.
    item->regionRules = static_cast<RgnRule*>(read);
    item->numRegionRules = csvRegionRulesDb.numRecords;
    feclog("file %s found", makeDbFileName(name.c_str(), rulesFile, -1));
    return 0;
}

// Returns 0 for no change, 1 for a rule updated in place and 2 for a pattern the table lacks. A
// missing module or rule also gives 0. Patterns ignore case, but a region differing only in case
// counts as changed.
int chkInRegionsList(const char* module, const RgnRule* rule)
{
    ExportListItem* item = moduleOf(module);
    if (item == nullptr || rule == nullptr)
        return 0;
    for (int i = 0; i < item->numRegionRules; ++i) {
        RgnRule& known = item->regionRules[i];
        if (strncasecmp(known.pattern, rule->pattern, sizeof known.pattern) != 0)
            continue;
        int changed = 0;
        if (std::strncmp(known.region, rule->region, sizeof known.region) != 0) {
            std::memcpy(known.region, rule->region, sizeof known.region);
            changed = 1;
        }
        if (known.code != rule->code) {
            known.code = rule->code;
            changed = 1;
        }
        return changed;
    }
    return 2;
}

int sortDeviceRegions(const char* module)
{
    ExportListItem* item = moduleOf(module);
    if (item == nullptr || item->regionRules == nullptr)
        return 0;
    RgnRule* rules = item->regionRules;
    bool changed = false;
    int kept = 0;
    // Packs valid rules to the front in their order; kept never passes i, so nothing unread is
    // overwritten.
    for (int i = 0; i < item->numRegionRules; ++i)
        if (isValid(rules[i]))
            rules[kept++] = rules[i];
    changed = kept != item->numRegionRules;
    item->numRegionRules = kept;
    // A stable selection: among equal lengths the earlier rule stays first.
    for (int i = 0; i < kept; ++i) {
        int longest = i;
        for (int j = i + 1; j < kept; ++j)
            if (patternLength(rules[j]) > patternLength(rules[longest]))
                longest = j;
        if (longest == i)
            continue;
        // Shifting the rules between instead of swapping keeps equal lengths in order. Lengths 2,
        // 5, 3 become 5, 2, 3 and then 5, 3, 2, so a specific pattern is tried before a short
        // catch-all.
        const RgnRule moved = rules[longest];
        std::memmove(&rules[i + 1], &rules[i], static_cast<std::size_t>(longest - i) * sizeof(RgnRule));
        rules[i] = moved;
        changed = true;
    }
    return changed ? -1 : 0;
}

int dumpRegionRulesToFile(const char* module)
{
    ExportListItem* item = moduleOf(module);
    if (item == nullptr)
        return 86;
    if (item->regionRules == nullptr || item->numRegionRules == 0)
        return 164;
    char path[dbFileNameSize];
    if (fixDbFileName(path, localNameOf(item).c_str(), rulesFile, 0) != 0)
        return 21;
    std::string text = "Pattern, Region, Code\n";
    for (int i = 0; i < item->numRegionRules; ++i) {
        const RgnRule& rule = item->regionRules[i];
        if (!isValid(rule))
            continue;
        // The longest line is 64 + 16 characters, two separators of 2, up to 11 for the number and
        // a newline: 96 characters in 112 bytes.
        char line[64 + 16 + 32];
        std::snprintf(line, sizeof line, "%.64s, %.16s, %d\n", rule.pattern, rule.region, rule.code);
        text += line;
    }
    return replaceFileContents(path, text) == 0 ? 0 : 21;
}

// Once the CAS fetch is reached its result is returned, unless memory runs out; rules from the
// file stay in use when the fetch fails.
int getRegionRules(ExportListItem* item)
{
    if (item == nullptr)
        return 86;
    if (gIgnoreRegionRules || gIsCentralAlarmServer)
        return 164;
    if (item->regionRules != nullptr)
        return 135;
    if (item->context[0] == '\0' && gDeviceContext[0] == '\0')
        return 16;
    const std::string module = localNameOf(item);
    bool rewrite = false;
    // The file comes first so that CAS rules override matching patterns in it, while rules known
    // only to the file remain.
    const bool fromFile = getRegionRulesFromFile(module.c_str()) == 0;
    if (fromFile && sortDeviceRegions(module.c_str()))
        rewrite = true;
    RgnRule* casRules = nullptr;
    int casCount = 0;
    const int cc = getRegionRulesFromCAS(module.c_str(), &casRules, &casCount);
    if (cc == 0) {
        if (fromFile) {
            const int merged = mergeCasRules(item, casRules, casCount);
            if (merged != 0)
                return merged;
        } else if (casCount > 0) {
            // casRules points into the cache shared by modules, so the entry needs a copy of its
            // own.
            auto* copy = static_cast<RgnRule*>(std::malloc(static_cast<std::size_t>(casCount) * sizeof(RgnRule)));
            if (copy == nullptr) {
                feclogEx(2, "could allocate device regions area (%d items)!", casCount);
                return 60;
            }
            std::memcpy(copy, casRules, static_cast<std::size_t>(casCount) * sizeof(RgnRule));
            item->regionRules = copy;
            item->numRegionRules = casCount;
        }
        // Appended rules stand at the end whatever their length, and updated ones may have become
        // invalid.
        sortDeviceRegions(module.c_str());
        rewrite = true;
    }
    if (rewrite)
        dumpRegionRulesToFile(module.c_str());
    return cc;
}

int GetValidDeviceRegion(const char* module, const char* region)
{
    const ExportListItem* item = moduleOf(module);
    if (item == nullptr || region == nullptr || *region == '\0')
        return noRegion;
    for (int i = 0; i < item->numRegionRules; ++i)
        if (strncasecmp(item->regionRules[i].region, region, sizeof item->regionRules[i].region) == 0)
            return item->regionRules[i].code;
    return noRegion;
}

const char* GetRegionTag(const char* module, int code)
{
    static thread_local char tag[16 + 1];
    const ExportListItem* item = moduleOf(module);
    for (int i = 0; item != nullptr && i < item->numRegionRules; ++i)
        if (item->regionRules[i].code == code) {
            std::snprintf(tag, sizeof tag, "%.16s", item->regionRules[i].region);
            return tag;
        }
    return "unknown";
}

// A known region name wins, then the first matching pattern, then the module's default, which may
// itself be 255.
int GetRegionForDevice(const char* module, const char* region, const char* device)
{
    const ExportListItem* item = moduleOf(module);
    if (item == nullptr)
        return noRegion;
    const int code = GetValidDeviceRegion(module, region);
    if (code != noRegion)
        return code;
    if (device != nullptr && *device != '\0')
        for (int i = 0; i < item->numRegionRules; ++i) {
            const std::string pattern = textOf(item->regionRules[i].pattern, sizeof item->regionRules[i].pattern);
            if (wc_stricmp(pattern.c_str(), device) == 0)
                return item->regionRules[i].code;
        }
    return item->defaultRegion;
}

int applyRegionRules(ExportListItem* item)
{
    if (item == nullptr)
        return 86;
    if (gIgnoreRegionRules)
        return 164;
    // The result is not needed: without rules the devices still get the default region, and 135 on
    // a repeated call keeps the loaded table.
    getRegionRules(item);
    const std::string module = localNameOf(item);
    // Must precede the loop, since GetRegionForDevice falls back on it.
    item->defaultRegion = static_cast<std::int16_t>(
        GetValidDeviceRegion(module.c_str(), textOf(item->region, sizeof item->region).c_str()));
    if (vask::deviceTableOf(item) == nullptr)
        return 152;
    // The module names its devices and grows its table from its own threads: each name is read,
    // and its region written, under the attributes' lock in the table in force; the rules are
    // matched between the two.
    for (int i = 0; i < item->numDevices && i < vask::deviceCapacityOf(item); ++i) {
        const std::string name =
            vask::readDeviceSlot(item, i, [](const EqmDeviceEntry& slot) { return textOf(slot.name, 64); });
        if (name.empty())
            continue;
        const int region = GetRegionForDevice(module.c_str(), nullptr, name.c_str());
        vask::changeDeviceSlot(item, i, [&name, region](EqmDeviceEntry& slot) {
            // The device may have been renamed while the rules were matched without the lock; a
            // region worked out for the old name is then dropped.
            if (textOf(slot.name, 64) == name)
                vask::storeDeviceRegion(slot, region);
        });
    }
    return 0;
}

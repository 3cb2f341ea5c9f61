#ifndef VASK_SRVDBASE_REGIONS_H
#define VASK_SRVDBASE_REGIONS_H

// Region rules of a module: region names with their codes, and device-name patterns that
// place devices in regions. Read from <module>/regionrules.csv under the server home and
// merged with what the central alarm server ("CAS") of the module's context publishes.

#include <cstdint>

struct ExportListItem;

// One rule; the "RgnRule" structure on the wire (84 bytes). An empty region, region "0" or
// a negative code makes it invalid.
struct RgnRule {
    char pattern[64];
    char region[16];
    std::int32_t code;
};

// The module's file name (delimiter and name after at most 6 characters of the module when
// inModule is set), relative to the server home, in a per-thread buffer.
const char* makeDbFileName(const char* module, const char* file, int inModule);

// Loads the module's rules (file, then the CAS): the CAS fetch's code; 86, 164 (rules off,
// central alarm server), 135 (already loaded), 16 (no context), 60.
int getRegionRules(ExportListItem* item);
int getRegionRulesFromFile(const char* module);
// The CAS rules of the module's context (cached for one primary context at a time).
int getRegionRulesFromCAS(const char* module, RgnRule** rules, int* count);
// Merges a rule: 2 pattern not present, 1 present and changed, 0 present and unchanged.
int chkInRegionsList(const char* module, const RgnRule* rule);
// Drops invalid rules, orders the rest longest pattern first: -1 when anything changed.
int sortDeviceRegions(const char* module);
// Writes the valid rules to the module's file: 0, 21, 86, 164 (no rules).
int dumpRegionRulesToFile(const char* module);
// The code of a region name (16 characters, any case), 255 when unknown.
int GetValidDeviceRegion(const char* module, const char* region);
// The name of the first rule with the code, else "unknown".
const char* GetRegionTag(const char* module, int code);
// The code of the named region, else of the first rule matching the device, else the
// module's default.
int GetRegionForDevice(const char* module, const char* region, const char* device);
// Loads the rules and sets the module's default and every named device's code: 0, 86, 164, 152.
int applyRegionRules(ExportListItem* item);
void SetIgnoreRegionRules(int flag);

#endif

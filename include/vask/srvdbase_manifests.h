#ifndef VASK_SRVDBASE_MANIFESTS_H
#define VASK_SRVDBASE_MANIFESTS_H

// What a running server has registered: per module "prpmf.csv", "devmf.csv" and a members
// file per property with its own devices, in the module's cache directory; per host
// "fecmf.csv" in the address cache directory, listing every module any server of the host
// registered.

#include <cstdint>
#include <cstdio>
#include <string>

struct ExportListItem;
struct FecManifestRecord;

// A row of "devmf.csv", or of a members file (NAME and NUMBER only).
struct DeviceManifestRecord {
    char name[64];
    std::int32_t number;
    std::int32_t mask;
    std::int32_t region;
    float zPosition;
    char description[64];
    char location[64];
};

// A row of "prpmf.csv"; the alias is not read back.
struct PropertyManifestRecord {
    char name[64];
    char description[64];
    char alias[64];
    char deviceList[64];
    std::int32_t id;
};

// The file in the module's cache directory, else directly in the server home; null when
// neither opens.
FILE* getMfFile(const char* module, const char* mode, const char* fileName);
// Replaces the file found as getMfFile finds it with text in one step, so that a reader never
// sees a cut manifest: 0 or 21.
int replaceMfFile(const char* module, const char* fileName, const std::string& text);
// 0, 21 file error, 86 unknown module.
int dumpPropertiesManifest(const char* module, int logFlag);
int dumpDevicesManifest(const char* module, int logFlag);
// The rows (the caller's to free) and their count: 0, 20, or the reader's code.
int GetPropertiesFromManifest(const char* module, PropertyManifestRecord** rows, int* count);
// The device manifest, or the members file of a property with its own device list.
int GetDevicesFromManifest(const char* module, const char* property, DeviceManifestRecord** rows, int* count);

// Enters the module in the host's "fecmf.csv" (its row replaces one of the same export and
// context): 0, 20, 21, 56 no server name yet. Servers of the host update it one at a time.
int updateFecManifest(const char* localName);
void writeFecEntryToManifest(const FecManifestRecord* record, FILE* file);

#endif

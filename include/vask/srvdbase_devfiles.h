#ifndef VASK_SRVDBASE_DEVFILES_H
#define VASK_SRVDBASE_DEVFILES_H

// Devices of a module and device-name lists of single properties from the server's files
// (or "fec.xml"): names, numbers, masks, offline flags, z positions, texts, redirections,
// regions and device property lists.

struct EqmDeviceEntry;
struct DeviceFileRecord;

// -1 (default): look for a module's device files / a property's name lists.
extern int gScanForDeviceLists;
extern int gScanForNameLists;

// "devices.csv" in the module's directory (inModule) or the server home, or with perModule
// the module name in lower case, '-' and "devices.csv"; relative to the server home, in a
// per-thread buffer.
const char* makeDeviceFileName(const char* module, int inModule, int perModule);
// Reads a device file (relative to the server home): 0 with *rows (the caller's to free) and
// *count, or the reader's code.
int getDevicesFromFile(const char* fileName, DeviceFileRecord** rows, int* count);
// Without property: a new device table of count slots filled from the module's device file
// (null when there is none or it fails; the module's table is left alone). With property:
// a table whose name block is the property's device list; *found is its length.
EqmDeviceEntry* GetEqpDeviceNames(const char* module, const char* property, int count, int* found);
// Loads the write-access lists of slot number (-1: every device) from "<device>-users.csv"
// and "<device>-ipnets.csv", else the "device-default" files: 0, 35, 74, 86 or 152.
int GetDeviceAclInfo(const char* module, int number);

#endif

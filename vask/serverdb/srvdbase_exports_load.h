#ifndef VASK_SRVDBASE_EXPORTS_LOAD_H
#define VASK_SRVDBASE_EXPORTS_LOAD_H

struct ExportListItem;

// A module's device count and capacity are 16-bit: more devices are capped to this.
constexpr int mostModuleDevices = 32767;

// Fills the module's device table from its device files (a table of its capacity when none),
// builds the device hash and reads the module's alarm definitions.
void loadModuleDevices(ExportListItem* item);

#endif

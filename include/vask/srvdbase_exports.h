#ifndef VASK_SRVDBASE_EXPORTS_H
#define VASK_SRVDBASE_EXPORTS_H

// The registry of this process's equipment modules: one ExportListItem (syslib_exports.h)
// per module, newest first from ExportList.

#include <vector>

#include "vask/syslib_exports.h"
#include "vask/syslib_tasks.h"

struct DTYPE;

// A module's dispatch function; the reference form when the module was registered with one.
typedef int (*EqmFcn)(const char* device, const char* property, DTYPE* out, DTYPE* in, short access);
typedef int (*EqmRefFcn)(const char* device, const char* property, DTYPE* out, DTYPE* in, short access,
                         void* reference);
typedef void (*EqmInitFcn)();
typedef void (*EqmRefInitFcn)(void* reference);

extern ExportListItem* ExportList;
extern int gEqmListSize;
extern int EquipmentModulesInitialized;  // set once the engine initialised the modules
extern int ExportsRegistered;            // cleared by every module registration

// Registration of a module: completion code. A device count of 0 counts as 1; an interval
// below 1 ms becomes 1000.
int RegisterEquipmentModule(const char* exportName, const char* localName, int numDevices, EqmFcn eqm,
                            EqmInitFcn init, BkgTaskFcn background, int interval, EqmExitFcn exit);
// The same with a reference handed to the init, background and equipment functions (their
// reference forms).
int RegisterEquipmentModuleEx(const char* exportName, const char* localName, int numDevices, EqmRefFcn eqm,
                              EqmRefInitFcn init, BkgTaskArgFcn background, int interval, EqmExitFcn exit,
                              void* reference);
// The common core: the functions are of the reference forms when reference is given.
int _registerEquipmentModule(const char* exportName, const char* localName, int numDevices, void* eqm, void* init,
                             void* background, int interval, EqmExitFcn exit, void* reference);
// Creates the entry: the export name is bare or "/context[subsystem]/export". -1 while
// another call runs; 90, 20, 141, 74, or 0 (also when the module exists).
int RegisterExport(const char* exportName, const char* localName, int numDevices);
// Module "INTEQM" without functions, with devices named from names when given.
int RegisterServer(const char* exportName, int numDevices, const char* const* names);

// The module whose local name equals the first 6 characters of module (exactly); null
// means "INTEQM". Null when none is registered.
ExportListItem* getExportListItem(const char* module);
ExportListItem* GetExportListItem(const char* module);
ExportListItem* getExportListItemFromId(int moduleIndex);
// The same look-up with the entry held as a run holds its module (holdModuleForRun), taken
// while the entry is in the list: a removal meanwhile leaves it to the holder, whose
// releaseModuleOfRun frees it. For callers that read the entry after the look-up.
ExportListItem* holdExportListItem(const char* module);
// Every entry of the list, each held as above.
std::vector<ExportListItem*> holdEveryModule();
// The local name of registered module index (registry order), or null past the end.
const char* getExportedModuleName(int index);
// Local names of up to *count modules, newest first, into 8-byte slots; 20 or 0.
int GetEquipmentModuleList(char (*names)[8], int* count);
int GetNumberEquipmentModules();
// 86, 37 (negative or not below the capacity), or 0.
int AssignNumDevices(const char* module, int numDevices);
// The local name of the module exported under exportName (case ignored), or null.
const char* GetLocalName(const char* exportName);
// Stores the module's state-change function and starts the state trigger of its context with
// keyword (null: the default key): the trigger's code; 86 for an unknown module.
int RegisterStateChangeCallback(StateChangeFcn fn, const char* module, const char* keyword, void* reference);

// Calls the module's initialisation function (with its reference where it has one), then hands
// its alarms at the central alarm server off, unless this server is that one.
void runModuleInitialisation(ExportListItem* item);

#endif

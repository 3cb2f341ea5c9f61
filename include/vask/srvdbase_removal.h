#ifndef VASK_SRVDBASE_REMOVAL_H
#define VASK_SRVDBASE_REMOVAL_H

// Removing an equipment module with everything it owns, and freeing the server side at exit.

#include <cstdint>

struct ExportListItem;
struct PropertyListStruct;

// 0; 85 when the server mutex cannot be had within three system ticks; 86 for no such module.
// The module's background thread is stopped and joined before anything is freed; a module with
// contract runs out is freed as the last of them ends (below).
int RemoveEquipmentModule(const char* localName);
// RemoveEquipmentModule tried a few times, for a module that may be busy; a module that stays
// is logged at level 2 and its last code returned.
int tryRemoveEquipmentModule(const char* localName);
// A contract run in a thread of its own holds its module from its start, taken while the module
// is in ExportList, to its thread's end: a module removed meanwhile leaves the list at once and
// stays in memory with all it owns, and the release of its last run frees it there, in that
// run's thread. A restart that registers the module again makes a new entry.
constexpr std::uint32_t moduleLeftList = 0x80000000u;
void holdModuleForRun(ExportListItem* item);
void releaseModuleOfRun(ExportListItem* item);
// Frees every registry of the server side. Runs when no server or client thread is active.
int freeServerMemory();
// Clears the shared device-list pointer of entry and of every later entry of its name.
void freePropertyOverloadReferences(PropertyListStruct* entry);

#endif

#ifndef VASK_SRVDBASE_REMOVAL_H
#define VASK_SRVDBASE_REMOVAL_H

// Removing an equipment module with everything it owns, and freeing the server side at exit.

struct PropertyListStruct;

// 0; 85 when the server mutex cannot be had within three system ticks; 86 for no such module.
// The module's background thread is stopped and joined before anything is freed.
int RemoveEquipmentModule(const char* localName);
// RemoveEquipmentModule tried a few times, for a module that may be busy; a module that stays
// is logged at level 2 and its last code returned.
int tryRemoveEquipmentModule(const char* localName);
// Frees every registry of the server side. Runs when no server or client thread is active.
int freeServerMemory();
// Clears the shared device-list pointer of entry and of every later entry of its name.
void freePropertyOverloadReferences(PropertyListStruct* entry);

#endif

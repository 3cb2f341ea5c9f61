#ifndef VASK_SRVDBASE_PRPNAMES_H
#define VASK_SRVDBASE_PRPNAMES_H

// How the property registry compares and hashes names (private to the registry's files).

#include <strings.h>

#include "vask/srvdbase_properties.h"

extern int queryDeviceNamesFromProperties;
extern int acquireDeviceNamesFromProperties;

namespace vask {

constexpr int propertyNameWidth = 64;
constexpr int wildcardHead = 211;

// ElfHash of the name cut to 64 characters, modulo 211; 211 for names holding '*'.
int propertyHead(const char* name);

inline bool isPropertyName(const PropertyListStruct* entry, const char* name)
{
    return strncasecmp(entry->name, name, propertyNameWidth) == 0;
}

// A name ending in ".NAM" (not ".NAM.NAM") lists device names: the module has property
// device lists, and the server cycle may fetch its device names from such properties.
void noteNamesCompanion(ExportListItem* item, const char* name);

// The property's own device list from the device files, when it has one.
void takePropertyDevices(ExportListItem* item, PropertyListStruct* entry);

// Puts the made entry at the front of its head (its next becomes the front it replaces); two of
// the module's threads may register at once.
void publishPropertyEntry(ExportListItem* item, int head, PropertyListStruct* entry);

// The entry of that name following from (from included), or null.
PropertyListStruct* nextOfName(PropertyListStruct* from, const char* name);

// Applies fn to every entry of the name in its head (removed ones included).
template <typename Fn>
int forEachOfName(const ExportListItem* item, const char* name, Fn fn)
{
    int count = 0;
    for (PropertyListStruct* entry = nextOfName(propertyChain(item, propertyHead(name)), name); entry != nullptr;
         entry = nextOfName(entry->next, name), ++count)
        fn(entry);
    return count;
}

} // namespace vask

#endif

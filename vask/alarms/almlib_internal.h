#ifndef VASK_ALMLIB_INTERNAL_H
#define VASK_ALMLIB_INTERNAL_H

// What the local alarm server's files share among themselves.

#include <cstdint>

#include "vask/srvdbase_exports.h"

struct AlarmDefinition;

namespace almlib {

// The code whose definition a code word takes: 65 for a link alarm, the low 8 bits for a
// system alarm, else bits 0 to 26.
std::uint32_t definitionCode(std::uint32_t code);
// The registered module of that local name; null for none (a null name is no module here).
ExportListItem* module(const char* name);
// Walks the registered modules once, in list order, until visit returns true: the module it
// stopped at, else null.
template <typename Visit>
ExportListItem* findModule(Visit visit)
{
    for (ExportListItem* item = ExportList; item != nullptr; item = item->next)
        if (visit(*item))
            return item;
    return nullptr;
}
// Puts a definition at the head of the module's list, under the alarm table mutex.
void pushDefinition(ExportListItem* item, AlarmDefinition* definition);
// A module counts its alarm records in 16 bits (and so do the lists and summaries that go out):
// a table size beyond that is cut to the largest that fits, logged.
constexpr int maximumTableSize = 32767;
int boundedTableSize(int records);
// The built-in watch row of a watch entry using the code, else null.
AlarmDefinition* watchDefinition(std::uint32_t code);

} // namespace almlib

#endif

#ifndef VASK_ALMLIB_INTERNAL_H
#define VASK_ALMLIB_INTERNAL_H

// What the local alarm server's files share among themselves.

#include <cstdint>

#include "vask/almlib.h"
#include "vask/srvdbase_exports.h"

struct AlarmInfoRow;

constexpr std::uint8_t almFullyCleared = 128;

// The settings behind their functions in almlib.h.
extern int AlarmWindow;            // new-alarm window, s
extern int AlarmInstantWindow;     // transient window, s
extern int AlarmDataChangeWindow;  // s
extern int TerminationWindow;      // s
extern int AlarmHeartbeat;         // s
extern int MaxNumberAlarms;        // records per module
extern int gAlmOscillationWindowPinned;
extern int gAllowOfflineAlarms;

// Setting and the summary counters: the caller holds the alarm table mutex.
int _setAlarm(const char* module, int device, std::uint32_t code, const void* data, int descriptor,
              AlarmWatchEntry* watchEntry, double time);
int verifyDeviceNr(const ExportListItem* item, int device);
void RefreshMRT(std::uint32_t time, ExportListItem* item);
void RefreshHSV(int severity, ExportListItem* item);

// The central alarm server.
void clearCASAlarmList();
// Forgets the central server's address and whether it was missing (tests, restart).
void resetCASLookup();

// Definitions.
std::uint16_t findSeverity(const char* module, std::uint32_t code);
FilterLink* getAlarmFilter(const char* module, std::uint32_t code);
// The calling thread's own record, valid until its next call; null outside 1..185.
AlarmDefinition* makeADSFromErrorCode(int code);
AlarmDefinition* cloneADS(AlarmDefinition* out, const AlarmDefinition* templ, int code, const char* tag);
int isAllowedAlarmDataFormat(int format);
// The number of entries of the alarm watch table.
int getAlarmWatchCount();

// Files and manifests.
const char* makeAlarmsFileName(const char* module, int inModule, int perModule);
int validateAlarmDefinition(AlarmInfoRow* row);
int dumpAlarmManifest(const char* module, int debug);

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

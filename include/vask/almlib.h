#ifndef VASK_ALMLIB_H
#define VASK_ALMLIB_H

// The local alarm server: the alarm records of each module's devices, setting, clearing and
// removing alarms, the hand-off to the central alarm server, its settings, and the alarm
// definitions with their files and manifest.

#include <cstdint>
#include <ctime>

struct ExportListItem;
struct FilterLink;
struct AlarmWatchEntry;

// Descriptor bits of an alarm record.
namespace almdesc {
constexpr std::uint8_t newAlarm = 0x01;
constexpr std::uint8_t heartbeat = 0x02;
constexpr std::uint8_t oscillating = 0x04;
constexpr std::uint8_t dataChanged = 0x08;
constexpr std::uint8_t transient = 0x10;
constexpr std::uint8_t terminated = 0x40;
constexpr std::uint8_t test = 0x80;
} // namespace almdesc

// Bits of the alarm code word above the code proper.
namespace almcode {
constexpr std::uint32_t server = 0x80000000u;
constexpr std::uint32_t system = 0x40000000u;
constexpr std::uint32_t link = 0x20000000u;
constexpr std::uint32_t proper = 0x07FFFFFFu;
} // namespace almcode

constexpr int almDataBytes = 64;

// One alarm of one device, newest first in the device's list.
struct ActiveAlarm {
    std::uint32_t time;
    std::uint32_t timeUSec;
    std::uint32_t startTime;
    std::uint32_t startTimeUSec;
    std::uint32_t code;
    std::uint8_t severity;
    std::uint8_t descriptor;
    std::uint8_t clearCount;  // 0 to 128
    std::uint8_t casMark;     // 1 until the central alarm server read it
    std::uint8_t data[almDataBytes];
    AlarmWatchEntry* watchEntry;
    ActiveAlarm* next;
};

// One alarm definition; the part up to filter is the "ADSr4" record byte for byte.
struct AlarmDefinition {
    char almTag[32];
    std::int32_t almCode;
    std::int32_t almMask;
    std::int16_t almSystem;
    std::int16_t almSeverity;
    std::uint8_t almDataFormat;  // DataFormat - 512; 255 no data
    std::uint8_t almDataLen;
    std::uint8_t almOscWindow;
    std::uint8_t almOscPinned;
    char almText[64];
    char devText[64];
    char dataText[64];
    char url[128];
    FilterLink* filter;
    AlarmDefinition* next;
};
constexpr int adsRecordBytes = 368;
static_assert(__builtin_offsetof(AlarmDefinition, filter) == adsRecordBytes, "ADSr4 record");

// Settings: a share of the alarm server's state, process-wide (the others are set through
// the functions below).
extern int gAlmOscillationWindow;  // clear counts
extern int gAlmCollapseWindow;     // alarms
extern int gAlarmSurveyInterval;   // ms
extern int gIsCentralAlarmServer;
// Sets (non-zero) or clears that this server is the central alarm server; returns the flag.
int isCentralAlarmServer(int flag);
extern int AlarmTestState;
extern int gRequireReadFromCAS;
extern int AlarmServerInitialized;

// Records reserved for the alarm message structures "AMS" and "AMSr4" (1000); read when the
// system structures are registered, so it counts only when set before.
extern int gMaxAMSCapacity;
void SetAMSCapacity(int capacity);

// The available main memory (bytes) and the free blocks of a path's file system below which
// the server raises its low-memory and disk-space alarms (0: none); a path takes one of ten
// rows: 0, or 77 when they are all in use.
void SetAvailableMemoryThreshold(long bytes);
int SetFreeBlocksAlarmThreshold(const char* path, long blocks);

// Setters answer 0, or 37 for a value out of their bounds; the others ignore such values.
int SetNewAlarmWindow(int seconds);
int GetNewAlarmWindow();
int SetAlarmDataChangeWindow(int seconds);
int GetAlarmDataChangeWindow();
int SetAlarmTerminationWindow(int seconds);
int GetAlarmTerminationWindow();
int SetAlarmHeartbeat(int seconds);
int GetAlarmHeartbeat();
int SetAlarmTableMaximumSize(int records);
int GetAlarmTableMaximumSize();
int SetAlarmOscillationWindow(int window);
int GetAlarmOscillationWindow();
int SetAlarmCodeOscillationWindow(const char* module, int code, int window);
int GetAlarmCodeOscillationWindow(const char* module, int code);
int SetAlarmCollapseWindow(int window);
int GetAlarmCollapseWindow();
int SetAlarmSurveyInterval(int ms);
int GetAlarmSurveyInterval();
int SetAllowOfflineAlarms(int flag);
int GetAllowOfflineAlarms();

// Module API. Devices by number, or by name in the *Device* forms.
int SetAlarm(const char* module, int device, std::uint32_t code, const void* data);
int SetAlarmEx(const char* module, int device, std::uint32_t code, const void* data, int descriptor);
int SetDeviceAlarm(const char* module, const char* device, std::uint32_t code, const void* data, int descriptor);
// Takes the alarm table mutex within one system tick like SetAlarmEx (85 otherwise): link,
// file-error and resource alarms come from threads that do not hold it.
int SetAlarmByDeviceNumber(const char* module, int device, std::uint32_t code, const void* data, int descriptor,
                           double time);
void ClearAlarm(const char* module, int device);
void ClearDeviceAlarm(const char* module, const char* device);
void lasClearAlarm(const char* module, int device, std::uint32_t code, AlarmWatchEntry* watchEntry);
void RemoveAlarm(const char* module, int device, std::uint32_t code);
void RemoveDeviceAlarm(const char* module, const char* device, std::uint32_t code);
int RemoveAllAlarms(const char* module);
int RegisterSeverity();
int enforceAlarm(int code);

// The caller holds the alarm table mutex.
ActiveAlarm* RemoveAlarmFromList(ExportListItem* item, int device, ActiveAlarm* record);
// Frees a device's alarm list (at the removal of its slot).
void freeActiveAlarms(void* chain);
// Locks the alarm table within one system tick: 0, or 85.
int lockAlarmTable();
void unlockAlarmTable();

// The central alarm server.
// Where a module's central alarm server is: the module's context (the device context when it
// has none), its primary context with the subsystem as decoration, and the address
// "/<primary>/CAS/<export name>".
struct CasAddress {
    char context[32 + 1];
    char primary[32 + 1];
    char address[3 * 32 + 4 + 1];
};
CasAddress casAddressOf(const ExportListItem* item);
int isCASInUserList(const char* module);
void rmvAlarmsFromCAS(const char* module);
void initAlarmServer();

// Definitions.
AlarmDefinition* getAlarmDefinition(const char* module, std::uint32_t code);
// Removes a filter link that a definition or watch entry let go of, unless another still holds
// it: the removal's code, 0 when it stays.
int releaseAlarmFilter(FilterLink* filter);
AlarmDefinition* getErrTblADS(int code);
int AppendAlarmInfoTable(const char* module, const AlarmDefinition* definition);
int AppendAlarmInfoTableEx(const char* module, const AlarmDefinition* definition, const char* filter);
// Frees a module's definitions (at its removal).
void freeAlarmDefinitions(ExportListItem* item);

// Files, settings and manifests.
int getAlarmInfoTable(ExportListItem* item);
void getAlarmInfo();
int getAlmSettings();
int dumpAlmSettings();
// Into text (256 characters).
char* getAlarmFilterString(const FilterLink* filter, char* text);
int dumpAlmManifest(int mode, int debug);

#endif

#ifndef VASK_ALMLIB_QUERY_H
#define VASK_ALMLIB_QUERY_H

// Reading the local alarm server: counts and summaries of a module's alarms, alarm lists, the
// most severe alarm of a device, definitions, and the converters into the wire structures.

#include <cstdint>

struct AlarmDefinition;
struct AlarmWatchEntry;
struct ExportListItem;

// "AMSr4": one alarm message.
struct AlarmMessage {
    char server[32];
    char device[64];
    char almTag[32];
    std::int32_t almCode;
    std::int32_t almTime;
    std::int32_t almTimeUSec;
    std::int32_t almStart;
    std::int32_t almStartUSec;
    std::int32_t almMask;
    std::uint8_t almData[64];
    std::uint8_t almDataFormat;
    std::uint8_t almDataLen;
    std::uint8_t almSeverity;
    std::uint8_t almDescriptor;
    std::int16_t almSystem;
    std::uint8_t almOscWindow;
    std::uint8_t almOscPinned;
};
static_assert(sizeof(AlarmMessage) == 224, "AMSr4 record");

// "AMS": the older alarm message.
struct AlarmMessageLegacy {
    char server[16];
    char device[16];
    char almTag[16];
    std::int32_t almCode;
    std::int32_t almTime;
    std::int32_t almMask;
    std::uint8_t almData[6];
    std::uint8_t almDataFormat;
    std::uint8_t almDataLen;
    std::uint8_t almSeverity;
    std::uint8_t almDescriptor;
    std::int16_t almSystem;
};
static_assert(sizeof(AlarmMessageLegacy) == 72, "AMS record");

// "ADS": the older alarm definition.
#pragma pack(push, 4)
struct AlarmDefinitionLegacy {
    char almTag[16];
    std::int32_t almCode;
    std::int32_t almMask;
    std::int16_t almSeverity;
    std::uint8_t almDataFormat;
    std::uint8_t almDataLen;
    std::int32_t timeRes;
    std::int16_t timeChan;
    std::int16_t timeModule;
    char almText[40];
    char devText[38];
    std::int16_t almSystem;
    char dataText[40];
    char url[40];
    std::int32_t numDefs;
};
#pragma pack(pop)
static_assert(sizeof(AlarmDefinitionLegacy) == 200, "ADS record");

// "Filt": the filter of one definition or history record.
struct FilterRecord {
    std::int32_t FilterIdx;
    char FilterLink[256];
};
static_assert(sizeof(FilterRecord) == 260, "Filt record");

constexpr int amsR4Bytes = 224;
constexpr int amsBytes = 72;
constexpr int adsBytes = 200;
constexpr int filtBytes = 260;
constexpr int amrbBytes = 16;

// Counting, without locking: the number of alarms of a module (negative device) or a device;
// each output is written when given.
int numAlarmsEx(const char* module, int device, std::uint32_t* time, int* severity, int* countAtTime,
                int* countAtSeverity);
int numAlarms(const char* module, std::uint32_t* time, int* severity);
int GetNumAlarms(const char* module, int device, std::uint32_t* time, int* severity, int* countAtTime,
                 int* countAtSeverity);
int numAlarmDefs(const char* module);
int getAlarmDefs(const char* module, AlarmDefinition** first);
int GetAlarmDefinition(const char* module, std::uint32_t code, void* record);
// Records written, or -85 when the alarm table cannot be had. selector: below -1 all devices
// skipping the first -selector matches, -1 all devices, else that device.
int getAlarmsEx(const char* module, AlarmMessage* out, std::int16_t capacity, std::int16_t minimumSeverity,
                std::uint32_t earliest, std::uint32_t latest, int selector);
int getAlarms(const char* module, AlarmMessage* out, std::int16_t capacity, std::int16_t minimumSeverity);
int GetAlarm(const char* module, const char* device, AlarmMessage* out);

// Converters.
int prepIncomingAMRB(const void* request, void* out);
int prepOutgoingAMS(void* out, const AlarmMessage* in, const char* tag, int count);
int prepOutgoingAlarmData(void* data, int count, int format);
int prepIncomingAWS(const void* in, void* out, const char* tag, int count);
int prepOutgoingAWS(void* out, const AlarmWatchEntry* first, const char* tag, int count);
int prepIncomingADS(const void* in, void* out);
int prepOutgoingADS(void* out, const AlarmDefinition* first, const char* tag, int count);
int prepIncomingAlmFilter(const void* in, void* out);
int prepOutgoingAlmFilter(void* out, const AlarmDefinition* first, int count);

#endif

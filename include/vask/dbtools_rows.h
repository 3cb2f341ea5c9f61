#ifndef VASK_DBTOOLS_ROWS_H
#define VASK_DBTOOLS_ROWS_H

// The rows of the server's configuration files, as the CSV readers fill them and the
// "fec.xml" builders hand them out: one definition for both. Texts are zero-padded to their
// widths and not terminated when full; numbers are signed 32-bit unless noted.

#include <cstdint>

// "fecid.csv": one server (FEC) description.
struct FecIdRecord {
    char fecName[16];
    char os[16];
    char context[32];
    char subsystem[16];
    char description[64];
    char location[48];
    char hardware[32];
    char responsible[32];
    char exportName[32];
    char localName[8];
    char historyHome[128];
    char master[32];
    char slaveMaster[32];
    std::int32_t portOffset;
    std::int32_t mtu;
    std::int32_t burstLimit;
    std::int32_t cycleDelay;
    std::int32_t workAreaSize;
};

// "exports.csv": one property of one equipment module.
struct ExportInfoRecord {
    char context[32];
    char exportName[32];
    char subsystem[16];
    char localName[8];
    char group[32];
    char groupDevicePrefix[8];
    char groupDevicePostfix[8];
    char master[32];
    char slaveMaster[32];
    char property[64];
    char format[64];
    char inFormat[64];
    char description[128];
    char redirection[192];
    char access[64];
    char units[16];
    char xUnits[16];
    char region[16];
    std::int32_t propertySize;
    std::int32_t propertyInSize;
    std::int32_t propertyId;
    std::int32_t groupIndex;
    std::int32_t numDevices;
    std::int32_t numModules;
    std::int32_t accessDeadband;
    float maxValue;
    float minValue;
    float xMaxValue;
    float xMinValue;
};

// "fecmf.csv": one module that a server of this host registered.
struct FecManifestRecord {
    char exportName[32];
    char context[32];
    char localName[8];
    char fecName[16];
    char version[16];
    char fecHome[128];
    char lastStarted[32];
    char commandLine[128];
    char workingDirectory[128];
    std::int32_t port;
};

// A module's device file, or a property's device-name list (number and name only).
struct DeviceFileRecord {
    std::int32_t deviceNumber;
    std::int32_t deviceMask;
    std::int32_t deviceOffline;
    float deviceZpos;
    char deviceName[64];
    char deviceDescription[64];
    char deviceLocation[64];
    char redirection[192];
    char deviceRegion[16];
    char propertyList[32];
};

// "alias.csv": a registered property name and its other name.
struct AliasRecord {
    char name[64];
    char alias[64];
};

// One member of a name list (users, networks, device or property sets).
struct NameListEntry {
    char name[64];
};

// "almsettings.csv".
struct AlarmSettings {
    std::int32_t minimumWindow;
    std::int32_t transientWindow;
    std::int32_t dataChangeWindow;
    std::int32_t terminateWindow;
    std::int32_t oscillationWindow;
    std::int32_t collapseWindow;
    std::int32_t heartbeat;
    std::int32_t tableSize;
};

// A module's alarm definition file: the 368 bytes of an "ADSr4" definition, then the texts
// that validation and the filter take.
struct AlarmInfoRow {
    char almTag[32];
    std::int32_t almCode;
    std::int32_t almMask;
    std::int16_t almSystem;
    std::int16_t almSeverity;
    std::uint8_t almDataFormat;
    std::uint8_t almDataLen;
    std::uint8_t almOscWindow;
    std::uint8_t almOscPinned;
    char almText[64];
    char devText[64];
    char dataText[64];
    char url[128];
    char dataFormat[64];  // DATA_FORMAT: the name of the data format
    char filter[256];
};

// "almwatch.csv": one alarm watch entry in the order of the watch table, then its texts.
struct AlarmWatchRow {
    char eqm[8];
    char dev[64];
    char prp[64];
    std::int32_t len;
    std::int32_t fmt;
    std::int32_t arrayType;
    std::int32_t almSystem;
    std::int32_t genSeverity;
    std::int32_t hiSeverity;
    std::int32_t hiwarnSeverity;
    std::int32_t loSeverity;
    std::int32_t lowarnSeverity;
    std::int32_t valueCheck;
    std::int32_t valueMask;
    std::int32_t valueNormal;
    std::int32_t cnts;
    std::int32_t cntsThreshold;
    float hiThreshold;
    float loThreshold;
    float hiwarnThreshold;
    float lowarnThreshold;
    std::int32_t code;
    std::int32_t codeHigh;
    std::int32_t codeHighWarn;
    std::int32_t codeLow;
    std::int32_t codeLowWarn;
    char tagNormal[32];
    char tagHigh[32];
    char tagHighWarn[32];
    char tagLow[32];
    char tagLowWarn[32];
    char format[64];  // FORMAT: the format name, giving fmt and arrayType
    char normal[64];  // NORMAL: the normal-value text
    char filter[256];
};

// "history.csv": one local history record.
struct HistoryInfoRow {
    std::int32_t index;
    char localName[8];
    char property[64];
    char device[64];
    std::int32_t dataLength;
    std::int32_t dataCapacity;
    char format[64];
    std::int32_t heartbeat;
    std::int32_t pollingRate;
    std::int32_t archiveRate;
    char tolerance[64];
    std::int32_t shortDepth;
    char longDepth[64];
    char exportName[32];
    char remoteServer[192];
    char filter[256];
    std::uint8_t formatCode;  // the format's code less 512
};

// "historymf.csv": one record with long-term storage of a server writing into the history home.
struct HistoryManifestRow {
    char fecName[16];
    char localName[8];
    char property[64];
    char device[64];
    std::int32_t port;
    std::int32_t index;
    std::int32_t stdFiles;
    std::int32_t dataLength;
    char format[16];
    char longDepth[16];
    std::int32_t bigEndian;  // -1 or 0
};

#endif

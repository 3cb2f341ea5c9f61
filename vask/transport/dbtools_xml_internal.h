#ifndef VASK_DBTOOLS_XML_INTERNAL_H
#define VASK_DBTOOLS_XML_INTERNAL_H

// The record tree of "fec.xml" and the element handlers that the scanner drives. Every
// record is zero-filled when made; texts are cut to their widths and not terminated when
// full.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vask/dbtools_xml.h"

struct XmlFecRecord {
    char name[16];
    char context[32];
    char description[64];
    char hardware[32];
    char location[48];
    char subsystem[16];
    char historyHome[128];
    std::int32_t portOffset;
    std::int32_t mtu;
    std::int32_t burstLimit;
    std::int32_t cycleDelay;
    std::int32_t workAreaSize;
    XMLList* eqms;
    XMLList* nameLists;
    XMLList* aliases;
    AlarmSettings* almSettings;
};

struct XmlEqmRecord {
    char name[8];
    char context[32];
    char server[32];
    char group[32];
    char groupDevicePrefix[8];
    char groupDevicePostfix[8];
    char subsystem[16];
    char master[32];
    char slaveMaster[32];
    char region[16];
    std::int32_t groupIndex;
    std::int32_t deviceSpace;
    XMLList* devices;
    XMLList* properties;
    XMLList* nameLists;
    XMLList* almDefs;
};

struct XmlDeviceRecord {
    char name[64];
    char description[64];
    char location[64];
    char redirection[192];
    char propertySet[32];
    char region[16];
    std::int32_t number;
    std::int32_t mask;
    std::int32_t offline;
    float zpos;
    XMLList* nameLists;
};

struct XmlPropertyRecord {
    char name[64];
    char description[128];
    char redirection[192];
    char deviceSet[32];
    char access[64];
    char dtypeIn[64];
    char dtypeOut[64];
    char xegu[16];
    char egu[16];
    std::int32_t sizeIn;
    std::int32_t sizeOut;
    std::int32_t id;
    std::int32_t accessDeadband;
    float xmax;
    float xmin;
    float max;
    float min;
    XMLList* histories;
    XMLList* alarms;
    XMLList* nameLists;
};

struct XmlAlmDefRecord {
    char tag[32];
    char dataFormat[64];
    char alarmText[64];
    char deviceText[64];
    char dataText[64];
    char url[64];
    std::int32_t alarmCode;
    std::int32_t alarmMask;
    std::int32_t severity;
    std::int32_t alarmSystem;
    std::int32_t dataSize;
};

struct XmlAlarmRecord {
    char deviceName[64];
    char valueNormal[64];
    std::int32_t severityHigh;
    std::int32_t severityLow;
    std::int32_t severityHighWarn;
    std::int32_t severityLowWarn;
    std::int32_t system;
    std::int32_t valueMask;
    std::int32_t countThreshold;
    float valueHigh;
    float valueLow;
    float valueHighWarn;
    float valueLowWarn;
    std::int32_t alarmCode;
    std::int32_t alarmCodeHigh;
    std::int32_t alarmCodeHighWarn;
    std::int32_t alarmCodeLow;
    std::int32_t alarmCodeLowWarn;
    char tagNormal[32];
    char tagHigh[32];
    char tagHighWarn[32];
    char tagLow[32];
    char tagLowWarn[32];
    char filter[256];
};

struct XmlHistoryRecord {
    std::int32_t index;
    char deviceName[64];
    std::int32_t heartbeat;
    std::int32_t pollRate;
    std::int32_t archiveRate;
    char tolerance[64];
    std::int32_t depthShort;
    char depthLong[64];
    char redirection[192];
    char filter[256];
};

struct XmlNameListRecord {
    char name[32];
    XMLList* members;  // NameListEntry each
};

struct XmlAliasRecord {
    char name[64];
    char target[64];
};

// One per element kind; the current one receives the scanner's tags and texts.
struct XmlTagHandler {
    int (*openingTag)(const char* name);  // 1 handled, 0 unknown element, -1 no memory
    int (*closingTag)(const char* name);  // 1
    int (*processData)(const char* text);  // 1 stored or ignored, 0 refused
    void* record;                           // the document handler's: the list of FEC records
    std::int32_t format;
    int capacity;
    void* destination;
    int kind;  // the handler's element kind (index into the handlers' tables)
};

constexpr int xmlStackSize = 32;
extern XmlTagHandler* CurrentHandler;
extern XmlTagHandler* dbStack[xmlStackSize];
extern int dbStackPtr;
extern XmlTagHandler DocumentHandler, FecHandler, EqmHandler, DeviceHandler, PropertyHandler,
    AlmDefHandler, AlmWatchHandler, HistoryHandler, NameSetHandler, AliasHandler,
    AlmSettingsHandler;

// 0 when the stack is full (a 33rd entry), else 1.
int dbpush(XmlTagHandler* handler);
// The top entry, or 0 (null) when the stack is empty.
XmlTagHandler* dbpop();
// 1, or 0 when the interrupted handler cannot be kept (nothing changes then).
int XMLSetCurrentHandler(XmlTagHandler* handler);
void XMLRestoreHandler();
int defaultProcessData(const char* text);
// Empties the handler stack and makes the document handler, filling list, current.
void xmlStartDocument(XMLList* list);

// Scans length bytes of a document into list (xmlStartDocument first). Never reads outside
// the bytes given.
void xmlScan(const char* bytes, std::size_t length, XMLList* list);

// The first FEC of that name (16 characters, any case) and its first module of that name (8
// characters, exactly); null when there is none.
XmlFecRecord* xmlFindFec(XMLList* list, const char* fec);
XmlEqmRecord* xmlFindEqm(const XmlFecRecord* fec, const char* module);

// Calls visit with the data of every node, in file order.
template <typename Record, typename Visit>
void xmlForEach(const XMLList* list, Visit visit)
{
    for (const XMLListNode* node = list != nullptr ? list->first : nullptr; node != nullptr; node = node->next)
        visit(*static_cast<Record*>(node->data));
}

// walk(rows) counts the rows and, given an array, fills it. The rows are counted first, then
// allocated zero-filled and filled: their number (none allocated for 0), or -74.
template <typename Row, typename Walk>
int xmlCollectRows(Row** rows, Walk walk)
{
    *rows = nullptr;
    const int count = walk(static_cast<Row*>(nullptr));
    if (count <= 0)
        return count;
    auto* made = static_cast<Row*>(std::calloc(static_cast<std::size_t>(count), sizeof(Row)));
    if (made == nullptr)
        return -74;
    walk(made);
    *rows = made;
    return count;
}

// Copies a text field into a zero-filled one, cut to the narrower width.
template <std::size_t N, std::size_t M>
void xmlCopyText(char (&to)[N], const char (&from)[M])
{
    std::memcpy(to, from, strnlen(from, N < M ? N : M));
}

// One export row from a module and one of its properties.
void xmltoxis(ExportInfoRecord* row, const XmlEqmRecord* module, const XmlPropertyRecord* property);
// The members of the list in lists whose NAME equals listName (32 characters, any case).
int _popNameLst(XMLList* lists, const char* listName, NameListEntry** names);

#endif

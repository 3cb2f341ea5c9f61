// The element handlers of "fec.xml": which elements each record kind accepts, as fields or
// as records of its own, driven by one table per kind.

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "dbtools_xml_internal.h"
#include "vask/syslib_log.h"
#include "vask/ttycmd.h"
#include "runtime/formats.h"

namespace fmt = vask::fmt;

namespace {

// The values index both kinds[] and handlers[], so the three must keep the same order. A new kind
// goes before kindCount and needs an entry in each table.
enum Kind { documentKind, fecKind, eqmKind, deviceKind, propertyKind, almDefKind, alarmKind, historyKind, nameSetKind, aliasKind, almSettingsKind, kindCount };

// Tells where the text of an element goes: the format picks the conversion, and offset is the
// place of the member inside the record. Capacity is the array size in bytes for text and 1 for
// numbers, where it is not read.
struct Field {
    const char* element;
    int format;
    int capacity;
    std::size_t offset;
};

// A record element inside its parent: the parent's list that receives it (for ALARM_SETTINGS
// the single record pointer).
struct Child {
    const char* element;
    Kind kind;
    std::size_t slot;
};

// Everything the generic code needs to create, fill and free one kind of record. The element name
// is also what processClosingTag compares with to see that the record ends; the handler name
// serves only the log.
struct KindInfo {
    const char* element;
    const char* handlerName;
    std::size_t size;
    const Field* fields;
    std::size_t numFields;
    const Child* children;
    std::size_t numChildren;
};

// The whole array counts as capacity, with no byte kept back for a closing zero. offsetof,
// together with calloc and free for the records, requires the record types to stay plain structs
// without constructors or virtual functions.
#define TEXT(record, element, member) {element, fmt::char_, sizeof(record::member), offsetof(record, member)}
// The member has to be exactly 32 bits wide, as defaultProcessData copies four bytes to this
// offset without knowing its type. FLOAT likewise needs a float, not a double.
#define INT32(record, element, member) {element, fmt::int32, 1, offsetof(record, member)}
#define FLOAT(record, element, member) {element, fmt::float_, 1, offsetof(record, member)}

const Field fecFields[] = {
    TEXT(XmlFecRecord, "NAME", name), TEXT(XmlFecRecord, "CONTEXT", context),
    TEXT(XmlFecRecord, "SUBSYSTEM", subsystem), TEXT(XmlFecRecord, "HISTORY_HOME", historyHome),
    INT32(XmlFecRecord, "PORT_OFFSET", portOffset), INT32(XmlFecRecord, "MTU", mtu),
    INT32(XmlFecRecord, "BURST_LIMIT", burstLimit), INT32(XmlFecRecord, "CYCLE_DELAY", cycleDelay),
    INT32(XmlFecRecord, "WORKAREA_SIZE", workAreaSize),
};
// Each slot must be the offset of an XMLList pointer, except for ALARM_SETTINGS, whose slot holds
// a pointer to a single record. The code tells the two apart by almSettingsKind alone.
const Child fecChildren[] = {
    {"EQM", eqmKind, offsetof(XmlFecRecord, eqms)},
    {"NAME_LIST", nameSetKind, offsetof(XmlFecRecord, nameLists)},
    {"ALIAS", aliasKind, offsetof(XmlFecRecord, aliases)},
    {"ALARM_SETTINGS", almSettingsKind, offsetof(XmlFecRecord, almSettings)},
};

const Field eqmFields[] = {
    TEXT(XmlEqmRecord, "NAME", name), TEXT(XmlEqmRecord, "CONTEXT", context),
    TEXT(XmlEqmRecord, "SERVER", server), TEXT(XmlEqmRecord, "GROUP", group),
    TEXT(XmlEqmRecord, "GROUP_DEVICE_PREFIX", groupDevicePrefix),
    TEXT(XmlEqmRecord, "GROUP_DEVICE_POSTFIX", groupDevicePostfix),
    TEXT(XmlEqmRecord, "SUBSYSTEM", subsystem), TEXT(XmlEqmRecord, "MASTER", master),
    TEXT(XmlEqmRecord, "SLAVE_MASTER", slaveMaster), TEXT(XmlEqmRecord, "REGION", region),
    INT32(XmlEqmRecord, "GROUP_INDEX", groupIndex), INT32(XmlEqmRecord, "DEVICE_SPACE", deviceSpace),
};
const Child eqmChildren[] = {
    {"DEVICE", deviceKind, offsetof(XmlEqmRecord, devices)},
    {"PROPERTY", propertyKind, offsetof(XmlEqmRecord, properties)},
    {"NAME_LIST", nameSetKind, offsetof(XmlEqmRecord, nameLists)},
    {"ALARM_DEFINITION", almDefKind, offsetof(XmlEqmRecord, almDefs)},
};

const Field deviceFields[] = {
    TEXT(XmlDeviceRecord, "NAME", name), TEXT(XmlDeviceRecord, "DESCRIPTION", description),
    TEXT(XmlDeviceRecord, "LOCATION", location), TEXT(XmlDeviceRecord, "REDIRECTION", redirection),
    TEXT(XmlDeviceRecord, "PROPERTY_SET", propertySet), TEXT(XmlDeviceRecord, "REGION", region),
    INT32(XmlDeviceRecord, "NUMBER", number), INT32(XmlDeviceRecord, "MASK", mask),
    INT32(XmlDeviceRecord, "OFFLINE", offline), FLOAT(XmlDeviceRecord, "ZPOS", zpos),
};
const Child deviceChildren[] = {
    {"NAME_LIST", nameSetKind, offsetof(XmlDeviceRecord, nameLists)},
};

const Field propertyFields[] = {
    TEXT(XmlPropertyRecord, "NAME", name), TEXT(XmlPropertyRecord, "DESCRIPTION", description),
    TEXT(XmlPropertyRecord, "REDIRECTION", redirection), TEXT(XmlPropertyRecord, "DEVICE_SET", deviceSet),
    TEXT(XmlPropertyRecord, "ACCESS", access), TEXT(XmlPropertyRecord, "DTYPE_IN", dtypeIn),
    TEXT(XmlPropertyRecord, "DTYPE_OUT", dtypeOut), TEXT(XmlPropertyRecord, "XEGU", xegu),
    TEXT(XmlPropertyRecord, "EGU", egu), INT32(XmlPropertyRecord, "SIZE_IN", sizeIn),
    INT32(XmlPropertyRecord, "SIZE_OUT", sizeOut), INT32(XmlPropertyRecord, "ID", id),
    INT32(XmlPropertyRecord, "ACCESS_DEADBAND", accessDeadband), FLOAT(XmlPropertyRecord, "XMAX", xmax),
    FLOAT(XmlPropertyRecord, "XMIN", xmin), FLOAT(XmlPropertyRecord, "MAX", max),
    FLOAT(XmlPropertyRecord, "MIN", min),
};
const Child propertyChildren[] = {
    {"HISTORY", historyKind, offsetof(XmlPropertyRecord, histories)},
    {"ALARM", alarmKind, offsetof(XmlPropertyRecord, alarms)},
    {"NAME_LIST", nameSetKind, offsetof(XmlPropertyRecord, nameLists)},
};

const Field almDefFields[] = {
    TEXT(XmlAlmDefRecord, "TAG", tag), TEXT(XmlAlmDefRecord, "DATA_FORMAT", dataFormat),
    TEXT(XmlAlmDefRecord, "ALARM_TEXT", alarmText), TEXT(XmlAlmDefRecord, "DEVICE_TEXT", deviceText),
    TEXT(XmlAlmDefRecord, "DATA_TEXT", dataText), TEXT(XmlAlmDefRecord, "URL", url),
    INT32(XmlAlmDefRecord, "ALARM_CODE", alarmCode), INT32(XmlAlmDefRecord, "ALARM_MASK", alarmMask),
    INT32(XmlAlmDefRecord, "SEVERITY", severity), INT32(XmlAlmDefRecord, "ALARM_SYSTEM", alarmSystem),
    INT32(XmlAlmDefRecord, "DATA_SIZE", dataSize),
};

// The spelling of the elements differs within this table: severities and values use HIGH_WARN and
// LOW_WARN, codes and tags use HIGHWARN and LOWWARN. The comparison is exact, so neither form
// stands in for the other.
const Field alarmFields[] = {
    TEXT(XmlAlarmRecord, "DEVICE_NAME", deviceName), TEXT(XmlAlarmRecord, "VALUE_NORMAL", valueNormal),
    INT32(XmlAlarmRecord, "SEVERITY_HIGH", severityHigh), INT32(XmlAlarmRecord, "SEVERITY_LOW", severityLow),
    INT32(XmlAlarmRecord, "SEVERITY_HIGH_WARN", severityHighWarn),
    INT32(XmlAlarmRecord, "SEVERITY_LOW_WARN", severityLowWarn), INT32(XmlAlarmRecord, "SYSTEM", system),
    INT32(XmlAlarmRecord, "VALUE_MASK", valueMask), INT32(XmlAlarmRecord, "COUNT_THRESHOLD", countThreshold),
    FLOAT(XmlAlarmRecord, "VALUE_HIGH", valueHigh), FLOAT(XmlAlarmRecord, "VALUE_LOW", valueLow),
    FLOAT(XmlAlarmRecord, "VALUE_HIGH_WARN", valueHighWarn), FLOAT(XmlAlarmRecord, "VALUE_LOW_WARN", valueLowWarn),
    INT32(XmlAlarmRecord, "ALARM_CODE", alarmCode), INT32(XmlAlarmRecord, "ALARM_CODE_HIGH", alarmCodeHigh),
    INT32(XmlAlarmRecord, "ALARM_CODE_HIGHWARN", alarmCodeHighWarn),
    INT32(XmlAlarmRecord, "ALARM_CODE_LOW", alarmCodeLow),
    INT32(XmlAlarmRecord, "ALARM_CODE_LOWWARN", alarmCodeLowWarn),
    TEXT(XmlAlarmRecord, "ALARM_TAG_NORMAL", tagNormal), TEXT(XmlAlarmRecord, "ALARM_TAG_HIGH", tagHigh),
    TEXT(XmlAlarmRecord, "ALARM_TAG_HIGHWARN", tagHighWarn), TEXT(XmlAlarmRecord, "ALARM_TAG_LOW", tagLow),
    TEXT(XmlAlarmRecord, "ALARM_TAG_LOWWARN", tagLowWarn), TEXT(XmlAlarmRecord, "FILTER", filter),
};

// TOLERANCE and DEPTH_LONG are kept as text and passed on unconverted, while DEPTH_SHORT and the
// rates are read as integers.
const Field historyFields[] = {
    INT32(XmlHistoryRecord, "INDEX", index), TEXT(XmlHistoryRecord, "DEVICE_NAME", deviceName),
    INT32(XmlHistoryRecord, "HEARTBEAT", heartbeat), INT32(XmlHistoryRecord, "POLL_RATE", pollRate),
    INT32(XmlHistoryRecord, "ARCHIVE_RATE", archiveRate), TEXT(XmlHistoryRecord, "TOLERANCE", tolerance),
    INT32(XmlHistoryRecord, "DEPTH_SHORT", depthShort), TEXT(XmlHistoryRecord, "DEPTH_LONG", depthLong),
    TEXT(XmlHistoryRecord, "REDIRECTION", redirection), TEXT(XmlHistoryRecord, "FILTER", filter),
};

// MEMBER is missing here because it may occur many times and adds an entry to a list each time;
// processOpeningTag handles it separately.
const Field nameSetFields[] = {TEXT(XmlNameListRecord, "NAME", name)};

const Field aliasFields[] = {TEXT(XmlAliasRecord, "NAME", name), TEXT(XmlAliasRecord, "TARGET", target)};

const Field almSettingsFields[] = {
    INT32(AlarmSettings, "MINIMUM_WINDOW", minimumWindow), INT32(AlarmSettings, "TRANSIENT_WINDOW", transientWindow),
    INT32(AlarmSettings, "DATACHANGE_WINDOW", dataChangeWindow),
    INT32(AlarmSettings, "TERMINATE_WINDOW", terminateWindow),
    INT32(AlarmSettings, "OSCILLATION_WINDOW", oscillationWindow),
    INT32(AlarmSettings, "COLLAPSE_WINDOW", collapseWindow), INT32(AlarmSettings, "HEARTBEAT", heartbeat),
    INT32(AlarmSettings, "TABLE_SIZE", tableSize),
};

// The slot is not used: attach() adds a FEC straight to the list that the document handler holds
// as its record.
const Child documentChildren[] = {{"FEC", fecKind, 0}};

#undef TEXT
#undef INT32
#undef FLOAT

// Takes the length from the array type, so the counts in kinds[] follow the tables by themselves
// when an entry is added.
template <std::size_t N>
constexpr std::size_t count(const Field (&)[N]) { return N; }
template <std::size_t N>
constexpr std::size_t count(const Child (&)[N]) { return N; }

// The position of each entry is its Kind. The document has size 0 and no fields because no record
// is ever made for it; its record is the caller's list.
const KindInfo kinds[kindCount] = {
    {"", "document", 0, nullptr, 0, documentChildren, count(documentChildren)},
    {"FEC", "fec", sizeof(XmlFecRecord), fecFields, count(fecFields), fecChildren, count(fecChildren)},
    {"EQM", "eqm", sizeof(XmlEqmRecord), eqmFields, count(eqmFields), eqmChildren, count(eqmChildren)},
    {"DEVICE", "device", sizeof(XmlDeviceRecord), deviceFields, count(deviceFields), deviceChildren,
     count(deviceChildren)},
    {"PROPERTY", "property", sizeof(XmlPropertyRecord), propertyFields, count(propertyFields),
     propertyChildren, count(propertyChildren)},
    {"ALARM_DEFINITION", "almdef", sizeof(XmlAlmDefRecord), almDefFields, count(almDefFields), nullptr, 0},
    {"ALARM", "alarm", sizeof(XmlAlarmRecord), alarmFields, count(alarmFields), nullptr, 0},
    {"HISTORY", "history", sizeof(XmlHistoryRecord), historyFields, count(historyFields), nullptr, 0},
    {"NAME_LIST", "nameset", sizeof(XmlNameListRecord), nameSetFields, count(nameSetFields), nullptr, 0},
    {"ALIAS", "alias", sizeof(XmlAliasRecord), aliasFields, count(aliasFields), nullptr, 0},
    {"ALARM_SETTINGS", "almsettings", sizeof(AlarmSettings), almSettingsFields, count(almSettingsFields),
     nullptr, 0},
};

// There is one handler object per kind, and its record pointer is overwritten whenever a record of
// that kind opens. That works because no kind can occur inside itself, directly or through its
// children; a recursive element would lose the outer record.
XmlTagHandler* const handlers[kindCount] = {
    &DocumentHandler, &FecHandler, &EqmHandler, &DeviceHandler, &PropertyHandler, &AlmDefHandler,
    &AlmWatchHandler, &HistoryHandler, &NameSetHandler, &AliasHandler, &AlmSettingsHandler};

XMLList** listAt(void* record, std::size_t slot)
{
    return reinterpret_cast<XMLList**>(static_cast<char*>(record) + slot);
}

void freeRecord(Kind kind, void* record);

// Frees a list together with the records in it, going down through freeRecord for their own lists.
// A null list is accepted, which lets makeRecord clean up a record whose lists were only partly
// made.
void freeRecordList(Kind kind, XMLList* list)
{
    if (list == nullptr)
        return;
    // Data marked as owned by its node is left alone here, so that it is not freed a second time.
    // The records have to go before XMLListDelete, since the loop still reads the nodes.
    for (XMLListNode* node = list->first; node != nullptr; node = node->next)
        if (!node->owned)
            freeRecord(kind, node->data);
    XMLListDelete(list);
}

void freeRecord(Kind kind, void* record)
{
    if (record == nullptr)
        return;
    const KindInfo& info = kinds[kind];
    for (std::size_t i = 0; i < info.numChildren; ++i) {
        const Child& child = info.children[i];
        // The alarm settings have no lists of their own, so a plain free is enough, and it does
        // nothing if the FEC had none.
        if (child.kind == almSettingsKind)
            std::free(*reinterpret_cast<AlarmSettings**>(static_cast<char*>(record) + child.slot));
        else
            freeRecordList(child.kind, *listAt(record, child.slot));
    }
    // The members are no Child entry in the table, so the loop above does not reach them.
    if (kind == nameSetKind)
        XMLListDelete(static_cast<XmlNameListRecord*>(record)->members);
    std::free(record);
}

// A zero-filled record of the kind with its lists made.
void* makeRecord(Kind kind)
{
    const KindInfo& info = kinds[kind];
    void* record = std::calloc(1, info.size);
    if (record == nullptr)
        return nullptr;
    bool made = true;
    // The assignment stands before the test of made, so each list is still attempted after an
    // earlier failure. The settings pointer stays null until an ALARM_SETTINGS element appears.
    for (std::size_t i = 0; i < info.numChildren; ++i)
        if (info.children[i].kind != almSettingsKind)
            made = (*listAt(record, info.children[i].slot) = XMLListCreate()) != nullptr && made;
    if (kind == nameSetKind)
        made = (static_cast<XmlNameListRecord*>(record)->members = XMLListCreate()) != nullptr && made;
    // Marks a property without an ID element, since the zero from calloc could not be told from an
    // ID of 0.
    if (kind == propertyKind)
        static_cast<XmlPropertyRecord*>(record)->id = -1;
    if (!made) {
        freeRecord(kind, record);
        return nullptr;
    }
    return record;
}

// Puts a new record into its parent and returns 0 on success. From then on the parent owns it, and
// freeing the parent frees it too.
int attach(XmlTagHandler* parent, const Child& child, void* record)
{
    if (parent->kind == documentKind)
        return XMLListAdd(static_cast<XMLList*>(parent->record), record);
    if (child.kind == almSettingsKind) {
        auto** slot = reinterpret_cast<AlarmSettings**>(static_cast<char*>(parent->record) + child.slot);
        std::free(*slot);  // a second ALARM_SETTINGS replaces the first
        *slot = static_cast<AlarmSettings*>(record);
        return 0;
    }
    return XMLListAdd(*listAt(parent->record, child.slot), record);
}

// Makes the record, attaches it and switches the parser to its handler, so that the elements that
// follow fill this record. Returns -1 if memory or the attachment fails, and 0 if the handler
// stack is full; in that last case the record stays attached.
int openRecord(XmlTagHandler* parent, const Child& child)
{
    void* record = makeRecord(child.kind);
    if (record == nullptr)
        return -1;
    // Nothing else points to the record yet, so it has to be freed here.
    if (attach(parent, child, record) != 0) {
        freeRecord(child.kind, record);
        return -1;
    }
    XmlTagHandler* handler = handlers[child.kind];
    handler->record = record;
    // Clears what the previous record of this kind may have left behind: a stale destination would
    // send text into that older record.
    handler->format = fmt::null;
    handler->destination = nullptr;
    return XMLSetCurrentHandler(handler);
}

// Arms the handler for the next piece of text; defaultProcessData stores it at the destination and
// disarms again.
void want(XmlTagHandler* handler, int format, int capacity, void* destination)
{
    handler->format = format;
    handler->capacity = capacity;
    handler->destination = destination;
}

// Reads a tag in the light of the open record: first as one of its fields, then as a MEMBER, then
// as a child record. Returns 1 when the tag was taken, 0 when it is unknown or nothing is open,
// and -1 when memory ran out.
int processOpeningTag(const char* name)
{
    XmlTagHandler* handler = CurrentHandler;
    if (handler == nullptr || name == nullptr)
        return 0;
    const KindInfo& info = kinds[handler->kind];
    // Accepts the XML declaration, such as "<?xml ...?>", which carries no data for the list.
    if (handler->kind == documentKind && name[0] == '?')
        return 1;
    for (std::size_t i = 0; i < info.numFields; ++i) {
        const Field& field = info.fields[i];
        if (std::strcmp(name, field.element) == 0) {
            want(handler, field.format, field.capacity, static_cast<char*>(handler->record) + field.offset);
            return 1;
        }
    }
    if (handler->kind == nameSetKind && std::strcmp(name, "MEMBER") == 0) {
        const NameListEntry empty{};
        // The empty entry goes into the list first and the text is then written into that copy,
        // not into the local variable. The name must remain the first member of NameListEntry,
        // because the entry's own address serves as the destination.
        void* member = XMLListAddCopy(static_cast<XmlNameListRecord*>(handler->record)->members, &empty,
                                      sizeof empty);
        if (member == nullptr)
            return -1;
        want(handler, fmt::char_, sizeof empty.name, member);
        return 1;
    }
    for (std::size_t i = 0; i < info.numChildren; ++i)
        if (std::strcmp(name, info.children[i].element) == 0)
            return openRecord(handler, info.children[i]);
    if (handler->kind == documentKind)
        dbglog("documentProcessOpeningTag( %s ): unknown tag\n", name);
    else
        dbglog("%sProcessOpeningTag( %s ): unknown tag", info.handlerName, name);
    return 0;
}

int processClosingTag(const char* name)
{
    XmlTagHandler* handler = CurrentHandler;
    // Only the end tag of the open record leads back to the parent. The end of a field, such as
    // NAME inside EQM, matches no record element and changes nothing, and the document handler is
    // never left this way.
    if (handler != nullptr && handler->kind != documentKind && name != nullptr &&
        std::strcmp(name, kinds[handler->kind].element) == 0)
        XMLRestoreHandler();
    return 1;
}

// Reads decimal digits only, so "0x10" gives 0, as does text that does not start with a number.
// Values out of range are clamped: "3000000000" becomes 2147483647 where long has 64 bits, and a
// 32-bit long is already limited by strtol.
std::int32_t readInt32(const char* text)
{
    errno = 0;
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

// Converts through double and checks the range before narrowing, since the cast of a value beyond
// the float range is undefined. "1e39" becomes infinity, and "-1e39" negative infinity.
float readFloat(const char* text)
{
    const double value = std::strtod(text, nullptr);
    if (value > FLT_MAX)
        return HUGE_VALF;
    if (value < -FLT_MAX)
        return -HUGE_VALF;
    return static_cast<float>(value);
}

// Every kind shares the same three callbacks; what tells the handlers apart is the kind, which
// selects the row of kinds[].
constexpr XmlTagHandler handlerOf(Kind kind)
{
    return {processOpeningTag, processClosingTag, defaultProcessData, nullptr, fmt::null, 0, nullptr, kind};
}

} // namespace

XmlTagHandler DocumentHandler = handlerOf(documentKind), FecHandler = handlerOf(fecKind), EqmHandler = handlerOf(eqmKind),
              DeviceHandler = handlerOf(deviceKind), PropertyHandler = handlerOf(propertyKind),
              AlmDefHandler = handlerOf(almDefKind), AlmWatchHandler = handlerOf(alarmKind),
              HistoryHandler = handlerOf(historyKind), NameSetHandler = handlerOf(nameSetKind),
              AliasHandler = handlerOf(aliasKind), AlmSettingsHandler = handlerOf(almSettingsKind);
// The parser state is global: the current handler, the stack of its parents and the record
// pointers in the handlers. Two documents therefore cannot be parsed at the same time.
XmlTagHandler* CurrentHandler = nullptr;
// Holds the parents of the current handler, outermost first. With an ALARM open these are
// document, FEC, EQM and PROPERTY, so the tables above need four places at most.
XmlTagHandler* dbStack[xmlStackSize] = {};
int dbStackPtr = 0;

int dbpush(XmlTagHandler* handler)
{
    if (dbStackPtr >= xmlStackSize)
        return 0;
    dbStack[dbStackPtr++] = handler;
    return 1;
}

XmlTagHandler* dbpop()
{
    return dbStackPtr > 0 ? dbStack[--dbStackPtr] : nullptr;
}

// Pushes the old handler before it switches, so a full stack returns 0 and leaves the current
// handler in place. The very first handler has nothing to push, which keeps the stack empty at
// document level.
int XMLSetCurrentHandler(XmlTagHandler* handler)
{
    if (CurrentHandler != nullptr && !dbpush(CurrentHandler))
        return 0;
    CurrentHandler = handler;
    return 1;
}

void XMLRestoreHandler()
{
    // With an empty stack the current handler stays, so that surplus calls cannot leave the parser
    // without one.
    if (dbStackPtr > 0)
        CurrentHandler = dbpop();
}

// Must run before the first tag: it gives the document handler the list that receives the FEC
// records. The list has to live at least as long as the parsing does.
void xmlStartDocument(XMLList* list)
{
    // Drops whatever a parse that broke off halfway left behind. CurrentHandler must be null
    // before the document handler is set, or the old one would be pushed below it.
    dbStackPtr = 0;
    CurrentHandler = nullptr;
    DocumentHandler.record = list;
    DocumentHandler.format = fmt::null;
    XMLSetCurrentHandler(&DocumentHandler);
}

// Stores the text of the element that want() armed last. Returns 0 if no handler or text is given
// or the format is unknown, otherwise 1.
int defaultProcessData(const char* text)
{
    XmlTagHandler* handler = CurrentHandler;
    if (handler == nullptr || text == nullptr)
        return 0;
    switch (handler->format) {
    // No field is waiting, as with the line breaks and indentation between elements, so the text
    // is dropped.
    case fmt::null:
        return 1;
    case fmt::int32: {
        const std::int32_t value = readInt32(text);
        std::memcpy(handler->destination, &value, sizeof value);
        break;
    }
    case fmt::char_: {
        const std::size_t length = std::strlen(text);
        const auto capacity = static_cast<std::size_t>(handler->capacity);
        if (length > capacity)
            feclog("truncating xml string data %s to %d characters!", text, handler->capacity);
        // Clearing first makes a repeated element replace the earlier text completely. Text that
        // fills the field gets no closing zero: eight characters in an 8-byte field use all of it,
        // so readers must limit themselves to the array size.
        std::memset(handler->destination, 0, capacity);
        std::memcpy(handler->destination, text, length < capacity ? length : capacity);
        break;
    }
    case fmt::float_: {
        const float value = readFloat(text);
        std::memcpy(handler->destination, &value, sizeof value);
        break;
    }
    case fmt::double_: {
        const double value = std::strtod(text, nullptr);
        std::memcpy(handler->destination, &value, sizeof value);
        break;
    }
    default:
        dbglog("defaultProcessData(%s) : unknown data type: %d", text, handler->format);
        return 0;
    }
    // Disarms the handler, so that white space after the end tag does not overwrite the value just
    // stored.
    handler->format = fmt::null;
    return 1;
}

// Frees the whole tree, from the FEC records down to their innermost lists, and the list itself.
// Pointers from populateAlmSettings point into this tree and end with it.
void freeFecListMemory(XMLList* list)
{
    freeRecordList(fecKind, list);
}

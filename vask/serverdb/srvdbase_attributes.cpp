/*
 * Gives server settings a lookup by name through one fixed table, whose rows hold either a reader
 * for a number or a pointer to a text, and a setter where writing is allowed. A set finds the row,
 * turns the caller's value into a double by the caller's format and hands it to the setter. A get
 * runs the other way, or copies the text. The double in the middle lets the caller's numeric
 * format differ from the row's own, and it holds 32-bit integers exactly.
 */
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "runtime/syslib_neighbours.h"
#include "vask/clnip.h"
#include "vask/client_recv.h"
#include "vask/client_settings.h"
#include "vask/dblib_addr.h"
#include "vask/iplib_bucket.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_identity.h"
#include "vask/srvip.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_log.h"
#include "vask/ttycmd.h"

namespace {

enum Format : int {
    fmtDouble = 512,
    fmtInt16 = 513,
    fmtInt32 = 515,
    fmtChar = 516,
    fmtFloat = 517,
    fmtName16 = 521,
    fmtName32 = 525,
    fmtName64 = 548,
    fmtUInt16 = 576,
    fmtUInt32 = 577,
};

// A row reads its variable as a number (numeric rows) or as a text of textSize characters.
struct SystemAttribute {
    const char* name;
    double (*read)();
    const char* text;
    int textSize;
    void (*write)(double value);  // null: read-only
    int format;
};

// The variable is a template argument, so each instance is a plain function that fits the read
// pointer and fetches the current value at each call.
template <int* variable>
double readInt()
{
    return *variable;
}

// Changes go through the setter, not to the variable that readInt reads; a fraction is dropped
// towards zero.
template <void (*setter)(int)>
void writeInt(double value)
{
    setter(static_cast<int>(value));
}

void setMinimumPolling(int value)
{
    SetMinimumAllowedPollingInterval(value);
}

void setTcpTable(int value)
{
    SetTcpConnectionTableSize(value);
}

void setSyncTolerance(double value)
{
    SetSynchronizationTolerance(value);
}

double readSyncTolerance()
{
    return gSyncTolerance;
}

// The cast gives the unsigned 16-bit view: an offset of -1 reads as 65535.
double readPortOffset()
{
    return static_cast<std::uint16_t>(gPortOffset);
}

// Row order is the order GetSystemAttributeList answers in, and the names are the keys callers
// pass, so changing a spelling breaks their lookups. nSystemAttributes must match the number of
// rows: a surplus row would have a null name, which findAttribute compares like the others.
const SystemAttribute systemAttributes[nSystemAttributes] = {
    {"SubscriptionRenewalLength", readInt<&gSubRenewalLength>, nullptr, 0,
     writeInt<SetSystemSubscriptionRenewalLength>, fmtInt32},
    {"RejectOverloadedMetaProperties", readInt<&gRejectOverloadedMetaProperties>, nullptr, 0,
     writeInt<SetRejectOverloadedMetaProperties>, fmtInt32},
    {"EnforceMcaAccess", readInt<&gEnforceMcaAccess>, nullptr, 0, writeInt<SetEnforceMultiChannelAccess>, fmtInt32},
    {"ServerCycleIdle", readInt<&gServerCycleIdle>, nullptr, 0, writeInt<SetServerCycleIdle>, fmtInt32},
    {"SchedulerInterval", readInt<&gSchedulerInterval>, nullptr, 0, writeInt<SetSchedulerInterval>, fmtInt32},
    {"MinimumAllowedPollingInterval", readInt<&MinPollingRate>, nullptr, 0, writeInt<setMinimumPolling>, fmtInt32},
    {"RetartSingleContractRemoval", readInt<&gRetardSingleContractRemoval>, nullptr, 0,
     writeInt<SetRetardSingleContractRemoval>, fmtInt32},
    {"AllowBackgroundTaskReentrancy", readInt<&gAllowBkgTaskReentrancy>, nullptr, 0,
     writeInt<SetAllowBackgroundTaskReentrancy>, fmtInt32},
    {"AutoLinkErrorAlarms", readInt<&gAutoLinkErrorAlarms>, nullptr, 0, writeInt<SetAutoLinkErrorAlarms>, fmtInt32},
    {"SynchronizationTolerance", readSyncTolerance, nullptr, 0, setSyncTolerance, fmtDouble},
    {"ClientRecvQueueDepth", readInt<&gClnRecvQueueDepth>, nullptr, 0, writeInt<SetClnRecvQueueDepth>, fmtInt32},
    {"UseSynchronousNotification", readInt<&gUseSynchronousNotification>, nullptr, 0,
     writeInt<UseSynchronousNotification>, fmtInt32},
    {"SystemCycleDeadband", readInt<&gSystemCycleDeadband>, nullptr, 0, writeInt<SetSystemCycleDeadband>, fmtInt32},
    {"TcpConnectionTableSize", readInt<&tcpConTblSize>, nullptr, 0, writeInt<setTcpTable>, fmtInt32},
    {"PortOffset", readPortOffset, nullptr, 0, nullptr, fmtUInt16},
    {"FecName", nullptr, gFecName, 16, nullptr, fmtName16},
    {"Context", nullptr, gDeviceContext, 32, nullptr, fmtName32},
    {"SubSystem", nullptr, gDeviceSubSystem, 16, nullptr, fmtName16},
};

const SystemAttribute* findAttribute(const char* name)
{
    for (const SystemAttribute& row : systemAttributes)
        if (strncasecmp(row.name, name, 32) == 0)
            return &row;
    return nullptr;
}

// The format says how many bytes are read from value, so it must describe what the caller really
// holds. Text formats give false, which SetSystemAttribute answers with 2.
bool readNumber(const void* value, int format, double* number)
{
    switch (format) {
    case fmtDouble: *number = *static_cast<const double*>(value); return true;
    case fmtInt16: *number = *static_cast<const std::int16_t*>(value); return true;
    case fmtInt32: *number = *static_cast<const std::int32_t*>(value); return true;
    case fmtFloat: *number = *static_cast<const float*>(value); return true;
    case fmtUInt16: *number = *static_cast<const std::uint16_t*>(value); return true;
    case fmtUInt32: *number = *static_cast<const std::uint32_t*>(value); return true;
    default: return false;
    }
}

// Integers are cut to their low bits, never saturated.
bool writeNumber(double number, void* value, int format)
{
    // Going through 64 bits makes the later narrowing keep the low bits, where a direct cast of an
    // out-of-range double is undefined: 70000 as fmtInt16 gives 70000 - 65536 = 4464.
    const auto whole = static_cast<std::int64_t>(number);
    switch (format) {
    case fmtDouble: *static_cast<double*>(value) = number; return true;
    case fmtInt16: *static_cast<std::int16_t*>(value) = static_cast<std::int16_t>(whole); return true;
    case fmtInt32: *static_cast<std::int32_t*>(value) = static_cast<std::int32_t>(whole); return true;
    case fmtFloat: *static_cast<float*>(value) = static_cast<float>(number); return true;
    case fmtUInt16: *static_cast<std::uint16_t*>(value) = static_cast<std::uint16_t>(whole); return true;
    case fmtUInt32: *static_cast<std::uint32_t*>(value) = static_cast<std::uint32_t>(whole); return true;
    default: return false;
    }
}

// The room of a text destination: the width of a NAME format; a char destination takes the
// row's text as it is.
int textRoom(int format, int rowSize)
{
    switch (format) {
    case fmtName16: return 16;
    case fmtName32: return 32;
    case fmtName64: return 64;
    case fmtChar: return rowSize;
    default: return 0;
    }
}

} // namespace

int GetSystemAttributeList(SystemAttributeInfo* list, int* count)
{
    if (list == nullptr || count == nullptr)
        return 20;
    if (*count < 1)
        return 25;
    // The count goes in as the room and comes back as the full number of attributes, so a caller
    // with room for 5 gets 5 rows and learns how much a complete list needs.
    const int rows = *count < nSystemAttributes ? *count : nSystemAttributes;
    for (int i = 0; i < rows; ++i) {
        std::memset(list[i].name, 0, sizeof list[i].name);
        std::strncpy(list[i].name, systemAttributes[i].name, sizeof list[i].name - 1);
        list[i].format = systemAttributes[i].format;
    }
    *count = nSystemAttributes;
    return 0;
}

int SetSystemAttribute(const char* name, const void* value, int format)
{
    if (name == nullptr || value == nullptr)
        return 20;
    if (vaskDebug)
        feclog("set attribute %.32s via API", name);
    const SystemAttribute* row = findAttribute(name);
    if (row == nullptr)
        return 141;
    if (row->write == nullptr)
        return 73;
    double number = 0;
    if (!readNumber(value, format, &number))
        return 2;
    // Rows other than fmtDouble lose the fraction before the setter sees it: 2.7 becomes 2, while
    // the synchronization tolerance keeps it.
    row->write(row->format == fmtDouble ? number : static_cast<double>(static_cast<std::int32_t>(number)));
    return 0;
}

int GetSystemAttribute(const char* name, void* value, int format)
{
    if (name == nullptr || value == nullptr)
        return 20;
    if (vaskDebug)
        feclog("get attribute %.32s via API", name);
    const SystemAttribute* row = findAttribute(name);
    if (row == nullptr)
        return 141;
    if (row->read != nullptr)
        return writeNumber(row->read(), value, format) ? 0 : 2;
    const int room = textRoom(format, row->textSize);
    if (room == 0)
        return 2;
    // The smaller width rules: Context asked as fmtName16 is cut to 16 characters, FecName asked
    // as fmtName32 reads no more than its own 16.
    const int size = room < row->textSize ? room : row->textSize;
    const std::size_t length = strnlen(row->text, static_cast<std::size_t>(size));
    std::memcpy(value, row->text, length);
    // A terminator is written only where the room has space left: 8 characters in fmtName16 get
    // one at index 8, a full 16 get none.
    if (static_cast<int>(length) < room)
        static_cast<char*>(value)[length] = '\0';
    return 0;
}

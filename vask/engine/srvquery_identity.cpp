// The stock properties that tell who a server is: versions, operating system, description,
// location and subsystem, its start, baseline and build times, and where and how it runs.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "srvquery_support.h"
#include "vask/client_start.h"
#include "vask/dblib_ens.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_identity.h"
#include "srveng_handlers.h"
#include "vask/srveng_stock.h"
#include "vask/syslib_formats.h"
#include "vask/toolkit.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

// Answers read-only queries about the server: each handler takes a text, a time or a number from
// process-wide state or from the contract's module and passes it to a converter. answerText and
// T_numQuery are given the requested format to convert to, answerCharText serves char outputs
// only, and getServerTimeStr turns seconds into a number or a date text. For subsystem, start and
// baseline time the module's value goes before the process's.
const char* GetSystemVersionString();

using namespace vask::codes;
namespace fmt = vask::fmt;

namespace {

// Length of asctime's text up to the end of the year, without the newline.
constexpr int ctimeLength = 24;

// A text in the request's output format, as the toolkit converts strings.
int answerText(Contract* c, void* dataOut, const char* text)
{
    touchStkMetaData(c);
    const ContractHeader& h = c->header;
    if (h.outputSize <= 0 || dataOut == nullptr)
        return cc_illegal_read_write;
    DTYPE out{};
    out.elemCount = static_cast<std::uint32_t>(h.outputSize);
    // The header holds a reduced format code; byte_offset turns it into the whole code.
    out.format = static_cast<std::int16_t>(h.outputFormat + fmt::byte_offset);
    out.data = dataOut;
    // The length counts the terminator, so "UNIX" is passed as 5.
    return PutValuesFromString(&out, text, 516, static_cast<int>(std::strlen(text)) + 1, 0);
}

// At most the output's characters of a text, into a "char" output.
int answerCharText(Contract* c, void* dataOut, const char* text, std::size_t limit)
{
    const ContractHeader& h = c->header;
    if (h.outputFormat != fmt::base(fmt::char_))
        return cc_illegal_format;
    if (h.outputSize < 1 || dataOut == nullptr)
        return cc_illegal_read_write;
    touchStkMetaData(c);
    // The scan stops at limit, so a fixed field that is full and has no terminator is not read
    // past its end.
    const std::size_t n = std::min({strnlen(text, limit), static_cast<std::size_t>(h.outputSize)});
    std::memcpy(dataOut, text, n);
    // A text that fills the output gets no terminator: 10 characters into an output of 8 leave 8
    // characters and no null.
    if (n < static_cast<std::size_t>(h.outputSize))
        static_cast<char*>(dataOut)[n] = '\0';
    return 0;
}

} // namespace

// Writes the seconds as a 32-bit number or as a date in the server's local time zone. Every check
// comes before the first write, so a refused call leaves the output as it was.
int getServerTimeStr(const ContractHeader* h, void* dataOut, std::int64_t seconds)
{
    if (h->outputSize <= 0 || dataOut == nullptr)
        return cc_illegal_read_write;
    const int format = h->outputFormat + fmt::byte_offset;
    if (format < 515 || format > 548)
        return cc_illegal_format;
    if (h->outputFormat == fmt::base(fmt::int32)) {
        const auto value = static_cast<std::int32_t>(seconds);
        std::memcpy(dataOut, &value, sizeof value);
        return 0;
    }
    // Bytes to fill: char takes all that was asked for, the names from name32 up only their first
    // 32.
    int width = 0;
    switch (h->outputFormat) {
    case fmt::base(fmt::char_): width = h->outputSize; break;
    case fmt::base(fmt::name16): width = 16; break;
    case fmt::base(fmt::name32):
    case fmt::base(fmt::name48):
    case fmt::base(fmt::name64): width = 32; break;
    default: return cc_illegal_format;
    }
    // The short date has 15 characters and a terminator, so 16 is the least width.
    if (width <= 15)
        return cc_dimension_error;
    char text[26 + 1] = {};
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr || asctime_r(&local, text) == nullptr)
        return cc_argument_list_error;
    // Cuts off the newline that asctime puts at index 24.
    text[ctimeLength] = '\0';
    auto* out = static_cast<char*>(dataOut);
    std::memset(out, 0, static_cast<std::size_t>(width));
    // The full date needs 24 characters and a terminator. Of "Sun Sep 16 01:03:52 1973" a width of
    // 24 gets "Sep 16 01:03:52", a width of 25 the whole text.
    if (width < 25) {
        // "Mon dd hh:mm:ss": from the month to the seconds.
        std::memcpy(out, text + 4, 15);
        out[15] = '\0';
    } else {
        std::memcpy(out, text, ctimeLength);
    }
    return 0;
}

int getAppVersion(Contract* c, void*, void* dataOut)
{
    return answerText(c, dataOut, appmkversion[0] != '\0' ? appmkversion : "1.00.0000");
}

int getVASKVersion(Contract* c, void*, void* dataOut)
{
    return answerText(c, dataOut, GetSystemVersionString());
}

int getServerOS(Contract* c, void*, void* dataOut)
{
    return answerText(c, dataOut, "UNIX");
}

int getServerDescription(Contract* c, void*, void* dataOut)
{
    return answerCharText(c, dataOut, gFecInfo.description, sizeof gFecInfo.description);
}

int getServerLocation(Contract* c, void*, void* dataOut)
{
    return answerCharText(c, dataOut, gFecInfo.location, sizeof gFecInfo.location);
}

// Without a module the process-wide text is answered, read to 16 characters at most.
int getServerSubsystem(Contract* c, void*, void* dataOut)
{
    if (c->eqmEntry != nullptr)
        return answerCharText(c, dataOut, c->eqmEntry->subSystem, sizeof c->eqmEntry->subSystem);
    return answerCharText(c, dataOut, gDeviceSubSystem, 16);
}

int getServerStarttime(Contract* c, void*, void* dataOut)
{
    touchStkMetaData(c);
    const std::int64_t when = c->eqmEntry != nullptr ? c->eqmEntry->startTime : gSystemStartupTime;
    return getServerTimeStr(&c->header, dataOut, when);
}

// Without a module the startup time stands in, the same value getServerStarttime then gives.
int getServerBaseline(Contract* c, void*, void* dataOut)
{
    touchStkMetaData(c);
    const std::int64_t when = c->eqmEntry != nullptr ? c->eqmEntry->baselineTime : gSystemStartupTime;
    return getServerTimeStr(&c->header, dataOut, when);
}

int getAppDate(Contract* c, void*, void* dataOut)
{
    touchStkMetaData(c);
    return getServerTimeStr(&c->header, dataOut, appmktime);
}

int getSrvManifestPath(Contract* c, void*, void* dataOut)
{
    return answerCharText(c, dataOut, gAddrCacheFilePath, sizeof gAddrCacheFilePath);
}

// A null or empty command line is answered as "(unknown)". The 4096 bounds the scan; a smaller
// output cuts the text further.
int getSrvCmdLine(Contract* c, void*, void* dataOut)
{
    const char* text = SystemGetStartupCommand();
    return answerCharText(c, dataOut, text != nullptr && *text != '\0' ? text : "(unknown)", 4096);
}

int getSrvCwd(Contract* c, void*, void* dataOut)
{
    const char* text = SystemGetStartupDirectory();
    return answerCharText(c, dataOut, text != nullptr && *text != '\0' ? text : "(unknown)", 4096);
}

int getSrvPid(Contract* c, void*, void* dataOut)
{
    touchStkMetaData(c);
    return T_numQuery(&c->header, dataOut, SystemGetProcessId());
}

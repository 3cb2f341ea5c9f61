// The stock properties that read and, for administrators, set the log depth, the logging of
// commands and the library's debug level.
#include <cstdint>
#include <cstring>

#include "srvquery_support.h"
#include "srveng_handlers.h"
#include "vask/srveng_stock.h"
#include "vask/syslib_log.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"
#include "runtime/formats.h"
#include "srvquery_access_bits.h"

using namespace vask::codes;
using namespace vask::srvquery;
namespace fmt = vask::fmt;

namespace {

// The shared pattern: an "INT16" written by an administrator becomes the setting (when
// settable now); an "INT16" output receives the current value.
int serveSetting(Contract* c, const void* dataIn, void* dataOut, bool settable, bool answerAnySize,
                 int (*get)(), void (*set)(int))
{
    touchStkMetaData(c);
    const ContractHeader& h = c->header;
    if (h.inputSize != 0 && settable) {
        if (!(h.access & accessWrite))
            return cc_illegal_read_write;
        if (h.inputFormat != fmt::base(fmt::int16) || dataIn == nullptr)
            return cc_illegal_format;
        if (const int refused = refuseUnlessRemoteAdministrator(c))
            return refused;
        std::int16_t value = 0;
        std::memcpy(&value, dataIn, sizeof value);
        set(value);
    }
    if (answerAnySize ? h.outputSize == 0 : h.outputSize <= 0)
        return 0;
    if (h.outputFormat != fmt::base(fmt::int16) || dataOut == nullptr)
        return cc_illegal_format;
    const auto value = static_cast<std::int16_t>(get());
    std::memcpy(dataOut, &value, sizeof value);
    return 0;
}

} // namespace

int setLogDepth(Contract* c, void* dataIn, void* dataOut)
{
    return serveSetting(c, dataIn, dataOut, !nofeclog, false, [] { return FeclogDepth; },
                        [](int v) { SetFeclogDepth(v); });
}

int setLogCommands(Contract* c, void* dataIn, void* dataOut)
{
    return serveSetting(c, dataIn, dataOut, true, false, [] { return putCommandsInFeclog; },
                        [](int v) { SetPutCommandsInFeclog(v); });
}

int setDebugLevel(Contract* c, void* dataIn, void* dataOut)
{
    return serveSetting(c, dataIn, dataOut, true, true, [] { return vaskDebug; }, [](int v) { vaskDebug = v; });
}

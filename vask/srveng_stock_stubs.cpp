// interim: the history stock and meta handlers answer "not implemented" until the history
// server's read-back is built.
#include "vask/srveng_handlers.h"

namespace {

constexpr int cc_not_implemented = 38;

} // namespace

#define VASK_STOCK_STUB(name) \
    int name(Contract*, void*, void*) \
    { \
        return cc_not_implemented; \
    }

// History filters and annotations.
VASK_STOCK_STUB(hstFilterQuery)
VASK_STOCK_STUB(localAnnotatedCMTQuery)
VASK_STOCK_STUB(localAnnotatedCMTSQuery)

// History records and server globals.
VASK_STOCK_STUB(nhistoryRecordsQuery)
VASK_STOCK_STUB(historyRecordsQuery)
VASK_STOCK_STUB(historyRecordsAppend)
VASK_STOCK_STUB(globalsRecordsQuery)

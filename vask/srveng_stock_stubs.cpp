// interim: every stock and meta handler answers "not implemented" until the server engine's
// handlers of its group are built.
#include "vask/srveng_handlers.h"

namespace {

constexpr int cc_not_implemented = 38;

} // namespace

#define VASK_STOCK_STUB(name) \
    int name(Contract*, void*, void*) \
    { \
        return cc_not_implemented; \
    }

// Devices, structures, aliases and the name servers.
VASK_STOCK_STUB(deviceQuery)
VASK_STOCK_STUB(ndeviceQuery)
VASK_STOCK_STUB(deviceDescQuery)
VASK_STOCK_STUB(deviceLocQuery)
VASK_STOCK_STUB(deviceMaskQuery)
VASK_STOCK_STUB(deviceOnlineQuery)
VASK_STOCK_STUB(deviceRegionQuery)
VASK_STOCK_STUB(deviceZPosQuery)
VASK_STOCK_STUB(deviceGroupQuery)
VASK_STOCK_STUB(deviceGroupsQuery)
VASK_STOCK_STUB(taggedStructQuery)
VASK_STOCK_STUB(structListQuery)
VASK_STOCK_STUB(nstructListQuery)
VASK_STOCK_STUB(bitfieldStructQuery)
VASK_STOCK_STUB(getEnsList)
VASK_STOCK_STUB(getServerAliasList)
VASK_STOCK_STUB(addAlias)

// History filters and annotations.
VASK_STOCK_STUB(hstFilterQuery)
VASK_STOCK_STUB(localAnnotatedCMTQuery)
VASK_STOCK_STUB(localAnnotatedCMTSQuery)

// History records and server globals.
VASK_STOCK_STUB(nhistoryRecordsQuery)
VASK_STOCK_STUB(historyRecordsQuery)
VASK_STOCK_STUB(historyRecordsAppend)
VASK_STOCK_STUB(globalsRecordsQuery)

// Meta properties: units and limits, history, history read-back, names, descriptions, links and gates.
VASK_STOCK_STUB(EGUQueryFunction)
VASK_STOCK_STUB(HISTQueryFunction)
VASK_STOCK_STUB(HRBQueryFunction)
VASK_STOCK_STUB(NAMQueryFunction)
VASK_STOCK_STUB(DESCQueryFunction)
VASK_STOCK_STUB(URLQueryFunction)
VASK_STOCK_STUB(gateFunction)

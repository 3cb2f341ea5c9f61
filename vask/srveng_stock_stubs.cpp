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

// Meta properties: history and history read-back.
VASK_STOCK_STUB(HISTQueryFunction)
VASK_STOCK_STUB(HRBQueryFunction)

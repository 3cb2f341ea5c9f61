/*
 * Runs a stock handler for a contract, with writes taking hStkAccessMutex and raising a busy flag
 * around the call.
 */
#include "vask/srveng_contract.h"

#include "vask/syslib_mutex.h"

int gStockResourceBusy = 0;

int callStk(Contract* contract, void* out, void* in, StockHandler handler)
{
    contract->isStock = -1;
    const bool write = contract->header.access & 0x2;
    if (write) {
        // A write that finds the flag raised answers 29 without waiting for the mutex; reads skip
        // both.
        if (__atomic_load_n(&gStockResourceBusy, __ATOMIC_ACQUIRE))
            return 29;
        if (WaitForMutex(hStkAccessMutex, -1) != 0)
            return 29;
        __atomic_store_n(&gStockResourceBusy, -1, __ATOMIC_RELEASE);
    }
    contract->sizeElements = static_cast<std::uint32_t>(contract->header.outputSize);
    const int result = handler(contract, in, out);
    if (write) {
        __atomic_store_n(&gStockResourceBusy, 0, __ATOMIC_RELEASE);
        ReleaseSystemMutex(hStkAccessMutex);
    }
    return result;
}

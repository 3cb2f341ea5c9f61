/*
 * Starts the thread that serves a contract through a replaceable seam. clCreateThread loads the
 * current seam atomically for each start; the default one runs clThreadTask with the contract as
 * its argument.
 */
#include "vask/syslib_contract_thread.h"

#include <atomic>

#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"

namespace {

pthread_t platformStart(Contract* contract)
{
    return vask::startThread(vask::ThreadKind::contract, clThreadTask, contract);
}

const vask::ContractThreadSeam platformSeam = {platformStart};
std::atomic<const vask::ContractThreadSeam*> currentSeam{&platformSeam};

} // namespace

namespace vask {

// Null puts the platform's own start back.
void setContractThreadSeam(const ContractThreadSeam* seam)
{
    currentSeam.store(seam != nullptr ? seam : &platformSeam);
}

} // namespace vask

pthread_t clCreateThread(Contract* contract)
{
    return currentSeam.load()->start(contract);
}

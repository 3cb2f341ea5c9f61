#ifndef VASK_SYSLIB_CONTRACT_THREAD_H
#define VASK_SYSLIB_CONTRACT_THREAD_H

// The start of a contract's own thread ("cntHdr"), through one seam so that tests can see
// whether a thread was started and hold it back where it meets the scheduler.

#include <pthread.h>

struct Contract;

namespace vask {

struct ContractThreadSeam {
    pthread_t (*start)(Contract* contract);  // the thread's handle, or 0 when none was started
};
// Installs a seam (null: the platform's start); set it while no contract is scheduled.
void setContractThreadSeam(const ContractThreadSeam* seam);

} // namespace vask

#endif

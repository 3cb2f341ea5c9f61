#ifndef VASK_SRVENG_FLUSH_H
#define VASK_SRVENG_FLUSH_H

// Empties the contract and client tables at once (each contract called a last time) and
// refuses requests for the next 5 s; takes the kernel mutex itself. 0 or the mutex's code.
int flushContractTable();

#endif

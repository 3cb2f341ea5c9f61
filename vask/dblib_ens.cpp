/*
 * Answers both name-server queries with -55 and sends nothing.
 */
#include "vask/dblib_ens.h"

// interim: name-server queries
int GetAddressFromNameServer(const char*, const char*, char*, int*)
{
    return -55;
}

int queryNameServerForFec(const char*)
{
    return -55;
}

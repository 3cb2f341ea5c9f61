/*
 * Holds the address cache path and answers the cache-file calls with fixed results, without
 * touching a file.
 */
#include "vask/dblib_ens.h"

char gAddrCacheFilePath[128 + 1] = "";

// interim: cache files
void establishAddrCacheFilePath()
{
}

int GetAddressFromNameFile(const char*, const char*, const char*, char*, const char*, int*)
{
    return -55;
}

int isAddressInCacheFile(const SrvTblEntry*, const FecTblEntry*)
{
    return -1;
}

int addAddressToCacheFile(const SrvTblEntry*, const FecTblEntry*)
{
    return 0;
}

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

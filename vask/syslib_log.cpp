#include "vask/syslib_log.h"

// interim: a process that is no server writes no log file, which is all a process can be
// until the server start-up exists.
int feclog(const char*, ...)
{
    return 0;
}

// interim: as feclog.
int feclogEx(int, const char*, ...)
{
    return 0;
}

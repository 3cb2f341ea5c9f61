#include "vask/syslib_log.h"

int gErrorLogLevel = 1;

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

// interim: as feclog, once the file and format are checked.
int srvlog(const char* file, const char*, const char* format, ...)
{
    return file == nullptr || format == nullptr ? 20 : 0;
}

// interim: as feclog.
int dumpMsgTableToFile()
{
    return 0;
}

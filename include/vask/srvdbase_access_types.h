#ifndef VASK_SRVDBASE_ACCESS_TYPES_H
#define VASK_SRVDBASE_ACCESS_TYPES_H

// The records of write access control are the module entry's (syslib_access_types.h).

#include "vask/syslib_access_types.h"

#endif

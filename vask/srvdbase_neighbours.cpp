#include "srvdbase_neighbours.h"

#include <cstdio>
#include <strings.h>
#include <vector>

#include "srvdbase_text.h"
#include "vask/client_wirehdr.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_formats.h"

// interim: every definition here stands in for its owner until that is built; each answers
// as a server with no configuration files, aliases, save and restore or alarm watch table
// would.

// interim: the alarm watch table is the alarm server's.
void GetAlarmWatchTable(const char*) {}

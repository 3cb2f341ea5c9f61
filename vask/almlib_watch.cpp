// What the alarm definitions ask of the alarm watch table.

#include "almlib_internal.h"
#include "vask/almlib.h"

// interim: the alarm watch table is empty until it is built: no entry uses a code, there is
// nothing to count and no watch manifest to write.
AlarmDefinition* almlib::watchDefinition(std::uint32_t)
{
    return nullptr;
}

int almlib::dumpAlarmWatchManifest(const char*, int)
{
    return 0;
}

int getAlarmWatchCount()
{
    return 0;
}

// The link and file error alarms a server process raises on its first exported module.

#include <cstring>

#include "vask/client_contbl.h"
#include "vask/client_recovery.h"
#include "vask/syslib_modes.h"
#include "runtime/syslib_neighbours.h"

namespace {

constexpr unsigned int linkErrorAlarm = 0x20000041u;  // 65 "link error" in the low word
constexpr unsigned int fileErrorAlarm = 21;
constexpr int alarmNew = 0x01;
constexpr int alarmTransient = 0x10;

const char* alarmModule()
{
    return AlarmServerInitialized ? vask::alarmHooks.alarmModule() : nullptr;
}

} // namespace

// The link id travels in the 13 bits above the alarm number; larger ids wrap there rather
// than spill into the alarm's class bits.
unsigned int fecLinkErrorAlarmCode(int linkId)
{
    return linkErrorAlarm | ((static_cast<unsigned int>(linkId) & 0x1FFFu) << 16);
}

void setFecLinkErrorAlarm(int linkId, int mode)
{
    const char* module = alarmModule();
    const ConTblEntry* e = conTblEntry(linkId);
    if (module == nullptr || e == nullptr)
        return;
    int flags = alarmNew;
    if ((mode & vask::transfer::modeMask) == vask::transfer::single) {
        if ((e->access & vask::access::write) == 0)
            return;
        flags = alarmTransient;
    }
    char key[linkKeySize + 1] = "";
    std::memcpy(key, e->linkKey, linkKeySize);
    vask::alarmHooks.setAlarm(module, 0, fecLinkErrorAlarmCode(linkId), key, flags, nullptr, 0.0);
}

void clearFecLinkErrorAlarm(int linkId)
{
    if (const char* module = alarmModule())
        vask::alarmHooks.removeAlarm(module, 0, fecLinkErrorAlarmCode(linkId));
}

void setFileErrorAlarm(const char* path)
{
    if (const char* module = alarmModule())
        vask::alarmHooks.setAlarm(module, 0, fileErrorAlarm, path, alarmNew, nullptr, 0.0);
}

void clearFileErrorAlarm()
{
    if (const char* module = alarmModule())
        vask::alarmHooks.clearAlarm(module, 0, fileErrorAlarm);
}

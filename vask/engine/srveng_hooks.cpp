/*
 * Fills the hook table with four engine functions, whose order must match the struct's members.
 */
#include "vask/srveng_hooks.h"

#include "vask/srveng_eqm.h"
#include "vask/srveng_intake.h"
#include "srveng_resources.h"
#include "vask/syslib_system.h"

namespace vask {

ServerEngineHooks serverEngineHooks = {getConsumerRequest, initVaskResources, checkTasklist, _SystemScheduleProperty};

} // namespace vask

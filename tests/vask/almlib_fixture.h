#ifndef TESTS_VASK_ALMLIB_FIXTURE_H
#define TESTS_VASK_ALMLIB_FIXTURE_H

// A server process with a running local alarm server and one module "ALMEQM" exported as
// "ALMSRV" in context "HOME": devices DEV0 to DEV3, DEV2 offline, DEV3 removed (its slot
// reserved). The central alarm server is not asked. Alarm times are given explicitly.

#include <cstring>
#include <string>
#include <vector>

#include "srvdbase_test_support.h"
#include "vask/almlib.h"
#include "vask/client_triggers.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_identity.h"
#include "vask/syslib_mutex.h"

class AlarmServer : public ServerRegistry {
protected:
    static constexpr const char* module = "ALMEQM";
    static constexpr double t0 = 1.7e9;

    void SetUp() override
    {
        ServerRegistry::SetUp();
        std::memset(gDeviceContext, 0, sizeof gDeviceContext);
        std::strcpy(gDeviceContext, "HOME");
        gIgnoreCentralServices = -1;
        registerModule(module, "ALMSRV");
        ExportListItem* item = getExportListItem(module);
        ASSERT_NE(item, nullptr);
        ASSERT_EQ(RemoveDevice(module, "DEV3"), 0);
        item->deviceTable[2].mask |= deviceOffline;
        initAlarmServer();
    }

    static void registerModule(const char* localName, const char* exportName)
    {
        ASSERT_EQ(RegisterEquipmentModule(exportName, localName, 4, eqm, nullptr, nullptr, 0, nullptr), 0);
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(RegisterDeviceName(localName, ("DEV" + std::to_string(i)).c_str(), i), 0);
    }

    static int eqm(const char*, const char*, DTYPE*, DTYPE*, short) { return 0; }

    static ExportListItem* item() { return getExportListItem(module); }

    static std::vector<ActiveAlarm*> alarms(int device)
    {
        std::vector<ActiveAlarm*> list;
        for (auto* a = static_cast<ActiveAlarm*>(item()->deviceTable[device].activeAlarms); a != nullptr; a = a->next)
            list.push_back(a);
        return list;
    }

    static int set(std::uint32_t code, const char* data, double at, int device = 0, int descriptor = almdesc::newAlarm)
    {
        return SetAlarmByDeviceNumber(module, device, code, data, descriptor, at);
    }

    // A module definition of code with severity and the oscillation window 8, no data.
    static void define(std::uint32_t code, int severity, const char* tag = "defined")
    {
        AlarmDefinition d{};
        std::strcpy(d.almTag, tag);
        d.almCode = static_cast<std::int32_t>(code);
        d.almSeverity = static_cast<std::int16_t>(severity);
        d.almDataFormat = 255;
        d.almOscWindow = 8;
        ASSERT_EQ(AppendAlarmInfoTable(module, &d), 0);
    }
};

#endif

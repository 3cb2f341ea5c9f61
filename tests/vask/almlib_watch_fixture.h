/*
 * Gives a test a module whose readings it scripts, and a direct view of the alarms that follow.
 * Setup registers eqm as the module's handler, so a read that reaches it is filled from the static
 * values and tallied in reads and largestRead. The helpers add alarm definitions, watch entries
 * and files, while alarms and alarm look into the device table's lists. The scripted state is
 * static and shared, so setUpWith resets it for each test and must run before the other helpers.
 */
#ifndef TESTS_VASK_ALMLIB_WATCH_FIXTURE_H
#define TESTS_VASK_ALMLIB_WATCH_FIXTURE_H

// A server process with a running local alarm server, its work area and one module "WATEQM"
// exported as "WATSRV" whose devices DEV0 to DEV<n-1> answer any property with scripted
// values: element i of a read is values[i] (0 beyond them), in the format asked for. The
// wall clock stands at t0 until a test moves it.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "serverdb/srvdbase_neighbours.h"
#include "srvdbase_test_support.h"
#include "vask/almlib.h"
#include "vask/almlib_survey.h"
#include "vask/almlib_watch.h"
#include "vask/srvdbase_devices.h"
#include "vask/syslib_formats.h"

class WatchServer : public ServerRegistry {
protected:
    static constexpr const char* module = "WATEQM";
    static constexpr double t0 = 1.7e9;
    // Static because eqm is a static callback without an object to keep state in.
    static inline std::vector<double> values;
    static inline int reads = 0;
    static inline std::uint32_t largestRead = 0;

    void SetUp() override { setUpWith(8); }

    // A derived fixture can call this from its own SetUp to get a device count other than 8.
    void setUpWith(int devices)
    {
        ServerRegistry::SetUp();
        vasktest::FakeClock::set(t0);
        values.clear();
        reads = 0;
        largestRead = 0;
        ASSERT_EQ(RegisterEquipmentModule("WATSRV", module, devices, eqm, nullptr, nullptr, 0, nullptr), 0);
        for (int i = 0; i < devices; ++i)
            ASSERT_EQ(RegisterDeviceName(module, ("DEV" + std::to_string(i)).c_str(), i), 0);
        tmpWorkAreaSize = 65536;
        tmpWorkArea = std::calloc(1, tmpWorkAreaSize);
        initAlarmServer();
        resetAlarmSurvey();
    }

    void TearDown() override
    {
        freeAlmMemory();
        std::free(tmpWorkArea);
        tmpWorkArea = nullptr;
        tmpWorkAreaSize = 0;
        ServerRegistry::TearDown();
    }

    static int eqm(const char*, const char*, DTYPE* out, DTYPE*, short)
    {
        // Counted before the check for an output buffer, so calls without one count too.
        ++reads;
        if (out == nullptr || out->data == nullptr)
            return 0;
        // Measured in elements, not bytes.
        largestRead = std::max(largestRead, out->elemCount);
        for (std::uint32_t i = 0; i < out->elemCount; ++i) {
            // With values {1.5, 2} and four elements asked for, the read yields 1.5, 2, 0, 0.
            const double v = i < values.size() ? values[i] : 0.0;
            auto* at = static_cast<unsigned char*>(out->data);
            // The format sets the element width: for 513, element 3 fills bytes 6 and 7. Integer
            // formats drop the fraction, so 2.9 reads as 2, and a scripted value must fit the
            // target type. Other formats leave the buffer untouched, yet the read still returns 0.
            switch (out->format) {
            case 512: { const double d = v; std::memcpy(at + 8 * i, &d, 8); break; }
            case 513: { const auto s = static_cast<std::int16_t>(v); std::memcpy(at + 2 * i, &s, 2); break; }
            case 514: at[i] = static_cast<unsigned char>(v); break;
            case 515: { const auto n = static_cast<std::int32_t>(v); std::memcpy(at + 4 * i, &n, 4); break; }
            case 517: { const auto f = static_cast<float>(v); std::memcpy(at + 4 * i, &f, 4); break; }
            case 518: { const auto l = static_cast<std::int64_t>(v); std::memcpy(at + 8 * i, &l, 8); break; }
            default: break;
            }
        }
        return 0;
    }

    static ExportListItem* item() { return getExportListItem(module); }

    static std::vector<ActiveAlarm*> alarms(int device)
    {
        // These are the server's own nodes in list order, not copies: fetch them again after a
        // step that may remove alarms.
        std::vector<ActiveAlarm*> list;
        for (auto* a = static_cast<ActiveAlarm*>(item()->deviceTable[device].activeAlarms); a != nullptr; a = a->next)
            list.push_back(a);
        return list;
    }

    static ActiveAlarm* alarm(int device, std::uint32_t code)
    {
        // The whole code must match, flag bits included; the first match wins.
        for (ActiveAlarm* a : alarms(device))
            if (a->code == code)
                return a;
        return nullptr;
    }

    // A module definition of code without data.
    static AlarmDefinition* define(std::int32_t code, const char* tag, int severity = 4, int oscillationWindow = 8)
    {
        AlarmDefinition d{};
        // The zeroed struct keeps the last byte as terminator when a long tag is cut.
        std::strncpy(d.almTag, tag, sizeof d.almTag - 1);
        d.almCode = code;
        d.almSeverity = static_cast<std::int16_t>(severity);
        d.almDataFormat = 255;
        // Narrowed to eight bits: 200 fits, 256 would become 0.
        d.almOscWindow = static_cast<std::uint8_t>(oscillationWindow);
        if (AppendAlarmInfoTable(module, &d) != 0)
            return nullptr;
        // Returns the table's entry, as d ends with this call.
        return getAlarmDefinition(module, static_cast<std::uint32_t>(code));
    }

    // Limits only: high, high warning, low, low warning.
    static AlarmWatchThresholds limits(float high, float highWarn, float low, float lowWarn)
    {
        AlarmWatchThresholds t{};
        t.hiThreshold = high;
        t.hiwarnThreshold = highWarn;
        t.loThreshold = low;
        t.lowarnThreshold = lowWarn;
        return t;
    }

    static void watch(const char* device, int size, int format, int arrayType, const AlarmWatchThresholds& t,
                      int severity = 10)
    {
        ASSERT_EQ(AppendAlarmWatchTable(module, "VALUE", device, size, format, arrayType, severity, 0, &t), 0);
    }

    void writeHome(const std::string& relative, const std::string& text) const
    {
        std::filesystem::create_directories((home / relative).parent_path());
        // Replaces earlier content; the temporary stream closes here, so the file is complete on
        // return.
        std::ofstream(home / relative) << text;
    }
};

#endif

#ifndef TESTS_VASK_HSTLIB_MODULE_FIXTURE_H
#define TESTS_VASK_HSTLIB_MODULE_FIXTURE_H

// A server with the module HSTEQM (export HSTSRV) in the test process, whose properties
// answer increasing values (or a code the test asks for), a temporary history home, and the
// library's wall clock standing where the test puts it (universal time).

#include <atomic>
#include <cstring>
#include <string>

#include "hstlib_fixture.h"
#include "stepped_wall.h"
#include "vask/client_start.h"
#include "vask/hstlib.h"
#include "vask/srvdbase_callers.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/transport_hooks.h"

namespace hsttest {

constexpr long long dec13 = 1797120000LL;  // 13 December 2026, 00:00:00 UTC

struct ModuleCalls {
    static inline std::atomic<int> calls{0};
    static inline std::atomic<int> answer{0};  // the code the next calls return
    static inline std::atomic<int> access{0};
    static inline std::string caller;  // written and read in the calling thread
    static inline double value = 0;
    static inline bool stamps = false;  // the module stamps its points itself
    static inline double stamp = 0;
    static inline double (*signal)(double stamp) = nullptr;  // a "double" point's value at its stamp
    static inline const char* texts[3] = {"a", "bc", ""};
};

inline int historyModule(const char* device, const char* property, DTYPE* out, DTYPE*, short access)
{
    (void)device;
    ModuleCalls::calls++;
    ModuleCalls::access = access;
    const char* caller = GetCaller("HSTEQM");
    ModuleCalls::caller = caller != nullptr ? caller : "";
    if (const int code = ModuleCalls::answer.load())
        return code;
    if (out == nullptr || out->data == nullptr)
        return 0;
    if (ModuleCalls::stamps)
        out->timeStamp = ModuleCalls::stamp;
    if (out->format == 569) {  // STRING: a table of text pointers
        for (std::uint32_t i = 0; i < out->elemCount && i < 3; ++i)
            std::memcpy(static_cast<void*>(static_cast<char*>(out->data) + 8 * i), &ModuleCalls::texts[i], sizeof(char*));
        return 0;
    }
    (void)property;
    if (out->format == 512 && ModuleCalls::signal != nullptr) {
        static_cast<double*>(out->data)[0] = ModuleCalls::signal(out->timeStamp);
        return 0;
    }
    if (out->format == 512)
        for (std::uint32_t i = 0; i < out->elemCount; ++i)
            static_cast<double*>(out->data)[i] = ++ModuleCalls::value;
    return 0;
}

template <class Base>
class ModuleFixture : public HistoryFixture<Base> {
protected:
    void SetUp() override
    {
        HistoryFixture<Base>::SetUp();
        linktest::SteppedWall::install();
        setNow(dec13 + 12 * 3600);
        gSystemStartupTime = static_cast<std::uint32_t>(dec13);
        gIsLclHstLateAddition = 0;
        gLclHstLateAdditionWindow = 100000000;
        ModuleCalls::answer = 0;
        ModuleCalls::calls = 0;
        ModuleCalls::stamps = false;
        ModuleCalls::signal = nullptr;
        ASSERT_EQ(RegisterEquipmentModule("HSTSRV", "HSTEQM", 2, historyModule, nullptr, nullptr, 0, nullptr), 0);
        ASSERT_EQ(RegisterDeviceName("HSTEQM", "DEV0", 0), 0);
        ASSERT_EQ(RegisterDeviceName("HSTEQM", "DEV1", 1), 0);
        for (const char* name : {"VOLTS", "AMPS", "POWER"})
            registerProperty(name, 512, 1);
        registerProperty("TEXT", 569, 3);
        getExportListItem("HSTEQM")->initialized = -1;
    }

    static void registerProperty(const char* name, int format, int count, int access = 1)
    {
        DTYPE out{};
        out.elemCount = static_cast<std::uint32_t>(count);
        out.format = static_cast<std::int16_t>(format);
        DTYPE in{};
        in.format = 767;
        ASSERT_GE(RegisterPropertyInformation("HSTEQM", name, &out, &in, static_cast<short>(access), 0, 0, name, -1,
                                              nullptr),
                  0);
    }

    // The library's time of day and the server cycle's time.
    static void setNow(double seconds)
    {
        linktest::SteppedWall::ms = static_cast<long long>(seconds * 1000);
        thisCycleTime = seconds;
    }

    static HistorySpec spec(int depthShort = 10, int depthLong = 1)
    {
        HistorySpec s = defaultHSpec;
        s.depthShort = depthShort;
        s.depthLong = depthLong;
        return s;
    }

    // Registers the property of HSTEQM for a device: the table position, or -1.
    static int record(const char* property, int format, int size, int index, HistorySpec s,
                      const char* device = "DEV0")
    {
        const int cc = AppendHistoryInformation("HSTEQM", property, device, size, format, index, &s);
        return cc == 0 ? getHstTblEntryFromRecordIndex(static_cast<std::uint32_t>(index)) : -1;
    }
};

} // namespace hsttest

#endif

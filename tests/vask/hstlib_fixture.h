#ifndef TESTS_VASK_HSTLIB_FIXTURE_H
#define TESTS_VASK_HSTLIB_FIXTURE_H

// A server process with a temporary history home "<root>/hist/" and records built in the
// history table by hand: rings of depthShort points of pointSize bytes, plus the slot of the
// last archived value. Times are universal and set by the test.

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "planted_filters.h"
#include "srvdbase_test_support.h"
#include "vask/client_filters.h"
#include "vask/hstlib.h"
#include "vask/syslib_formats.h"

namespace hsttest {

using vasktest::isListed;
using vasktest::plantFilter;

inline void dropFilters()
{
    while (fltrLnkLst != nullptr)
        rmvFilterLink(fltrLnkLst);
}

} // namespace hsttest

template <class Base>
class HistoryFixture : public Base {
protected:
    using Base::root;

    void SetUp() override
    {
        Base::SetUp();
        hist = root / "hist";
        std::filesystem::create_directories(hist);
        std::snprintf(arcDbPath, sizeof arcDbPath, "%s/", hist.c_str());
        hstTbl = static_cast<HistoryRecord*>(std::calloc(static_cast<std::size_t>(maxHistoryRecords), sizeof(HistoryRecord)));
        nHistoryRecords = 0;
    }

    void TearDown() override
    {
        freeHstMemory();
        hsttest::dropFilters();
        Base::TearDown();
    }

    // A record of format (code) and size elements, its rings allocated, counted in the table.
    HistoryRecord& addRecord(const char* eqm, const char* property, const char* device, int format, int size,
                             int depthShort = 4)
    {
        HistoryRecord& r = hstTbl[nHistoryRecords++];
        std::strncpy(r.eqm, eqm, 6);
        std::memcpy(r.property, property, strnlen(property, 64));
        std::memcpy(r.device, device, strnlen(device, 64));
        r.dataFormat = static_cast<std::uint8_t>(format % 256);
        r.dataSize = size;
        r.pointSize = size * GetFormatSize(format);
        r.depthShort = depthShort;
        r.depthLong = 1;
        r.archiveRate = 1000;
        r.pollingRate = 1000;
        r.heartbeat = 900;
        r.index = 27;
        std::strcpy(r.fileName, "ta261213.1b");
        r.timeStamps = static_cast<double*>(std::calloc(depthShort, sizeof(double)));
        r.sysStamps = static_cast<std::int32_t*>(std::calloc(depthShort, sizeof(std::int32_t)));
        r.usrStamps = static_cast<std::int32_t*>(std::calloc(depthShort, sizeof(std::int32_t)));
        r.data = std::calloc(static_cast<std::size_t>(depthShort + 1), static_cast<std::size_t>(r.pointSize));
        return r;
    }

    // Puts a point into the ring at the slot after head, which becomes the newest.
    template <typename T>
    static void push(HistoryRecord& r, double stamp, const std::vector<T>& values, int sys = 0, int usr = 0)
    {
        r.head = r.timeStamps[r.head] == 0 && r.head == 0 ? 0 : (r.head + 1) % r.depthShort;
        r.timeStamps[r.head] = stamp;
        r.sysStamps[r.head] = sys;
        r.usrStamps[r.head] = usr;
        std::memcpy(slot(r, r.head), values.data(), values.size() * sizeof(T));
    }

    // The last archived value's slot.
    template <typename T>
    static void setArchived(HistoryRecord& r, double stamp, const std::vector<T>& values)
    {
        r.lastArchived = stamp;
        std::memcpy(slot(r, r.depthShort), values.data(), values.size() * sizeof(T));
    }

    static unsigned char* slot(HistoryRecord& r, int i)
    {
        return static_cast<unsigned char*>(r.data) + static_cast<long long>(i) * r.pointSize;
    }

    std::string histFile(const std::string& name) const { return vasktest::readFile(hist / name); }
    bool exists(const std::string& name) const { return std::filesystem::exists(hist / name); }

    std::filesystem::path hist;
};

using HistoryServer = HistoryFixture<ServerRegistry>;

#endif

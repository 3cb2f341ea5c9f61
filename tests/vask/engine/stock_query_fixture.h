#ifndef TESTS_VASK_STOCK_QUERY_FIXTURE_H
#define TESTS_VASK_STOCK_QUERY_FIXTURE_H

// A server process with module DEVEQM (export DEVSRV) whose device file names devices A, B
// and C (B's location a redirection through a variable, C's "Hall 3") and a fourth, D, that
// is removed and stays reserved; stock and meta properties asked
// through the handler the engine's tables name, on contracts made by hand.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "srvdbase_test_support.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_contract.h"
#include "vask/srveng_stock.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_time.h"

namespace stockquery {

constexpr const char* module = "DEVEQM";
constexpr const char* exported = "DEVSRV";
constexpr int READ = 1, WRITE = 2, ONCE = 0x80;
constexpr int DOUBLE = 512, INT32 = 515, CHAR = 516, FLOAT = 517, STRUCT = 519, NAME16 = 521, NAME32 = 525,
              NAME64 = 548, USTRING = 536, STRING = 569, NOFORMAT = 767;

// One request: the property, device, output format and size (bytes for STRUCT and STRING),
// access, output tag, and the input's format, element count and bytes.
struct Ask {
    Ask(std::string property_, std::string device_ = "A", int format_ = NAME16, int size_ = 1, int access_ = READ,
        std::string tag_ = "", int formatIn_ = NOFORMAT, int sizeIn_ = 0, std::vector<unsigned char> input_ = {})
        : property(std::move(property_)), device(std::move(device_)), format(format_), size(size_), access(access_),
          tag(std::move(tag_)), formatIn(formatIn_), sizeIn(sizeIn_), input(std::move(input_))
    {
    }
    std::string property;
    std::string device;
    int format;
    int size;
    int access;
    std::string tag;
    int formatIn;
    int sizeIn;
    std::vector<unsigned char> input;
    std::string tagIn;  // the input's structure tag
};

struct Answer {
    int code = -1;
    int size = -1;  // the contract's returned size
    std::vector<unsigned char> out;
    std::string device;  // the contract's device name afterwards

    // Element i of width characters, cut at its first zero.
    std::string text(int i, int width) const
    {
        const char* at = reinterpret_cast<const char*>(out.data()) + static_cast<long>(i) * width;
        return std::string(at, strnlen(at, static_cast<std::size_t>(width)));
    }
    template <typename T>
    T value(int i) const
    {
        T v;
        std::memcpy(&v, out.data() + static_cast<long>(i) * sizeof(T), sizeof v);
        return v;
    }
};

template <typename T>
std::vector<unsigned char> bytesOf(std::initializer_list<T> values)
{
    std::vector<unsigned char> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.begin(), bytes.size());
    return bytes;
}

// Names of width characters each, zero-padded.
inline std::vector<unsigned char> namesOf(std::initializer_list<const char*> names, int width)
{
    std::vector<unsigned char> bytes(names.size() * static_cast<std::size_t>(width));
    int i = 0;
    for (const char* name : names)
        std::memcpy(bytes.data() + static_cast<long>(i++) * width, name, strnlen(name, static_cast<std::size_t>(width)));
    return bytes;
}

inline int equipment(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

// Asks the stock property, or the meta modifier, of module eqm through its handler, on a
// contract made by hand.
inline Answer askStock(const Ask& a, const char* eqm)
{
    Contract c{};
    c.state = contractActive;
    std::memcpy(c.header.property, a.property.data(), std::min<std::size_t>(a.property.size(), 64));
    std::memcpy(c.header.device, a.device.data(), std::min<std::size_t>(a.device.size(), 64));
    std::memcpy(c.header.eqm, eqm, strnlen(eqm, 6));
    std::memcpy(c.header.outputTag, a.tag.data(), std::min<std::size_t>(a.tag.size(), 16));
    std::memcpy(c.header.inputTag, a.tagIn.data(), std::min<std::size_t>(a.tagIn.size(), 16));
    c.header.outputSize = a.size;
    c.header.outputFormat = static_cast<std::uint8_t>(a.format - 512);
    c.header.inputSize = a.sizeIn;
    c.header.inputFormat = static_cast<std::uint8_t>(a.formatIn - 512);
    c.header.access = static_cast<std::uint8_t>(a.access);
    c.eqmEntry = getExportListItem(eqm);
    const int element = a.format == STRUCT || a.format == STRING ? 1 : GetFormatSize(a.format);
    std::vector<unsigned char> out(static_cast<std::size_t>(a.size) * element + 1, 0);
    std::vector<unsigned char> in = a.input;
    c.outBuf = out.data();
    c.outCapacity = static_cast<std::int32_t>(out.size() - 1);
    c.inBuf = in.empty() ? nullptr : in.data();
    StockHandler handler = nullptr;
    if (const int row = getStockPropertyIndex(a.property.c_str()); row >= 0)
        handler = gStockProperty[row].handler;
    else if (const int n = IsMetaProperty(a.property.c_str(), nullptr, nullptr, 0); n > 0)
        handler = StockModifier[n - 1].handler;
    EXPECT_NE(handler, nullptr) << a.property;
    if (handler == nullptr)
        return {};
    Answer answer;
    answer.code = callStk(&c, c.outBuf, c.inBuf, handler);
    answer.size = static_cast<int>(c.sizeElements);
    EXPECT_EQ(out.back(), 0) << a.property << ": written past the output";
    out.pop_back();
    answer.out = out;
    answer.device = std::string(c.header.device, strnlen(c.header.device, 64));
    return answer;
}

class StockQueries : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        if (HasFatalFailure())
            return;
        gServerDataTimeStamp = 1700000000.5;
        writeHome(std::string(module) + "/devices.csv", deviceFile);
        ASSERT_EQ(RegisterEquipmentModule(exported, module, 4, equipment, nullptr, nullptr, 1000, nullptr), 0);
        item = getExportListItem(module);
        ASSERT_NE(item, nullptr);
        ASSERT_EQ(RemoveDevice(module, "D"), 0);
    }

    void writeHome(const std::string& relative, const std::string& text) const
    {
        std::filesystem::create_directories((home / relative).parent_path());
        std::ofstream(home / relative) << text;
    }

    // Asks the stock property, or the meta modifier, through its handler.
    Answer ask(const Ask& a, const char* eqm = module) { return askStock(a, eqm); }

    EqmDeviceEntry& slot(int i) { return item->deviceTable[i]; }

    // B's location sends callers to the server that QUERY_TARGET names.
    std::string deviceFile = "DEVICE_NUMBER,DEVICE_NAME,DEVICE_LOCATION\n0,A,\n1,B,<$QUERY_TARGET/BDEV\n"
                             "2,C,Hall 3\n3,D,\n";
    ExportListItem* item = nullptr;
};

} // namespace stockquery

#endif

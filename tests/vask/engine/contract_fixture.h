#ifndef TESTS_VASK_CONTRACT_FIXTURE_H
#define TESTS_VASK_CONTRACT_FIXTURE_H

// A server process with module CNTEQM (10 devices DEV0..DEV9) of the test's own equipment
// function, and active contracts made by hand on its properties, each with its own output.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "srvdbase_test_support.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_time.h"

// In a namespace of their own: programs that hold several test files see other fixtures' names.
namespace contractfixture {
constexpr const char* module = "CNTEQM";
constexpr int INT32 = 515;
} // namespace contractfixture

class ModuleContracts : public ServerRegistry {
protected:
    void registerModule(EqmFcn equipment)
    {
        ASSERT_EQ(RegisterEquipmentModule("CNTSRV", contractfixture::module, 10, equipment, nullptr, nullptr, 1000, nullptr), 0);
        for (int d = 0; d < 10; ++d)
            RegisterDeviceName(contractfixture::module, ("DEV" + std::to_string(d)).c_str(), d);
        item = getExportListItem(contractfixture::module);
        ASSERT_NE(item, nullptr);
        // The registry keeps the module from one test to the next, and its mutexes.
        const int mutexes = eqmInitMutexSet(item);
        ASSERT_TRUE(mutexes == 0 || mutexes == 135) << mutexes;
        gServerDataTimeStamp = 1700000000.25;
        item->writeBusy = 0;
        item->busyRetries = 0;
        item->numCalls = 0;
    }

    // An active contract reading (or writing) the module's property into an output of
    // count elements of the format and room bytes more.
    Contract& make(const char* property, int count, int format = contractfixture::INT32, const char* device = "DEV1", int access = 1,
                   int room = 64)
    {
        contracts.emplace_back(new Contract{});
        Contract& c = *contracts.back();
        c.state = contractActive;
        c.sigStatus = 129;
        c.index = -1;
        std::memcpy(c.header.property, property, strnlen(property, 64));
        std::memcpy(c.header.device, device, strnlen(device, 64));
        std::memcpy(c.header.eqm, contractfixture::module, 6);
        c.header.outputSize = count;
        c.header.outputFormat = static_cast<std::uint8_t>(format - 512);
        c.header.inputFormat = 255;
        c.header.access = static_cast<std::uint8_t>(access);
        c.eqmEntry = item;
        c.prpEntry = firstPropertyEntry(item, property, false);
        const int bytes = count * GetFormatSize(format) + GetFormatHeaderSize(format) + room;
        c.outBuf = c.deliveryBuf = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(bytes)));
        std::memset(c.outBuf, 0xEE, static_cast<std::size_t>(bytes));
        c.outCapacity = bytes;
        c.sizeElements = static_cast<std::uint32_t>(count);
        return c;
    }
    std::int32_t value(const Contract& c, int i) const
    {
        std::int32_t v = 0;
        std::memcpy(&v, c.outBuf + 4 * i, 4);
        return v;
    }
    void TearDown() override
    {
        for (auto& c : contracts) {
            std::free(c->adjBuf);
            std::free(c->deliveryBuf);
        }
        ServerRegistry::TearDown();
    }

    ExportListItem* item = nullptr;
    std::vector<std::unique_ptr<Contract>> contracts;
};

#endif

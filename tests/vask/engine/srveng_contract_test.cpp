// One run of a contract and the calls into its module: stock and gated meta properties, the
// pending signal, long device names, short answers, the busy module, own threads, the
// renegotiated delivery sizes and the module's answer codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "contract_fixture.h"
#include "server_tables.h"
#include "vask/iplib_udpcall.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_properties.h"
#include "vask/srveng_contract.h"
#include "vask/srveng_eqm.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_contract_thread.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_tasks.h"
#include "vask/syslib_thread.h"
#include "vask/syslib_time.h"

using namespace contractfixture;

namespace {

constexpr int BOOLEAN = 545;

// Waits up to the bound for what a thread of the test does: false when it did not happen by then.
template <class Done>
bool within(std::chrono::seconds bound, Done done)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What the module saw of its last call and how it answers the next.
struct Seen {
    std::atomic<int> calls{0};
    std::string device, property;
    int count = 0, format = 0, inCount = 0, access = 0;
    std::vector<unsigned char> input;
    int answer = 0;       // the code it returns
    int returned = -1;    // elements it leaves in the output, -1: as asked
    std::atomic<bool> hold{false};  // keeps the call running
} seen;

int equipment(const char* device, const char* property, DTYPE* out, DTYPE* in, short access)
{
    ++seen.calls;
    seen.device = device;
    seen.property = property;
    seen.access = access;
    seen.count = out != nullptr ? static_cast<int>(out->elemCount) : 0;
    seen.format = out != nullptr ? out->format : 0;
    seen.inCount = in != nullptr ? static_cast<int>(in->elemCount) : 0;
    seen.input.clear();
    if (in != nullptr && in->data != nullptr && in->format == BOOLEAN)
        seen.input.assign(static_cast<unsigned char*>(in->data), static_cast<unsigned char*>(in->data) + 4 * in->elemCount);
    // Held at most a minute: a test that never lets go has failed its own wait by then.
    within(std::chrono::seconds(60), [] { return !seen.hold; });
    if (out != nullptr && out->data != nullptr && out->format == INT32) {
        auto* values = static_cast<std::int32_t*>(out->data);
        const int n = seen.returned >= 0 ? seen.returned : static_cast<int>(out->elemCount);
        for (int i = 0; i < n; ++i)
            values[i] = 100 + i;
        out->elemCount = static_cast<std::uint32_t>(n);
    }
    if (out != nullptr && out->data != nullptr && out->format == 567) {
        // The frame by pointer, with a length far beyond what the output holds.
        static unsigned char frame[4096];
        std::memset(frame, 0x5A, sizeof frame);
        const unsigned int length = 1000000;
        void* body = frame;
        std::memcpy(static_cast<char*>(out->data) + 188, &length, sizeof length);
        std::memcpy(static_cast<char*>(out->data) + 192, &body, sizeof body);
    }
    if (out != nullptr && out->data != nullptr && out->format == 513)
        static_cast<std::int16_t*>(out->data)[0] = 0x1234;
    return seen.answer;
}

class ContractRun : public ModuleContracts {
protected:
    void SetUp() override
    {
        ModuleContracts::SetUp();
        seen.calls = 0;
        seen.answer = 0;
        seen.returned = -1;
        seen.hold = false;
        ASSERT_NO_FATAL_FAILURE(registerModule(equipment));
        ASSERT_GE(RegisterProperty(module, "VALUES", 10, INT32, 3, "values"), 0);
        ASSERT_GE(RegisterProperty(module, "WORD", 1, 513, 1, "a word"), 0);
        ASSERT_GE(RegisterProperty(module, "FIXED", 1, INT32, 1 | 0x80, "static"), 0);
        ASSERT_GE(RegisterProperty(module, "FLAGS", 4, BOOLEAN, 3, "flags"), 0);
        ASSERT_GE(RegisterProperty(module, "FREE", 1, INT32, 0x8002 | 1, "independent"), 0);
        ASSERT_GE(RegisterProperty(module, "PICTURE", 100, 567, 1, "an image"), 0);
    }
    // A test that ended early may have left a run held in the module: it is let go, and a
    // contract whose thread still does not end is left with its buffers, which that thread may
    // still write.
    void TearDown() override
    {
        seen.hold = false;
        for (auto& c : contracts)
            if (!vasktest::awaitOwnThread(c.get())) {
                ADD_FAILURE() << "a contract's own thread did not end its run";
                static_cast<void>(c.release());
            }
        contracts.erase(std::remove(contracts.begin(), contracts.end(), nullptr), contracts.end());
        gMarshallBooleanAsByte = 0;
        SystemPresetMemory = -1;
        ModuleContracts::TearDown();
    }
};

TEST_F(ContractRun, AModuleReadFillsTheOutputAndStampsTheContract)
{
    Contract& c = make("VALUES", 10);
    EXPECT_EQ(doContract(&c, -1), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.property, "VALUES");
    EXPECT_EQ(seen.device, "DEV1");
    EXPECT_EQ(value(c, 9), 109);
    EXPECT_EQ(item->numCalls, 1u);
    EXPECT_EQ(c.busy, 0);
    EXPECT_EQ(c.tv_sec, 1700000000);
    EXPECT_EQ(c.tv_usec, 250000);
}

TEST_F(ContractRun, AWildcardNameReadAsASimpleFormatIsTheStockPropertyList)
{
    Contract& listed = make("PROPERTIES", 10);
    const int expected = doContract(&listed, -1);
    Contract& c = make("A*B", 10);
    EXPECT_EQ(doContract(&c, -1), expected);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(c.isStock, -1);
}

TEST_F(ContractRun, AStaticPropertyAnswersWithData)
{
    Contract& c = make("FIXED", 1);
    c.flags |= 0x80;
    EXPECT_EQ(doContract(&c, -1), 16554);
    EXPECT_EQ(value(c, 0), 100);
}

TEST_F(ContractRun, APendingSignalIsSentWithoutACall)
{
    Contract& c = make("VALUES", 10);
    c.sigStatus = 0x1000 + 105;
    EXPECT_EQ(doContract(&c, -1), 105);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(c.sigStatus, 129);
}

TEST_F(ContractRun, ALongDeviceNameContinuesInTheExtension)
{
    const std::string longName = std::string(63, 'D') + "&";
    Contract& c = make("VALUES", 1, INT32, longName.c_str());
    unsigned char ext[] = {'X', 'Y', 'Z'};
    c.ext = ext;
    c.extSize = 3;
    seen.answer = 0;
    doContract(&c, -1);
    EXPECT_EQ(seen.device, std::string(63, 'D') + "XYZ");
    // Without the extension the module sees the 63 characters.
    Contract& bare = make("VALUES", 1, INT32, longName.c_str());
    doContract(&bare, -1);
    EXPECT_EQ(seen.device, std::string(63, 'D'));
}

TEST_F(ContractRun, AShortAnswerChangesTheDeliveredSizeAndLeavesAZeroTail)
{
    Contract& c = make("VALUES", 10);
    seen.returned = 3;
    EXPECT_EQ(doContract(&c, -1), 0x2000);
    EXPECT_EQ(c.sizeElements, 3u);
    EXPECT_EQ(value(c, 2), 102);
    for (int i = 3; i < 10; ++i)
        EXPECT_EQ(value(c, i), 0) << i;
    // Without presetting the tail is cleared after the call.
    SystemPresetMemory = 0;
    Contract& d = make("VALUES", 10);
    EXPECT_EQ(doContract(&d, -1), 0x2000);
    for (int i = 3; i < 10; ++i)
        EXPECT_EQ(value(d, i), 0) << i;
}

TEST_F(ContractRun, AModulesFrameLengthIsKeptWithinTheOutput)
{
    Contract& c = make("PICTURE", 100, 567);
    EXPECT_EQ(doContract(&c, -1) & 0xfff, 0);
    const int room = c.outCapacity - 188;
    EXPECT_EQ(c.outBuf[188], 0x5A);
    EXPECT_EQ(c.outBuf[188 + room - 1], 0x5A);
}

// An output sized for the wire form of a short spectrum (header and two values, no room for
// the native record's body length and pointer) is taken as it is: nothing behind its end is
// read for a body pointer.
TEST_F(ContractRun, AnOutputShorterThanTheNativeRecordIsNotReadPastItsEnd)
{
    Contract& c = make("VALUES", 2, 579, "DEV1", 1, 0);
    ASSERT_EQ(c.outCapacity, 244 + 2 * 4);
    EXPECT_EQ(doContract(&c, -1) & 0xfff, 0);
    EXPECT_EQ(c.sizeElements, 2u);
}

TEST_F(ContractRun, ABusyModuleRefusesUntilTheRetriesRunOut)
{
    Contract& c = make("VALUES", 10);
    item->writeBusy = -1;
    item->busyRetries = 9;
    EXPECT_EQ(doContract(&c, -1), 29);
    item->busyRetries = 10;
    EXPECT_EQ(doContract(&c, -1), 97);
    EXPECT_EQ(c.sigStatus, 97);
    EXPECT_EQ(seen.calls, 0);
    item->writeBusy = 0;
}

TEST_F(ContractRun, GatesMaskTheModulesOutput)
{
    struct Case {
        const char* property;
        std::int32_t raw;
        std::int32_t gated;
    };
    // The module answers 100 for element 0: 0b1100100.
    for (const Case& k : {Case{"VALUES.BIT.2", 100, 1}, Case{"VALUES.BIT.3", 100, 0}, Case{"VALUES.MASK.0x0f", 100, 4}}) {
        Contract& c = make(k.property, 1);
        EXPECT_EQ(doContract(&c, -1) & 0xfff, 0) << k.property;
        EXPECT_EQ(seen.property, "VALUES") << k.property;
        EXPECT_EQ(value(c, 0), k.gated) << k.property;
    }
    std::int32_t bits[] = {8, 7};
    EXPECT_EQ(gateOutputData(bits, 2, INT32, 1u << 3, -1), 2);
    EXPECT_EQ(bits[0], 1);
    EXPECT_EQ(bits[1], 0);
    std::int16_t word = 0x1234;
    EXPECT_EQ(gateOutputData(&word, 1, 513, 0x0f, 0), 1);
    EXPECT_EQ(word, 4);
    double real = 3;
    EXPECT_EQ(gateOutputData(&real, 1, 512, 1, 0), 512);
}

TEST_F(ContractRun, RenegotiationAddsTheStatusBlockOfEachClientsLevel)
{
    Contract& c = make("VALUES", 10);
    ClnTblEntry level7{}, level5{};
    level7.vaskProtocol = 7;
    level5.vaskProtocol = 5;
    ContractClient second{};
    second.client = &level5;
    second.mtu = 16;
    ContractClient first{};
    first.client = &level7;
    first.mtu = 1400;
    first.next = &second;
    c.clients = &first;
    EXPECT_EQ(renegotiateContract(&c, 36), 40);
    EXPECT_EQ(first.bytesTotal, 40 + 192);
    EXPECT_EQ(first.numBlks, 1);
    EXPECT_EQ(second.bytesTotal, 40 + 32);
    EXPECT_EQ(second.blkSize, 16);
    EXPECT_EQ(second.numBlks, 5);
    EXPECT_EQ(renegotiateContract(&c, 29), 40);
    EXPECT_EQ(first.bytesTotal, 40);
    // A size beyond the buffer is cut to it.
    c.sizeElements = 1000;
    EXPECT_EQ(renegotiateContract(&c, 0), c.outCapacity);
    c.clients = nullptr;
}

TEST_F(ContractRun, TheContractKeyNamesItsSlotOrNone)
{
    EXPECT_STREQ(getContractKey(nullptr, -1), "--non existent--");
}

TEST_F(ContractRun, AnOwnThreadRunsTheContractOnceWhileScheduledTwice)
{
    Contract& c = make("VALUES", 10);
    c.separateThread = -1;
    seen.hold = true;
    EXPECT_EQ(doContract(&c, -1), 29);
    EXPECT_EQ(doContract(&c, -1), 29);
    seen.hold = false;
    ASSERT_TRUE(vasktest::awaitOwnThread(&c)) << "the run did not end";
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(doContract(&c, -1), 0);
    EXPECT_EQ(c.thread, 0u);
}

// The contract threads started while one lives: each a real "cntHdr" thread.
std::atomic<int> contractThreadStarts{0};

pthread_t countedContractThread(Contract* contract)
{
    ++contractThreadStarts;
    return vask::startThread(vask::ThreadKind::contract, clThreadTask, contract);
}

struct CountedContractThreads {
    CountedContractThreads()
    {
        contractThreadStarts = 0;
        vask::setContractThreadSeam(&seam);
    }
    ~CountedContractThreads() { vask::setContractThreadSeam(nullptr); }
    const vask::ContractThreadSeam seam{countedContractThread};
};

// The run has ended and left its code for the next scheduled call to take.
::testing::AssertionResult threadCodeLeft(const Contract& c)
{
    if (vasktest::awaitOwnThread(&c))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the contract's own thread did not end its run";
}

// A retried SINGLE call kept an expired own-thread contract: it is answered with the data and
// code its last thread left, in the caller's run, and no thread is left in the record that the
// scheduler or a flush could free under it.
TEST_F(ContractRun, AnExpiredOwnThreadContractIsAnsweredWithoutAThread)
{
    const CountedContractThreads threads;
    Contract& c = make("VALUES", 10);
    c.separateThread = -1;
    seen.hold = true;
    EXPECT_EQ(doContract(&c, -1), 29);
    seen.hold = false;
    ASSERT_TRUE(threadCodeLeft(c));
    ASSERT_EQ(doContract(&c, -1), 0);
    ASSERT_EQ(contractThreadStarts, 1);
    ASSERT_EQ(seen.calls, 1);
    ASSERT_EQ(c.thread, 0u);

    c.state = contractExpired;
    c.header.access |= 0xC0;  // as a retry leaves it: a last and a first call due
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(doContract(&c, -1), 0) << run;
        EXPECT_EQ(c.thread, 0u) << run;
        EXPECT_EQ(__atomic_load_n(&c.lastReturnCode, __ATOMIC_ACQUIRE), 0) << run;
    }
    EXPECT_EQ(c.header.access & 0x40, 0);  // the first call was made
    // The flush's last call answers it the same way.
    lastContractCall(&c);
    EXPECT_EQ(contractThreadStarts, 1);
    EXPECT_EQ(seen.calls, 1);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(value(c, i), 100 + i) << i;

    // Active again (a request without the retry mark), it runs in a thread of its own again.
    c.state = contractActive;
    seen.hold = true;
    EXPECT_EQ(doContract(&c, -1), 29);
    seen.hold = false;
    ASSERT_TRUE(threadCodeLeft(c));
    EXPECT_EQ(doContract(&c, -1), 0);
    EXPECT_EQ(contractThreadStarts, 2);
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(c.thread, 0u);
}

// An own thread's run leaves the record to the scheduler while it goes on: what the run changed
// reaches the record when its code is taken, and what the record was given meanwhile stays.
TEST_F(ContractRun, AnOwnThreadsRunHandsOverWhatItChanged)
{
    Contract& c = make("VALUES", 10);
    c.separateThread = -1;
    c.flags |= 0x4;           // an earlier run answered 29
    c.header.access |= 0x40;  // the first call is due
    seen.hold = true;
    seen.returned = 4;
    EXPECT_EQ(doContract(&c, -1), 29);
    ASSERT_TRUE(within(std::chrono::seconds(20), [] { return seen.calls > 0; })) << "the run did not reach the module";
    // Meanwhile intake posts a signal and marks a last call.
    c.sigStatus = 0x1000 | 105;
    c.header.access |= 0x80;
    EXPECT_EQ(c.sizeElements, 10u);
    seen.hold = false;
    ASSERT_TRUE(threadCodeLeft(c));
    // The run has ended: the record is the scheduler's to change, when it takes the code.
    EXPECT_EQ(c.sizeElements, 10u);
    EXPECT_EQ(c.flags & 0x4, 0x4);
    EXPECT_EQ(doContract(&c, -1), 0x2000);
    EXPECT_EQ(seen.access & 0x4, 0x4);  // the run was told that an earlier one answered 29
    EXPECT_EQ(c.sizeElements, 4u);
    EXPECT_EQ(value(c, 3), 103);
    EXPECT_EQ(c.flags & 0x4, 0);
    EXPECT_EQ(c.header.access & 0xC0, 0x80);
    EXPECT_EQ(c.sigStatus, 0x1000 | 105);
    EXPECT_EQ(c.thread, 0u);
}

TEST_F(ContractRun, TheModulesCodesAreCleanedOfReservedOnes)
{
    struct Case {
        int answer, result;
    };
    for (const Case& k : {Case{129, 112}, Case{185, 164}, Case{36, 36}, Case{52, 164}}) {
        Contract& c = make("VALUES", 1);
        seen.answer = k.answer;
        EXPECT_EQ(callEqm(&c, "DEV1", "VALUES", nullptr, nullptr, 1), k.result) << k.answer;
    }
    EXPECT_EQ(callEqm(nullptr, "DEV1", "VALUES", nullptr, nullptr, 1), 66);
    Contract& none = make("VALUES", 1);
    none.eqmEntry = nullptr;
    EXPECT_EQ(callEqm(&none, "DEV1", "VALUES", nullptr, nullptr, 1), 86);
}

TEST_F(ContractRun, AWriteWaitsForTheModuleOnlyUnlessIndependent)
{
    Contract& c = make("VALUES", 1, INT32, "DEV1", 2);
    item->writeBusy = -1;
    EXPECT_EQ(callEqm(&c, "DEV1", "VALUES", nullptr, nullptr, 2), 29);
    item->writeBusy = 0;
    // The busy mutex held elsewhere: the twelfth failed wait in a row is 97.
    std::atomic<bool> held{false}, release{false}, refused{false};
    std::thread holder([&] {
        if (WaitForMutex(item->busyMutex, 20000) != 0) {
            refused = true;
            return;
        }
        held = true;
        within(std::chrono::seconds(20), [&release] { return release.load(); });
        ReleaseSystemMutex(item->busyMutex);
    });
    const bool taken = within(std::chrono::seconds(20), [&held, &refused] { return held || refused; }) && held;
    if (!taken) {
        release = true;
        holder.join();
        FAIL() << "the busy mutex was not taken";
    }
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(callEqm(&c, "DEV1", "VALUES", nullptr, nullptr, 2), 29) << i;
    EXPECT_EQ(callEqm(&c, "DEV1", "VALUES", nullptr, nullptr, 2), 97);
    Contract& free = make("FREE", 1, INT32, "DEV1", 2);
    EXPECT_EQ(callEqm(&free, "DEV1", "FREE", nullptr, nullptr, 2), 0);
    release = true;
    holder.join();
    EXPECT_EQ(callEqm(&c, "DEV1", "VALUES", nullptr, nullptr, 2), 0);
    EXPECT_EQ(item->busyRetries, 0);
}

TEST_F(ContractRun, BooleansReachAByteModuleAsBytes)
{
    gMarshallBooleanAsByte = -1;
    Contract& c = make("FLAGS", 4, BOOLEAN, "DEV1", 2);
    std::int32_t flags[4] = {1, 0, 1, 1};
    DTYPE in{4, BOOLEAN, 0, 0, 0, 0, "", flags};
    EXPECT_EQ(callEqm(&c, "DEV1", "FLAGS", nullptr, &in, 2), 0);
    ASSERT_EQ(seen.input.size(), 16u);
    EXPECT_EQ(std::vector<unsigned char>(seen.input.begin(), seen.input.begin() + 4),
              (std::vector<unsigned char>{1, 0, 1, 1}));
    EXPECT_EQ(flags[3], 1);
    EXPECT_EQ(flags[1], 0);
}

int taskRuns = 0;
void task()
{
    ++taskRuns;
}

TEST_F(ContractRun, BackgroundTasksRunAtTheirInterval)
{
    item->backgroundFunction = reinterpret_cast<void*>(task);
    item->backgroundInterval = 0;
    taskRuns = 0;
    checkTasklist();
    checkTasklist();
    EXPECT_EQ(taskRuns, 2);
    item->backgroundInterval = 1000;
    item->backgroundLastSeconds = 0;
    checkTasklist();
    checkTasklist();
    EXPECT_EQ(taskRuns, 3);
    item->backgroundFunction = nullptr;
}

} // namespace

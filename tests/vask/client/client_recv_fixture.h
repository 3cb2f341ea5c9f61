/*
 * Calls doProcessData() directly on hand-built packets and lets a test check what it did, with no
 * sockets in this code. SetUp() points process-wide globals (front end table, debug stream,
 * notification hook) at objects the fixture owns, and TearDown() puts them back or clears them. A
 * test makes table entries with link(), describes an answer with delivery(), and hands it to
 * feed(), which returns doProcessData()'s result. The effects are then read through values(),
 * notifications() and debugText(). link() and delivery() share start and the int32 default, so a
 * default packet agrees with a default link in both.
 */
#ifndef TESTS_VASK_CLIENT_RECV_FIXTURE_H
#define TESTS_VASK_CLIENT_RECV_FIXTURE_H

// Links in a connection table of the test's own, one front end, and packets built with the
// peer's codec fed to the reception exactly as received (a heap buffer of the packet's size,
// so that a read past it trips AddressSanitizer). Debug lines are collected in a file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "vask/addrtbl.h"
#include "client/client_attach_hooks.h"
#include "vask/client_contbl.h"
#include "vask/client_linkdata.h"
#include "vask/client_recv.h"
#include "vask/syslib_mutex.h"
#include "vask/ttycmd.h"
#include "wire_peer.h"

class Reception : public ::testing::Test {
protected:
    static constexpr std::uint32_t start = 1700000000;
    static constexpr int int32 = 515;

    void SetUp() override
    {
        ASSERT_EQ(InitSystemMutexSet(), 0);
        ASSERT_EQ(createConnectionTable(), 0);
        std::memset(&fec, 0, sizeof fec);
        // The seven characters come without their terminator, which the memset above supplies.
        // feed(Delivery) builds its packets under the same name.
        std::memcpy(fec.fecName, "TESTFEC", 7);
        fec.transport = 8;
        fec.protocolLevel = 7;
        savedFecTbl = FecTbl;
        savedFecCount = numFecTblEntries;
        FecTbl = &fec;
        numFecTblEntries = 1;
        debugFile = std::tmpfile();
        dbgfp = debugFile;
        vaskDebug = 1;
        notifications().clear();
        savedNotify = vask::clientAttachHooks.notifyClient;
        // A lambda without captures converts to the plain function pointer the hook needs, but it
        // cannot reach the fixture object, so the calls go to a static list. That list outlives
        // each test, hence the clear() above.
        vask::clientAttachHooks.notifyClient = [](int id, int status) { notifications().emplace_back(id, status); };
    }

    void TearDown() override
    {
        vask::clientAttachHooks.notifyClient = savedNotify;
        vaskDebug = 0;
        // The global is cleared before the file is closed, so that it never refers to a closed
        // stream.
        dbgfp = nullptr;
        std::fclose(debugFile);
        freeConnectionTable();
        nConnectionTableEntries = 0;
        FecTbl = savedFecTbl;
        numFecTblEntries = savedFecCount;
    }

    static std::vector<std::pair<int, int>>& notifications()
    {
        static std::vector<std::pair<int, int>> calls;
        return calls;
    }

    // A TIMER link (synchronous notification, so that every completion is counted) of count
    // elements of the format in a buffer of the test's own.
    ConTblEntry* link(int id, int format = int32, std::uint32_t count = 4, int mode = 3 | 0x8000)
    {
        // EXPECT rather than ASSERT, because ASSERT macros can only be used in functions returning
        // void.
        EXPECT_EQ(assignConTblMemory(id), 0);
        ConTblEntry* e = conTblEntry(id);
        // Only ever raised, so links may be made in any order: id 5 and then id 2 leaves 6.
        nConnectionTableEntries = std::max(nConnectionTableEntries.load(), id + 1);
        std::memcpy(e->expName, "SRV", 3);
        std::memcpy(e->prpName, "PROP", 4);
        std::memcpy(e->devName, "DEV", 3);
        makeLinkKey(e->linkKey, "CTX", "SRV", "DEV", "PROP");
        e->linkId = id;
        e->formatOut = static_cast<std::int16_t>(format);
        e->sizeOut = count;
        e->outputBytes = count * static_cast<std::uint32_t>(std::max(1, GetFormatSize(format))) +
                         static_cast<std::uint32_t>(GetFormatHeaderSize(format));
        // Four 4-byte elements give 16 bytes plus any format header, then 16 guard bytes. An int32
        // that nothing wrote reads back as 0xAAAAAAAA.
        buffers.emplace_back(e->outputBytes + 16, 0xAA);  // room to see what is written past it
        e->dataOut = buffers.back().data();
        e->starttime = start;
        e->mode = static_cast<std::uint16_t>(mode);
        // Index 0 is the single entry SetUp() puts in FecTbl.
        e->fecIdx = 0;
        e->srvIdx = -1;
        e->protocolLevel = 7;
        e->pollRate = 1000;
        e->heartbeat = 1;
        e->counter = -1;
        e->linkStatus = 147;
        e->transfersPerSecond = 1;
        EXPECT_EQ(makeOutputBlocks(e, 8), 0);
        return e;
    }

    static wirepeer::Delivery delivery(int id, const std::vector<unsigned char>& data, int counter = 60,
                                       int format = int32)
    {
        wirepeer::Delivery d;
        d.subId = id;
        d.starttime = static_cast<std::int32_t>(start);
        d.counter = counter;
        // The packet carries the format less 512, so 515 travels as 3.
        d.dataFormat = format - 512;
        d.tvSec = static_cast<std::int32_t>(start + 10);
        d.data = data;
        const int size = std::max(1, GetFormatSize(format));
        // Whole elements only: with 4-byte elements, 16 bytes give 4 and 10 bytes give 2.
        d.sizeElements = static_cast<std::int32_t>(data.size() / static_cast<std::size_t>(size));
        return d;
    }

    static std::vector<unsigned char> ints(std::initializer_list<std::int32_t> values)
    {
        std::vector<unsigned char> bytes(values.size() * 4);
        std::size_t at = 0;
        for (std::int32_t v : values) {
            std::memcpy(bytes.data() + at, &v, 4);
            at += 4;
        }
        return bytes;
    }

    // length goes through unchanged as the first argument, apart from the real buffer size passed
    // last, so a test can make the two differ.
    static int feed(const std::vector<unsigned char>& packet, int length = 0)
    {
        std::vector<unsigned char> exact(packet);  // no spare capacity behind the bytes
        exact.shrink_to_fit();
        return doProcessData(length, exact.data(), nullptr, 8, nullptr, static_cast<int>(exact.size()));
    }

    static int feed(const wirepeer::Delivery& d) { return feed(wirepeer::response("TESTFEC", {d})); }

    std::string debugText() const
    {
        // A stream that was written must be flushed or repositioned before it is read. Rewinding
        // makes each call return all the text since SetUp().
        std::fflush(debugFile);
        std::rewind(debugFile);
        std::string text;
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, debugFile)) > 0;)
            text.append(chunk, n);
        // Back to the end, so that later debug lines are appended and the stream may switch from
        // reading to writing.
        std::fseek(debugFile, 0, SEEK_END);
        return text;
    }

    // count is not checked against the link: it may run into the guard bytes, to show whether they
    // were overwritten, but must not pass them.
    std::vector<std::int32_t> values(const ConTblEntry* e, std::size_t count) const
    {
        std::vector<std::int32_t> out(count);
        std::memcpy(out.data(), e->dataOut, count * 4);
        return out;
    }

    FecTblEntry fec{};
    FecTblEntry* savedFecTbl = nullptr;
    int savedFecCount = 0;
    std::FILE* debugFile = nullptr;
    void (*savedNotify)(int, int) = nullptr;
    // Appending to a deque leaves its existing elements in place, and the members outlive
    // TearDown(), so each dataOut stays valid until the connection table is freed.
    std::deque<std::vector<unsigned char>> buffers;
};

#endif

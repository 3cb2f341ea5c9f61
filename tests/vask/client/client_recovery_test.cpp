// Link recovery without a network: the black list and its flush, redirection records, the
// relink records, forced address resolution, the link error alarm's code and flags, the client
// settings, the per-link adjustments and the accessors' failure values.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/syslib_neighbours.h"
#include "runtime_fixture.h"
#include "vask/addrtbl.h"
#include "vask/dblib_addr.h"
#include "vask/client_accessors.h"
#include "vask/client_attach.h"
#include "vask/client_contbl.h"
#include "vask/client_groups.h"
#include "vask/client_notify.h"
#include "vask/client_listings.h"
#include "vask/client_recovery.h"
#include "vask/ttycmd.h"
#include "vask/client_close.h"
#include "vask/client_relink.h"
#include "vask/client_settings.h"
#include "vask/client_sync.h"
#include "vask/client_wildcards.h"
#include "vask/client_watchdogs.h"
#include "vask/clnip.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_bitfields.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_strings.h"

namespace {

constexpr int single = 1, dataChange = 2, timer = 3, receive = 5, event = 6;
constexpr int grouped = 0x1000;
constexpr int readAccess = 1, writeAccess = 2;
constexpr int sendMark = 0x3FFF;

std::string messages()
{
    std::vector<char> text(64 * 1024);
    GetMessageList(text.data(), static_cast<int>(text.size()));
    return text.data();
}

void noCallback(int, int)
{
}

// What the callers' callbacks were told: (callback id, status, reference).
struct Told {
    int callbackId, status;
    void* reference;
    bool operator==(const Told& o) const
    {
        return callbackId == o.callbackId && status == o.status && reference == o.reference;
    }
};
std::vector<Told> told;

void tell(int callbackId, int status)
{
    told.push_back({callbackId, status, nullptr});
}

void tellWithReference(int callbackId, int status, void* reference)
{
    told.push_back({callbackId, status, reference});
}

class Recovery : public RuntimeDir {
protected:
    void SetUp() override
    {
        RuntimeDir::SetUp();
        ASSERT_EQ(InitSystemMutexSet(), 0);
        std::snprintf(gFecName, sizeof gFecName, "MYSERVER");
        SetRunAsServer();  // the lines go to the log
        gConTblCapacity = defaultConTblCapacity;
        gAllowAutoGrowConnectionTable = -1;
        ASSERT_EQ(createConnectionTable(), 0);
    }
    void TearDown() override
    {
        flushRedirectedLinkList();
        flushReLnkLst();
        flushBlackLnkLst();
        freeConnectionTable();
        freeAddressTables();
        RuntimeDir::TearDown();
    }

    // A running link in slot id to /CTX/SRV/device[property].
    ConTblEntry* link(int id, int mode, const char* device = "DEV", const char* property = "PROP")
    {
        if (assignConTblMemory(id) != 0)
            return nullptr;
        ConTblEntry* e = conTblEntry(id);
        e->linkId = id;
        e->mode = static_cast<std::uint16_t>(mode);
        std::memcpy(e->context, "CTX", 3);
        std::memcpy(e->expName, "SRV", 3);
        setLinkDeviceName(e, device);
        std::memcpy(e->prpName, property, strnlen(property, sizeof e->prpName));
        makeLinkKey(e->linkKey, "CTX", "SRV", device, property);
        if (nConnectionTableEntries <= id)
            nConnectionTableEntries = id + 1;
        return e;
    }
};

TEST_F(Recovery, PollingIntervalsAndTheWatchdogInterval)
{
    EXPECT_EQ(makeValidPollingInterval(260, timer), 300);
    EXPECT_EQ(makeValidPollingInterval(2500, timer), 2000);
    EXPECT_EQ(makeValidPollingInterval(260, single), 260);
    EXPECT_EQ(SetLinkWatchdogPollingInterval(40), 37);
    EXPECT_EQ(SetLinkWatchdogPollingInterval(10001), 37);
    EXPECT_EQ(GetLinkWatchdogPollingInterval(), 1000);
    EXPECT_EQ(SetLinkWatchdogPollingInterval(50), 0);
    EXPECT_EQ(GetLinkWatchdogPollingInterval(), 50);
    EXPECT_EQ(SetLinkWatchdogPollingInterval(1000), 0);
}

TEST_F(Recovery, SettingsKeepTheirRanges)
{
    const int burst = gClientBurstLimit;
    SetClientBurstLimit(0);
    EXPECT_EQ(gClientBurstLimit, burst);
    SetGlobalsHeartbeat(-5);
    EXPECT_EQ(GetGlobalsHeartbeat(), 1);
    SetSynchronizationTolerance(0.05);
    EXPECT_DOUBLE_EQ(GetSynchronizationTolerance(), 0.1);
    SetSynchronizationTolerance(0.5);
    EXPECT_DOUBLE_EQ(GetSynchronizationTolerance(), 0.5);
    SetSynchronizationTolerance(0.1);
    SetClnRecvQueueDepth(-3);
    EXPECT_EQ(GetClnRecvQueueDepth(), 0);
    SetClnRecvQueueDepth(10);
    EXPECT_EQ(SetClientTimeout(1250), 250);
    EXPECT_EQ(clientTimeout, 1);
    SetClientTimeout(10);
    SetKavroUserName("a-name-longer-than-sixteen");
    EXPECT_STREQ(GetKavroUserName(), "a-name-longer-th");
    SetKavroUserName(nullptr);
    EXPECT_STREQ(GetKavroUserName(), "");
}

TEST_F(Recovery, AccessorFailureValues)
{
    ASSERT_NE(link(3, timer), nullptr);
    nConnectionTableEntries = 6;  // slots 4 and 5 stay empty
    EXPECT_EQ(GetCompletionSource(9), -1);
    EXPECT_EQ(GetCompletionSource(5), -12);
    EXPECT_EQ(GetCompletionDataSize(5), -58);
    EXPECT_EQ(GetCurrentLinkStatus(5), 58);
    EXPECT_EQ(GetCurrentLinkStatusFromCallbackId(777), -45);
    EXPECT_EQ(FillCompletionStatusString(5, nullptr), 20);
    char buffer[200];
    EXPECT_EQ(FillCompletionStatusString(-2, buffer), 58);
    EXPECT_STREQ(GetLinkName(5), "link not found");
    const char* name = GetLinkName(3);
    EXPECT_STREQ(name, "/CTX/SRV/DEV[PROP]");
    EXPECT_EQ(GetLinkName(3), name);  // the same buffer of this thread
    const char* other = nullptr;
    std::thread([&] { other = GetLinkName(3); }).join();
    EXPECT_NE(other, name);  // another thread has its own
    EXPECT_EQ(ResubmitDataLink(3), 0);
    EXPECT_EQ(conTblEntry(3)->heartbeat, sendMark);
    EXPECT_EQ(ResubmitDataLink(5), 58);
    EXPECT_EQ(getLinkIdFromCallbackId(3), 3);  // no own callback id: the id is the link's
    WildcardItem wildcard{};
    wildcard.cbId = 555;
    link(4, timer)->wcItem = &wildcard;  // the caller's id lives in the wildcard record
    EXPECT_EQ(getLinkIdFromCallbackId(555), 4);
    conTblEntry(4)->wcItem = nullptr;
    EXPECT_EQ(getLinkIdFromCallbackId(555), -1);

    lastLnkErr = 45;
    lastLnkErrSrc = 1;
    char text[80];
    EXPECT_STREQ(GetLastLinkError(-1, text), "RMT: link timeout");
    lastLnkErrSrc = 0;
    EXPECT_STREQ(GetLastLinkError(-45, text), "LCL: link timeout");
    EXPECT_STREQ(GetLastLinkError(45, nullptr), "[null error string]");
    lastLnkErr = 0;
}

TEST_F(Recovery, NotificationTolerance)
{
    ConTblEntry* e = link(2, dataChange);
    e->sizeOut = 8;
    e->outputBytes = 32;
    nConnectionTableEntries = 4;
    EXPECT_EQ(SetNotificationToleranceEx(3, 1.0f, 0.0f, 0, 0, 1), 58);  // empty slot
    EXPECT_EQ(SetNotificationToleranceEx(9, 1.0f, 0.0f, 0, 0, 1), 58);
    EXPECT_EQ(SetNotificationToleranceEx(9, -1.0f, -1.0f, 0, 0, 1), 0);  // nothing to change

    EXPECT_EQ(SetNotificationTolerance(2, 0, 0), 0);
    EXPECT_TRUE(e->mode & 0x10);
    EXPECT_EQ(e->tolerance, nullptr);

    EXPECT_EQ(SetNotificationToleranceEx(2, 0.5f, 0.0f, 5, 0, -3), 0);
    ASSERT_NE(e->tolerance, nullptr);
    EXPECT_EQ(e->tolerance->first, 5);
    EXPECT_EQ(e->tolerance->count, 3);  // elements 5 to 7
    EXPECT_EQ(e->tolerance->flags, 1);
    EXPECT_NE(e->lastData, nullptr);
    EXPECT_EQ(SetNotificationToleranceEx(2, 0.5f, 0.0f, 9, 20, 1), 0);
    EXPECT_EQ(e->tolerance->first, 5);  // out of range: the previous first element stays
    EXPECT_EQ(e->tolerance->count, 3);
}

TEST_F(Recovery, ModifyLinkAttributes)
{
    ConTblEntry* e = link(2, timer);
    e->pollRate = 1000;
    e->access = readAccess;
    e->callback = noCallback;
    e->callbackId = 17;
    link(3, 0);
    EXPECT_EQ(ModifyLinkAttributes(40, 0, 0, nullptr, 0, 0), 63);
    EXPECT_EQ(ModifyLinkAttributes(3, 0, 0, nullptr, 0, 0), 12);
    EXPECT_EQ(ModifyLinkAttributes(2, 0, 0, nullptr, receive, 0), 99);

    // All "keep" values: the request goes out again unchanged.
    e->heartbeat = 62;
    EXPECT_EQ(ModifyLinkAttributes(2, 0, 0, nullptr, 0, static_cast<int>(0xEEEEEEEE)), 0);
    EXPECT_EQ(e->pollRate, 1000);
    EXPECT_EQ(e->mode, timer);
    EXPECT_EQ(e->access, readAccess);
    EXPECT_EQ(e->callbackId, 17);
    EXPECT_EQ(e->heartbeat, sendMark);

    EXPECT_EQ(ModifyLinkAttributes(2, 0, 500, nullptr, timer | grouped, static_cast<int>(0xEEEEEEEE)), 0);
    EXPECT_TRUE(e->isGrouped);
    EXPECT_EQ(e->pollRate, 500);
    EXPECT_EQ(e->mode, timer);  // the grouping bit is not kept in the mode word
    EXPECT_EQ(ModifyLinkAttributes(2, 0, 0, nullptr, event | grouped, static_cast<int>(0xEEEEEEEE)), 0);
    EXPECT_FALSE(e->isGrouped);  // EVENT links are never grouped
    EXPECT_EQ(e->group, nullptr);
}

struct Raised {
    std::string module;
    unsigned int code;
    std::string data;
    int flags;
};
std::vector<Raised> raised;

int recordAlarm(const char* module, int, unsigned int code, const void* data, int flags, void*, double)
{
    raised.push_back({module, code, static_cast<const char*>(data), flags});
    return 0;
}

const char* firstModule()
{
    return "TSTEQM";
}

TEST_F(Recovery, LinkErrorAlarmCodesStayInTheirBits)
{
    const vask::AlarmHooks saved = vask::alarmHooks;
    vask::alarmHooks.setAlarm = recordAlarm;
    vask::alarmHooks.alarmModule = firstModule;
    raised.clear();
    ASSERT_EQ(SetConnectionTableCapacity(30000), 0);
    AlarmServerInitialized = 0;
    ASSERT_NE(link(8191, timer), nullptr);
    setFecLinkErrorAlarm(8191, timer);
    EXPECT_TRUE(raised.empty());  // no alarm server runs
    AlarmServerInitialized = 1;

    ASSERT_NE(link(24576, timer), nullptr);
    ConTblEntry* read = link(9000, single);
    read->access = readAccess;
    ConTblEntry* write = link(9001, single);
    write->access = writeAccess;
    setFecLinkErrorAlarm(8191, timer);
    setFecLinkErrorAlarm(24576, timer);
    setFecLinkErrorAlarm(9000, single);
    setFecLinkErrorAlarm(9001, single);
    AlarmServerInitialized = 0;
    vask::alarmHooks = saved;

    ASSERT_EQ(raised.size(), 3u);
    EXPECT_EQ(raised[0].code, 0x3FFF0041u);
    EXPECT_EQ(raised[0].flags, 1);
    EXPECT_EQ(raised[0].module, "TSTEQM");
    EXPECT_EQ(raised[0].data, "/CTX/SRV/DEV[PROP]");
    EXPECT_EQ(raised[1].code, 0x20000041u);
    EXPECT_EQ(raised[2].code, fecLinkErrorAlarmCode(9001));
    EXPECT_EQ(raised[2].flags, 0x10);  // a failing write call: transient
    for (int id : {8192, 16383, 65535, 0x7FFFFFFF})
        EXPECT_EQ(fecLinkErrorAlarmCode(id) & 0xC000FFFFu, 0x00000041u) << id;
}

TEST_F(Recovery, BlackListUntilTheFlush)
{
    EXPECT_EQ(getBlackLnkCode("CTX", "SRV", "DEV", "PROP"), 0);
    appendBlackLnkLst("CTX", "SRV", "DEV", "PROP", 55);
    appendBlackLnkLst("ctx", "srv", "dev", "prop", 86);  // the same key: kept as it was
    EXPECT_EQ(gBlackLnkTblSize, 1);
    EXPECT_EQ(getBlackLnkCode("ctx", "SRV", "DEV", "prop"), 55);
    EXPECT_EQ(getBlackLnkCode("CTX", "SRV", "DEV", "OTHER"), 0);
    EXPECT_NE(logText("fec.log").find("append /CTX/SRV/DEV[PROP] to the link black list"), std::string::npos);

    ConTblEntry* e = link(1, timer);
    e->linkStatus = 113;
    e->errorRepeats = 3;
    ConTblEntry* f = link(2, timer);
    f->linkStatus = 46;
    flushBlackLnkLst();
    EXPECT_EQ(gBlackLnkTblSize, 0);
    EXPECT_EQ(getBlackLnkCode("CTX", "SRV", "DEV", "PROP"), 0);
    EXPECT_EQ(e->linkStatus, 45);
    EXPECT_EQ(e->errorRepeats, 0);
    EXPECT_EQ(f->linkStatus, 46);
}

TEST_F(Recovery, RedirectionRewritesAndAnyNames)
{
    char context[33] = "CTX", server[33] = "SRV", property[65] = "PROP", device[65] = "DEV";
    EXPECT_EQ(redirectLink(context, server, property, device), 0);
    ASSERT_NE(appendRedirectedLinkList("CTX", "SRV", "PROP", "DEV", "CTX2", "SRV2", "*", "NEWPROP", 0), nullptr);
    EXPECT_EQ(redirectLink(context, server, property, device), -1);
    EXPECT_STREQ(context, "CTX2");
    EXPECT_STREQ(server, "SRV2");
    EXPECT_STREQ(device, "DEV");  // target "*": the device stays
    EXPECT_STREQ(property, "NEWPROP");
    EXPECT_NE(logText("fec.log").find("redirecting /CTX/SRV/DEV[PROP] -> /CTX2/SRV2/DEV[NEWPROP] from redirection table"),
              std::string::npos);
    // The console listing shows the record as it was stored.
    foregroundTTY = 1;
    testing::internal::CaptureStdout();
    dumpRedirectionList();
    const std::string listed = testing::internal::GetCapturedStdout();
    foregroundTTY = 0;
    EXPECT_NE(listed.find("/CTX/SRV/DEV[PROP] -> /CTX2/SRV2/*[NEWPROP]"), std::string::npos) << listed;

    // A group redirection names any property of one device; found for every property.
    ASSERT_NE(appendRedirectedLinkList("CTX", "GRP", "*", "DEV7", "CTX", "MEMBER", "DEV7", "*", -1), nullptr);
    char c2[33] = "CTX", s2[33] = "GRP", p2[65] = "VALUE", d2[65] = "DEV7";
    EXPECT_EQ(redirectLink(c2, s2, p2, d2), -1);
    EXPECT_STREQ(s2, "MEMBER");
    EXPECT_STREQ(p2, "VALUE");
    char c3[33] = "CTX", s3[33] = "GRP", p3[65] = "VALUE", d3[65] = "DEV8";
    EXPECT_EQ(redirectLink(c3, s3, p3, d3), 0);
    EXPECT_EQ(GetConnectionAddr(c3, s3, d3, p3), 0);
    char c4[33] = "CTX", s4[33] = "GRP", p4[65] = "VALUE", d4[65] = "DEV7";
    EXPECT_EQ(GetConnectionAddr(c4, s4, d4, p4), 0x8000);
    EXPECT_STREQ(s4, "MEMBER");
    EXPECT_EQ(GetConnectionAddr(nullptr, s4, d4, p4), 0);
}

TEST_F(Recovery, FlushRevertsEveryLinkOfABucket)
{
    // Two device names whose source keys share one of the 509 buckets.
    const unsigned int first = ElfHash("/CTX/SRV/D0[PROP]") % 509;
    std::string second;
    for (int i = 1; i < 100000 && second.empty(); ++i) {
        const std::string device = "D" + std::to_string(i);
        if (ElfHash(("/CTX/SRV/" + device + "[PROP]").c_str()) % 509 == first)
            second = device;
    }
    ASSERT_FALSE(second.empty());
    RedirectionItem* a = appendRedirectedLinkList("CTX", "SRV", "PROP", "D0", "CTX", "NEW", "D0", "PROP", 0);
    RedirectionItem* b =
        appendRedirectedLinkList("CTX", "SRV", "PROP", second.c_str(), "CTX", "NEW", second.c_str(), "PROP", 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ConTblEntry* la = link(1, timer, "D0");
    ConTblEntry* lb = link(2, timer, second.c_str());
    for (auto [e, r] : {std::pair{la, a}, std::pair{lb, b}}) {
        std::memset(e->expName, 0, sizeof e->expName);
        std::memcpy(e->expName, "NEW", 3);
        e->rdrItem = r;
        e->rdrIndex = 7;
    }
    EXPECT_EQ(ConTblRdrCmp(la, "ctx", "srv", "D0", "PROP"), 0);
    EXPECT_EQ(ConTblRdrCmp(la, "CTX", "SRV", "D1", "PROP"), -1);

    flushRedirectedLinkList();
    for (ConTblEntry* e : {la, lb}) {
        EXPECT_EQ(e->rdrItem, nullptr);
        EXPECT_EQ(e->rdrIndex, 0);
        EXPECT_STREQ(e->expName, "SRV");
    }
    EXPECT_STREQ(lb->linkKey, ("/CTX/SRV/" + second + "[PROP]").c_str());
    char c[33] = "CTX", s[33] = "SRV", p[65] = "PROP", d[65] = "D0";
    EXPECT_EQ(redirectLink(c, s, p, d), 0);
    EXPECT_NE(messages().find("has gone down : revert to original conditions"), std::string::npos);
}

TEST_F(Recovery, EleventhTimeoutForcesAddressResolution)
{
    ASSERT_EQ(assignAddressTables(0), 0);
    numFecTblEntries = 3;
    std::memcpy(FecTbl[2].fecName, "TESTFEC", 7);
    FecTbl[2].transport = 1;
    for (int i = 0; i < 10; ++i)
        checkAddressAcquisition(2, 45);
    EXPECT_EQ(FecTbl[2].transport, 1);
    checkAddressAcquisition(2, 0);  // a delivery clears the count
    for (int i = 0; i < 10; ++i)
        checkAddressAcquisition(2, 98);
    EXPECT_EQ(FecTbl[2].transport, 1);
    checkAddressAcquisition(2, 98);
    EXPECT_EQ(FecTbl[2].transport, 0);
    EXPECT_NE(logText("fec.log").find("FEC TESTFEC : force address resolution due to 11 timeouts (synchronous)"),
              std::string::npos);
    FecTbl[2].transport = 1;
    checkAddressAcquisition(2, 45);  // the slot was freed: counting starts again
    EXPECT_EQ(FecTbl[2].transport, 1);
    checkAddressAcquisition(2, 0);
}

TEST_F(Recovery, StructureRelinkRecordAndReattachment)
{
    ASSERT_EQ(AddFieldToStruct("TST", 0, 1, 515, "a"), 0);
    ASSERT_EQ(AddFieldToStruct("TST", 4, 1, 517, "b"), 0);
    ASSERT_EQ(SealTaggedStruct("TST", 8, 1), 0);
    float value = 0;
    ConTblEntry* e = link(4, timer, "DEV", "PROP.b");
    e->formatOut = 517;
    e->sizeOut = 1;
    e->dataOut = &value;
    e->callback = tell;
    e->callbackId = 4;
    told.clear();

    appendReLnkLst(e, "TST", 519, 1, 167);
    ASSERT_NE(e->reLnkItem, nullptr);
    EXPECT_EQ(e->callback, _relinkXrefCb);
    // Not re-attached (or refused with 136): nothing to cut out, the status still reaches the caller.
    e->linkStatus = 136;
    e->callback(e->callbackId, 136);
    EXPECT_EQ(told, (std::vector<Told>{{4, 136, nullptr}}));
    EXPECT_EQ(gReLnkTblSize, 1);
    EXPECT_STREQ(e->reLnkItem->field, "b");
    EXPECT_NE(logText("fec.log").find("/CTX/SRV/DEV[PROP.b] will be re-linked (field b)"), std::string::npos);
    appendReLnkLst(e, "TST", 519, 1, 167);  // the same request: one record
    EXPECT_EQ(gReLnkTblSize, 1);

    e->heartbeat = 62;
    EXPECT_EQ(reAttachLink(4, -1), 0);
    EXPECT_EQ(e->formatOut, 519);
    EXPECT_STREQ(e->strTagOut, "TST");
    EXPECT_EQ(e->heartbeat, sendMark);
    EXPECT_EQ(e->sizeOut, 8u);  // one record of the structure's packed size
    EXPECT_EQ(e->callerBuffer, &value);
    EXPECT_NE(e->dataOut, &value);
    // The server serves the field only within the structure, under the property's own name.
    EXPECT_EQ(std::string(e->prpName, strnlen(e->prpName, sizeof e->prpName)), "PROP");
    EXPECT_STREQ(e->linkKey, "/CTX/SRV/DEV[PROP]");

    // A delivered record: field b lands in the caller's float.
    const std::int32_t a = 3;
    const float b = 2.5f;
    std::memcpy(e->dataOut, &a, 4);
    std::memcpy(static_cast<char*>(e->dataOut) + 4, &b, 4);
    e->receivedSize = 1;
    e->linkStatus = 0;
    e->callback(e->callbackId, 0);
    EXPECT_EQ(value, 2.5f);
    EXPECT_EQ(told.back(), (Told{4, 0, nullptr}));

    // A later attach of the same request, by another caller, is adapted from the table.
    float later = 0;
    DTYPE out{1, 517, 0, 0, 0, 0, "", &later};
    char property[64 + 1] = "PROP.b";
    std::uint64_t serial = 0;
    RelinkItem* r = relinkLink("CTX", "SRV", property, "DEV", &out, &serial);
    ASSERT_EQ(r, e->reLnkItem);
    EXPECT_EQ(out.format, 519);
    EXPECT_STREQ(out.tag, "TST");
    EXPECT_EQ(out.data, nullptr);
    EXPECT_STREQ(property, "PROP");
    EXPECT_EQ(GetCompletionDataType(4), 517);  // the caller still sees what it asked for
    // The record is the property's; the first link's deliveries still go to its own caller.
    const float next = 4.5f;
    std::memcpy(static_cast<char*>(e->dataOut) + 4, &next, 4);
    e->callback(e->callbackId, 0);
    EXPECT_EQ(value, 4.5f);
    EXPECT_EQ(later, 0.0f) << "another caller's buffer was written";

    // The address cache's flush empties the table: a new attach is not adapted, nor is the link
    // re-attached from it; the link keeps its record and its caller gets its field as before.
    flushReLnkLst();
    float afterFlush = 0;
    DTYPE again{1, 517, 0, 0, 0, 0, "", &afterFlush};
    char propertyAgain[64 + 1] = "PROP.b";
    EXPECT_EQ(relinkLink("CTX", "SRV", propertyAgain, "DEV", &again, &serial), nullptr);
    EXPECT_EQ(reAttachLink(4, -1), 58);
    ASSERT_EQ(e->reLnkItem, r);
    const float flushedThen = 6.5f;
    std::memcpy(static_cast<char*>(e->dataOut) + 4, &flushedThen, 4);
    e->callback(e->callbackId, 0);
    EXPECT_EQ(value, 6.5f) << "a delivery after the flush did not reach the caller";
    // The close ends the link's hold of the record (freed then: AddressSanitizer's leak check).
    EXPECT_EQ(closeLinkWritingInto(4, &value), 0);
    EXPECT_EQ(e->reLnkItem, nullptr);
}

// A bitfield's field too is served only within the whole value, under the property's own name.
TEST_F(Recovery, BitfieldRelinkRecordAndReattachment)
{
    ASSERT_EQ(OpenBitField("/CTX/SRV", "STS", 515), 0);
    ASSERT_EQ(AddFieldToBitField("/CTX/SRV", "STS", 0xF00, "READY"), 0);
    std::int32_t value = 0;
    ConTblEntry* e = link(4, timer, "DEV", "FLAGS.READY");
    e->formatOut = 515;
    e->sizeOut = 1;
    e->dataOut = &value;
    appendReLnkLst(e, "STS", 564, 1, 157);
    ASSERT_NE(e->reLnkItem, nullptr);
    EXPECT_STREQ(e->reLnkItem->field, "READY");

    EXPECT_EQ(reAttachLink(4, 0), 0);
    EXPECT_EQ(e->formatOut, 564);
    EXPECT_STREQ(e->strTagOut, "STS");
    EXPECT_EQ(e->heartbeat, sendMark);
    EXPECT_EQ(std::string(e->prpName, strnlen(e->prpName, sizeof e->prpName)), "FLAGS");
    EXPECT_STREQ(e->linkKey, "/CTX/SRV/DEV[FLAGS]");

    // A later attach of the same request is adapted from the table.
    DTYPE out{1, 515, 0, 0, 0, 0, "", &value};
    char property[64 + 1] = "FLAGS.READY";
    std::uint64_t serial = 0;
    ASSERT_EQ(relinkLink("CTX", "SRV", property, "DEV", &out, &serial), e->reLnkItem);
    EXPECT_EQ(out.format, 564);
    EXPECT_STREQ(out.tag, "STS");
    EXPECT_EQ(out.data, &value);  // the field replaces each value in the caller's own buffer
    EXPECT_STREQ(property, "FLAGS");
}

TEST_F(Recovery, CrossReferenceCallbackHandsTheCallerItsFormatAndCount)
{
    told.clear();
    int marker = 0;
    // Another format: four INT32 asked, two FLOAT served.
    std::int32_t ints[4] = {-1, -1, -1, -1};
    ConTblEntry* e = link(5, timer, "DEV", "ARR");
    e->formatOut = 515;
    e->sizeOut = 4;
    e->dataOut = ints;
    e->callback = reinterpret_cast<LinkCallback>(reinterpret_cast<void (*)()>(tellWithReference));
    e->callbackId = 77;
    e->ownCbId = -1;
    e->userRef = &marker;
    e->hasUserRef = -1;
    // The same format, fewer elements than served: two INT32 asked, four served.
    std::int32_t pair[2] = {-1, -1};
    ConTblEntry* f = link(6, timer, "DEV", "LONG");
    f->formatOut = 515;
    f->sizeOut = 2;
    f->dataOut = pair;
    f->callback = tell;
    f->callbackId = 6;

    // A synchronous call is released by its own callback: it keeps it.
    ConTblEntry* call = link(7, single, "DEV", "CALL");
    call->formatOut = 515;
    call->sizeOut = 1;
    call->callback = _cbExecLink;
    appendReLnkLst(call, "", 517, 1, 179);
    EXPECT_EQ(call->callback, _cbExecLink);

    appendReLnkLst(e, "", 517, 2, 179);
    appendReLnkLst(f, "", 515, 4, 179);
    for (ConTblEntry* x : {e, f}) {
        EXPECT_EQ(x->callback, _relinkXrefCb);
        EXPECT_EQ(x->callbackId, x->linkId);
        EXPECT_EQ(x->hasUserRef, 0);
        ASSERT_EQ(reAttachLink(x->linkId, 0), 0);
        x->linkStatus = 0;
    }
    ASSERT_EQ(e->formatOut, 517);
    ASSERT_EQ(e->sizeOut, 2u);
    const float served[2] = {1.5f, 2.75f};
    std::memcpy(e->dataOut, served, sizeof served);
    ASSERT_EQ(f->sizeOut, 4u);
    const std::int32_t four[4] = {10, 20, 30, 40};
    std::memcpy(f->dataOut, four, sizeof four);

    e->callback(e->callbackId, 0);
    f->callback(f->callbackId, 0);
    EXPECT_EQ(std::vector<std::int32_t>(ints, ints + 4), (std::vector<std::int32_t>{1, 2, -1, -1}));
    EXPECT_EQ(std::vector<std::int32_t>(pair, pair + 2), (std::vector<std::int32_t>{10, 20}));
    EXPECT_EQ(told, (std::vector<Told>{{77, 0, &marker}, {6, 0, nullptr}}));

    // After the address cache's flush the links read on in the server's format: they keep their
    // records, and a new delivery still reaches their callers converted.
    flushReLnkLst();
    EXPECT_EQ(getReLnkLstItem("CTX", "SRV", "DEV", "ARR", 4, 515), nullptr);
    const float later[2] = {-3.5f, 8.25f};
    std::memcpy(e->dataOut, later, sizeof later);
    const std::int32_t laterFour[4] = {11, 21, 31, 41};
    std::memcpy(f->dataOut, laterFour, sizeof laterFour);
    e->callback(e->callbackId, 0);
    f->callback(f->callbackId, 0);
    EXPECT_EQ(std::vector<std::int32_t>(ints, ints + 2), (std::vector<std::int32_t>{-3, 8}));
    EXPECT_EQ(std::vector<std::int32_t>(pair, pair + 2), (std::vector<std::int32_t>{11, 21}));
    EXPECT_EQ(told.size(), 4u);
    // Closed, a link lets go of its record; the other's stays (AddressSanitizer's leak check and
    // use-after-free checks see that each is freed once, at its link's close or slot's reuse).
    EXPECT_EQ(CloseLink(6), 0);
    EXPECT_EQ(f->reLnkItem, nullptr);
    EXPECT_NE(e->reLnkItem, nullptr);
}

// The server changes a relinked property's format again: the link is relinked a second time,
// from what it reads by then (one FLOAT). The library's buffer is made anew for the new shape
// (before, it stayed the first one's four bytes), and the caller still gets its own two INT32,
// its own callback and its own format and count (before, the second record's).
TEST_F(Recovery, ALinkRelinkedAgainKeepsItsCallersFormatCountAndCallback)
{
    const struct {
        const char* property;
        int format, count;
        std::vector<double> served;  // the second shape's elements
        std::vector<std::int32_t> expected;
    } cases[] = {{"ARR", 512, 4, {5, 6, 7, 8}, {5, 6}}, {"ARR2", 515, 2, {9, 10}, {9, 10}}};
    int id = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        told.clear();
        const auto ints = std::make_unique<std::int32_t[]>(2);  // on the heap: an overrun is seen
        ints[0] = ints[1] = -1;
        ConTblEntry* e = link(id, timer, "DEV", c.property);
        e->formatOut = 515;
        e->sizeOut = 2;
        e->dataOut = ints.get();
        e->callback = tell;
        e->callbackId = id;
        appendReLnkLst(e, "", 517, 1, 179);
        ASSERT_EQ(reAttachLink(id, 0), 0);
        const float first = 3.5f;
        std::memcpy(e->dataOut, &first, sizeof first);
        e->callback(e->callbackId, 0);
        ASSERT_EQ(ints[0], 3);

        appendReLnkLst(e, "", c.format, c.count, 179);
        ASSERT_EQ(reAttachLink(id, 0), 0);
        ASSERT_EQ(e->formatOut, c.format);
        ASSERT_EQ(e->sizeOut, static_cast<std::uint32_t>(c.count));
        const std::size_t bytes = static_cast<std::size_t>(c.count) * static_cast<std::size_t>(GetFormatSize(c.format));
        ASSERT_GE(e->bytesAllocated, static_cast<std::int32_t>(bytes)) << "the library's buffer is the first shape's";
        ASSERT_NE(e->dataOut, static_cast<void*>(ints.get()));
        for (int k = 0; k < c.count; ++k) {
            char* at = static_cast<char*>(e->dataOut) + k * GetFormatSize(c.format);
            const double value = c.served[static_cast<std::size_t>(k)];
            const auto whole = static_cast<std::int32_t>(value);
            if (c.format == 512)
                std::memcpy(at, &value, sizeof value);
            else
                std::memcpy(at, &whole, sizeof whole);
        }
        e->callback(e->callbackId, 0);
        EXPECT_EQ(std::vector<std::int32_t>(ints.get(), ints.get() + 2), c.expected);
        EXPECT_EQ(told, (std::vector<Told>{{id, 0, nullptr}, {id, 0, nullptr}})) << "the caller's callback";
        EXPECT_EQ(GetCompletionDataType(id), 515);
        EXPECT_EQ(GetCompletionDataSize(id), 2);
        EXPECT_EQ(closeLinkWritingInto(id, ints.get()), 0);
        ++id;
    }
    told.clear();
}

// A relinked link reads into a buffer of the library and copies into its caller's: a close that
// names the caller's buffer closes it (left running, it would write into the buffer its caller
// frees). Also after a flush of the relink records (the address cache's), after which the link
// reads on into the library's buffer and converts into its caller's (before, the flush took its
// record and gave its caller's callback back: called back with nothing new in its buffer): the
// bridge closes every monitor by its buffer, and a link missed there would go on for good.
TEST_F(Recovery, ACloseNamingTheCallersBufferClosesARelinkedLinkAlsoAfterAFlush)
{
    const struct {
        int id;
        const char* property;
        bool flushed;
    } cases[] = {{5, "ARR", false}, {6, "ARR2", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        std::int32_t ints[4] = {-1, -1, -1, -1};
        std::int32_t elsewhere = 0;
        ConTblEntry* e = link(c.id, timer, "DEV", c.property);
        e->formatOut = 515;
        e->sizeOut = 4;
        e->dataOut = ints;
        e->callback = tell;
        e->callbackId = c.id;
        appendReLnkLst(e, "", 517, 2, 179);
        ASSERT_EQ(reAttachLink(c.id, 0), 0);
        ASSERT_EQ(e->callerBuffer, ints);
        ASSERT_NE(e->dataOut, static_cast<void*>(ints));
        if (c.flushed) {
            flushReLnkLst();
            const float served[2] = {6.5f, -7.0f};
            std::memcpy(e->dataOut, served, sizeof served);
            e->callback(e->callbackId, 0);
            EXPECT_EQ(std::vector<std::int32_t>(ints, ints + 2), (std::vector<std::int32_t>{6, -7}));
            EXPECT_EQ(told.back(), (Told{c.id, 0, nullptr}));
        }
        // Another buffer names another link: this one runs on.
        EXPECT_EQ(closeLinkWritingInto(c.id, &elsewhere), 0);
        EXPECT_EQ(e->mode & 7, timer);
        EXPECT_EQ(closeLinkWritingInto(c.id, ints), 0);
        EXPECT_EQ(e->mode & 7, 0) << "the link was left running";
        if (c.flushed) {
            EXPECT_EQ(e->reLnkItem, nullptr) << "the flushed record stays with the closed link";
        }
    }
    told.clear();
}

// The address cache's flush frees the relink records under the relink table's lock alone,
// beside closes by buffer under the link callbacks' mutex: a close looks at the entry's own
// fields only (it read the record, freed meanwhile, before; a ThreadSanitizer report).
TEST_F(Recovery, AFlushOfTheRelinkRecordsBesideClosesByBuffer)
{
    std::int32_t ints[4] = {-1, -1, -1, -1};
    std::int32_t elsewhere = 0;
    ConTblEntry* e = link(5, timer, "DEV", "ARR");
    e->callbackId = 5;
    std::atomic<bool> done{false};
    // 0: the link writes elsewhere; 132 (the callbacks' mutex busy a while): nothing changed.
    std::atomic<int> wrongCloses{0};
    std::thread closer([&] {
        while (!done.load()) {
            const int cc = closeLinkWritingInto(5, &elsewhere);
            if (cc != 0 && cc != 132)
                ++wrongCloses;
        }
    });
    for (int round = 0; round < 300; ++round) {
        {
            // As the cycle re-attaches a link: under the callbacks' mutex.
            ASSERT_EQ(WaitForMutex(hLinkCbMutex, -1), 0);
            if (e->bytesAllocated != 0)
                std::free(e->dataOut);
            e->dataOut = ints;
            e->bytesAllocated = 0;
            e->formatOut = 515;
            e->sizeOut = 4;
            e->callback = tell;
            appendReLnkLst(e, "", 517, 2, 179);
            const int cc = reAttachLink(5, 0);
            ReleaseSystemMutex(hLinkCbMutex);
            ASSERT_EQ(cc, 0);
        }
        flushReLnkLst();
    }
    done = true;
    closer.join();
    EXPECT_EQ(wrongCloses.load(), 0);
    EXPECT_EQ(e->mode & 7, timer);
    EXPECT_EQ(closeLinkWritingInto(5, ints), 0);
    EXPECT_EQ(e->mode & 7, 0);
}

// Deliveries to a relinked link run its relink callback under the link callbacks' mutex and
// read the link's record there; the address cache's flush takes the records out of the table
// and frees those no link reads through: it takes that mutex too (before, it freed a record a
// running callback read: a ThreadSanitizer race, an AddressSanitizer use after free). Every
// delivery reaches the caller's buffer converted, flushes or not.
TEST_F(Recovery, AFlushOfTheRelinkRecordsBesideDeliveriesToARelinkedLink)
{
    std::int32_t ints[4] = {-1, -1, -1, -1};
    ConTblEntry* e = link(5, timer, "DEV", "ARR");
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        while (!done.load()) {
            flushReLnkLst();
            std::this_thread::yield();
        }
    });
    // A second link of the same request, relinked afresh after each flush, whose previous record
    // no link reads through any more: the flush or the new relink frees it.
    std::int32_t other[4] = {-1, -1, -1, -1};
    ConTblEntry* g = link(6, timer, "DEV", "ARR2");
    int relinks = 0, wrong = 0;
    // Until the flushes came between the deliveries often enough (a stall watch of 10 s).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int round = 0; relinks < 200 && std::chrono::steady_clock::now() < until; ++round) {
        // As the reception delivers: under the callbacks' mutex; the second link is relinked
        // afresh as a new attach would.
        ASSERT_EQ(WaitForMutex(hLinkCbMutex, -1), 0);
        for (ConTblEntry* x : {e, g}) {
            if (x->reLnkItem != nullptr && (x == e || getReLnkLstItem("CTX", "SRV", "DEV", "ARR2", 4, 515) != nullptr))
                continue;
            if (x->bytesAllocated != 0)
                std::free(x->dataOut);
            x->dataOut = x == e ? ints : other;
            x->bytesAllocated = 0;
            x->callerBuffer = nullptr;
            x->formatOut = 515;
            x->sizeOut = 4;
            x->callback = tell;
            x->callbackId = x->linkId;
            appendReLnkLst(x, "", 517, 2, 179);
            ASSERT_EQ(reAttachLink(x->linkId, 0), 0);
            ++relinks;
        }
        const float served[2] = {static_cast<float>(round % 1000), 2.75f};
        for (ConTblEntry* x : {e, g}) {
            std::memcpy(x->dataOut, served, sizeof served);
            x->callback(x->callbackId, 0);
        }
        if (ints[0] != round % 1000 || other[0] != round % 1000)
            ++wrong;
        ReleaseSystemMutex(hLinkCbMutex);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    done = true;
    flusher.join();
    EXPECT_EQ(relinks, 200);
    EXPECT_EQ(wrong, 0) << "a delivery after a flush did not reach the caller's buffer";
    EXPECT_EQ(ints[1], 2);
    told.clear();
}

// A link of /CTX/SRV/DEV[property] asking four INT32, relinked to two FLOAT: a record of the
// table that no link reads through (a flush frees it at once).
RelinkItem* unusedSizeRecord(ConTblEntry* g)
{
    g->formatOut = 515;
    g->sizeOut = 4;
    appendReLnkLst(g, "", 517, 2, 179);
    RelinkItem* r = g->reLnkItem;
    g->reLnkItem = nullptr;
    return r;
}

// An attach finds its record and adapts the caller's descriptor from it while the address
// cache's flush frees the records no link reads through: the record is read only under the
// relink table's lock (before, the attach read it after the look-up let the lock go: a
// ThreadSanitizer race, an AddressSanitizer use after free). Every look-up that finds a record
// adapts the descriptor whole.
TEST_F(Recovery, AnAttachsRelinkLookUpBesideFlushesReadsNoFreedRecord)
{
    ConTblEntry* g = link(6, timer, "DEV", "ARR3");
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        while (!done.load()) {
            unusedSizeRecord(g);
            flushReLnkLst();
        }
    });
    int found = 0, wrong = 0;
    std::int32_t ints[4] = {};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (found < 2000 && std::chrono::steady_clock::now() < until) {
        DTYPE out{4, 515, 0, 0, 0, 0, "", ints};
        char property[64 + 1] = "ARR3";
        std::uint64_t serial = 0;
        if (relinkLink("CTX", "SRV", property, "DEV", &out, &serial) == nullptr)
            continue;
        ++found;
        if (out.elemCount != 2 || out.format != 517 || out.data != nullptr || serial == 0)
            ++wrong;
    }
    done = true;
    flusher.join();
    EXPECT_EQ(found, 2000);
    EXPECT_EQ(wrong, 0);
}

// An attach asks, under the link callbacks' mutex, whether the record it found before is still
// the table's: not once a flush took it out (a flushed record stays only for the links that
// read through it), nor when a later record has the freed one's memory (before, an address was
// enough: the attach took the other request's record and its conversion).
TEST_F(Recovery, ARecordAnAttachFoundIsKeptOnlyWhileTheTableHasIt)
{
    ConTblEntry* g = link(6, timer, "DEV", "ARR3");
    RelinkItem* first = unusedSizeRecord(g);
    std::int32_t ints[4] = {};
    DTYPE out{4, 515, 0, 0, 0, 0, "", ints};
    char property[64 + 1] = "ARR3";
    std::uint64_t firstSerial = 0;
    ASSERT_EQ(relinkLink("CTX", "SRV", property, "DEV", &out, &firstSerial), first);
    EXPECT_TRUE(relinkRecordKept(first, firstSerial));

    flushReLnkLst();
    EXPECT_FALSE(relinkRecordKept(first, firstSerial));
    // The next record is made in the freed one's memory, as the allocator does outside
    // AddressSanitizer's quarantine.
    RelinkItem* next = unusedSizeRecord(g);
    std::uint64_t nextSerial = 0;
    out = DTYPE{4, 515, 0, 0, 0, 0, "", ints};
    ASSERT_EQ(relinkLink("CTX", "SRV", property, "DEV", &out, &nextSerial), next);
    EXPECT_NE(nextSerial, firstSerial);
    EXPECT_FALSE(relinkRecordKept(first, firstSerial)) << "a freed record was taken for the one at its address";
    EXPECT_TRUE(relinkRecordKept(next, nextSerial));

    // A record a link still reads through, once flushed, is that link's only.
    g->reLnkItem = next;
    flushReLnkLst();
    EXPECT_FALSE(relinkRecordKept(next, nextSerial));
    EXPECT_EQ(g->reLnkItem, next);
    releaseFlushedRelink(g);
    EXPECT_EQ(g->reLnkItem, nullptr);
}

TEST_F(Recovery, WatchdogCallbackWithoutUsersClosesAndLeavesTheFreedRecordAlone)
{
    // A record whose users all went: the callback closes it and must not touch it after.
    auto* node = static_cast<LinkWatchdogNode*>(std::calloc(1, sizeof(LinkWatchdogNode)));
    ASSERT_NE(node, nullptr);
    node->linkId = -1;
    node->lastStatus = 0;
    lwdCallback(5, 45, node);  // under AddressSanitizer a later write would be reported

    // With users, a time-out makes every user time out soon and subscribe again.
    LinkWatchdogNode shared{};
    shared.linkId = 9;
    shared.users = 2;
    ConTblEntry* a = link(1, dataChange);
    ConTblEntry* b = link(2, dataChange);
    ConTblEntry* other = link(3, dataChange);
    for (ConTblEntry* e : {a, b}) {
        e->lwdNode = &shared;
        e->heartbeat = 62;
        e->isUnchanged = 1;
    }
    other->heartbeat = 62;
    lwdCallback(9, 45, &shared);
    for (ConTblEntry* e : {a, b}) {
        EXPECT_EQ(e->heartbeat, 1);
        EXPECT_EQ(e->timeouts, 1);
        EXPECT_EQ(e->isUnchanged, 0);
        e->heartbeat = 62;
    }
    EXPECT_EQ(other->heartbeat, 62);
    lwdCallback(9, 45, &shared);  // the same status again: nothing
    EXPECT_EQ(a->heartbeat, 62);
    a->lwdNode = b->lwdNode = nullptr;
}

} // namespace


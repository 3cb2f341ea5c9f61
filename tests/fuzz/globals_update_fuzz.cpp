// Arbitrary datagrams, one after another, through the globals receive path: item headers of both levels, the
// server's cache, and the hand-over into subscribers of several formats, so that items of
// another format go through the conversions. Every subscriber buffer is a heap block of
// exactly the size the library is told.

#include "globals_update_fuzz.h"
#include "fuzz_datagrams.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "vask/client_globals.h"
#include "vask/iplib.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_mutex.h"

namespace {

struct Subscriber {
    const char* context;
    const char* keyword;
    int format;
    int size;  // elements; bytes for DEFAULT
    bool fromServer;   // srcAddr is the context's globals server
    bool serverOnly;   // items only from that server
};

constexpr Subscriber subscribers[] = {
    {"CTX", "I16", 513, 8, true, false},
    {"CTX", "I16", 512, 3, false, false},
    {"CTX", "F32", 517, 4, true, false},
    {"CTX.X", "F32", 515, 4, false, false},
    {"CTX", "DBL", 512, 2, true, false},
    {"CTX", "TXT", 516, 32, true, false},
    {"CTX", "N16", 521, 2, false, false},
    {"CTX", "DEF", 766, 12, true, false},
    {"CTX", "GSP", 579, 80, true, false},
    {"CTX", "STR", 569, 4, false, false},
    {"CTX", "SYNC", 515, 2, true, true},
};
constexpr int subscriberCount = sizeof subscribers / sizeof subscribers[0];

const unsigned char server[4] = {127, 0, 0, 1};
const unsigned char stranger[4] = {127, 0, 0, 2};

int notifications = 0;
void countNotification(int, int)
{
    ++notifications;
}

GlbPrmEntry* cache = nullptr;

void setUp()
{
    static const bool done = [] {
        InitSystemMutexSet();
        // The server's cache lives as long as the process, as the library's own do.
        cache = static_cast<GlbPrmEntry*>(std::calloc(1, sizeof(GlbPrmEntry)));
        std::memcpy(cache->context, "CTX", 3);
        const char* keywords[] = {"I16", "F32", "DBL", "TXT", "N16", "DEF", "GSP", "STR", "SYNC"};
        for (const char* k : keywords)
            std::memcpy(cache->keywords[cache->count++], k, std::strlen(k));
        std::memcpy(cache->srcAddr, server, sizeof server);
        cache->next = glbPrmLst.load();
        glbPrmLst = cache;
        return true;
    }();
    (void)done;
}

void makeSubscribers()
{
    for (int k = 0; k < cache->count; ++k) {
        std::free(cache->values[k]);
        cache->values[k] = nullptr;
    }
    cache->hasLastUpdate = 0;
    flushGlobalsTable();
    glbTbl = static_cast<GlbTblEntry**>(std::calloc(subscriberCount, sizeof(GlbTblEntry*)));
    for (int i = 0; i < subscriberCount; ++i) {
        const Subscriber& s = subscribers[i];
        auto* e = static_cast<GlbTblEntry*>(std::calloc(1, sizeof(GlbTblEntry)));
        std::memcpy(e->context, s.context, std::strlen(s.context));
        std::memcpy(e->server, "GLOBALS", 7);
        std::memcpy(e->keyword, s.keyword, std::strlen(s.keyword));
        e->format = static_cast<std::int16_t>(s.format);
        e->size = static_cast<std::int16_t>(s.size);
        const std::size_t bytes = s.format == 766 ? static_cast<std::size_t>(s.size)
                                                   : static_cast<std::size_t>(s.size) * GetFormatSize(s.format);
        e->data = std::malloc(bytes);
        std::memset(e->data, 0, bytes);
        e->ownsBuffer = -1;
        e->heartbeat = -1;
        if (s.fromServer)
            std::memcpy(e->srcAddr, server, sizeof server);
        e->knownSenderOnly = s.serverOnly ? -1 : 0;
        e->cbId = i;
        e->cbFcn = countNotification;
        e->users = 1;
        e->notifyReady = -1;
        e->primary = -1;
        glbTbl[i] = e;
    }
    nglobals = subscriberCount;
}

SckAddr senderAddress(bool fromServer)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(9999);
    std::memcpy(&in.sin_addr, fromServer ? server : stranger, 4);
    SckAddr from{};
    std::memcpy(&from, &in, sizeof in);
    return from;
}

} // namespace

namespace globals_update {

int feed(const std::uint8_t* data, std::size_t size)
{
    setUp();
    makeSubscribers();
    notifications = 0;
    for (const fuzz_datagrams::Datagram& d : fuzz_datagrams::split(data, size)) {
        SckAddr from = senderAddress(d.tag & 1);
        std::vector<unsigned char> packet = d.bytes;  // exactly what was received
        getGlobalUpdate(&from, packet.data(), static_cast<int>(packet.size()));
        if (d.tag & 2)
            for (int k = 0; k < cache->count; ++k)
                getGlobalFromLastUpdate(cache->keywords[k], server, 1.0);
    }
    const int notified = notifications;
    flushGlobalsTable();
    return notified;
}

} // namespace globals_update

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    globals_update::feed(data, size);
    return 0;
}

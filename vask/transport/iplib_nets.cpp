// Registered networks: parsing, loading and publishing a list, the membership test and the
// remote-console access test.

#include "vask/iplib_nets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "iplib_acl_flags.h"
#include "iplib_nets_internal.h"
#include "runtime/syslib_neighbours.h"
#include "vask/csvlib_text.h"
#include "vask/dbtools.h"
#include "vask/errlist.h"
#include "vask/srvdbase_config.h"
#include "vask/srvdbase_exports.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

// Both arrays are indexed by kind, which must be 0 or 1; getRegNetsFromFile checks it before using
// them.
const char* const netsListFile[2] = {"ipnets.csv", "ipbcast.csv"};
const char* const netsListTag[2] = {"nets_allowed", "nets_network"};
IpNetEntry* IpBcstLst = nullptr;
int sizIpBcstLst = 0;

using vask::nets::netBytes;

namespace {

constexpr int minimumPrefix = 16;
using namespace vask::codes;
// Stands for an XML list without names. Being non-zero, it sends readNetTexts on to the file.
constexpr int no_names = 101;

// Guards the published list pointers and their counts. Readers share it through NetsListReadLock.
// Edits are serialised by editMutex instead, so files are read and parsed without holding readers
// up. Where both are needed, editMutex is taken first.
pthread_rwlock_t listsLock = PTHREAD_RWLOCK_INITIALIZER;

// A peer's address as compared: IPv4-mapped IPv6 addresses as IPv4.
struct Peer {
    // Family 0 means neither IPv4 nor IPv6, and such a peer matches nothing. The bytes point into
    // the address given to peerOf, so a Peer must not outlive it.
    int family = 0;
    const unsigned char* bytes = nullptr;
    int length = 0;
};

Peer peerOf(const SckAddr* address)
{
    Peer peer;
    if (address->ss_family == AF_INET) {
        peer = {AF_INET, reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr), 4};
    } else if (address->ss_family == AF_INET6) {
        const in6_addr* six = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        const auto* bytes = reinterpret_cast<const unsigned char*>(six);
        peer = IN6_IS_ADDR_V4MAPPED(six) ? Peer{AF_INET, bytes + 12, 4} : Peer{AF_INET6, bytes, 16};
    }
    return peer;
}

// Returns -1 for a member and 0 otherwise. It takes no lock, so callers must hold a
// NetsListReadLock. An empty or null list has no members.
int memberOf(int count, const IpNetEntry* array, const SckAddr* address)
{
    if (address == nullptr || array == nullptr)
        return 0;
    const Peer peer = peerOf(address);
    if (peer.family == 0)
        return 0;
    if (count > MaxNumAllowedIPNets)
        count = MaxNumAllowedIPNets;
    for (int i = 0; i < count; ++i) {
        const IpNetEntry& entry = array[i];
        if (entry.addr.ss_family != peer.family)
            continue;  // also every removed entry
        // The limits keep isSubNet within the 4 or 16 bytes of the address: an IPv4 entry with 40
        // bits would be compared with 32.
        int bits = entry.bits < 0 ? 0 : entry.bits;
        if (bits > peer.length * 8)
            bits = peer.length * 8;
        if (isSubNet(bits, netBytes(entry), peer.bytes))
            return -1;
    }
    return 0;
}

// For IPv4, mapped addresses included, the whole 127.x.x.x range counts; for IPv6 only ::1 does.
bool isLoopbackPeer(const SckAddr* address)
{
    const Peer peer = peerOf(address);
    if (peer.family == AF_INET)
        return peer.bytes[0] == 127;
    return peer.family == AF_INET6 && std::memcmp(peer.bytes, &in6addr_loopback, 16) == 0;
}

// The texts of the XML name list, or of the file; the loading code.
int readNetTexts(const char* module, const char* property, const char* device, const char* fileName, int kind,
                 std::vector<std::string>* texts)
{
    int cc = -1;
    if (isUsingXMLFecDatabase) {
        NameListEntry* names = nullptr;
        const int n = populateNameList(gFecInfoList, gFecName, module, device, property, netsListTag[kind], &names);
        // A negative count is an error code with its sign turned. An error and an empty list both
        // lead to the file below; only a list with names ends the search.
        cc = n < 0 ? -n : n == 0 ? no_names : 0;
        for (int i = 0; i < n; ++i)
            texts->emplace_back(names[i].name, strnlen(names[i].name, sizeof names[i].name));
        std::free(names);
    }
    if (cc == 0)
        return 0;
    void* rows = nullptr;
    cc = csvReadFile(fecDbPath, fileName, &csvIpNetsFileDb, &rows);
    const auto* entries = static_cast<const IpNetsFileEntry*>(rows);
    // The record count comes from the shared descriptor csvIpNetsFileDb, so it must be used before
    // another read changes it. The caller's editMutex keeps other loads out meanwhile.
    for (int i = 0; cc == 0 && entries != nullptr && i < csvIpNetsFileDb.numRecords; ++i)
        texts->emplace_back(entries[i].subnet, strnlen(entries[i].subnet, sizeof entries[i].subnet));
    std::free(rows);
    return cc;
}

} // namespace

NetsListReadLock::NetsListReadLock()
{
    // Held until the object goes out of scope. A thread that holds it must not load or publish a
    // list, because the write lock would wait for that same thread.
    pthread_rwlock_rdlock(&listsLock);
}

NetsListReadLock::~NetsListReadLock()
{
    pthread_rwlock_unlock(&listsLock);
}

namespace vask::nets {

// Recursive because getAllowedNets and the add and remove methods hold it while they call
// getRegNetsFromFile, which locks it again.
std::recursive_mutex& editMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

IpNetEntry parseNet(const char* text, bool guessPrefix)
{
    char address[64 + 1];
    std::snprintf(address, sizeof address, "%.64s", text != nullptr ? text : "");
    strtrm(address);
    const char* bitsText = nullptr;
    if (char* slash = std::strchr(address, '/')) {
        *slash = '\0';
        bitsText = slash + 1;
        strtrm(address);
    }
    const char* part = address;
    int family = std::strchr(address, ':') != nullptr ? AF_INET6 : AF_INET;
    int shift = 0;
    if (family == AF_INET6 && strncasecmp(address, "::ffff:", 7) == 0 && std::strchr(address, '.') != nullptr) {
        family = AF_INET;  // an IPv4-mapped text stays IPv4
        part = address + 7;
        shift = 96;
    }
    unsigned char bytes[16] = {};
    if (inet_pton(family, part, bytes) != 1)
        std::memset(bytes, 0, sizeof bytes);
    const int length = family == AF_INET ? 32 : 128;
    int bits = length;
    if (bitsText != nullptr) {
        bits = static_cast<int>(std::strtol(bitsText, nullptr, 10));
        if (bits > length)
            bits -= shift;
    } else if (guessPrefix && family == AF_INET) {
        const char* last = std::strrchr(part, '.');
        if (last != nullptr && (std::strcmp(last + 1, "255") == 0 ||
                                (std::strcmp(last + 1, "0") == 0 && std::strncmp(part, "0.", 2) != 0)))
            bits = 24;
    }
    if (bits < minimumPrefix)
        bits = minimumPrefix;
    if (bits > length)
        bits = length;
    IpNetEntry entry{};
    sckadr_in(&entry.addr, bytes, gtGCastPort, family);
    entry.bits = bits;
    return entry;
}

// Each family other than AF_INET is read as IPv6, so the family has to be checked before the bytes
// of a list entry are compared.
const unsigned char* netBytes(const IpNetEntry& entry)
{
    if (entry.addr.ss_family == AF_INET)
        return reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(&entry.addr)->sin_addr);
    return reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(&entry.addr)->sin6_addr);
}

void netText(const IpNetEntry& entry, char* text, std::size_t size)
{
    char address[40 + 1] = "";
    inetStrAdr(&entry.addr, address, 0);
    if (entry.bits != 32)
        std::snprintf(text, size, "%.40s/%d", address, entry.bits);
    else
        std::snprintf(text, size, "%.40s", address);
}

// Takes ownership of newArray, which must come from malloc or calloc, or be null with a count of
// 0. Pointer and count change together under the write lock, so a reader never pairs one with the
// other's old value.
void publish(std::int32_t* count, IpNetEntry** array, std::int32_t newCount, IpNetEntry* newArray)
{
    pthread_rwlock_wrlock(&listsLock);
    IpNetEntry* old = *array;
    *array = newArray;
    *count = newCount;
    pthread_rwlock_unlock(&listsLock);
    // The old list can be freed after the unlock: readers use it only under the read lock, and the
    // write lock has waited for them.
    std::free(old);
}

} // namespace vask::nets

using namespace vask::nets;

// The module, property and device select an XML name list; the file path ignores them. Once the
// argument checks have passed, a list is published in each case, so a failed load replaces the old
// list with an empty one.
int getRegNetsFromFile(const char* module, const char* property, const char* device, const char* file, int kind,
                       std::int32_t* count, IpNetEntry** array)
{
    if (gVaskConfigurationCoded)
        return cc_not_implemented;
    if (kind != 0 && kind != 1)
        return cc_no_such_file;
    if (count == nullptr || array == nullptr)
        return 20;
    std::lock_guard<std::recursive_mutex> edit(editMutex());
    const char* fileName = file != nullptr && file[0] != '\0' ? file : netsListFile[kind];
    std::vector<std::string> texts;
    int cc = readNetTexts(module, property, device, fileName, kind, &texts);
    IpNetEntry* loaded = nullptr;
    int n = 0;
    // A readable file without networks leaves cc at 0 and the list empty. getAllowedNets relies on
    // this differing from a file that cannot be read: the first closes write access, the second
    // opens it.
    if (cc == 0 && !texts.empty()) {
        loaded = static_cast<IpNetEntry*>(std::calloc(MaxNumAllowedIPNets, sizeof(IpNetEntry)));
        if (loaded == nullptr) {
            cc = cc_out_of_server_memory;
        } else {
            if (texts.size() > static_cast<std::size_t>(MaxNumAllowedIPNets))
                feclogEx(1, "%.32s : %d networks listed, only the first %d taken", fileName,
                         static_cast<int>(texts.size()), MaxNumAllowedIPNets);
            for (; n < MaxNumAllowedIPNets && n < static_cast<int>(texts.size()); ++n)
                loaded[n] = parseNet(texts[n].c_str(), true);
        }
    }
    publish(count, array, n, loaded);
    return cc;
}

int getAllowedNets(const char* module)
{
    if (gVaskConfigurationCoded)
        return cc_not_implemented;
    ExportListItem* item = module != nullptr ? getExportListItem(module) : nullptr;
    if (item == nullptr)
        return 20;
    std::lock_guard<std::recursive_mutex> edit(editMutex());
    char ownFile[32];
    std::snprintf(ownFile, sizeof ownFile, "%.6s/%s", item->localName, netsListFile[0]);
    // The name is chosen only while it is empty. A module named ABCDEF gets "ABCDEF/ipnets.csv" if
    // that file exists, otherwise the common "ipnets.csv".
    if (item->netsFileName[0] == '\0') {
        const std::string ownPath = std::string(fecDbPath) + ownFile;
        std::snprintf(item->netsFileName, sizeof item->netsFileName, "%s",
                      access(ownPath.c_str(), F_OK) == 0 ? ownFile : netsListFile[0]);
    }
    const int cc = getRegNetsFromFile(item->localName, nullptr, nullptr, item->netsFileName, 0,
                                      &item->numAccessNets, &item->accessNets);
    // Bit 2 says that a write-access list is in force, even an empty one. The other bits of the
    // word are changed under a different lock, so the update has to be atomic and touch this bit
    // alone.
    pthread_rwlock_wrlock(&listsLock);
    if (cc == 0)
        __atomic_fetch_or(&item->aclFlags, 2u, __ATOMIC_RELAXED);  // the access checks read it
    else
        __atomic_fetch_and(&item->aclFlags, ~2u, __ATOMIC_RELAXED);
    pthread_rwlock_unlock(&listsLock);
    if (cc != 0) {
        feclog("%.6s: ALL IP addresses have WRITE access", item->localName);
        // From now on the name is the module's own file, so the next call looks there and no
        // longer at the common one.
        if (cc == cc_no_such_file)
            std::snprintf(item->netsFileName, sizeof item->netsFileName, "%s", ownFile);
        return cc;
    }
    // Read without listsLock: editMutex is still held, and getRegNetsFromFile takes it before it
    // publishes.
    for (int i = 0; i < item->numAccessNets; ++i) {
        char text[64];
        netText(item->accessNets[i], text, sizeof text);
        feclog("%.6s: address %.32s has WRITE access", item->localName, text);
    }
    if (item->numAccessNets == 0) {
        feclogEx(1, "%.6s: NO IP address has WRITE access", item->localName);
        dbglog("WARNING: empty file %32s found => NO IP address has WRITE access to %.6s", item->netsFileName,
               item->localName);
    }
    return 0;
}

int isSubNet(int bits, const unsigned char* a, const unsigned char* b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    if (bits < 0)
        bits = 0;
    const int whole = bits / 8;
    if (std::memcmp(a, b, static_cast<std::size_t>(whole)) != 0)
        return 0;
    const int rest = bits % 8;
    // Returning here also avoids reading a[whole], which lies past the end when the prefix covers
    // the full address. With 0 bits everything matches.
    if (rest == 0)
        return -1;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask) ? -1 : 0;
}

int IsMemberIPNets(int count, const IpNetEntry* array, const SckAddr* address)
{
    NetsListReadLock lock;
    return memberOf(count, array, address);
}

// Takes the addresses of count and array so that both are read under the lock. IsMemberIPNets gets
// them by value, read before the lock, and so suits lists that are not replaced meanwhile.
int IsMemberOfIPNetsList(const std::int32_t* count, IpNetEntry* const* array, const SckAddr* address)
{
    if (count == nullptr || array == nullptr)
        return 0;
    NetsListReadLock lock;
    return memberOf(*count, *array, address);
}

// The address must be in the list of each module that has one; a single miss refuses it, and so
// does a module whose list is empty.
int dbgPipeAllowedAccess(const SckAddr* address)
{
    if (address == nullptr)
        return 0;
    NetsListReadLock lock;
    bool listed = false;
    for (const ExportListItem* item = ExportList; item != nullptr; item = item->next) {
        // The module's access lists set their other flags meanwhile, under their own lock.
        if (!(vask::acl::flagsOf(item) & 2))
            continue;
        listed = true;
        if (!memberOf(item->numAccessNets, item->accessNets, address))
            return 0;
    }
    // Without any write-access list a remote console is a local one.
    if (!listed)
        return isLoopbackPeer(address) ? -1 : 0;
    return -1;
}

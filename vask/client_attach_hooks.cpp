#include "vask/client_attach_hooks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vask/client_subscribe.h"
#include "vask/clnip.h"

// interim: the defaults stand in for the owners until they are built; each is safe to reach.
namespace {

void notifyNobody(int, int)
{
}

// A plain copy of the parent's output where both links have buffers of their own.
void copyOutputBytes(ConTblEntry* dependent, ConTblEntry* parent)
{
    if (dependent->dataOut == nullptr || parent->dataOut == nullptr || dependent->dataOut == parent->dataOut)
        return;
    std::memcpy(dependent->dataOut, parent->dataOut, std::min(dependent->outputBytes, parent->outputBytes));
}

int noGroup(ConTblEntry*, int)
{
    return -1;
}

int notSynchronous(LinkCallback)
{
    return 0;
}

int noMcaParent(const McaLinkItem*)
{
    return -1;
}

// Never reads past the caller's data.
void keepErrorValue(int linkId, const void* value, std::uint32_t bytes)
{
    ConTblEntry* e = conTblEntry(linkId);
    if (e == nullptr || value == nullptr)
        return;
    std::memset(e->errorValue, 0, sizeof e->errorValue);
    std::memcpy(e->errorValue, value, std::min<std::uint32_t>(bytes, sizeof e->errorValue));
    e->linkOptions |= 0x1;
}

// Sends the request once; no answer can be taken in before the reception exists.
int sendThenTimeOut(int, int)
{
    checkSubscriptions(0);
    return -1;
}

int notBlackListed(const char*, const char*, const char*, const char*)
{
    return 0;
}

void noBlackList(const char*, const char*, const char*, const char*, int)
{
}

int notRedirected(char*, char*, char*, char*)
{
    return 0;
}

int notRedirectedFrom(const ConTblEntry*, const char*, const char*, const char*, const char*)
{
    return -1;
}

RelinkItem* noRelink(const char*, const char*, const char*, const char*, DTYPE*)
{
    return nullptr;
}

int sameRelinkKey(const ConTblEntry*, const char*)
{
    return 0;
}

void noRelinkRecord(ConTblEntry*, const char*, int, int, int)
{
}

void noRelinkCallback(ConTblEntry*)
{
}

int notAGlobal(const char*, const char*, const char*)
{
    return 0;
}

int noGlobals(const char*, DTYPE*)
{
    return -38;
}

void noGlobalHolder(int, int, int, std::uint32_t)
{
}

int listenForIPMulticasts()
{
    return ListenForIPMulticasts();
}

// Only the wildcard request itself is known before the stock table exists.
int wildcardOnly(const char* property)
{
    return property != nullptr && std::strchr(property, '*') != nullptr ? 3 : 0;
}

int noDeviceCount(const char*)
{
    return -36;
}

int plainLink(int)
{
    return 0;
}

int notABitfieldProperty(const char*, const char*, const char*, char*, DTYPE*)
{
    return 0;
}

DTYPE* noRemap(DTYPE*)
{
    return nullptr;
}

// KAVRO_USER, read once.
const char* kavroUserFromEnvironment()
{
    static const std::string name = [] {
        const char* value = std::getenv("KAVRO_USER");
        return std::string(value != nullptr ? value : "").substr(0, 16);
    }();
    return name.c_str();
}

int noForeignReference(const char*, const char*, DTYPE*, DTYPE*, int, int, LinkCallback, int, int, void*)
{
    return -38;
}

} // namespace

namespace vask {

ClientAttachHooks clientAttachHooks = {
    notifyNobody,       copyOutputBytes,      noGroup,          notSynchronous,        noMcaParent,   keepErrorValue,
    sendThenTimeOut,     notBlackListed,       noBlackList,      notRedirected,         notRedirectedFrom,
    noRelink,           sameRelinkKey,        noRelinkRecord,   noRelinkCallback,      notAGlobal,
    noGlobals,          noGlobalHolder,       listenForIPMulticasts, wildcardOnly,     noDeviceCount,
    plainLink,          notABitfieldProperty, noRemap,          noForeignReference, kavroUserFromEnvironment,
};

} // namespace vask

// interim: the client settings and the client cycle own these.
int gAlwaysRetry = -1;
int gUseSynchronousNotification = 0;
int SystemSuppressHeartbeatNotification = -1;
int gClnRecvQueueDepth = 10;
int lastLnkErr = 0;
int lastLnkErrSrc = 0;
char gLastStatusString[192 + 1] = "";

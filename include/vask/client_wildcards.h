#ifndef VASK_CLIENT_WILDCARDS_H
#define VASK_CLIENT_WILDCARDS_H

// Wildcard links: a device name with '*'. On the group name server the members of the group
// each get a link to all of their devices and the answers are gathered into the wildcard
// link's buffer; elsewhere the server answers the wildcard itself, or (36, 133) every listed
// device gets a link of its own and one value per device is collected.

#include <cstdint>
#include <vector>

#include "vask/client_contbl.h"

struct WildcardItem {
    char key[linkKeySize];
    std::int32_t linkId;
    std::int32_t cbId;  // the caller's
    std::int32_t count;
    std::int32_t mode;  // at assignment; 1 or less: one answer
    std::int32_t pending;
    std::int8_t hasUserRef;
    std::int8_t group;  // -1 group wildcard, 0 device wildcard
    std::int8_t inCallback;
    std::int8_t active;
    std::vector<char> memberNames;  // 64 bytes each (servers use 32)
    std::vector<unsigned char> memberValues;
    std::vector<std::int32_t> memberStatus;  // 29 awaited, 65 not attached
    std::vector<std::int32_t> memberLinks;
    DTYPE output, input;
    std::vector<unsigned char> inputData;  // the input bytes the record was made for
    LinkCallback callback;                 // the caller's
    void* userRef;
    WildcardItem* next;
};
using WcLstItem = WildcardItem;

constexpr int wcTableSize = 211;
extern int nWildCardTableEntries;

// 0; 58 no such link, 99 GROUPED, 60 no memory.
int assignWildcardLink(int linkId);
WildcardItem* getWcLstItemWithKey(const char* context, const char* server, const char* device, const char* property);
WildcardItem* getWcLstItem(const char* context, const char* server, const char* device, const char* property,
                           const DTYPE* output, const DTYPE* input);
WildcardItem* appendWcLst(const char* context, const char* server, const char* device, const char* property,
                          const DTYPE* output, const DTYPE* input);
// Empties the table; every link gets its caller's callback back. 0.
int flushWcLst();
int dumpWcList();

void wcMembersCallback(int index, int code, void* record);
void wcGroupCallback(int index, int code, void* record);
void wcSingleCallback(int linkId, int code, void* record);
int wcAllowedPending(const WildcardItem* record);
// -1 for the three callbacks above.
int isWildcardLinkCallback(LinkCallback callback);
// The close of a wildcard link: members closed, record freed for reuse; -1 when it had members.
int releaseWildcardLink(ConTblEntry* link);

#endif

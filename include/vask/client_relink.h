#ifndef VASK_CLIENT_RELINK_H
#define VASK_CLIENT_RELINK_H

// The relink table: links whose property delivers a structure, a bitfield or another size or
// format than asked are attached again to the real property, and the asked-for part is cut
// out of each delivery.

#include <cstdint>

#include "vask/client_contbl.h"

struct RelinkMember {
    LinkCallback callback;
    std::int32_t linkId;
    std::int32_t callbackId;
    void* userRef;
    std::int32_t hasUserRef;
    std::int32_t inCallback;  // -1 while its callback runs
    RelinkMember* next;
};

struct RelinkItem {
    char key[1160];
    char tag[16];    // structure or bitfield tag
    char field[16];  // the field of the structure or bitfield asked for
    std::int32_t code;  // 167 structure, 157 bitfield, 179 size or format
    std::int32_t newFormat;
    std::int32_t newSize;
    // What the link that made the record asked for: later requests are matched by it. Each
    // link keeps its own caller's format, count and buffer (ConTblEntry::callerFormat).
    std::int32_t oldSize;
    std::int32_t oldFormat;
    std::uint64_t serial;  // told from a later record at the same address
    RelinkMember* members;
    RelinkItem* next;
};

extern int gReLnkTblSize;

void appendReLnkLst(ConTblEntry* entry, const char* tag, int newFormat, int newSize, int code);
RelinkItem* getReLnkLstItem(const char* context, const char* server, const char* device, const char* property,
                            int size, int format);
RelinkItem* getReLnkTblEntry(const ConTblEntry* entry);
void appendReLnkCb(ConTblEntry* entry);
// Registers the link's callback in its record and installs the cross-reference callback in its
// place (callback id: the link id, no user reference).
void takeRelinkCallback(ConTblEntry* entry);
// At attach time: the record for the request, the output adapted to it and the record's serial
// in *serial; null when none. For a field of a structure or bitfield the property (64 characters
// and its end) is cut back to the property that holds it.
RelinkItem* relinkLink(const char* context, const char* server, char* property, const char* device,
                       DTYPE* output, std::uint64_t* serial);
// -1 when the entry's record keys another link than key.
int relinkKeyDiffers(const ConTblEntry* entry, const char* key);
// 0 or a code (58 no record).
int reAttachLink(int linkId, int structure);
ConTblEntry* getReLnkParent(const ConTblEntry* entry);
int dumpRelinkTable();
// Empties the table. When the link callbacks' mutex was not had within 3 ticks the records stay
// (logged) for a later flush. A record a link still reads through stays that link's until
// releaseFlushedRelink (its close, its slot emptied) or a relink of the link; the others are freed.
void flushReLnkLst();
// Called at a link's close and when its slot is emptied: the link lets go of a flushed record,
// which is freed when no other link reads through it.
void releaseFlushedRelink(ConTblEntry* entry);
// Whether a record an attach found before its hold (with that serial) is still the table's: a
// flush in between took it out of the table and may have freed it. Asked under the link-callback
// mutex, which a flush takes first, so that a record kept here stays until the link has it.
bool relinkRecordKept(const RelinkItem* item, std::uint64_t serial);

// Whether the relinked link's caller keeps its BOOLEANs as bytes (the process marshals them so):
// its values are converted into 32-bit ones and narrowed into its bytes.
bool callerKeepsBooleanBytes(const ConTblEntry* entry);

// The cross-reference callback of relinked links: the delivery is cut back to what the caller
// asked for (by the record's code) and the caller's callback runs.
void _relinkXrefCb(int linkId, int status);
// Size-or-format records: the delivery into the caller's buffer in the caller's format and
// count, then the caller's callback.
void mapAndCallbackData(ConTblEntry* entry);
// The callback registered for the link in its record, with the link's status or the given one.
void runRelinkCallback(const ConTblEntry* entry);
void runRelinkCallback(const ConTblEntry* entry, int status);

#endif

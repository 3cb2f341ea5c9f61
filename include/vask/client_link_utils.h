#ifndef VASK_CLIENT_LINK_UTILS_H
#define VASK_CLIENT_LINK_UTILS_H

// Small services of the link layer: callback cross-references for links of the foreign
// device interface that cannot hand a user reference back, the flat form of adjustable-length
// input, the text of the last link error, image frame buffers and the local-process test.

#include <cstdint>

#include "vask/client_attach.h"

struct CbXRefEntry {
    std::int32_t linkId;  // -1 once the link is closed and the entry free
    std::int32_t cbId;
    LinkCallback callback;
    std::int16_t hasUserRef;
    std::int16_t inCallback;
    void* userRef;
};

extern CbXRefEntry** cbXRefTbl;  // gConTblCapacity pointers, made at first use
extern int nCbXRefTblEntries;

// A free entry (new, or one whose link was closed), or -85 (lock), -51, -77 (all in use).
int getCbXRefTblId();
void _cbXRef(int xrefId, int status);
// Frees the entry that serves that foreign link id.
void releaseCbXRef(int foreignLinkId);
// Attaches through the foreign interface with a cross-reference that carries the reference:
// the foreign link id or the negated code.
int attachWithCbXRef(const char* name, const char* property, DTYPE* output, DTYPE* input, int access,
                     int interval, LinkCallback callback, int mode, int callbackId, void* reference);
// Frees every entry and the table (tests, client shutdown).
void freeCbXRefTable();

// The flat form of STRING, KEYVALUE, ASPECTRUM or AIMAGE input: a data object of the calling
// thread (overwritten by its next call) whose buffer is the thread's too; count is the flat
// size in bytes, tag the element count. Other formats: no buffer, count 0. Null without memory.
DTYPE* remapAdjustableInputData(const DTYPE* din);

// "%.3s: %.64s" of the last error's source and the code's text (-1: the last link error), in a
// buffer of the calling thread.
const char* GetRPCLastError(int code);

int AssignImageFrameBuffer(void* element, void* buffer, std::uint32_t size);
// -1 when the front end entry is a server of this process.
int isLinkToLocalProcess(int fecIdx);

#endif

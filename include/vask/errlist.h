#ifndef VASK_ERRLIST_H
#define VASK_ERRLIST_H

// Completion codes: every vask function answers with one (0 success). Only the low 12 bits of
// a code select a text; the bits above may carry flags.

#include <cstdint>

typedef std::int32_t CompletionCode;

// One code registered by an application (512 and up), newest first from gRegisteredErrors.
// The texts are cut to 32 and 128 characters; the extra byte keeps them terminated.
struct ErrTblItem {
    std::int32_t code;
    char text[32 + 1];
    char longText[128 + 1];
    ErrTblItem* next;
};

// The system codes 0 to 185: short texts in 32-character rows and operator sentences.
extern const char erlst[][32];
extern const int numErr;
extern const char* const errLongMsg[];
extern const int numErrLongMsg;

extern const char logLevelList[][8];
extern const int numLogLevels;

// Registered codes; guarded by nothing, so register them during start-up.
extern ErrTblItem* gRegisteredErrors;
extern int numRegisteredErrors;

// The short text of code & 0xFFF for a system code, else "Error %d" (registered codes too)
// in a per-thread buffer that the thread's next fallback overwrites.
const char* cc2str(int code);
// The long text of a system code (not masked), else "Error %d (not a system error code)"
// in a second per-thread buffer.
const char* cc2longString(int code);
// The text of code & 0xFFF, system or registered: the short text when length is at most
// 32, else the long one. Without a buffer the text itself (null when unknown); with one,
// at most length characters copied (zero padded, unterminated when full) or, for an
// unknown code, "Error %d : unknown" cut to length.
const char* GetErrorText(int code, char* buffer, int length);
int GetErrorListSize();
int GetLogLevelListSize();
// "INFO", "WARN", "ERROR", "FATAL" for 0 to 3, else "UNKNOWN".
const char* logLevel2str(int level);
// -1 for the codes with which a server tells a client how to re-issue a request, else 0.
int isCoerciveStatus(int code);

// 0, 112 for a code below 512, 60 or 74 when memory is short. Either text may be null.
int RegisterErrorCode(int code, const char* text, const char* longText);
ErrTblItem* getErrTblItem(int code);
void freeErrorTable();

#endif

/*
 * Turns completion codes and log levels into text and tells which codes count as coercive. A code
 * indexes two parallel tables, one of short and one of long texts, so position alone ties a number
 * to its words. cc2str and GetErrorText keep only the low twelve bits of a code before the lookup,
 * while cc2longString and isCoerciveStatus take the number whole. For codes beyond the tables the
 * first two string functions format a numbered text in a per-thread buffer; GetErrorText asks
 * getErrTblItem instead. The tables are constant, so reading them needs no lock.
 */
#include "vask/errlist.h"

#include <cstdio>
#include <cstring>

#include "codes.h"

// The row number is the code: "link timeout" is row 45, the value of cc_link_timeout. An entry put
// in or taken out in the middle would give the later codes a neighbour's text, so entries stay
// even where codes.h has no name for them. A row is 32 bytes including the terminating zero, so a
// text has at most 31 characters and a longer one does not compile. The longest here, "hardware
// operation in progress", has 30.
const char erlst[][32] = {
    "success", "illegal line number", "illegal format specification",
    "illegal arithmetic expression", "ambiguous request", "illegal delimiter",
    "attempt to divide by zero", "working area full", "nonexistent name",
    "transport medium is invalid", "data size mismatch", "no data found in range",
    "not allocated", "nonexistent line addressed", "illegal data size", "i/o error",
    "illegal context", "runtime error", "system error", "hardware operation in progress",
    "parameter error", "file error", "resort to stream transport", "array dimension error",
    "square root of neg.number", "data buffer too small", "string too long",
    "ipx socket error", "net read error", "call not ready", "invalid transport size",
    "logarithm argument <= 0", "device not connected", "unauthorised action",
    "hardware error", "illegal device", "illegal property", "value out of range",
    "not implemented yet", "no such computer", "tagged struct is sealed", "syntax error",
    "no such file", "file already exists", "no file space", "link timeout",
    "remitted data lost", "end of file", "archive in progress", "server name in use",
    "no such column", "out of client memory", "network access required",
    "address unresolved", "invalid or missing property", "address unknown", "name unknown",
    "invalid keyword", "invalid link handle", "String expected", "out of local memory",
    "out of shared memory", "invalid structure tag", "invalid index",
    "illegal equipment name", "link error", "code failure", "nonexistent server",
    "function deprecated", "not supported", "parsing error", "illegal relational operator",
    "not allowed", "illegal read/write attempted", "out of server memory",
    "database not loaded", "illegal command", "resources exhausted", "header not found",
    "nubex error", "reacquire address", "semaphore error", "driver not installed",
    "hardware port not available", "asynchronous access required", "semaphore blocked",
    "nonexistent element", "nonexistent fec", "nonexistent client",
    "unable to lock the memory", "server not responding", "result not posted",
    "command not accepted", "operation timeout", "illegal network protocol", "gpib error",
    "rs232 error", "operation busy", "connection timeout", "illegal mode", "not owner",
    "not defined", "net write error", "invalid data", "software error", "access denied",
    "tcp not supported", "ipx not supported", "tcp host not resolved", "tcp connect error",
    "tcp socket error", "configuration error", "invalid return code", "link is blacklisted",
    "link exists", "alarms buffer full", "not exported", "is switching", "at limit",
    "get subscription id", "renegotiate contract", "server redirection", "value too high",
    "value too low", "warn too high", "warn too low", "wait for completion", "cannot select",
    "has query function", "not signalled", "call redirection", "udp socket error",
    "mutex error", "data not local", "name already exists", "already assigned",
    "invalid field", "multicast init error", "invalid multicast group",
    "nonexistent function", "use channel array", "invalid name", "invalid value",
    "device error", "device not ready", "device busy", "invalid time interval",
    "notification pending", "thread error", "process is terminating", "name server unknown",
    "access lock required", "not initialized", "invalid structure size", "canbus error",
    "profibus error", "data stale", "has bitfield tag", "not locked", "lock expired",
    "not registered", "nonexistent property", "memory overwrite", "server idle",
    "not applicable", "access locked", "invalid data reference", "has structure tag",
    "disk space is low", "disk space is very low", "information is static",
    "reset mca property", "record too long", "unix socket or pipe error",
    "shared memory error", "tcp connection closed", "service unavailable", "device offline",
    "out of sequence", "invalid data request", "use elevated channel array",
    "name not found", "out of tolerance", "file not open", "low main memory",
    "tcp access required",
};
// The whole array is 186 rows of 32 bytes, 5952 in all; divided by the size of one row that gives
// 186. The count follows the table, and the codes it covers run from 0 to numErr - 1.
const int numErr = sizeof erlst / sizeof erlst[0];

namespace {
// Shared by entries 52 and 185 of the long table, so a change of wording reaches both codes. Their
// short texts stay apart: "network access required" and "tcp access required".
const char network_required[] =
    "access requires CM_NETWORK which was not supplied! (used in contract coercion)";
} // namespace

// Pointers, so a text may have any length. The numbers in front are only comments; the order of
// the entries is what counts. Some entries, such as 29 and 36, are two adjacent literals that the
// compiler joins. A comma forgotten between two entries would join them in the same way, with no
// error at that spot, and move the later texts down by one; the count check after the table stops
// the build then.
const char* const errLongMsg[] = {
    /*   0 */ "the call completed successfully",
    /*   1 */ "the requested line number lies outside the valid range",
    /*   2 */ "the data format given is not recognized or not allowed for this call",
    /*   3 */ "the arithmetic expression could not be evaluated",
    /*   4 */ "the request could refer to more than one target and cannot be resolved",
    /*   5 */ "an illegal delimiter was found in the given text",
    /*   6 */ "the operation would divide by zero",
    /*   7 */ "the working area is full and cannot accept further entries",
    /*   8 */ "the requested name does not exist",
    /*   9 */ "the requested transport medium is not valid for this call",
    /*  10 */ "the data size supplied does not match the size expected",
    /*  11 */ "no data were found in the requested range",
    /*  12 */ "the requested resource has not been allocated",
    /*  13 */ "the addressed line does not exist",
    /*  14 */ "the data size given is not allowed for this call",
    /*  15 */ "an input or output operation failed",
    /*  16 */ "the requested context is not known or not allowed",
    /*  17 */ "an unexpected error occurred at run time",
    /*  18 */ "the operating system reported an error",
    /*  19 */ "a hardware operation is still in progress",
    /*  20 */ "a parameter passed to the call is missing or invalid",
    /*  21 */ "a file could not be opened, read or written",
    /*  22 */ "datagram message size exceeds the allowable mtu (reserved)",
    /*  23 */ "the array dimensions given are not valid",
    /*  24 */ "the operation would take the square root of a negative number",
    /*  25 */ "the data buffer supplied is too small to hold the result",
    /*  26 */ "the string supplied is longer than allowed",
    /*  27 */ "an ipx socket could not be created or used",
    /*  28 */ "data could not be read from the network",
    /*  29 */ "call to equipment module dispatch is not ready and will be repeated "
              "(internal, reserved)",
    /*  30 */ "the transport size requested is not valid",
    /*  31 */ "the operation would take the logarithm of a number not greater than zero",
    /*  32 */ "the addressed device is not connected",
    /*  33 */ "the caller is not authorised to perform this action",
    /*  34 */ "the hardware reported an error",
    /*  35 */ "the requested device is not known to the server",
    /*  36 */ "requested property is not exported by the server or service "
              "(request will be blacklisted)",
    /*  37 */ "the value given lies outside the allowed range",
    /*  38 */ "the requested function has not been implemented yet",
    /*  39 */ "the requested computer is not known",
    /*  40 */ "the tagged structure has already been sealed and cannot accept further field "
              "entries (reserved)",
    /*  41 */ "the text given contains a syntax error",
    /*  42 */ "the requested file does not exist",
    /*  43 */ "the file to be created exists already",
    /*  44 */ "there is no space left for the file",
    /*  45 */ "the link did not receive data within its timeout",
    /*  46 */ "data sent for remittance were lost",
    /*  47 */ "the end of the file has been reached",
    /*  48 */ "an archive operation is already in progress",
    /*  49 */ "the server name is already in use by another process",
    /*  50 */ "the requested column does not exist",
    /*  51 */ "the client could not allocate the memory it needs",
    /*  52 */ network_required,
    /*  53 */ "the target address could not be resolved yet",
    /*  54 */ "the property is invalid or missing in the request",
    /*  55 */ "the requested target address could not be found (request will be blacklisted)",
    /*  56 */ "the requested name is not known",
    /*  57 */ "the keyword given is not valid",
    /*  58 */ "the link handle given does not refer to an open link",
    /*  59 */ "a string value was expected",
    /*  60 */ "the process could not allocate the local memory it needs",
    /*  61 */ "the shared memory needed could not be allocated",
    /*  62 */ "the specified structure tag is not in the structure registry",
    /*  63 */ "the index given lies outside the valid range",
    /*  64 */ "the equipment module name given is not valid",
    /*  65 */ "the link reported an error",
    /*  66 */ "the called code failed to complete",
    /*  67 */ "the requested server does not exist (request will be blacklisted)",
    /*  68 */ "the function called is deprecated and should no longer be used",
    /*  69 */ "the requested operation is not supported",
    /*  70 */ "the text given could not be parsed",
    /*  71 */ "the relational operator given is not valid",
    /*  72 */ "the requested operation is not allowed",
    /*  73 */ "the read or write access attempted is not allowed for this property",
    /*  74 */ "the server could not allocate the memory it needs",
    /*  75 */ "the database has not been loaded",
    /*  76 */ "the command given is not valid",
    /*  77 */ "the requested operation would exceed the configured capacity of an allocation "
              "table (clients, contracts, connections, etc.)",
    /*  78 */ "the expected header was not found",
    /*  79 */ "a nubex bus error was encountered",
    /*  80 */ "the address of the target must be acquired again",
    /*  81 */ "a semaphore could not be created or used",
    /*  82 */ "the driver needed has not been installed",
    /*  83 */ "the hardware port needed is not available",
    /*  84 */ "access to selected property should be asynchronous (contract coercion)",
    /*  85 */ "the semaphore is held by another caller",
    /*  86 */ "the requested equipment modules does not exist in the registry "
              "(request will be blacklisted)",
    /*  87 */ "the requested front end does not exist",
    /*  88 */ "the requested client does not exist",
    /*  89 */ "the memory could not be locked",
    /*  90 */ "the server did not respond in time",
    /*  91 */ "the result of the call has not been posted",
    /*  92 */ "the command was not accepted",
    /*  93 */ "the operation did not complete within its timeout",
    /*  94 */ "the incoming vask protocol is not recognized (reserved, internal)",
    /*  95 */ "a gpib bus error was encountered",
    /*  96 */ "an rs232 line error was encountered",
    /*  97 */ "the operation is busy and cannot be started again",
    /*  98 */ "the connection did not answer within its timeout",
    /*  99 */ "the requested mode is not valid",
    /* 100 */ "the caller is not the owner of the resource",
    /* 101 */ "the requested item is not defined",
    /* 102 */ "data could not be written to the network",
    /* 103 */ "the data given are not valid",
    /* 104 */ "an error in the software was detected",
    /* 105 */ "access to the requested resource is denied",
    /* 106 */ "the tcp transport is not supported here",
    /* 107 */ "the ipx transport is not supported here",
    /* 108 */ "the requested host could not be resolved (request will be blacklisted)",
    /* 109 */ "the tcp connection could not be established",
    /* 110 */ "a tcp socket could not be created or used",
    /* 111 */ "the configuration is incomplete or inconsistent",
    /* 112 */ "indicates a systematic error in processing the equipment dispatch handler "
              "(reserved)",
    /* 113 */ "the requested link parameters cannot succeed (due to initial return of "
              "non_existent_elem, address_unknown, etc.)",
    /* 114 */ "a link with these parameters exists already",
    /* 115 */ "the alarm buffer is full and cannot take further alarms",
    /* 116 */ "the requested item is not exported by the server",
    /* 117 */ "the target is switching and cannot serve the request now",
    /* 118 */ "the value has reached its limit",
    /* 119 */ "code used by access mode CM_NETWORK (reserved, internal)",
    /* 120 */ "code used to repackage output data when few bytes are returned than requested "
              "(reserved, internal)",
    /* 121 */ "code used to supply redirection information (reserved, internal)",
    /* 122 */ "the value lies above its alarm limit",
    /* 123 */ "the value lies below its alarm limit",
    /* 124 */ "the value lies above its warning limit",
    /* 125 */ "the value lies below its warning limit",
    /* 126 */ "the operation is still running; wait for its completion",
    /* 127 */ "the requested item cannot be selected",
    /* 128 */ "the property has a query function of its own",
    /* 129 */ "the awaited event has not been signalled",
    /* 130 */ "nominal alias for server_redirection",
    /* 131 */ "a udp socket could not be created or used",
    /* 132 */ "a mutex could not be created, taken or released",
    /* 133 */ "the requested data are not held locally",
    /* 134 */ "the name given exists already",
    /* 135 */ "the item has been assigned already",
    /* 136 */ "the field given is not valid",
    /* 137 */ "the multicast transport could not be initialized",
    /* 138 */ "the multicast group given is not valid",
    /* 139 */ "the requested function does not exist",
    /* 140 */ "requested property is a multi-channel array (contract coercion)",
    /* 141 */ "the name given is not valid",
    /* 142 */ "the value given is not valid",
    /* 143 */ "the device reported an error",
    /* 144 */ "the device is not ready",
    /* 145 */ "the device is busy",
    /* 146 */ "the requested polling interval is invalid (contract coercion)",
    /* 147 */ "a notification is still pending",
    /* 148 */ "a thread could not be created or used",
    /* 149 */ "the process is terminating and accepts no further requests",
    /* 150 */ "the name server is not known",
    /* 151 */ "the requested operation needs an access lock",
    /* 152 */ "the requested item has not been initialized",
    /* 153 */ "the input structure size does not match the size in the structure registry",
    /* 154 */ "a canbus error was encountered",
    /* 155 */ "a profibus error was encountered",
    /* 156 */ "the data have not been updated in time and are stale",
    /* 157 */ "the reqested contract needs to request a bitfield (reserved, internal)",
    /* 158 */ "the resource is not locked",
    /* 159 */ "the access lock has expired",
    /* 160 */ "the requested item has not been registered",
    /* 161 */ "the requested property does not exist",
    /* 162 */ "a memory overwrite was detected",
    /* 163 */ "the server is idle",
    /* 164 */ "the requested operation does not apply here",
    /* 165 */ "the resource is locked by another caller",
    /* 166 */ "the data reference given is not valid",
    /* 167 */ "reqested contract needs to request a structure (reserved, internal)",
    /* 168 */ "the free disk space is low",
    /* 169 */ "the free disk space is very low",
    /* 170 */ "a signal that static information is being 'polled' (contract coercion)",
    /* 171 */ "the multi-channel array property has been reset",
    /* 172 */ "record length is too long to process within the vask kernel",
    /* 173 */ "a unix socket or pipe could not be created or used",
    /* 174 */ "a shared memory segment could not be created or used",
    /* 175 */ "the tcp connection has been closed",
    /* 176 */ "the requested service is not available",
    /* 177 */ "the device is offline",
    /* 178 */ "the data arrived out of sequence",
    /* 179 */ "requested data length or type is invalid (contract coercion)",
    /* 180 */ "the requested property is a multi-channel array with elevated format "
              "(contract coercion)",
    /* 181 */ "the requested name was not found",
    /* 182 */ "the value lies outside its tolerance",
    /* 183 */ "the file has not been opened",
    /* 184 */ "the main memory left is low",
    /* 185 */ network_required,
};
// Counts entries, not characters: the size of the array is divided by the size of one pointer.
const int numErrLongMsg = sizeof errLongMsg / sizeof errLongMsg[0];
// The arrays take their size from their initialisers, so a lost or added entry changes the count
// and fails here. Two swapped entries keep the count and pass. A new code 186 needs an entry at
// the end of both tables and 187 in both checks.
static_assert(sizeof erlst / sizeof erlst[0] == 186, "one short text per system code");
// GetErrorText tests a code against numErr alone and then reads either table, so the long table
// must have as many entries as the short one.
static_assert(sizeof errLongMsg / sizeof errLongMsg[0] == 186, "one long text per system code");

// The level is the row number, from 0 for "INFO" to 3 for "FATAL". A row of 8 bytes takes at most
// 7 letters and the terminating zero.
const char logLevelList[][8] = {"INFO", "WARN", "ERROR", "FATAL"};
const int numLogLevels = sizeof logLevelList / sizeof logLevelList[0];

namespace {

// Keeps the low twelve bits, a range of 0 to 4095. A code with higher bits set gets the text of
// its low part: 4141 is 4096 + 45 and gives 45, "link timeout".
constexpr int text_code_mask = 0xFFF;

// Per thread: log lines of many threads name codes through these.
thread_local char cc2str_fallback[64];
// Kept apart from the buffer of cc2str, so one log line can show the results of both functions for
// an unknown code.
thread_local char cc2long_fallback[64];

} // namespace

// Gives the short text of a code. A system code yields a pointer into the constant table, which
// stays valid for the whole run. Another code yields this thread's buffer, which the next such
// code on the same thread overwrites: two of them in one log line would both show the number
// formatted last, unless the first text is copied. Entries of getErrTblItem are not looked up
// here, only in GetErrorText.
const char* cc2str(int code)
{
    // The mask also removes the sign, so only the upper bound is left to test. A code of -1
    // becomes 4095 and ends as "Error 4095".
    const int c = code & text_code_mask;
    if (c < numErr)
        return erlst[c];
    // The number shown is the masked one: 4296, which is 4096 + 200, reads "Error 200".
    std::snprintf(cc2str_fallback, sizeof cc2str_fallback, "Error %d", c);
    return cc2str_fallback;
}

// Gives the long text of a code taken as it is, without the mask. 45 finds its sentence about the
// link's timeout, but 4141, for which cc2str answers "link timeout", gets the numbered text here.
// The result lives as long as that of cc2str: constant for a system code, otherwise until the next
// unknown code on this thread.
const char* cc2longString(int code)
{
    // An unmasked code can be negative, so both bounds are tested before it serves as an index.
    if (code >= 0 && code < numErrLongMsg)
        return errLongMsg[code];
    // Has room for any int: the lowest value takes 11 characters with its sign, which makes a text
    // of 43 in a buffer of 64.
    std::snprintf(cc2long_fallback, sizeof cc2long_fallback,
                  "Error %d (not a system error code)", code);
    return cc2long_fallback;
}

// Copies the text of a code to the caller's buffer and returns that buffer; with a null buffer it
// returns the text itself. The length does two jobs: it is the room in the buffer, and it picks
// the short or the long wording, even when there is no buffer. System texts come first, so an
// entry of getErrTblItem counts only for codes from 186 to 4095. The per-thread buffers are not
// touched, so earlier results of cc2str and cc2longString survive a call.
const char* GetErrorText(int code, char* buffer, int length)
{
    const int c = code & text_code_mask;
    // 32 is the row size of the short table, so a buffer of that size holds any short system text
    // with its zero. For code 45 a length of 32 gives "link timeout", and a length of 80 gives
    // "the link did not receive data within its timeout".
    const bool want_short = length <= 32;
    // Stays null when neither the system tables nor getErrTblItem know the code; the steps below
    // rely on that to tell an unknown code.
    const char* text = nullptr;
    if (c < numErr) {
        text = want_short ? erlst[c] : errLongMsg[c];
    } else if (const ErrTblItem* item = getErrTblItem(c)) {
        // With a null buffer the caller receives this very pointer, so it is good only as long as
        // the item keeps its text.
        text = want_short ? item->text : item->longText;
    }
    // There is no place for a formatted text without a buffer, so an unknown code comes back as
    // null and the caller has to test for it. This check stands before the one on length: a null
    // buffer with length 0 still gets the short text.
    if (buffer == nullptr)
        return text;
    // With no room the buffer is returned untouched. The check also keeps a negative length from
    // the conversion to size_t below, where -1 would become the largest possible count.
    if (length <= 0)
        return buffer;

    // A local array is enough, because its content is copied to the caller's buffer before the
    // function returns. The pointer to it must not leave the function.
    char unknown[64];
    if (text == nullptr) {
        // Shows the masked code, as cc2str does: 4296 reads "Error 200 : unknown" if getErrTblItem
        // has no entry for 200.
        std::snprintf(unknown, sizeof unknown, "Error %d : unknown", c);
        text = unknown;
    }
    // Exactly length bytes are written, however short the text: "success" with a length of 32 is 7
    // characters and 25 zeros. The length passed must therefore not exceed the real size of the
    // buffer.
    std::strncpy(buffer, text, static_cast<std::size_t>(length));
    return buffer;
}

// Counts the system codes only, 186 of them, without the entries of getErrTblItem. The highest
// system code is one less than the result.
int GetErrorListSize()
{
    return numErr;
}

// The levels with a name run from 0 to one less than this result, which is 4.
int GetLogLevelListSize()
{
    return numLogLevels;
}

// A level outside 0 to 3 gives "UNKNOWN" rather than null, so the result can go straight into a
// format string. The result is constant text either way: a later call does not overwrite it and
// the caller does not free it.
const char* logLevel2str(int level)
{
    if (level < 0 || level >= numLogLevels)
        return "UNKNOWN";
    return logLevelList[level];
}

// Answers -1, not 1, for a coercive code, so callers test for non-zero. The code is compared
// whole: 52 gives -1, but 4148, which has the same low twelve bits, gives 0. The cases alone
// decide, not the wording of the long texts: those of 84, 140, 170 and 180 speak of contract
// coercion too, and these codes give 0.
int isCoerciveStatus(int code)
{
    switch (code) {
    case vask::cc_network_access_required:
    case vask::cc_server_redirection:
    case vask::cc_invalid_time_interval:
    case vask::cc_has_bitfield_tag:
    case vask::cc_has_structure_tag:
    case vask::cc_invalid_data_request:
    case vask::cc_tcp_access_required:
        return vask::true_flag;
    default:
        return 0;
    }
}

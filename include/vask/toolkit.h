#ifndef VASK_TOOLKIT_H
#define VASK_TOOLKIT_H

// The client toolkit: data values as numbers and as text, texts parsed back into values,
// copies between the text-array formats, sorting, full names and time texts. Conversions
// never round and never saturate: floating values are truncated toward zero, integers cut to
// their low bits or extended by their signedness; UINT16, UINT32 and UINT64 read as signed.
// The public forms pass boolean flag 0 to their "_" workers; a non-zero flag means BOOLEAN
// data are 32-bit values whatever gMarshallBooleanAsByte says. Nothing here locks, and the
// numeric paths do not allocate; the per-thread buffers are named where they are returned.

#include <cstdint>

#include "vask/syslib_formats.h"

// Values as numbers.

// The first min(n, elemCount) values of src converted into out; the value member of the
// compound formats, the body of SPECTRUM and GSPECTRUM. 0, 20 no src, data, out or GSPECTRUM
// body, 23 no elements or n below 1, 2 a format without numbers (out untouched).
int _GetValuesAsByte(const DTYPE* src, std::uint8_t* out, int n, int flag);
int _GetValuesAsShort(const DTYPE* src, std::int16_t* out, int n, int flag);
int _GetValuesAsUnsignedShort(const DTYPE* src, std::uint16_t* out, int n, int flag);
int _GetValuesAsLong(const DTYPE* src, std::int32_t* out, int n, int flag);
int _GetValuesAsUnsignedLong(const DTYPE* src, std::uint32_t* out, int n, int flag);
int _GetValuesAsDLong(const DTYPE* src, std::int64_t* out, int n, int flag);
int _GetValuesAsUnsignedDLong(const DTYPE* src, std::uint64_t* out, int n, int flag);
int _GetValuesAsFloat(const DTYPE* src, float* out, int n, int flag);
int _GetValuesAsDouble(const DTYPE* src, double* out, int n, int flag);
int GetValuesAsByte(const DTYPE* src, std::uint8_t* out, int n);
int GetValuesAsShort(const DTYPE* src, std::int16_t* out, int n);
int GetValuesAsUnsignedShort(const DTYPE* src, std::uint16_t* out, int n);
int GetValuesAsLong(const DTYPE* src, std::int32_t* out, int n);
int GetValuesAsUnsignedLong(const DTYPE* src, std::uint32_t* out, int n);
int GetValuesAsDLong(const DTYPE* src, std::int64_t* out, int n);
int GetValuesAsUnsignedDLong(const DTYPE* src, std::uint64_t* out, int n);
int GetValuesAsFloat(const DTYPE* src, float* out, int n);
int GetValuesAsDouble(const DTYPE* src, double* out, int n);

// The record shapes of the record readers.
struct DBLDBL {
    double d1;
    double d2;
};
struct NAME64DBL {
    char name[64];  // not terminated when full
    double d1;
};
struct NAME64DBLDBL {
    char name[64];
    double d1;
    double d2;
};
// Codes as the typed readers. DBLDBL from FLTINT, INTINT, POINT, DBLDBL, DBLTIME; NAME64DBL
// from NAME8I-NAME64I, NAME64DBL, NAME64TIME; NAME64DBLDBL from NAME16FLTINT, NAME16DBLDBL,
// NAME16INTINT, NAME32DBLDBL, NAME64DBLDBL.
int GetValuesAsDBLDBL(const DTYPE* src, DBLDBL* out, int n);
int GetValuesAsNAME64DBL(const DTYPE* src, NAME64DBL* out, int n);
int GetValuesAsNAME64DBLDBL(const DTYPE* src, NAME64DBLDBL* out, int n);

// src into n slots of outFormat, outSize bytes apart, from slot start on. Slots of the
// format's own size are filled up to the array's end; wider ones (records) wrap around to the
// front. 0, 20 (also outSize below the format's size), 23 also start outside 0..n-1, 2, 62 a
// STRUCT tag not registered, 153 a structure whose record size is not outSize.
int _GetValuesAsAny(const DTYPE* src, void* out, int outFormat, int outSize, int n, int start, int flag);
int GetValuesAsAny(const DTYPE* src, void* out, int outFormat, int outSize, int n, int start);
// -1 when values of a and b are copied byte for byte: the same base, or DBLDBL and DBLTIME,
// or NAME64DBL and NAME64TIME; else 0.
int _formatsEqual(int a, int b);

// Numbers as values.

// Element i of dst (its format and count already set) takes in[(i + start) mod n], for i below
// min(elemCount, n); DBLDBL and DBLTIME keep their second doubles. A char dst takes the n
// values as text (start unused; elemCount the capacity in, text length out). 0, 20 no dst,
// data or in, 23 no elements (not char), n below 1, start outside 0..n-1, 2 a destination
// format without numbers (dst untouched), or the text conversion's code.
int _PutValuesFromByteEx(DTYPE* dst, const std::uint8_t* in, int n, int start, int flag);
int _PutValuesFromShortEx(DTYPE* dst, const std::int16_t* in, int n, int start, int flag);
int _PutValuesFromUnsignedShortEx(DTYPE* dst, const std::uint16_t* in, int n, int start, int flag);
int _PutValuesFromLongEx(DTYPE* dst, const std::int32_t* in, int n, int start, int flag);
int _PutValuesFromUnsignedLongEx(DTYPE* dst, const std::uint32_t* in, int n, int start, int flag);
int _PutValuesFromDLongEx(DTYPE* dst, const std::int64_t* in, int n, int start, int flag);
// Into float and double as a signed 64-bit value.
int _PutValuesFromUnsignedDLongEx(DTYPE* dst, const std::uint64_t* in, int n, int start, int flag);
int _PutValuesFromFloatEx(DTYPE* dst, const float* in, int n, int start, int flag);
int _PutValuesFromDoubleEx(DTYPE* dst, const double* in, int n, int start, int flag);
int PutValuesFromByteEx(DTYPE* dst, const std::uint8_t* in, int n, int start);
int PutValuesFromShortEx(DTYPE* dst, const std::int16_t* in, int n, int start);
int PutValuesFromUnsignedShortEx(DTYPE* dst, const std::uint16_t* in, int n, int start);
int PutValuesFromLongEx(DTYPE* dst, const std::int32_t* in, int n, int start);
int PutValuesFromUnsignedLongEx(DTYPE* dst, const std::uint32_t* in, int n, int start);
int PutValuesFromDLongEx(DTYPE* dst, const std::int64_t* in, int n, int start);
int PutValuesFromUnsignedDLongEx(DTYPE* dst, const std::uint64_t* in, int n, int start);
int PutValuesFromFloatEx(DTYPE* dst, const float* in, int n, int start);
int PutValuesFromDoubleEx(DTYPE* dst, const double* in, int n, int start);

// n values of srcFormat, srcSize bytes apart, into dst from value start on (isSigned chooses
// the signed reading of 16- and 32-bit integers). Packed values go through the typed writers
// or the text copies; equal record formats fill every element of dst, cycling through the
// values; wider strides convert min(elemCount, n) values and stop at the first failure.
// 0, 20 no dst or src or srcSize below the format's size, 23 n below 1 or start outside
// 0..n-1 (nothing written), 2, or the writer's code.
int PutValuesFromAny(DTYPE* dst, const void* src, int srcFormat, int isSigned, int srcSize, int n, int start);

// dst cleared and made to describe count elements of format at buffer from element index on
// (the tag names a STRUCT's structure). 0, 20 no dst or buffer, 103 index below 0 or count
// below 1, 69 a format with a header, 62 no tag or not a registered one (dst then cleared).
int AssignDataToDTYPE(DTYPE* dst, void* buffer, int index, int format, int count, const char* tag);

// Sorts the values in place by insertion, ascending: numbers by value (UINT16 and UINT32 as
// unsigned), INTINT and DBLDBL by their first member, NAME16-NAME64 ignoring case. 0 (also for
// fewer than two values), 20 no dtype or data, 2 any other format (nothing moved).
int sortDataValues(DTYPE* dtype);

// Full names and time texts.

// name cut in place into context (after a leading "/", else "DEFAULT"), server and the rest
// as device ("" when none). 0, 20 any null argument, 141 a leading "/" without a second.
int tokenizeFullName(char* name, const char** context, const char** server, const char** device);
// "/context/server/rest" into "/context/server" and rest, "server/device/..." into server and
// device; without "/" the name is the rest. server takes up to 66 characters (67 bytes), rest
// 64 (65 bytes); either may be null. 0, 20 no name.
int splitFullName(const char* name, char* server, char* rest);
// "path[property]" or "path/property" into the device path (up to 132 characters, 133 bytes)
// and property (up to 64, 65 bytes); addHistorySuffix appends ".HST" unless the name already
// addresses a history. 0, 20 null arguments, 5 the name has neither form.
int parseFullDeviceName(const char* name, char* device, char* property, int addHistorySuffix);
// Widens count NAME16 names in place to 32 x factor bytes (factor 1 or 2, others clamped) or
// NAME32 names to 64, zero-filled; the array must hold the widened names. Always 0.
int augmentNameSize(int format, char* names, int count, int factor);

// Local time of a text as ctime writes it ("Thu Jan  1 00:00:00 1970\n"), of a build date
// ("Jan  1 1970") and time ("00:00:00"); 0 without a month name or when too short.
std::int64_t parseCtimeStr(const char* text);
std::int64_t parseCDateAndTimeStr(const char* date, const char* time);
// Seconds of "dd.mm[.yy[yy]][ |_hh[:mm[:ss[.fraction]]]]" in local time, of a plain number,
// or the current time for "NOW" (any case) and texts without a dot.
double parseVaskTimeString(const char* text);

// Values as text.

// The values of src as text in buffer; length is the buffer size in and the text length out
// (untouched on failure). Without separator and with a buffer of at most 64 bytes only the
// first value is written; elements are separated by the separator (else the process-wide
// one) and the last is followed by "\n". 0, 20 no src or data, 12 no buffer or length, 23 a
// buffer below 16 bytes, 2 a format without text form (its name and " values" as text),
// 25 a spectrum buffer below 256 bytes, 160 an unregistered structure tag.
int _GetValuesArrayAsString(const DTYPE* src, char* buffer, int* length, const char* separator, int flag);
int GetValuesArrayAsString(const DTYPE* src, char* buffer, int* length, const char* separator);
int GetValuesAsString(const DTYPE* src, char* buffer, int* length);
// The separator used when a caller gives none ("\n" at start): one or two characters,
// copied. 20 for none, an empty text or a longer one.
int SetValuesAsStringSeparator(const char* separator);
// One record of a registered structure as "{\n", a line "name: values" per field (nested
// structures indented) and "}\n". 0, 160 tag not registered, 20 no data or buffer, 25 a
// buffer below 32 bytes per field, or the code of a nested structure.
int GetStructureAsString(const char* tag, const void* data, char* buffer, int size);

// Element index of data as the single-value text that stringToDataValue reads back, in
// buffer (at least 256 bytes); width is the text width of char data (below 1: 255). The
// buffer, or null when it holds only a placeholder ("image data", a spectrum header ...).
char* dataValueToString(char* buffer, const void* data, int index, int format, const char* tag, int width,
                        int flag);
char* DataValueToString(char* buffer, const void* data, int index, int format, const char* tag, int width);
// The same with width 128 in a 512-byte buffer of the calling thread, which the thread's next
// call overwrites; placeholders are returned too.
char* _GetDataAsString(const void* data, int index, int format, const char* tag, int flag);
char* GetDataAsString(const void* data, int index, int format, const char* tag);

// A CSV cell: at most limit characters of source (up to size - 1, size capped at 256),
// trimmed, and quoted when it holds a comma, blank or tab and does not begin with a quote;
// source may be destination. The destination, or null for no destination or source.
char* getValidCsvString(char* destination, const char* source, int size, int limit);
// Non-zero: getValidCsvString never adds quotes.
extern int _useCsvStringLiteral;

// Text to values.

// Element index of data from its single-value text; count is the text width of char data
// (below 1: 255). text "<path" with count above 1 loads count raw elements from the file at
// path: meant for the operator's own settings files only, never for a peer's text. The
// caller's text is left intact. 0, 12 no data, 20 no text, 2 a format without parser, and
// for a file 42 not opened, 103 not count elements long, 21 read short.
int stringToDataValue(void* data, const char* text, int index, int format, const char* unused, int count,
                      int flag);
int StringToDataValue(void* data, const char* text, int index, int format, const char* unused, int count);

// Text arrays: the fixed-width formats char, NAME8-NAME64, USTRING, UNAME (and NAME64DBL,
// NAME64TIME as destination, BYTE as source of GetValuesAsStringEx) and the pointer arrays
// STRING and KEYVALUE.

// src's texts into count elements of format at texts, from element first on; an in-place copy
// gives what a separate one gives. 0, 20 no src, data or texts, 23 no source elements, a
// count below 1 or first outside the array, 2 a format without text, 25 scratch area full.
int GetValuesAsStringEx(const DTYPE* src, void* texts, int format, int count, int first);
// count elements of format at texts, from element first on, into dst; codes as above.
int PutValuesFromString(DTYPE* dst, const void* texts, int format, int count, int first);
// kind 1: src pointers into dst's fixed-width texts; 2: dst pointers at src's fixed-width
// texts, or at terminated copies of full-width ones in the calling thread's scratch area
// (valid until its next mapping; when that is full the remaining pointers get an empty text
// and the result is 25); 3: pointers copied. 0, 20, 23, 2, 25 or 60 no scratch area.
int mapStringArrays(DTYPE* dst, const DTYPE* src, int kind, int first);

// Server and property queries. Name lists are arrays of fixed-width slots (NAME16, NAME32,
// NAME64; a full name has no NUL); count holds the capacity in slots on entry (read as a
// signed 16-bit value where the calls of 16-bit servers did) and the slots filled on return. Results are completion codes: 20 null arguments, 25 a capacity below 1,
// both before any traffic; a query's code as it came, where a result with bit 0x4000 counts
// as success as noted. Network queries wait 500 ms.

// A list of the name server ("N" + list gives its count). format: 521, 525 or 548 in, the
// answer's format out (a 2 answer falls back to the next narrower once); context "ctx" or
// "ctx/text" (the text goes as input). names null: only the count. 0 or the query's code.
int GetTagList(const char* context, const char* list, int* format, char* names, int* count);
int GetDeviceContexts(char* names16, int* count);
int GetSystemContexts(char* names32, int* count);  // a NAME16 answer widened to 32
int GetDeviceServers(char* names16, int* count);
int GetDeviceServersEx(const char* context, char* names16, int* count);
int GetSystemServers(const char* context, char* names32, int* count);
int GetServers(char* names16, int* count);
int GetServersEx(const char* context, char* names16, int* count);
int GetSystemFecs(const char* context, char* names16, int* count);
// The member servers of a group of the group name server (NAME32): the query's code; count
// the names delivered, also after a failure.
int GetSystemGroupMembers(const char* context, const char* groupName, char* names32, int* count);
// The caller as the name server sees it: answer entries 1 (32 characters), 4 (32), 3 (16)
// and the number of entry 5; each output may be null. 0, 85 name-server lock busy, or the
// last attempt's code.
int GetMyServerAddress(const char* name, char* first32, char* second32, char* third16, int* number);
// The count behind a stock list property ("DEVICES": "NDEVICES"): the count, -20 null
// argument, -36 no stock count property (no traffic), or the negated code.
int GetNumberOf(const char* server, const char* property);
// ".EGU" of a property: maximum, minimum, units (80 characters); each output may be null.
int GetDevicePropertyEGU(const char* server, const char* property, float* maximum, float* minimum, char* units);
// Property descriptions: "PQS" (68 bytes), "PQSX" (188), "XPQS" (224) records; the property,
// when given, is the only one described. 0 with count the records delivered, 25, or the code.
int GetDevicePropertyInformation(const char* server, void* pqs, int* count);
int GetDevicePropertyInformationEx(const char* server, const char* property, void* pqsx, int* count);
int GetDevicePropertyInformationX(const char* server, const char* property, void* xpqs, int* count);
// "PRPQSr4" rows (432 bytes) of a server's properties, or of one property (stock properties
// from the stock table, a meta property as its base row adjusted by its modifier). *rows null:
// a zeroed array is allocated (std::malloc; the caller frees it), of the capacity asked or,
// for a capacity below 1, 10 rows for a property and the server's "NPROPERTIES" for all; a
// caller's array with a capacity below 1 gives 25. 0 with count the rows filled, 20, 25, 60,
// or a query's code.
int GetSystemPropertyInformation(const char* server, const char* property, void** rows, int* count);
// One property's format (512 + stored byte), size and description (64 characters).
int GetTargetPropertyInformation(const char* server, const char* property, int* format, int* size,
                                 char* description);
// Property names (NAME64) of the lists chosen by mask: 0x1 "PROPERTIES", 0x2 "STOCKPROPS",
// 0x4 "METAPROPS" (0 counts as 0x1). The last answer's code (may carry 0x4000).
int GetSystemPropertiesEx(const char* server, char* names64, int* count, int mask);
int GetSystemProperties(const char* server, char* names64, int* count);
// The stock property names (NAME64), each once.
int GetStockProperties(char* names64, int* count);
// Property names (NAME32), device names (NAME16, of "property.NAM" when a property is given).
int GetDeviceProperties(const char* server, char* names32, int* count);
int GetDeviceNamesEx(const char* server, const char* property, char* names16, int* count);
int GetDeviceNames(const char* server, char* names16, int* count);
// Device names (NAME64) of a server ("/context/server" or "server"); a module of this process
// answers from its device table. A server seen through the first protocol ("KVREQM") lists the
// members of its device group, or of the property's devices. The list query's code without
// bit 0x2000; 20, 25, 67 no such server.
int GetSystemDevices(const char* server, const char* property, char* names64, int* count);
// Device names (NAME64) whose mask shares a bit with mask (a zero mask on either side passes).
int GetWildcardDevices(const char* server, int mask, char* names64, int* count);
// Contexts (16 characters, each once) and servers (16, of one context; null, empty or
// "DEFAULT": all) from the address cache file "eqpdbase.csv": 0, 20, 42 no file, 50 no column.
int GetDeviceContextsFromFile(char* names16, int* count);
int GetDeviceServersFromFile(const char* context, char* names16, int* count);
// A module's property buffer to or from a call's data: a write (input elements) converts the
// input into count values of format, a read the buffer into the output. 0, 73 a write without
// WRITE access, 2 other formats that differ, or the conversion's code.
int PropertyDataExchange(void* buffer, short format, short count, DTYPE* output, DTYPE* input, short access);

// Archive and event store. Archive reads address "/ctx/srv/dev[prop]" or "/ctx/srv/dev/prop",
// ".HST" appended unless a history is addressed already (5 for a name of neither form); they
// wait 200 ms. Counts in and out: records asked and records delivered (0 after a failure).

struct FLTINT {
    float value;
    std::int32_t time;
};
struct NAME32I {
    char text[32];
    std::int32_t time;
};
// The 16-byte stamp of each history record.
struct HistoryStamp {
    double timeStamp;
    std::int32_t stamp1;
    std::int32_t stamp2;
};
int GetArchivedData(const char* name, int index, int start, int stop, FLTINT* buffer, short* count);
int GetArchivedDataAsFloat(const char* name, int start, int stop, FLTINT* buffer, int* count);
int GetArchivedDataAsText(const char* name, int start, int stop, NAME32I* buffer, int* count);
// One stored trace (count floats); the code, 25 count below 1.
int GetArchivedTraceDataAsFloat(const char* name, int start, int stop, float* buffer, int count);
// The trace stored at *time; *time becomes the delivered data's stamp in whole seconds (0 after
// a failure). 20 no time, 25 count below 1.
int GetArchivedDataAsSnapshot(const char* name, std::int64_t* time, float* buffer, int count);
// History records of any format: stamps (count entries) and values into data (for IMAGE the
// caller's image records, for STRING and KEYVALUE pointers into the process's read-back
// buffer, valid until the next such read or FreeArchivedDataReadbackBuffer). Negative index
// or sample are sent as 0. 0, 20 no data or stamps, 25, 60, 62 unknown structure tag, or the
// query's code. Callers serialise these reads with the use of the pointers.
int GetArchivedDataAsAnyEx(const char* name, std::int64_t start, std::int64_t stop, int index, int sample,
                           HistoryStamp* stamps, void* data, int format, const char* tag, int* count);
int GetArchivedDataAsAny(const char* name, std::int64_t start, std::int64_t stop, HistoryStamp* stamps, void* data,
                         int format, const char* tag, int* count);
void FreeArchivedDataReadbackBuffer();
// Annotations: per record of the "HISTORY" server (server null or empty; record null:
// "State"), per time of any other server. Time-outs in ms, at least 100.
int GetArchiveAnnotation(const char* context, const char* server, const char* record, double time, char* text,
                         int size, int timeoutMs);
int GetArchiveAnnotationTimes(const char* context, const char* server, const char* record, double start,
                              double stop, void* times, int format, int* count, int timeoutMs);
int SetArchiveAnnotation(const char* context, const char* server, const char* record, double time,
                         const char* text, int keepAlive, int timeoutMs);
// count values of format and a 16-byte trailer (stamp, two values) to "/ctx/ARCHIVER/#0".
// 20, 16 a context above 32 characters, 2 elements wider than 16 bytes, 60, or the code.
int PutArchivedData(const char* name, const void* data, int format, int count, double timeStamp, int value1,
                    int value2);
// "TRIGGER" and then "ANNOTATE" ("text@answer") of an event-store device ("/ctx/EVENTSTORE/name"
// with the default context for a name without '/'). 0 or the first failing call's code; 20,
// 35 a name above 64 characters, 16 no default context.
int _sndEvntTrgr(const char* event, const char* text, int v1, int v2, int v3, int v4, int v5, int v6);
int SendEventTriggerEx(const char* event, const char* text, int v1, int v2, int v3, int v4, int v5, int v6);
int SendEventTrigger(const char* event, const char* text, short value);
int sendEventTrigger(const char* event, const char* text, short value);

// TRUE when values of format may be loaded from a settings companion file.
int isAllowedSrFile(int format);

#endif

#ifndef VASK_SWAPLIB_H
#define VASK_SWAPLIB_H

// The structure registry: tagged structures (a tag of at most 16 characters naming a record
// layout) and the field lists that also describe the protocol's fixed headers. Fields are
// packed without gaps in the order they are added; the lists keep the newest first. Texts of
// 16 and 66 characters are not terminated when full. The registry's walks, its key lists and
// its definitions share one lock, since a client learns a server's layout while the threads
// of a server in the same process look layouts up; an entry found stays valid until the
// registry is flushed or freed, and a sealed entry's fields do not change.

#include <cstdint>
#include <pthread.h>

struct StructRegistryEntry;

struct StructFieldEntry {
    std::int32_t count;
    std::int32_t format;
    std::int32_t packedOffset;
    std::int32_t nativeOffset;
    char name[16];
    char nestedTag[16];          // the nested structure's tag of a STRUCT (519) field
    StructRegistryEntry* owner;  // set at sealing; none for the fixed header layouts
    StructFieldEntry* next;      // the field added before this one
};

// Where a layout was learned: "/context/server".
struct StructKeyEntry {
    char key[66];
    StructKeyEntry* next;
};

struct StructRegistryEntry {
    char tag[16];
    std::int32_t size;           // packed size of one record; invisible while 0
    std::int32_t recordSize;     // native size of one record, fixed at sealing
    std::int32_t reservedCount;  // records of reservedSpace
    std::int32_t sealed;         // -1 once sealed
    std::int32_t variableLength; // -1 with a field of variable length
    char* reservedSpace;         // zero-filled native records, made at sealing
    StructKeyEntry* keys;
    StructFieldEntry* fields;
    StructRegistryEntry* next;
    // Held by a server's contract run from unpacking into reservedSpace to packing out of it.
    pthread_mutex_t areaLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

// The newest entry, and the list head when the system structures were registered: entries
// from the mark on are system-defined, those in front of it user-defined or learned.
extern StructRegistryEntry* structList;
extern StructRegistryEntry* structHdrMark;

// The first entry of the tag that has no keys, or that is asked without a key, or that has
// the key. A key "/context/server" is used as is; the key "_NEXT_" walks on from the entry
// given as next (further layouts of one tag, found without a key); any other key is a
// context joined with the server name given as next. An entry still of size 0 ends the walk
// with none.
StructRegistryEntry* findstructEx(const char* tag, const char* key, const void* next = nullptr);
StructRegistryEntry* findstruct(const char* tag);
StructRegistryEntry* FindStruct(const char* tag);
StructRegistryEntry* GetStructFromTag(const char* tag);
// A server address not beginning with "/" is ignored.
StructRegistryEntry* GetStructFromTagEx(const char* tag, const char* serverAddress);
// The entry of a tag, or a new empty one at the head; none when memory is short.
StructRegistryEntry* getTaggedStruct(const char* tag);
int getFieldFormat(const StructRegistryEntry* entry, const char* name);
int getFieldSize(const StructRegistryEntry* entry, const char* name);
// -1 for no tag, an empty one, a data format name or "_NEXT_".
int isInvalidStructureTag(const char* tag);

int GetStructSize(const char* tag);
// 1 (not -1) for a known tag without variable-length fields, else 0.
int StructIsBlittable(const char* tag);
// 0 sealed, 152 registered but not sealed, 160 not registered.
int GetStructStatus(const char* tag);
// 0 for HISTORY and DEFAULT, which no field may have; -1 otherwise.
int isAllowedStructFormat(int format);

// Appends a field to the head of a field list; 0, 2 (format not allowed, nested tag unknown)
// or 60.
int addtostruct(StructFieldEntry** fields, int nativeOffset, int count, int format,
                const char* nestedTag, const char* name);
// 0, 20 for none, 135 when the entry has the key already, 60.
int addKeyToStruct(StructRegistryEntry* entry, const char* key);
// -1 when either is none or a key matches (any case), else 0.
int containsStructKey(const StructKeyEntry* keys, const char* key);
// The older definition: a format other than 767 adds an unnamed field at native offset
// value; 767 seals with record size value and count reserved records.
int fillstruct(const char* tag, int value, int count, int format);
void markStructRegistry();

// Describes a structure in rows of the reply format (557 NAME64DBLDBL, 554 NAME16INTINT,
// 527 INTINT): one row per field in the order of addition, then a row of the tag, the total
// size and 767. capacity (rows) is in and out: it returns the rows of the answer. A capacity
// below that gives 25 with no row written.
int queryStructFormat(const char* tag, void* rows, int replyFormat, int* capacity);
int GetStructFormat(const char* tag, void* rows, int* capacity);
// The tags of the user-defined entries (all entries with all set) into NAME8 to NAME64 slots,
// each tag behind its first key with withKeys; capacity returns the entries walked.
int getRegisteredStructNames(void* buffer, int* capacity, int nameFormat, int withKeys, int all);
void dumpRegisteredStrucures();

void freeStruct(StructFieldEntry* fields);
void freeStructKeys(StructKeyEntry* keys);
// Releases the entries in front of the system mark, or all of them with all set.
void freeStructList(int all);
void flushStructCache();

// Registers the fixed headers and the system's tagged structures once: 0, the code of the
// first registration that failed, or 74. Later calls return 0 and register nothing.
int initControlStructs();

// The fixed header layouts, kept outside the registry, and the field lists of the client
// query structures "CLNQS" and "ClnInfoQS"; none until initControlStructs.
extern StructFieldEntry* PktHdrStructStruct;
extern StructFieldEntry* ReqHdrStructStruct;
extern StructFieldEntry* RspHdrStructStruct;
extern StructFieldEntry* SubReqHdrStruct;
extern StructFieldEntry* SubInfoPktStruct;
extern StructFieldEntry* SubInfoPkt5Struct;
extern StructFieldEntry* PrdrHdr5Struct;
extern StructFieldEntry* PrdrHdrStruct;
extern StructFieldEntry* SubRspHdrStruct;
extern StructFieldEntry* RPCDataStructStruct;
extern StructFieldEntry* RPCFecStructStruct;
extern StructFieldEntry* ServerStateStructStruct;
extern StructFieldEntry* GlbDataHdr3Struct;
extern StructFieldEntry* GlbDataHdr4Struct;
extern StructFieldEntry* GlbDataHdrStruct;
extern StructFieldEntry* SpectrumHeaderStruct;
extern StructFieldEntry* GSpectrumHeaderStruct;
extern StructFieldEntry* ImageHeaderStruct;
extern StructFieldEntry* MDAHeaderStruct;
extern StructFieldEntry* LClientQueryStructStruct;
extern StructFieldEntry* ClnInfoQueryStructStruct;

// Conversion between native records and the packed wire layout. Direction 0 unpacks, any
// other value packs; the array conversions also take -1, which unpacks every record asked
// for. packedLength is the packed buffer's size (its received length when unpacking):
// a field or body past it, or a STRING or KEYVALUE body without its zero byte, is refused
// with 103 (-103 where records are counted) and nothing is written past it. Unpacked STRING,
// KEYVALUE, ASPECTRUM and AIMAGE elements point into the packed buffer.

// One record at packedBase: the packed bytes its fields cover (bodies included), 62 for an
// unregistered nested tag or 103. variableOffset, when given, is where the next body goes
// and is advanced past the bodies packed; without it they follow the record.
int _structSwap(const StructFieldEntry* fields, char* packed, int packedBase, int* variableOffset,
                char* native, int direction, int packedLength);
// count records of a tag (found with findstructEx(tag, serverKey)), native records recordSize
// bytes apart: the records converted, -12 unknown tag, -37 count or record size not
// positive, -62 or -103. Unpacking with direction 0 stops once the records cover count times
// the packed size, which is what a caller that counts records from the received length has.
int _taggedStructSwap(const char* tag, const char* serverKey, char* packed, char* native,
                      int direction, int count, int recordSize, int packedLength);
// The same for the field list of a sealed entry: the records converted (0 for a list of no
// sealed entry, count for none), -37, 62 or -103.
int _systemStructSwap(const StructFieldEntry* fields, char* packed, char* native, int direction,
                      int count, int recordSize, int packedLength);

// Reverses the byte order of count elements of a format in place: 0, or 2 for a format
// without a known element layout.
int _swapBytes(void* buffer, int count, int format, int direction);
void memrev(void* buffer, int length);
// Copies length bytes of history data of a format or structure tag: 0, 2 for STRUCT or
// HISTORY, 62 for a name that is neither a format nor a registered tag. The fourth argument
// is not used.
int cfHistorySwap(const char* formatOrTag, const void* source, void* destination, int unused,
                  int length);

#endif

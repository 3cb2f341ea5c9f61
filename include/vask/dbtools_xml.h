#ifndef VASK_DBTOOLS_XML_H
#define VASK_DBTOOLS_XML_H

// The "fec.xml" configuration: the library's own small XML scanner, the record tree it
// builds (one XMLList per level, in file order) and the builders that turn the tree into the
// rows of the CSV readers (dbtools_rows.h).

#include <cstdint>

#include "vask/dbtools_rows.h"

struct XMLListNode {
    XMLListNode* previous;
    XMLListNode* next;
    void* data;
    int owned;  // non-zero: the list frees data
};

struct XMLList {
    std::int32_t count;
    XMLListNode* first;
    XMLListNode* current;
    XMLListNode* last;
};

XMLList* XMLListCreate();
// 0 appended; -1 no list or no memory (logged).
int XMLListAdd(XMLList* list, void* data);
// Appends an owned copy of size bytes; the copy, or null (0) when it cannot be made.
void* XMLListAddCopy(XMLList* list, const void* data, int size);
void XMLListGoToFirst(XMLList* list);
void XMLListGoToLast(XMLList* list);
// The data at the position, which moves on; null at the end.
void* XMLListGetNext(XMLList* list);
void* XMLListGetPrevious(XMLList* list);
int XMLListHasNext(const XMLList* list);
int XMLListHasPrevious(const XMLList* list);
// Unlinks the node at the position (freeing owned data); no position afterwards.
void XMLListRemoveCurrent(XMLList* list);
// Frees the nodes, the owned data and the list.
void XMLListDelete(XMLList* list);

// Reads directory + name, appending one record per FEC element to list: 0, 20 no list, 42
// the file cannot be read.
int XMLReadFile(const char* directory, const char* name, XMLList* list);
// Frees the record tree XMLReadFile built and the list.
void freeFecListMemory(XMLList* list);
// Keeps the CSV files in force: 0, or 135 when "fec.xml" was read (or ignored) already.
int IgnoreFecXmlDatabase();

// Builders. FEC names are compared over 16 characters in any case, module names over 8
// exactly; the first FEC and the first module of a name count. The result is the number of
// rows (allocated for the caller, none for 0) or a negated completion code: -20 null
// arguments, -74 no memory, -164 (populateXIS) a FEC of several modules and no module named.
int populateAlmSettings(const char* fec, XMLList* list, AlarmSettings** record);  // the record itself; 0 or 20
int populateADS(const char* fec, const char* module, XMLList* list, AlarmInfoRow** rows);
int populateAWS(const char* fec, XMLList* list, AlarmWatchRow** rows);
int populateHRS(const char* fec, XMLList* list, HistoryInfoRow** rows);
int populateFIDS(XMLList* list, FecIdRecord** rows);
int populateXIS(const char* fec, const char* module, XMLList* list, ExportInfoRecord** rows);
int populateDEVIS(const char* fec, const char* module, XMLList* list, DeviceFileRecord** rows);
int populatePRPDEVIS(const char* fec, const char* module, const char* property, XMLList* list,
                     DeviceFileRecord** rows);
int populateDEVPRPIS(const char* fec, const char* module, const char* setName, XMLList* list,
                     NameListEntry** names);
// With a module: the lists of its device (when named), else of its property (when named),
// else of the module; without: the FEC's. The list's NAME is compared in any case.
int populateNameList(XMLList* list, const char* fec, const char* module, const char* device,
                     const char* property, const char* listName, NameListEntry** names);
int populateAIS(const char* fec, XMLList* list, AliasRecord** rows);

#endif

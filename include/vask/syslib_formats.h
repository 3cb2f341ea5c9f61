#ifndef VASK_SYSLIB_FORMATS_H
#define VASK_SYSLIB_FORMATS_H

// Data formats: 512 plus a base type (512-579), 766 "DEFAULT" and 767 "NULL". Every function
// first reduces a code to its base (code % 256, keeping the sign), so 768 reads like 512.

#include <cstdint>

// The data object of every vask call: count and format of the elements at data, the stamps
// and time of a delivery. The caller owns it and its buffer; the library never frees data.
struct DTYPE {
    std::uint32_t elemCount;  // elements at data; records of the tagged structure for STRUCT
    std::int16_t format;
    std::uint16_t xferFlag;   // the transfer flag of the delivery that filled it, else 0
    std::int32_t dataStamp;
    std::int32_t sysStamp;
    double timeStamp;         // seconds since 1970
    char tag[16];             // structure or bitfield tag, or MDA element format name;
                              // not terminated when full
    void* data;
};

// Non-zero makes every format taggable; 0 at start.
extern int DataTagging;

// The code of a format name (any case, cut at its first '.'); 767 for none or no format.
int ftoi(const char* name);
int GetFormatFromString(const char* name);
// The canonical name of a code, or its decimal number when the base has none (in a
// per-thread buffer that the thread's next such call overwrites).
const char* itof(int format);
const char* GetFormatAsString(int format);

// Bytes of one element (of the body for formats with a header); 0 for NULL and unassigned.
int GetFormatSize(int format);
// Header bytes in front of the body: 96 spectra, 188 images, 244 GSPECTRUM, 376 MDA, else 0.
int GetFormatHeaderSize(int format);
// Bytes of one whole native element record (header, body buffer size and body pointer).
int GetFormatTypeSize(int format);
// Body elements a record holds by default: 4096 spectra, 500000 images, 1048576 GSPECTRUM,
// 128 STRING and KEYVALUE, else 1.
int GetFormatStandardCapacity(int format);
// Plain members of one element: 1 for simple formats and those with a header.
int GetNumberSegments(int format);
// Bytes that one element of the named format occupies when carried: header plus standard
// capacity for the header formats, 128 for STRING and KEYVALUE, -2 for STRUCT and HISTORY,
// the native record size of a registered structure tag, -62 for an unknown name.
int getCarriedFormatSize(const char* name);

// The format of one body element: float (517) for SPECTRUM, ASPECTRUM and GSPECTRUM, BYTE
// (514) for IMAGE and AIMAGE, else the format as given.
int GetFormatDataType(int format);
// The body pointer of a native IMAGE, AIMAGE, ASPECTRUM or GSPECTRUM element, and its body
// buffer size in body elements, or their addresses; none or 0 for other formats or no element.
void* GetFormatBodyPtr(const void* element, int format);
void** GetFormatBodyPtrAddr(void* element, int format);
unsigned int GetFormatBodyBufferSize(const void* element, int format);
unsigned int* GetFormatBodyBufferSizeAddr(void* element, int format);

// Kinds: -1 for true, 0 for false.
int isIntegerFormat(int format);        // INT16, BYTE, INT32, INT64, the bitfields 8-32, UINT16-64
int isNumberFormat(int format);         // the integers, double and float
int isSimpleFormat(int format);         // 512-518, the names NAME8-NAME64, BOOLEAN, UINT16-64
int isSimpleStringFormat(int format);   // char and the names NAME8-NAME64
int isStringFormat(int format);         // those, USTRING, UNAME, STRING and KEYVALUE
int isTaggableFormat(int format);       // all with DataTagging, else STRUCT, bitfields, HISTORY,
                                        // STRING, ASPECTRUM, AIMAGE, KEYVALUE, MDA
int isVariableLengthFormat(int format); // IMAGE, STRING, ASPECTRUM, AIMAGE, KEYVALUE, GSPECTRUM
int isQueueableFormat(int format);      // all but IMAGE, ASPECTRUM, AIMAGE, GSPECTRUM
int isAdjustableLengthFormat(int format); // exactly 569-572, the code not reduced
int isTimeFormat(int format);           // DBLTIME, NAME64TIME
int IsIntegerFormat(int format);
int IsNumberFormat(int format);
int IsSimpleFormat(int format);
int IsSimpleStringFormat(int format);
int IsStringFormat(int format);
int IsTaggableFormat(int format);
int IsVariableLengthFormat(int format);

// The format of a compound format's leading member, else the format as given.
int getPrimaryFormat(int format);
// The compound format that carries one value with an integer in a multi-channel array, else
// the format as given.
int getElevatedMcaFormat(int format);

// Byte offset and format of one member (0 first) of a compound format, of a simple one (its
// only member), or of a registered structure (format 519: the tag, looked up under the
// "/context/server" part of server when given; fields count in order of addition). 0, 2 no
// member table, 38 a structure field that is not simple, 62 unknown tag, 63 no such member;
// the outputs are written only on 0.
int getFieldInFormat(int format, const char* server, const char* tag, int member, int* offset,
                     int* memberFormat);
int GetFieldInFormat(int format, const char* server, const char* tag, int member, int* offset,
                     int* memberFormat);

#endif

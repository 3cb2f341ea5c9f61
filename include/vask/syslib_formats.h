#ifndef VASK_SYSLIB_FORMATS_H
#define VASK_SYSLIB_FORMATS_H

// Data formats: 512 plus a base type (512-579), 766 "DEFAULT" and 767 "NULL". Every function
// first reduces a code to its base (code % 256, keeping the sign), so 768 reads like 512.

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

// The format of one body element: float (517) for SPECTRUM, ASPECTRUM and GSPECTRUM, BYTE
// (514) for IMAGE and AIMAGE, else the format as given.
int GetFormatDataType(int format);
// The body pointer of a native IMAGE, AIMAGE, ASPECTRUM or GSPECTRUM element, and its body
// buffer size in body elements, or their addresses; none or 0 for other formats or no element.
void* GetFormatBodyPtr(const void* element, int format);
void** GetFormatBodyPtrAddr(void* element, int format);
unsigned int GetFormatBodyBufferSize(const void* element, int format);
unsigned int* GetFormatBodyBufferSizeAddr(void* element, int format);

// -1 for IMAGE, STRING, ASPECTRUM, AIMAGE, KEYVALUE and GSPECTRUM, else 0.
int isVariableLengthFormat(int format);
// -1 for char and the fixed name formats NAME8 to NAME64, else 0.
int isSimpleStringFormat(int format);

#endif

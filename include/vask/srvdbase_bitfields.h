#ifndef VASK_SRVDBASE_BITFIELDS_H
#define VASK_SRVDBASE_BITFIELDS_H

// Bitfields: integer values whose bits are split into named fields by masks. A server
// registers its own (no address); a client registers those it learns from a server under the
// server's address ("/context/server"). The list is guarded; lookups hand out pointers that
// stay valid until rmvBitFieldList.

#include "vask/client_bitfields.h"

// Registers a bitfield of an integer format (BYTE, INT16/UINT16 and INT32/UINT32 become
// BITFIELD8/16/32); an existing one is kept. 0, 2 not an integer format, 60.
int OpenBitField(const char* address, const char* tag, int format);
// 0, 62 no such bitfield, 20 no name or mask 0, 134 name taken, 135 mask taken, 60.
int AddFieldToBitField(const char* address, const char* tag, int mask, const char* name);
// The newest bitfield of the tag (and of the address when one is given); null for none.
BitField* findBitField(const char* address, const char* tag);
// The field's value within value; -62 no such bitfield, -20 no field name, -136 no such field.
int GetFieldFromBitfield(const char* address, const char* tag, const char* field, int value);
// "name : value" lines, newest field first. 0, 62, 20, 25 under 32 characters per field.
int GetBitfieldAsString(const char* address, const char* tag, int value, char* text, int size);
// The fields (name, mask) in the order of addition, then (tag, format); at most *count entries
// are written and *count becomes fields + 1. 0, 20, 62.
int queryBitfieldFormat(const char* address, const char* tag, BitFieldFormatEntry* entries, int* count);
// One element's raw value: 16 bits for INT16/BITFIELD16/UINT16, 32 bits for
// INT32/BITFIELD32/UINT32, 8 bits for any other format.
int getBitfieldValue(int format, const void* data);
int getBitShiftFromMask(int mask, int format);
void rmvBitFieldList();

#endif

#ifndef VASK_SRVQUERY_CODES_H
#define VASK_SRVQUERY_CODES_H

// The format bytes (the format minus 512) the stock query handlers read and answer, and the
// access bits of a contract.

namespace vask::srvquery {

constexpr int formatBase = 512;  // a format byte plus this is the whole format
constexpr int fDouble = 0, fInt16 = 1, fByte = 2, fInt32 = 3, fChar = 4, fStruct = 7, fName8 = 8, fName16 = 9,
              fName32 = 13, fName48 = 19, fName32I = 22, fUstring = 24, fBoolean = 33, fName64 = 36, fName64I = 37,
              fName16IntInt = 42, fName64DblDbl = 45, fString = 57, fUint16 = 64, fUint32 = 65, fNull = 255;
// Whole formats, for the handlers that read a request as a Request.
constexpr int DOUBLE = 512, INT32 = 515, CHAR = 516, FLOAT = 517, STRUCT = 519, NAME8 = 520, NAME16 = 521,
              NAME32 = 525, NAME48 = 531, NAME16I = 533, USTRING = 536, WINDOW = 542, IIFF = 546, NAME64 = 548,
              STRING = 569, KEYVALUE = 572, UINT32 = 577;

constexpr int accessRead = 0x01, accessWrite = 0x02, accessLastCall = 0x80;

} // namespace vask::srvquery

#endif

#ifndef VASK_SRVQUERY_CODES_H
#define VASK_SRVQUERY_CODES_H

// The completion codes the stock query handlers answer, one name a meaning (some meanings
// share a number), the format bytes (the format minus 512) they read and answer, and the
// access bits of a contract.

namespace vask::srvquery {

constexpr int cc_illegal_format = 2, cc_not_allocated = 12, cc_illegal_size = 14, cc_parameter_error = 20,
              cc_file_error = 21, cc_file_empty = 21, cc_dimension_error = 23, cc_illegal_device = 35,
              cc_illegal_property = 36, cc_out_of_range = 37, cc_not_implemented = 38, cc_no_such_file = 42,
              cc_file_exists = 43, cc_invalid_tag = 62, cc_not_allowed = 72, cc_illegal_read_write = 73,
              cc_out_of_memory = 74, cc_no_element = 86, cc_unknown_module = 86, cc_not_accepted = 92,
              cc_illegal_mode = 99, cc_invalid_data = 103, cc_access_denied = 105, cc_refused_by_service = 105,
              cc_ipx_not_supported = 107, cc_redirected = 121, cc_has_query_function = 128, cc_invalid_name = 141,
              cc_not_initialized = 152, cc_invalid_struct_size = 153, cc_nonexistent_property = 161;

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

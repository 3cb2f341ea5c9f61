#ifndef VASK_SYSLIB_MODES_H
#define VASK_SYSLIB_MODES_H

// The three bit codes of a request or property: the access mode of a call, the transfer
// mode of a link and the array type of a property, with their text forms. Texts are read
// without regard to case; unknown words are ignored.

namespace vask {

// AccessMode bits that have a word; the request and server code use further bits.
namespace access {
constexpr int read = 0x0001;
constexpr int write = 0x0002;
constexpr int sync = 0x0008;
constexpr int static_ = 0x0080;
constexpr int forceOutput = 0x0100;
constexpr int network = 0x0200;
constexpr int xread = 0x0800;
constexpr int async = 0x1000;
constexpr int connect = 0x2000;
constexpr int independent = 0x8000;
} // namespace access

// TransferMode: the mode in the low 3 bits, flags above.
namespace transfer {
constexpr int cancel = 0;
constexpr int single = 1;
constexpr int dataChange = 2;
constexpr int timer = 3;
constexpr int registered = 4;
constexpr int receive = 5;
constexpr int event = 6;
constexpr int invalid = 7;
constexpr int modeMask = 0x0007;

constexpr int noDuplicates = 0x0010;
constexpr int seekPattern = 0x0020;
constexpr int missPattern = 0x0040;
constexpr int stream = 0x0080;
constexpr int syncGroup = 0x0100;
constexpr int network = 0x0200;
constexpr int useOnError = 0x0400;
constexpr int grouped = 0x1000;
constexpr int connect = 0x2000;
constexpr int wait = 0x4000;
constexpr int syncNotify = 0x8000;
} // namespace transfer

// ArrayType: one bit per kind.
namespace array {
constexpr int scalar = 1;
constexpr int single = 2;
constexpr int double_ = 4;
constexpr int boolean = 8;
constexpr int channel = 16;
constexpr int spectrum = 32;
constexpr int structured = 64;
constexpr int unstructured = 128;
} // namespace array

} // namespace vask

// The names of the eight transfer modes, by the low 3 bits.
extern const char* const modetoa[8];

// Access mode bits of a text such as "READ|NETWORK"; 0 for none.
int mtoi(const char* text);
int GetAccessMode(const char* text);
// The words of a mode's bits joined by '|', "NO" for none (in a per-thread buffer that the
// thread's next call overwrites).
const char* itom(int mode);
const char* GetAccessAsString(int mode);

// Transfer mode of a text such as "TIMER|CONNECT"; 0 (CANCEL) for none.
int getTransferMode(const char* text);
int GetTransferMode(const char* text);
// The mode's name and its printed flags (per-thread buffer as itom).
const char* GetModeAsString(int mode);
// -1 for SINGLE, DATACHANGE, TIMER, RECEIVE and EVENT, else 0.
int isActiveTransferMode(int mode);

// Array type bits of a description such as "double.DOUBLE.CHANNEL"; 0 for none.
int getArrayType(const char* description);
int GetArrayTypeFromString(const char* description);
// The row length of a two-dimensional description such as "float.DOUBLE.4X25" (25); 0 for
// none.
int getArrayRowLength(const char* description);
int GetArrayRowLengthFromString(const char* description);
// The name of exactly one array type bit, else "UNKNOWN".
const char* GetArrayTypeAsString(int type);

#endif

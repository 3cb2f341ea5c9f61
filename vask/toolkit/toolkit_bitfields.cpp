// Client-side bitfields and structure members: format mapping, recognition of PROPERTY.MEMBER
// names, and bitfield layouts learnt from their servers.

#include "vask/toolkit_bitfields.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/codes.h"
#include "runtime/formats.h"
#include "vask/client_sync.h"
#include "vask/errlist.h"
#include "vask/srvdbase_bitfields.h"
#include "vask/swaplib.h"
#include "vask/syslib_log.h"
#include "vask/toolkit.h"

namespace {

constexpr std::size_t memberWidth = 16;
// A dot beyond the 64th character is not seen, so such a name counts as having no member.
constexpr std::size_t nameScope = 64;
constexpr short bitfieldAccess = 0x4101;
namespace fmt = vask::fmt;
constexpr short bitfieldTimeoutMs = 200;
constexpr int mostBitfieldEntries = 32;

// The member after the last dot among the first 64 characters; null when there is none or
// the dot is first or last.
char* memberDot(char* name, char* member)
{
    if (name == nullptr || *name == '\0')
        return nullptr;
    const std::size_t considered = strnlen(name, nameScope);
    char* dot = nullptr;
    // Starting at 1 passes over a leading dot, and later dots overwrite earlier ones: "A.B.C"
    // gives the dot at index 3 and the member "C".
    for (std::size_t i = 1; i < considered; ++i)
        if (name[i] == '.')
            dot = name + i;
    if (dot == nullptr || dot == name + considered - 1)
        return nullptr;
    std::memset(member, 0, memberWidth + 1);
    // The copy is bounded by the 16 characters of a member and by what is left of the 64
    // considered. For "PROP.BIT", considered is 8 and the dot is at 4, so at most 3 characters are
    // copied. The zeroed 17th byte ends a member of full length.
    std::memcpy(member, dot + 1, strnlen(dot + 1, std::min(memberWidth, considered - (dot + 1 - name))));
    return dot;
}

int valueAt(const void* data, std::size_t offset)
{
    // memcpy because the offset into the caller's data need not be aligned for an int.
    std::int32_t v;
    std::memcpy(&v, static_cast<const char*>(data) + offset, sizeof v);
    return v;
}

} // namespace

// Several formats share one bitfield format, and the results map to themselves, so a second call
// changes nothing. A format outside the groups passes through.
unsigned short GetBitfieldFormat(int format)
{
    // Only the low 16 bits count: 0x10201 is handled as 513.
    const int f = static_cast<std::int16_t>(format);
    switch (f) {
    case 513: case 563: case 576:
        return 563;
    case 514: case 562:
        return 562;
    case 515: case 564: case 577: case 766:
        return 564;
    case 518: case 565:
        return 565;
    default:
        return static_cast<unsigned short>(f);
    }
}

// Uses the same groups as GetBitfieldFormat but answers with the 513 to 518 side. Going there and
// back does not restore every format: 576 becomes 513 here, and 513 becomes 563 there.
unsigned short GetIntegerFormat(int format)
{
    const int f = static_cast<std::int16_t>(format);
    switch (f) {
    case 513: case 563: case 576:
        return 513;
    case 514: case 562:
        return 514;
    case 515: case 564: case 577: case 766:
        return 515;
    case 518: case 565:
        return 518;
    default:
        return static_cast<unsigned short>(f);
    }
}

// Reads the integer that follows the leading part of a compound element, from the first element
// only. On a code other than 0, *value is left as it was.
int GetIntValue(const DTYPE* data, int* value)
{
    if (data == nullptr || value == nullptr)
        return 20;
    if (data->elemCount == 0 || data->data == nullptr)
        return 23;
    switch (data->format) {
    case 522: case 554:
        *value = valueAt(data->data, 16 + 4);
        return 0;
    case 526: case 527:
        *value = valueAt(data->data, 4);
        return 0;
    case 530: case 537: case 538: case 555:
        *value = valueAt(data->data, 8);
        return 0;
    case 552: {
        double second;
        // The second of two doubles is taken, and the conversion drops its fraction: 3.9 gives 3
        // and -3.9 gives -3.
        std::memcpy(&second, static_cast<const char*>(data->data) + sizeof(double), sizeof second);
        *value = static_cast<int>(second);
        return 0;
    }
    default:
        return 2;
    }
}

// Answers -1 for yes. The format is compared as it stands, so one that GetBitfieldFormat has not
// mapped, such as 513, gives 0 even with a tag.
int isBitfieldAccess(const DTYPE* data)
{
    if (data == nullptr || data->tag[0] == '\0')
        return 0;
    return data->format == 562 || data->format == 563 || data->format == 564 ? -1 : 0;
}

int isTaggedStructAccess(const DTYPE* data)
{
    return data != nullptr && data->format == vask::fmt::struct_ && data->tag[0] != '\0' ? -1 : 0;
}

// The name is cut at its dot only when the answer is -1; after a 0 the caller still has it whole.
// A non-null member must have room for 17 bytes.
int isBitfieldProperty(const char* address, const char* tag, char* name, char* member)
{
    if (findBitField(address, tag) == nullptr)
        return 0;
    char found[memberWidth + 1];
    char* dot = memberDot(name, found);
    // The registry's own lookup: fields may be added meanwhile by another thread.
    if (dot == nullptr || GetFieldFromBitfield(address, tag, found, 0) < 0)
        return 0;
    *dot = '\0';
    if (member != nullptr)
        std::memcpy(member, found, memberWidth + 1);
    return -1;
}

// Cuts the name at the dot before comparing: the caller keeps a copy when it needs the whole
// name after a failed test.
int isStructProperty(const char* tag, char* name, char* member)
{
    // An unknown structure is turned away before the name is touched, as is a name without a
    // usable dot below.
    const StructRegistryEntry* s = findstruct(tag);
    if (s == nullptr)
        return 0;
    char found[memberWidth + 1];
    char* dot = memberDot(name, found);
    if (dot == nullptr)
        return 0;
    *dot = '\0';
    // The member is handed over before the field search, so it is filled even when the answer
    // turns out to be 0.
    if (member != nullptr)
        std::memcpy(member, found, memberWidth + 1);
    for (const StructFieldEntry* f = s->fields; f != nullptr; f = f->next)
        if (strncasecmp(f->name, found, memberWidth) == 0)
            return -1;
    return 0;
}

// Asks the server for the layout of the tag, then registers it under the server's address in two
// steps: the bitfield first, then its fields. Each step runs only while cc is still 0, so the
// first failure is the code that is logged and returned.
int acquireAndRegisterBitfield(const char* fullName, const char* tag)
{
    // Room for "/" and 32 characters twice, which makes 66, and the terminator.
    char address[66 + 1] = "";
    int cc = tag == nullptr || *tag == '\0' ? vask::cc_argument_list_error : splitFullName(fullName, address, nullptr);
    // A known bitfield returns here, with neither a request to the server nor a log line.
    if (cc == 0 && findBitField(address, tag) != nullptr)
        return vask::cc_already_assigned;
    if (cc == 0) {
        char text[memberWidth + 1];
        std::snprintf(text, sizeof text, "%.16s", tag);
        DTYPE input{static_cast<std::uint32_t>(std::strlen(text)), vask::fmt::char_, 0, 0, 0, 0, "", text};
        BitFieldFormatEntry entries[mostBitfieldEntries] = {};
        DTYPE output{mostBitfieldEntries, fmt::name16i, 0, 0, 0, 0, "", entries};
        cc = ExecLinkEx(fullName, "BITFIELDFORMAT", &output, &input, bitfieldAccess, bitfieldTimeoutMs);
        // The count that comes back is capped at the 32 entries of the array before it serves as
        // an index.
        const int received = static_cast<int>(std::min<std::uint32_t>(output.elemCount, mostBitfieldEntries));
        if (cc == 0 && received < 1)
            cc = vask::cc_invalid_data;
        // The last entry describes the bitfield itself and those before it are its fields. With 5
        // received, entries[4] opens the bitfield and entries[0] to entries[3] are added to it;
        // with 1 received it is opened without fields.
        if (cc == 0)
            cc = OpenBitField(address, tag, entries[received - 1].value);
        for (int i = 0; cc == 0 && i + 1 < received; ++i) {
            char field[memberWidth + 1];
            // The precision stops at 16 characters, since a name may fill its slot without a
            // terminator.
            std::snprintf(field, sizeof field, "%.16s", entries[i].name);
            cc = AddFieldToBitField(address, tag, entries[i].value, field);
        }
    }
    if (cc != 0)
        feclog("acquireAndRegisterBitfield %.64s %.16s : %.32s", fullName != nullptr ? fullName : "",
               tag != nullptr ? tag : "", cc2str(cc));
    return cc;
}

int AcquireAndRegisterBitfield(const char* fullName, const char* tag)
{
    return acquireAndRegisterBitfield(fullName, tag);
}

// The registration records sent to the name server, by the size it accepts.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "vask/addrtbl.h"
#include "vask/dblib_addr.h"
#include "vask/srvdbase_identity.h"
#include "vask/srvdbase_registration.h"

namespace {

// Offsets of the 310-byte legacy record: export part, FEC part, FEC information.
namespace legacy {
// Text fields are packed without room for a terminator: a 16-character name at 0 ends right where
// the subsystem starts at 16. The last field, 32 bytes at 278, ends the record at 310.
constexpr int fecName = 0, subSystem = 16, exportName = 21, localName = 37, context = 44;
constexpr int fecPartName = 62, portLowReserved = 81, portHighReserved = 82, ipText = 99, portLow = 115,
              ipNumber = 116, transport = 120;
constexpr int os = 122, description = 134, location = 198, hardware = 230, deviceSubSystem = 262,
              responsible = 278;
} // namespace legacy

constexpr int fecInfoSize = 208;
// The structure is copied as it lies in memory into two of the record layouts, so a changed member
// would shift the bytes sent; the build stops instead.
static_assert(sizeof(FecInfo) == fecInfoSize, "FEC information record");

// Copies at most the smaller of the two widths and writes no terminator or padding, so the target
// must already be zeroed.
void putText(unsigned char* at, const char* text, std::size_t textWidth, std::size_t width)
{
    std::memcpy(at, text, strnlen(text, std::min(textWidth, width)));
}

template <std::size_t N>
void putField(unsigned char* buffer, int offset, const char (&field)[N], std::size_t width)
{
    putText(buffer + offset, field, N, width);
}

void buildLegacy(unsigned char* buffer, const FecTblEntry& fec, const SrvTblEntry& server, const FecInfo& info)
{
    // Supplies the padding after short texts and in the gaps between fields, which the copies
    // below leave untouched.
    std::memset(buffer, 0, registrationSizeLegacy);
    putField(buffer, legacy::fecName, server.fecName, 16);
    putField(buffer, legacy::subSystem, server.subSystem, 5);
    putField(buffer, legacy::exportName, server.exportName, 16);
    putField(buffer, legacy::localName, server.eqpModule, 7);
    putField(buffer, legacy::context, server.context, 16);
    putField(buffer, legacy::fecPartName, fec.fecName, 16);
    const auto port = static_cast<std::uint32_t>(fec.portOffset);
    // Port 515 is 0x203, so byte 81 gets 3 and byte 82 gets 2. The low byte is repeated at 115,
    // where the address starting at 116 leaves room for only one.
    buffer[legacy::portLowReserved] = static_cast<unsigned char>(port & 0xff);
    buffer[legacy::portHighReserved] = static_cast<unsigned char>((port >> 8) & 0xff);
    putField(buffer, legacy::ipText, fec.ipAddr, 16);
    buffer[legacy::portLow] = static_cast<unsigned char>(port & 0xff);
    std::memcpy(buffer + legacy::ipNumber, fec.inAddr, 4);
    const auto transport = static_cast<std::uint16_t>(fec.transport);
    std::memcpy(buffer + legacy::transport, &transport, sizeof transport);
    putField(buffer, legacy::os, info.os, 12);
    putField(buffer, legacy::description, info.description, 64);
    putField(buffer, legacy::location, info.location, 32);
    putField(buffer, legacy::hardware, info.hardware, 32);
    putField(buffer, legacy::deviceSubSystem, gDeviceSubSystem, 16);
    putField(buffer, legacy::responsible, info.responsible, 32);
}

} // namespace

// The size selects the layout, and the buffer must have room for it. An unknown size returns 69
// with the buffer untouched.
int prepOutgoingAddr(int size, unsigned char* buffer, const FecTblEntry* fec, const SrvTblEntry* server,
                     const FecInfo* info)
{
    if (fec == nullptr || server == nullptr || buffer == nullptr)
        return 20;
    // A null info is sent as zeros, so the record keeps its full length and layout.
    const FecInfo none{};
    const FecInfo& fecInfo = info != nullptr ? *info : none;
    switch (size) {
    case registrationSizeFull:
        std::memcpy(buffer, server, sizeof *server);
        std::memcpy(buffer + sizeof *server, fec, sizeof *fec);
        std::memcpy(buffer + sizeof *server + sizeof *fec, &fecInfo, sizeof fecInfo);
        return 0;
    case registrationSizeFecData: {
        FecData data{};
        toFecData(&data, fec);
        std::memcpy(buffer, server, sizeof *server);
        std::memcpy(buffer + sizeof *server, &data, sizeof data);
        std::memcpy(buffer + sizeof *server + sizeof data, &fecInfo, sizeof fecInfo);
        return 0;
    }
    case registrationSizeLegacy:
        buildLegacy(buffer, *fec, *server, fecInfo);
        return 0;
    default:
        return 69;
    }
}

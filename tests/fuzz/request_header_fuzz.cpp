// Request and sub-request headers from arbitrary bytes. Besides memory errors (the packet is
// copied to a buffer of exactly its size) it checks that a header the reader accepts lies
// within the bytes, that a refused sub-request header leaves the target untouched and that
// the names read stay within their fields.

#include "request_header_fuzz.h"
#include "fuzz_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vask/srvip_reqhdr.h"
#include "vask/srveng_reqhdr.h"

namespace {

bool trimmed(const char* name)
{
    const std::size_t n = strnlen(name, 64);
    return n == 0 || (name[0] != ' ' && name[n - 1] != ' ');
}

} // namespace

bool request_header::read(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return false;
    const bool levelGiven = (data[0] & 1) != 0;
    const int givenLevel = 4 + data[1] % 6;
    data += 2;
    size -= 2;
    std::unique_ptr<unsigned char[]> packet(new unsigned char[size > 0 ? size : 1]);
    if (size > 0)
        std::memcpy(packet.get(), data, size);
    const int received = static_cast<int>(size);
    ReqHdrStruct header;
    const int level = prepIncomingRequestHdr(&header, packet.get(), received);
    if (level < 0)
        return false;
    FUZZ_CHECK(header.headerSizeBytes <= size);
    FUZZ_CHECK(level <= 6 || header.headerSizeBytes >= 48);
    const std::size_t at = header.headerSizeBytes;
    SubReqHdr sub;
    std::memset(&sub, 0xA5, sizeof sub);
    SubReqHdr untouched;
    std::memcpy(&untouched, &sub, sizeof sub);
    int noReply = 0;
    const int subLevel = levelGiven ? givenLevel : level;
    const int cc = prepIncomingSubRequestHdr(subLevel, &sub, packet.get() + at, received - static_cast<int>(at), &noReply);
    FUZZ_CHECK(cc == 0 || cc == 30 || cc == 94);
    FUZZ_CHECK(noReply == ((subLevel < 5 || subLevel > 8) ? -1 : 0));
    if (cc != 0) {
        FUZZ_CHECK(std::memcmp(&sub, &untouched, sizeof sub) == 0);
        return false;
    }
    FUZZ_CHECK(trimmed(sub.property) && trimmed(sub.deviceName));
    if (subLevel == 5) {
        FUZZ_CHECK(strnlen(sub.property, 64) <= 32);
        FUZZ_CHECK(strnlen(sub.deviceName, 64) <= 30);
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    request_header::read(data, size);
    return 0;
}

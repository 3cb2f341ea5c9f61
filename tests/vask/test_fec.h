#ifndef TESTS_VASK_TEST_FEC_H
#define TESTS_VASK_TEST_FEC_H

// The test front end: a vask server's network side for link tests, written apart from the
// library on the test-side header codec. It listens on a loopback host (127.0.0.1 unless
// another 127.x address is given) at UDP 9003+o, TCP 8503+o and STREAM 10003+o, records every
// request and answers level-7 requests from a table; TIMER and DATACHANGE requests become
// contracts served with a falling counter until a CANCEL comes.

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "wire_peer.h"

namespace testfec {

constexpr int udpPortBase = 9003;
constexpr int tcpPortBase = 8503;
constexpr int streamPortBase = 10003;
constexpr int unknownPropertyCode = 161;  // "nonexistent property"

enum class Transport { udp, tcp, stream };
const char* transportName(Transport transport);
bool transportFromName(const std::string& name, Transport& out);

// One row of the answer table. A non-zero code brings 192 bytes of status text; with 0x4000 in
// the code the data travel before the status text.
struct Value {
    std::string device;  // empty: any device
    std::string property;
    int format = 3;  // the deliveries' dataFormat
    int elements = 0;
    std::vector<unsigned char> data;  // `elements` elements of equal size
    int compCode = 0;
    std::string status;  // status text with a non-zero code (the code's number when empty)
    int dataStatus = 0;  // the deliveries' statusCode
    // With 140 or 180 (join a multi-channel array) the stamps carry the array's channel count
    // (sysStamp) and this channel's index (userStamp); a status text "mcaDev=>NAME" names the
    // array's device.
    int channels = 0;
    int channelIndex = 0;
    // Data of a variable size (structures with texts): sent whole, whatever size is asked.
    bool variableSize = false;
    // Not 0: the code answered to a request of another format than the row's, with the
    // status text (167: the structure tag) and, as 179 wants, the row's format and count
    // proposed in the user and system stamps.
    int mismatchCode = 0;
    std::string tag;  // not empty: the row answers only requests of this output tag
};

// One received request; `packet` holds the decoded form when `wellFormed`.
struct Record {
    Transport transport = Transport::udp;
    std::vector<unsigned char> raw;
    bool wellFormed = false;
    wirepeer::RequestPacket packet;
};
Record makeRecord(Transport transport, std::vector<unsigned char> raw);

// Decides a sub-request before the table answers it, from the request header and the peer's
// address as received: 0 lets the table answer, any other code is answered with the status.
using RequestCheck = std::function<int(const wirepeer::Request& header, const sockaddr_storage& peer,
                                       const wirepeer::RequestPart& part, std::string& status)>;

class TestFec {
public:
    // offset < 0: the first offset from 0 at which all three ports are free.
    explicit TestFec(const std::string& fecName = "TESTFEC", int offset = -1, const std::string& host = "127.0.0.1");
    ~TestFec();
    TestFec(const TestFec&) = delete;
    TestFec& operator=(const TestFec&) = delete;

    bool listening() const;
    int offset() const;

    void set(const Value& value);  // adds the row, or replaces the one of that device and property
    void setSilent(bool silent);   // records, answers nothing
    void setDelay(int milliseconds);
    void setUnknownCode(int code);  // the code for a property without a row
    void setRequestCheck(RequestCheck check);
    // Whether UDP datagrams are also taken at ::1 (same port).
    bool listeningOnIpv6() const;

    // The stock "SRVSTARTTIME" (INT32) answers this; set at construction.
    std::int32_t startTime() const;

    std::vector<Record> records() const;
    bool waitForRecords(std::size_t count, int timeoutMs) const;
    void clearRecords();
    std::size_t contracts() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A row of any format (a library format number) answered with code.
inline Value row(const std::string& device, const std::string& property, int format, int elements,
                 std::vector<unsigned char> data, int code = 0)
{
    Value v;
    v.device = device;
    v.property = property;
    v.format = format - 512;
    v.elements = elements;
    v.data = std::move(data);
    v.compCode = code;
    return v;
}

// A row of 32-bit integers (little-endian, as the wire carries them) answered with code.
inline Value int32Row(const std::string& property, const std::vector<std::int32_t>& values, int code = 0)
{
    Value row;
    row.property = property;
    row.format = 3;
    row.elements = static_cast<int>(values.size());
    row.data.resize(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i)
        for (int b = 0; b < 4; ++b)
            row.data[i * 4 + b] = static_cast<unsigned char>(static_cast<std::uint32_t>(values[i]) >> (8 * b));
    row.compCode = code;
    return row;
}

} // namespace testfec

#endif

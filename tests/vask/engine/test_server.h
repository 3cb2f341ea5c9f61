#ifndef TESTS_VASK_TEST_SERVER_H
#define TESTS_VASK_TEST_SERVER_H

// The engine test server: a vask server on the library alone, with module TSTEQM (export
// TSTSRV, 100 devices DEV0..DEV99 unless fewer are asked for) and the properties a test
// chooses, serving requests at UDP 9003+o, TCP 8503+o and STREAM 10003+o from a thread of its
// own. Its sockets take every address, as the library's server does, so it starts only in a
// private network namespace whose one interface is loopback. The process's server home is
// the one FEC_HOME names.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsrv {

constexpr const char* moduleName = "TSTEQM";
constexpr const char* exportName = "TSTSRV";
constexpr int moduleDevices = 100;
// The most INT32 values "ECHO" keeps (a read of more gets these first).
constexpr int echoCapacity = 2048;

// What the module answers and counts: "ECHO" gives the INT32 values written last (a write or
// setEchoValues sets them), "CODE" gives chosenCode, "RAMP" (INT32) gives each element its
// index, "STRINGS" (INT32, two) the count of the strings of its STRING or KEYVALUE input and
// their total length (it reads as many strings as the count says), "BODY" an IMAGE (frame
// bytes 1 to 32) or GSPECTRUM (8 floats 0.5, 1.5, ...) output as a native record whose body
// pointer leads to the module's own body; moduleCalls counts every call.
extern std::atomic<int> moduleCalls;
extern std::atomic<int> chosenCode;
// Milliseconds the module waits before it answers a call (0 at first).
extern std::atomic<int> answerDelayMs;
// While set, a call stays in the module, counted but before anything else (the recording of
// its caller too), until it is cleared or 30 s have passed.
extern std::atomic<bool> holdCalls;
void setEchoValues(const std::vector<std::int32_t>& values);
// The user name of the last caller of "ECHO", as the module's GetCallerInfo names it.
std::string lastCallerName();
// The name of the thread that made the module's last call.
std::string lastCallThread();
// The server cycle's state name at the module's last call.
std::string cycleStateSeen();
// The module keeps each call of a property named here as "ACCESS CALLER DEVICE" (the caller
// as GetCallerInfo names it first), in call order.
void recordCalls(const std::string& property);
std::vector<std::string> recordedCalls();

// A property given values answers them instead (formats other than theirs get 2, "illegal
// format"), with code: at device DEVk its values from the k-th on, as many as asked (zeros
// past the end), so that a scalar has one value per device and an array is read whole at
// DEV0; a write (code 0) stores its values there. The values travel as the module holds them,
// little-endian on this host; a structure's (STRUCT, 519) are whole records of the property's
// tag, in the layout this process registered for it.
void setValues(const std::string& property, int format, const std::vector<unsigned char>& bytes, int code = 0);
// Two hexadecimal digits a byte: false for anything else.
bool parseHex(const std::string& hex, std::vector<unsigned char>& bytes);
// The form the program takes: "PROPERTY FORMAT CODE HEX" (HEX: two digits a byte, may be
// empty); false when it is not that.
bool parseValues(const std::string& text);

struct Property {
    Property() = default;
    Property(std::string name, int count, int format, int access, std::string description = "")
        : name(std::move(name)), count(count), format(format), access(access), description(std::move(description))
    {
    }
    std::string name;
    int count = 1;
    int format = 515;  // INT32
    int access = 3;    // read and write
    int arrayType = 0;        // as registered: 16 makes a multi-channel array of `count` devices
    std::string tag;          // the output's structure or bitfield tag, as registered
    std::string description;  // the name when empty
    bool ownThread = false;   // each call runs in a thread of its own
};
// "NAME:COUNT:FORMAT:ACCESS[:ARRAYTYPE][:DESCRIPTION]" (numbers but the description, which is
// any text not a number), as the program takes it.
bool parseProperty(const std::string& text, Property& out);

class TestServer {
public:
    // offset < 0: an offset from 100 at which the server's ports are free now. Either way the
    // offset is one the library's check of an offset keeps (an offset given that the check
    // moves is taken as moved), and offset() tells it.
    explicit TestServer(std::string fecName = "TSTFEC", int offset = -1);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Registers the module and its properties and starts serving: false when it could not.
    bool start(const std::vector<Property>& properties);
    // Before start: a further module of the same kind, with the same properties and devices,
    // under an export name of its own.
    void host(const std::string& exportName, const std::string& moduleName);
    // Before start: the modules' devices DEV0..DEV(count-1), 1 to moduleDevices (at first all).
    void devices(int count);
    // Before start: the port the network globals go to, instead of the system's.
    void globalsPort(int port);
    // Before start: a registration of further modules of the test's own, called after the
    // server's own modules are registered (at start once the services stand) and at each warm
    // restart.
    void registerAlso(std::function<bool()> registration);
    // After start: a warm restart as the system cycle makes it, beside the running server
    // cycle (the contracts flushed, the modules stopped and freed, then registered again by
    // the server's initialisation hook); false when a registration failed. The server takes
    // requests at once afterwards: the refusal of stale requests that follows a flush would
    // only make a test wait.
    bool restartWarm();
    // After start: a network global whose values the server cycle broadcasts from now on,
    // every 100 ms (to the networks of the home's "ipbcast.csv" and the server's globals
    // group): its index, or the negated code.
    int sendGlobal(const std::string& name, int format, const std::vector<unsigned char>& bytes);
    // The server listens on IPv6 (both families) instead of IPv4 alone. The family is the
    // process's: a client of this process started later uses it too, so call this first.
    void useIpv6();
    void stop();
    int offset() const { return offset_; }
    // Active contracts (a served single call's expired one only waits to be asked again),
    // read under the kernel mutex.
    int liveContracts() const;
    // "DEVICE MODE INTERVAL LEVEL" (the transfer-mode word, the polling interval in ms and the
    // client's protocol level) of each client of the live contracts of the property, read
    // under the kernel mutex.
    std::vector<std::string> subscriptions(const std::string& property) const;
    // The access lock of module TSTEQM as the server holds it: "TYPE DURATION START USER" (the
    // duration in seconds, the start in seconds since 1970, the holder's user name).
    std::string accessLock() const;

private:
    void serve();

    std::string fecName_;
    int offset_;
    bool registerModules();
    bool registerFurther();

    std::vector<std::pair<std::string, std::string>> hosted_;  // export, module
    std::vector<Property> properties_;
    std::function<bool()> registerAlso_;
    int devices_ = moduleDevices;
    int globalsPort_ = 0;
    std::deque<std::vector<unsigned char>> globals_;  // the globals' values, for their lifetime
    std::atomic<bool> running_{false};
    std::thread thread_;
};

} // namespace testsrv

#endif

// The engine test server as a program of its own:
//   vask_test_server [--name FEC] [--offset N] [--property NAME:COUNT:FORMAT:ACCESS[:DESCRIPTION]]...
//                    [--record PROPERTY]... [--client] [--host EXPORT:MODULE]... [--family 6]
//                    [--contracts N] [--min-polling MS] [--devices N] [--globals-port N]
//                    [--struct TAG:FORMAT,FORMAT,...]
// --struct registers a structure of one element of each format, 8 bytes apart (a STRING
// field makes it one of variable length), with room for one record.
// --client starts this process's client before the server serves, as a process that calls
// other servers (command "read") must; --contracts sets the contract table's capacity and
// --min-polling the shortest polling interval the server grants.
// It prints "offset N" once it serves (or "error start" and ends with 1), then answers the
// command lines it reads on standard input until "quit" or the end of the input:
// "contracts" gives the number of live contracts, "calls" the module's calls so far, "code N"
// makes property CODE answer N, "delay N" makes the module wait N ms before each answer,
// "recorded" the calls of the recorded properties so far, one line "ACCESS CALLER DEVICE;..."
// (empty without calls), "values PROPERTY FORMAT CODE HEX" the values the property answers from
// now on ("ok"), "subscriptions PROPERTY" the live subscriptions of the property, one line
// "DEVICE MODE INTERVAL LEVEL;..." (empty without any), "global NAME FORMAT HEX" the index of a
// network global the server broadcasts from now on (or the negated code), "read ADDRESS
// PROPERTY" the code of a read without data this process makes of another server (time-out
// 2 s), "echo V,V,..." sets the INT32 values "ECHO" answers (the reply is their number), "lock"
// the module's access lock, "TYPE DURATION START USER", "mask DEVICE MASK" the code of setting
// the device's mask (decimal or 0x hexadecimal).
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_server.h"
#include "vask/client_start.h"
#include "vask/client_sync.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_server.h"
#include "vask/syslib_mutex.h"

namespace {

std::string joined(const std::vector<std::string>& calls)
{
    std::string text;
    for (const std::string& call : calls)
        text += (text.empty() ? "" : ";") + call;
    return text;
}

// "ADDRESS PROPERTY"
int readOf(const std::string& call)
{
    const std::size_t space = call.find(' ');
    if (space == std::string::npos)
        return -1;
    return ExecLinkEx(call.substr(0, space).c_str(), call.c_str() + space + 1, nullptr, nullptr, 1, 2000);
}

// "V,V,..."
std::size_t setEcho(const std::string& list)
{
    std::vector<std::int32_t> values;
    std::istringstream fields(list);
    for (std::string field; std::getline(fields, field, ',');)
        values.push_back(static_cast<std::int32_t>(std::strtol(field.c_str(), nullptr, 10)));
    testsrv::setEchoValues(values);
    return values.size();
}

// "NAME FORMAT HEX"
int globalOf(testsrv::TestServer& server, const std::string& text)
{
    std::istringstream fields(text);
    std::string name, hex;
    int format = 0;
    std::vector<unsigned char> bytes;
    if (!(fields >> name >> format >> hex) || !testsrv::parseHex(hex, bytes))
        return -20;
    return server.sendGlobal(name, format, bytes);
}

// "TAG:FORMAT,FORMAT,...": false when it is not that or the registry refuses it.
bool registerStruct(const std::string& text)
{
    const std::size_t colon = text.find(':');
    if (colon == 0 || colon == std::string::npos)
        return false;
    const std::string tag = text.substr(0, colon);
    std::istringstream formats(text.substr(colon + 1));
    int offset = 0;
    for (std::string format; std::getline(formats, format, ','); offset += 8) {
        const std::string field = "f" + std::to_string(offset / 8);
        if (AddFieldToStruct(tag.c_str(), offset, 1, std::atoi(format.c_str()), field.c_str()) != 0)
            return false;
    }
    return offset > 0 && SealTaggedStruct(tag.c_str(), offset, 1) == 0;
}

// "DEVICE MASK"
int maskOf(const std::string& text)
{
    std::istringstream fields(text);
    std::string device, mask;
    if (!(fields >> device >> mask))
        return -20;
    // The server cycle reads the masks under the kernel mutex; this thread writes them as a
    // module's own thread would, under it too.
    if (WaitForMutex(hSystemKernelMutex, -1) != 0)
        return -85;
    const int result = SetDeviceMask(testsrv::moduleName, device.c_str(),
                                     static_cast<std::uint32_t>(std::strtoul(mask.c_str(), nullptr, 0)));
    ReleaseSystemMutex(hSystemKernelMutex);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    std::string name = "TSTFEC";
    int offset = -1;
    std::vector<testsrv::Property> properties;
    bool client = false;
    std::vector<std::pair<std::string, std::string>> hosted;
    bool ipv6 = false;
    int devices = testsrv::moduleDevices;
    int globalsPort = 0;
    for (int i = 1; i < argc; i += 2) {
        if (std::strcmp(argv[i], "--client") == 0) {
            client = true;
            --i;
        } else if (i + 1 == argc) {
            break;
        } else if (std::strcmp(argv[i], "--name") == 0) {
            name = argv[i + 1];
        } else if (std::strcmp(argv[i], "--offset") == 0) {
            offset = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--property") == 0) {
            testsrv::Property p;
            if (!testsrv::parseProperty(argv[i + 1], p)) {
                std::cout << "error property " << argv[i + 1] << std::endl;
                return 1;
            }
            properties.push_back(p);
        } else if (std::strcmp(argv[i], "--record") == 0) {
            testsrv::recordCalls(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--host") == 0) {
            const std::string text = argv[i + 1];
            const std::size_t colon = text.find(':');
            if (colon == 0 || colon == std::string::npos || colon + 1 == text.size()) {
                std::cout << "error host " << text << std::endl;
                return 1;
            }
            hosted.emplace_back(text.substr(0, colon), text.substr(colon + 1));
        } else if (std::strcmp(argv[i], "--struct") == 0) {
            if (!registerStruct(argv[i + 1])) {
                std::cout << "error struct " << argv[i + 1] << std::endl;
                return 1;
            }
        } else if (std::strcmp(argv[i], "--globals-port") == 0) {
            globalsPort = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--devices") == 0) {
            devices = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--family") == 0) {
            ipv6 = std::strcmp(argv[i + 1], "6") == 0;
        } else if (std::strcmp(argv[i], "--contracts") == 0) {
            SetContractListCapacity(std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--min-polling") == 0) {
            SetMinimumAllowedPollingInterval(std::atoi(argv[i + 1]));
        }
    }
    testsrv::TestServer server(name, offset);
    for (const auto& [exported, module] : hosted)
        server.host(exported, module);
    server.devices(devices);
    server.globalsPort(globalsPort);
    if (ipv6)
        server.useIpv6();
    if ((client && initClient() != 0) || !server.start(properties)) {
        std::cout << "error start" << std::endl;
        return 1;
    }
    std::cout << "offset " << server.offset() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit")
            break;
        if (line == "contracts")
            std::cout << server.liveContracts() << std::endl;
        else if (line == "calls")
            std::cout << testsrv::moduleCalls.load() << std::endl;
        else if (line == "lock")
            std::cout << server.accessLock() << std::endl;
        else if (line == "recorded")
            std::cout << joined(testsrv::recordedCalls()) << std::endl;
        else if (line.rfind("read ", 0) == 0)
            std::cout << readOf(line.substr(5)) << std::endl;
        else if (line.rfind("subscriptions ", 0) == 0)
            std::cout << joined(server.subscriptions(line.substr(14))) << std::endl;
        else if (line.rfind("global ", 0) == 0)
            std::cout << globalOf(server, line.substr(7)) << std::endl;
        else if (line.rfind("values ", 0) == 0)
            std::cout << (testsrv::parseValues(line.substr(7)) ? "ok" : "error values") << std::endl;
        else if (line.rfind("mask ", 0) == 0)
            std::cout << maskOf(line.substr(5)) << std::endl;
        else if (line.rfind("delay ", 0) == 0)
            std::cout << (testsrv::answerDelayMs = std::atomic_int(std::atoi(line.c_str() + 6)).load()) << std::endl;
        else if (line.rfind("echo ", 0) == 0)
            std::cout << setEcho(line.substr(5)) << std::endl;
        else if (line.rfind("code ", 0) == 0)
            std::cout << (testsrv::chosenCode = std::atoi(line.c_str() + 5)) << std::endl;
        else
            std::cout << "error command" << std::endl;
    }
    server.stop();
    return 0;
}

// The engine test server as a program of its own:
//   vask_test_server [--name FEC] [--offset N] [--property NAME:COUNT:FORMAT:ACCESS]...
//                    [--host EXPORT:MODULE]... [--family 6]
// It prints "offset N" once it serves (or "error start" and ends with 1), then answers the
// command lines it reads on standard input until "quit" or the end of the input:
// "contracts" gives the number of live contracts, "calls" the module's calls so far, "code N"
// makes property CODE answer N.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "test_server.h"

int main(int argc, char** argv)
{
    std::string name = "TSTFEC";
    int offset = -1;
    std::vector<testsrv::Property> properties;
    std::vector<std::pair<std::string, std::string>> hosted;
    bool ipv6 = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--name") == 0) {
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
        } else if (std::strcmp(argv[i], "--host") == 0) {
            const std::string text = argv[i + 1];
            const std::size_t colon = text.find(':');
            if (colon == 0 || colon == std::string::npos || colon + 1 == text.size()) {
                std::cout << "error host " << text << std::endl;
                return 1;
            }
            hosted.emplace_back(text.substr(0, colon), text.substr(colon + 1));
        } else if (std::strcmp(argv[i], "--family") == 0) {
            ipv6 = std::strcmp(argv[i + 1], "6") == 0;
        }
    }
    testsrv::TestServer server(name, offset);
    for (const auto& [exported, module] : hosted)
        server.host(exported, module);
    if (ipv6)
        server.useIpv6();
    if (!server.start(properties)) {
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
        else if (line.rfind("code ", 0) == 0)
            std::cout << (testsrv::chosenCode = std::atoi(line.c_str() + 5)) << std::endl;
        else
            std::cout << "error command" << std::endl;
    }
    server.stop();
    return 0;
}

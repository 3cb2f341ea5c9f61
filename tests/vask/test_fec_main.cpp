// The test front end as a program of its own, for tests that kill and restart it:
//   vask_test_fec [--name FEC] [--offset N]
// It prints "offset N" once it listens (or "error ports busy" and ends with 1), then runs the
// command lines it reads on standard input until "quit" or the end of the input.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "test_fec.h"
#include "test_fec_commands.h"

int main(int argc, char** argv)
{
    std::string name = "TESTFEC";
    int offset = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--name") == 0)
            name = argv[i + 1];
        else if (std::strcmp(argv[i], "--offset") == 0)
            offset = std::atoi(argv[i + 1]);
    }
    testfec::TestFec fec(name, offset);
    if (!fec.listening()) {
        std::cout << "error ports busy" << std::endl;
        return 1;
    }
    std::cout << "offset " << fec.offset() << std::endl;
    std::string line;
    bool quit = false;
    while (!quit && std::getline(std::cin, line))
        std::cout << testfec::runCommand(fec, line, quit) << std::flush;
    return 0;
}

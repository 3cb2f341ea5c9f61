#ifndef TESTS_VASK_SERVER_LISTINGS_FIXTURE_H
#define TESTS_VASK_SERVER_LISTINGS_FIXTURE_H

// A server process whose console answers in the foreground: each test reads what its get
// lines printed. Module KLYEQM is registered unless a test says otherwise, so the module
// listings answer.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "srvdbase_test_support.h"
#include "vask/srvdbase_exports.h"
#include "vask/ttycmd.h"

class ServerListings : public ServerRegistry {
protected:
    void SetUp() override
    {
        ServerRegistry::SetUp();
        foregroundTTY = 1;
        if (registersModule) {
            ASSERT_EQ(RegisterExport("/PROD[RF]/KLY", "KLYEQM", 4), 0);
        }
    }
    void TearDown() override
    {
        foregroundTTY = 0;
        ServerRegistry::TearDown();
    }

    // What a console line printed; its result into result.
    static std::string run(const char* line, int* result = nullptr)
    {
        testing::internal::CaptureStdout();
        const int code = InterpretCommand(line);
        if (result != nullptr)
            *result = code;
        return testing::internal::GetCapturedStdout();
    }

    // The printed lines without their prompts.
    static std::vector<std::string> lines(const std::string& printed)
    {
        std::vector<std::string> out;
        std::istringstream in(printed);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line[0] == '>')
                line.erase(0, 1);
            out.push_back(line);
        }
        while (!out.empty() && out.back().empty())
            out.pop_back();
        return out;
    }

    static bool contains(const std::string& text, const std::string& part)
    {
        return text.find(part) != std::string::npos;
    }

    bool registersModule = true;
};

#endif

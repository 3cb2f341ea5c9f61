#ifndef TESTS_VASK_CONSOLE_FIXTURE_H
#define TESTS_VASK_CONSOLE_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "vask/ttycmd.h"

// Console output reaches standard output in the foreground; each test reads what its lines
// printed there.
class Console : public ::testing::Test {
protected:
    void SetUp() override { foregroundTTY = 1; }
    void TearDown() override { foregroundTTY = 0; }

    // The line's result and everything printed while it ran.
    static std::string run(const char* line, int* result = nullptr)
    {
        testing::internal::CaptureStdout();
        const int code = InterpretCommand(line);
        if (result != nullptr)
            *result = code;
        return testing::internal::GetCapturedStdout();
    }

    static bool contains(const std::string& text, const std::string& part)
    {
        return text.find(part) != std::string::npos;
    }
};

constexpr const char* syntaxHint = "\n>Syntax: set name = value or get name\n>";

#endif

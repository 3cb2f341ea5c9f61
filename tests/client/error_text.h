#ifndef KAVRO_TESTS_ERROR_TEXT_H
#define KAVRO_TESTS_ERROR_TEXT_H

// The message of what a call throws, for comparing whole messages in one expectation.

#include <exception>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kavro/Error.h"

// Only a kavro::Error counts; any other exception escapes and fails the test.
template <typename Call>
std::string error_text(Call&& call)
{
    try {
        call();
    } catch (const kavro::Error& e) {
        return e.what();
    }
    return "<no kavro::Error thrown>";
}

// Any standard exception counts.
template <class F>
std::string message_of(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

// Runs call and checks that it throws kavro::ErrorCode with this code and text.
inline void expect_error(const std::function<void()>& call, int code, const std::string& text)
{
    try {
        call();
        ADD_FAILURE() << "no error, expected " << code << " \"" << text << "\"";
    } catch (const kavro::ErrorCode& error) {
        EXPECT_EQ(error.get_error_code(), code) << error.what();
        EXPECT_EQ(std::string(error.what()), text);
    }
}

#endif

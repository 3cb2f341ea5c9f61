#ifndef KAVRO_TESTS_ERROR_TEXT_H
#define KAVRO_TESTS_ERROR_TEXT_H

// The message of what a call throws, for comparing whole messages in one expectation.

#include <exception>
#include <string>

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

#endif

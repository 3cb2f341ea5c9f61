#ifndef KAVRO_ERROR_H
#define KAVRO_ERROR_H

#include <stdexcept>
#include <string>

#include "kavro/eq_errors.h"

namespace kavro {

// Exception of the newer client code; messages are usually joined with tovel::cat.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    explicit Error(const char* message) : std::runtime_error(message) {}
    ~Error() override = default;

    virtual std::string get_message() const { return what(); }
};

// An Error that also carries a client error code. The message does not repeat the code.
class ErrorCode : public Error {
public:
    ErrorCode(eq_errors code, const std::string& message) : Error(message), code_(code) {}
    ErrorCode(int code, const std::string& message)
        : Error(message), code_(static_cast<eq_errors>(code)) {}
    ~ErrorCode() override = default;

    virtual eq_errors get_error_code() const { return code_; }

private:
    eq_errors code_;
};

} // namespace kavro

#endif

// A small tour of the client library built so far: error texts and time stamps.
#include <cstdio>
#include <iostream>

#include "kavro/Timestamp.h"
#include "kavro/eq_errors.h"

int main()
{
    std::cout << "kavro client library demo\n";
    for (int code : {0, 104, 119, 1008, 12})
        std::printf("error %4d: %s\n", code, get_error_string(code));

    const kavro::Timestamp now = kavro::Timestamp::now();
    auto [seconds, micros] = now.get_seconds_and_microseconds_since_epoch();
    std::cout << "now: " << now << " ns = " << seconds << " s + " << micros << " us\n";
    return 0;
}

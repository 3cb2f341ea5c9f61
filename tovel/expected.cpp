/*
 * Defines the exception for bad expected access and its throwing helper.
 */
#include "tovel/expected.h"

namespace tovel {

bad_expected_access::bad_expected_access() : std::logic_error("bad expected access") {}

void throw_bad_expected_access()
{
    throw bad_expected_access();
}

} // namespace tovel

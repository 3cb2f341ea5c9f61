/*
 * Defines the exception for bad optional access and its throwing helper.
 */
#include "tovel/optional.h"

namespace tovel {

bad_optional_access::bad_optional_access() : std::logic_error("bad optional access") {}

void throw_bad_optional_access()
{
    throw bad_optional_access();
}

} // namespace tovel

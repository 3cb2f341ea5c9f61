/*
 * Defines the text of the variant access exception and its throwing helper.
 */
#include "tovel/variant.h"

namespace tovel {

const char* bad_variant_access::what() const noexcept
{
    return "bad_variant_access";
}

void throw_bad_variant_access()
{
    throw bad_variant_access();
}

} // namespace tovel

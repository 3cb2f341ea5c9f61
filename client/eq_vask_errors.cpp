// The error of a vask call as the bridge reports it.

#include <algorithm>
#include <iterator>
#include <string>

#include "eq_vask_convert.h"
#include "kavro/eq_data.h"
#include "kavro/eq_errors.h"
#include "vask/errlist.h"

namespace {

// Codes after which the connection is not to be used again: names, addresses and links
// that are gone, the library out of resources, and the transport failing.
constexpr int connection_lost_codes[] = {8,  32, 35, 36, 39,  49,  55,  64,  65,  75,
                                         77, 85, 87, 94, 98, 106, 108, 109, 110, 183};

bool means_connection_lost(int code)
{
    return std::find(std::begin(connection_lost_codes), std::end(connection_lost_codes), code) !=
           std::end(connection_lost_codes);
}

} // namespace

bool vask_link_error(EqData& out, int code, const char* call)
{
    out.init();
    if (code == 0) {
        out.error(0, "");
        return false;
    }
    const std::string text = std::string(call != nullptr ? call : "") + ": " + cc2str(code);
    out.xerror(vask_error, code, text);
    return means_connection_lost(code);
}

// Replay settings of the directory entries fuzz target.

#include "fuzz_replay.h"
#include "ldap_entries_fuzz.h"

namespace {

bool isReadResult(const fuzz_replay::Bytes& input)
{
    return ldap_entries_fuzz::feed(input.data(), input.size()) > 0;
}

} // namespace

fuzz_replay::Target fuzz_replay::target()
{
    Target target;
    // Line and field breaks, blanks, signs, digits, the EPICS markers and high bytes.
    target.replacements = {0x00, '\n', ':', ' ', '-', '0', '9', '.', '_', '@', 0xff};
    target.valid_seed_name = "result";
    target.is_valid_seed = isReadResult;
    return target;
}

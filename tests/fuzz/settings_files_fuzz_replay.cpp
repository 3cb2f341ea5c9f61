// Replay settings of the settings file fuzz target.

#include "fuzz_replay.h"
#include "settings_files_fuzz.h"

namespace {

bool restoresTheNumber(const fuzz_replay::Bytes& input)
{
    return settings_files::restore(input.data(), input.size());
}

} // namespace

fuzz_replay::Target fuzz_replay::target()
{
    Target target;
    // Separators, quotes, comment marks and the unnamed slot's '#', the companion file's '<',
    // blanks, line ends, a digit, a sign, a control and a high byte.
    target.replacements = {',', '"', '%', ';', '#', '<', ' ', '\n', '3', '-', 0x00, 0x80};
    target.valid_seed_name = "settings file";
    target.is_valid_seed = restoresTheNumber;
    return target;
}

// Replay settings of the CSV file readers' fuzz target.

#include "csv_files_fuzz.h"
#include "fuzz_replay.h"

namespace {

bool takesARow(const fuzz_replay::Bytes& input)
{
    return csv_files::read(input.data(), input.size());
}

} // namespace

fuzz_replay::Target fuzz_replay::target()
{
    Target target;
    // The characters the readers react to: separators, quotes, comment marks, blanks, line
    // ends, a number's sign and prefix, a control and a high byte.
    target.replacements = {',', '"', '%', ';', '#', ' ', '\t', '\n', '\r', '-', 'x', 0x00, 0x80};
    target.valid_seed_name = "file";
    target.is_valid_seed = takesARow;
    return target;
}

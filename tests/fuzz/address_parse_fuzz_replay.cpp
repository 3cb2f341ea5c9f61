// Replay settings of the address fuzz target.

#include "fuzz_replay.h"

fuzz_replay::Target fuzz_replay::target()
{
    // The bytes the address grammar reacts to: the text/relative split, separators of each
    // kind, prefix and cycle markers, merge substitutions, and a digit and a sign.
    Target target;
    target.replacements = {0x00, '/', ' ', 0x7f, 0x80, 0xff, ':', '^', '$', '.', '-', '9'};
    return target;
}

// interim: ring summaries come with the history read-back; until then a summary record's
// long-term write fails with "not implemented".

#include "vask/hstlib.h"

// interim: ring summaries come with the history read-back.
int getRBSummary(HistoryRecord*, int, void*)
{
    return 38;
}

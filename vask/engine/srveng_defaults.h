#ifndef VASK_SRVENG_DEFAULTS_H
#define VASK_SRVENG_DEFAULTS_H

// The output a request for the default format gets: the property's own.

#include "vask/srveng_tables.h"

// Fills the header's output format, size and tag: 0; 66 no header; 86 unknown module; 36
// unknown property; 121 (redirection text), 157 or 167 (the tag) in redirection (192 bytes);
// 62 for a structure; 104 a failed redirection hook, or the hook's code.
int GetDefaultFormatAndSize(ContractHeader* header, char* redirection);

#endif

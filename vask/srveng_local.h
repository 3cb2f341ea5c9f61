#ifndef VASK_SRVENG_LOCAL_H
#define VASK_SRVENG_LOCAL_H

// interim: the least of the server engine's contract handling that a call to a module of this
// process needs; the server engine replaces these with its own contracts.

#include "vask/syslib_formats.h"

struct ExportListItem;
struct PropertyListStruct;

struct LocalContract {
    ExportListItem* module;
    PropertyListStruct* entry;
    char device[64 + 1];
    char property[64 + 1];
    DTYPE* output;  // null: no output
    DTYPE* input;   // null: no input
    int access;
};

// One call into the module; a good write saves the property's stored values.
int doContract(LocalContract* contract);
// The output length in bytes the module asked for with a coercion code.
int renegotiateContract(LocalContract* contract, int code);

#endif

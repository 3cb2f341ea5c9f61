#include "syslib_neighbours.h"

// The server's name (set by the server identity) and whether this process is itself the
// equipment or the group name server (set by the name-server client and the identity).
char gFecName[16 + 1] = "";
int gIsEquipmentNameServer = 0;
int gIsGroupNameServer = 0;


#ifndef VASK_CLIENT_LISTINGS_H
#define VASK_CLIENT_LISTINGS_H

// The listings of the connection table: the public rows for the server's stock property,
// the text list for callers, and the console listings.

#include "vask/client_contbl.h"

// Copies the persistent links (not CANCEL, plain REGISTER or plain SINGLE) into at most
// *count rows; *count becomes the number filled. 0; 20 null arguments; 132 table busy.
int GetConnectionTable(CONTBLr4* rows, int* count);
// One line per active link, each ended by a newline. 0; 20 null buffer or size below 256;
// 132 table busy.
int GetConnectionList(char* buffer, int size);
// One line of the list (at most 256 bytes with the terminator) with the key left-aligned in
// width characters (40 when 0 or less); split puts the rest on a second line. 0; 63 id
// outside the table; 58 empty slot.
int getLinkOutputStatus(int link, char* buffer, int width, int split);
int getMaxLinkKeyStrLen();

// Console listings.
int dumpConnectionList();
int dumpConnectionStats(int link);
int dumpConnectionGroups();
int dumpRedirectionList();

#endif

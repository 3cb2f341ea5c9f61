#ifndef VASK_SRVDBASE_CONFIG_H
#define VASK_SRVDBASE_CONFIG_H

// Where the server's configuration comes from: the CSV files, "fec.xml", or code.

#include "vask/dbtools_xml.h"

extern XMLList* gFecInfoList;     // the records of "fec.xml", kept for the whole run
extern int fecXmlDone;            // "fec.xml" was tried (read at most once) or ignored
extern int isUsingXMLFecDatabase; // -1 once "fec.xml" was read: configuration reads go to it
extern int gVaskConfigurationCoded;  // -1: the configuration is compiled in, no file is read

// The record list of "fec.xml" in the server home, read at its first call: null when the file
// is missing or unreadable (not tried again).
XMLList* getFecInfoList();

#endif

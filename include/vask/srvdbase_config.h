#ifndef VASK_SRVDBASE_CONFIG_H
#define VASK_SRVDBASE_CONFIG_H

// Where the server's configuration comes from: the CSV files, "fec.xml", or code; and what
// the server learns from it (its identity from "fecid.csv", its modules from "exports.csv").

#include "vask/dbtools_xml.h"

struct ExportListItem;
struct PropertyListStruct;
struct PropertyRange;

extern XMLList* gFecInfoList;     // the records of "fec.xml", kept for the whole run
extern int fecXmlDone;            // "fec.xml" was tried (read at most once) or ignored
extern int isUsingXMLFecDatabase; // -1 once "fec.xml" was read: configuration reads go to it
extern int gVaskConfigurationCoded;  // -1: the configuration is compiled in, no file is read
extern int seekAlternateExportsFile; // -1 once reading the exports failed

// The record list of "fec.xml" in the server home, read at its first call: null when the file
// is missing or unreadable (not tried again).
XMLList* getFecInfoList();

// Takes the server's name, context and settings from the first fitting row of "fec.xml" or
// "fecid.csv": 0 (also when a name was accepted before), 56 no row fits, or the reader's code.
int getFecName();
// Registers every row of the exports file (server home, or first the module's directory when
// localName is given) as module and property: 0, 38, 42, 74, or the reader's code.
int getRegisteredExports(const char* fileName, const char* localName);
// Keeps the first non-empty master and slave master server-wide and gives them to the
// module (none: only kept).
void setFailoverConfigInExportList(ExportListItem* item, const char* master, const char* slaveMaster);

// "[0:100 mA!LOG][hplot=TD][url=...]text" into description, url, range and xRange; text is
// cut up.
void ParsePropertyDescription(char* text, PropertyListStruct* entry);
// "[min:max][units][!plot]" into the range; text is cut up.
void parseEgu(PropertyRange* range, char* text);

// The offset to use: moved off the multicast port; a negative one or one above 55500 ends
// the process (status 1) unless gDieAnotherDay is set, which is then cleared.
int validatePortOffset(int offset);
// The port offset that "fecmf.csv" of the address cache gives the FEC (the latest start wins);
// without one the largest offset there + 1, or -56 once the server runs; 1 without the file,
// -20 without a name.
int GetPortOffset(const char* fecName);

#endif

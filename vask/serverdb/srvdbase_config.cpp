/*
 * Loads fec.xml on first request into one list for the whole process, unless that load was ruled
 * out before; fecXmlDone records that either has happened.
 */
#include "vask/srvdbase_config.h"

#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"

XMLList* gFecInfoList = nullptr;
int fecXmlDone = 0;
int isUsingXMLFecDatabase = 0;
int gVaskConfigurationCoded = 0;

XMLList* getFecInfoList()
{
    if (fecXmlDone)
        return gFecInfoList;
    // Set ahead of the read, so a failed load is not tried again.
    fecXmlDone = -1;
    XMLList* list = XMLListCreate();
    if (list == nullptr)
        return nullptr;
    if (XMLReadFile(fecDbPath, "fec.xml", list) != 0) {
        freeFecListMemory(list);
        return nullptr;
    }
    gFecInfoList = list;
    isUsingXMLFecDatabase = -1;
    return gFecInfoList;
}

int IgnoreFecXmlDatabase()
{
    if (fecXmlDone)
        return 135;
    feclogEx(0, "ignoring fec.xml database");
    fecXmlDone = -1;
    return 0;
}

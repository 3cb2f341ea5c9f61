// The bytes of a "fec.xml" file: the scanner builds what it can, the builders turn every FEC
// and module of the tree into rows, and everything is freed again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../../vask/dbtools_xml_internal.h"

namespace {

// A count and its rows; a refusal only where the builder may refuse the tree.
template <typename Row>
void build(int count, Row* rows, int refusal = 0)
{
    if ((count < 0 && count != refusal) || (count > 0) != (rows != nullptr))
        std::abort();
    std::free(rows);
}

void buildModule(XMLList* list, const char* fec, const char* module)
{
    ExportInfoRecord* exports = nullptr;
    // An empty module name asks for the only module of the FEC.
    build(populateXIS(fec, module, list, &exports), exports, -164);
    DeviceFileRecord* devices = nullptr;
    build(populateDEVIS(fec, module, list, &devices), devices);
    AlarmInfoRow* definitions = nullptr;
    build(populateADS(fec, module, list, &definitions), definitions);
    NameListEntry* names = nullptr;
    build(populateNameList(list, fec, module, nullptr, nullptr, "nets_allowed", &names), names);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 1 << 20)
        return 0;
    std::vector<char> bytes(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
    XMLList* list = XMLListCreate();
    xmlScan(bytes.data(), bytes.size(), list);

    FecIdRecord* fecs = nullptr;
    const int count = populateFIDS(list, &fecs);
    if (count != list->count)
        std::abort();
    for (int i = 0; i < count; ++i) {
        char fec[16 + 1] = {};
        std::memcpy(fec, fecs[i].fecName, 16);
        AlarmWatchRow* watches = nullptr;
        build(populateAWS(fec, list, &watches), watches);
        HistoryInfoRow* histories = nullptr;
        build(populateHRS(fec, list, &histories), histories);
        AliasRecord* aliases = nullptr;
        build(populateAIS(fec, list, &aliases), aliases);
        const XmlFecRecord* record = xmlFindFec(list, fec);
        xmlForEach<const XmlEqmRecord>(record->eqms, [&](const XmlEqmRecord& eqm) {
            char module[8 + 1] = {};
            std::memcpy(module, eqm.name, 8);
            buildModule(list, fec, module);
        });
    }
    std::free(fecs);
    freeFecListMemory(list);
    return 0;
}

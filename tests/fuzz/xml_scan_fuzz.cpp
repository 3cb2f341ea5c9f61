// The bytes of a "fec.xml" file: the scanner builds what it can, the builders turn every FEC
// and module of the tree into rows, and everything is freed again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/dbtools_xml_internal.h"

namespace {

// Runs a builder: a count and its rows, a refusal only where the builder may refuse the tree.
template <typename Row, typename Builder>
void build(Builder builder, int refusal = 0)
{
    Row* rows = nullptr;
    const int count = builder(&rows);
    if ((count < 0 && count != refusal) || (count > 0) != (rows != nullptr))
        std::abort();
    std::free(rows);
}

void buildModule(XMLList* list, const char* fec, const char* module)
{
    // An empty module name asks for the only module of the FEC.
    build<ExportInfoRecord>([&](ExportInfoRecord** rows) { return populateXIS(fec, module, list, rows); }, -164);
    build<DeviceFileRecord>([&](DeviceFileRecord** rows) { return populateDEVIS(fec, module, list, rows); });
    build<AlarmInfoRow>([&](AlarmInfoRow** rows) { return populateADS(fec, module, list, rows); });
    build<NameListEntry>([&](NameListEntry** rows) {
        return populateNameList(list, fec, module, nullptr, nullptr, "nets_allowed", rows);
    });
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
        build<AlarmWatchRow>([&](AlarmWatchRow** rows) { return populateAWS(fec, list, rows); });
        build<HistoryInfoRow>([&](HistoryInfoRow** rows) { return populateHRS(fec, list, rows); });
        build<AliasRecord>([&](AliasRecord** rows) { return populateAIS(fec, list, rows); });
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

// "NHISTORIES", "HISTORIES" and "ADDHISTORY": the module's local history records, counted,
// listed by name or as "HRSr4" records, and added at run time.

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "serverdb/srvdbase_neighbours.h"
#include "srvquery_alarms_common.h"
#include "srvquery_access_bits.h"
#include "vask/hstlib.h"
#include "vask/srvdbase_properties.h"
#include "srveng_handlers.h"
#include "vask/srveng_stock.h"
#include "vask/srveng_tables.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::codes;
using namespace vask::srvquery;
namespace fmt = vask::fmt;

namespace {


// "HRSr4" as the structure registry lays it out.
struct HistoryRecordInfo {
    // Neither name needs a terminator: one of 64 characters fills its field, so readers must bound
    // their length.
    char property[64];
    char device[64];
    std::int32_t dataSize;
    std::int32_t dataFormat;
    std::int32_t pollingRate;
    std::int32_t archiveRate;
    std::int32_t depthShort;
    // A packed code: months in the low 16 bits and days above them, so 2 months and 5 days give 5
    // * 65536 + 2 = 327682. A negative depth is passed on unpacked.
    std::int32_t depthLong;
    std::int32_t heartbeat;
    float tolerancePct;
    float toleranceAbs;
};
// Two names of 64 bytes and nine members of 4 bytes make 164 without padding. Records are copied
// to and from callers as raw bytes, so a changed member would break the exchange.
static_assert(sizeof(HistoryRecordInfo) == 164, "HRSr4 is 164 bytes");

// At most six characters are compared, since a module name may fill its field without a
// terminator.
bool ofModule(const HistoryRecord& r, const ContractHeader& h)
{
    return std::strncmp(r.eqm, h.eqm, 6) == 0;
}

// A text input of at most 64 characters into name (65 bytes, terminated): 0 or the code.
int inputName(const ContractHeader& h, const void* dataIn, char* name)
{
    const int length = getStringFormatLength(h.inputFormat, h.inputSize, 64);
    // A negative length is an error code with its sign turned, so it is turned back for the
    // caller.
    if (length < 0)
        return -length;
    if (dataIn == nullptr)
        return cc_argument_list_error;
    // Clearing all 65 bytes first leaves a terminator behind even a name of 64 characters.
    std::memset(name, 0, 64 + 1);
    std::memcpy(name, dataIn, static_cast<std::size_t>(std::min(length, 64)));
    return 0;
}

// The width in bytes of one listed name; 0 marks a format that is no name format, which
// historyRecordsQuery refuses.
int nameWidth(int formatByte)
{
    switch (formatByte) {
    case fmt::base(fmt::name16): return 16;
    case fmt::base(fmt::name32): return 32;
    case fmt::base(fmt::name64): return 64;
    default: return 0;
    }
}

HistoryRecordInfo infoOf(const HistoryRecord& r)
{
    HistoryRecordInfo info{};
    std::memcpy(info.property, r.property, sizeof info.property);
    std::memcpy(info.device, r.device, sizeof info.device);
    info.dataSize = r.dataSize;
    // The table keeps the format without its offset, while the record shows the full format
    // number.
    info.dataFormat = r.dataFormat + fmt::byte_offset;
    info.pollingRate = r.pollingRate;
    info.archiveRate = r.archiveRate;
    info.depthShort = r.depthShort;
    // The registration's code: months, and the days above them.
    info.depthLong = r.depthLong < 0 ? r.depthLong : r.depthLong | std::max(r.depthLongDays, 0) << 16;
    info.heartbeat = r.heartbeat;
    info.tolerancePct = r.tolerancePct;
    info.toleranceAbs = r.toleranceAbs;
    return info;
}

// What "ADDHISTORY" registers.
struct Addition {
    // The names are zeroed and one byte longer than the record's fields, so a full copy of 64
    // bytes stays terminated.
    char property[64 + 1] = "";
    char device[64 + 1] = "";
    int dataSize = 0;
    int format = 0;
    HistorySpec spec = defaultHSpec;
};

int additionFromRecord(const ContractHeader& h, const void* dataIn, Addition& a)
{
    // The size counts bytes and exactly one record is taken: 100 bytes fail here, while 0 or 328
    // bytes pass this test and fail the next as zero or two records.
    if (h.inputSize % static_cast<int>(sizeof(HistoryRecordInfo)) != 0)
        return cc_illegal_read_write;
    if (h.inputSize / static_cast<int>(sizeof(HistoryRecordInfo)) != 1)
        return cc_dimension_error;
    if (dataIn == nullptr)
        return cc_argument_list_error;
    HistoryRecordInfo info{};
    std::memcpy(&info, dataIn, sizeof info);
    std::memcpy(a.property, info.property, sizeof info.property);
    std::memcpy(a.device, info.device, sizeof info.device);
    a.dataSize = info.dataSize;
    a.format = info.dataFormat;
    // The record has nothing for the last two members of the specification, so they are null.
    a.spec = HistorySpec{info.pollingRate, info.archiveRate, info.depthShort, info.depthLong, info.heartbeat,
                         info.tolerancePct, info.toleranceAbs, nullptr, nullptr};
    return 0;
}

// Only the property is named by the input. The device comes from the request, size and format from
// the property's registered output, and the specification stays at defaultHSpec.
int additionFromName(const ContractHeader& h, const void* dataIn, Addition& a)
{
    if (const int cc = inputName(h, dataIn, a.property); cc != 0)
        return cc;
    std::memcpy(a.device, h.device, sizeof h.device);
    char module[6 + 1] = "";
    std::memcpy(module, h.eqm, 6);
    const PropertyListStruct* p = GetPropertyListStruct(module, a.property, a.device);
    if (p == nullptr)
        return cc_illegal_property;
    a.dataSize = static_cast<int>(p->sizeOut);
    a.format = p->formatOut;
    return 0;
}

} // namespace

int nhistoryRecordsQuery(Contract* contract, void*, void* dataOut)
{
    touchStkMetaData(contract);
    const ContractHeader& h = contract->header;
    int count = 0;
    for (int i = 0; hstTbl != nullptr && i < nHistoryRecords; ++i)
        if (ofModule(hstTbl[i], h))
            ++count;
    return T_numQuery(&h, dataOut, count);
}

int historyRecordsQuery(Contract* contract, void* dataIn, void* dataOut)
{
    if (dataOut == nullptr)
        return cc_argument_list_error;
    touchStkMetaData(contract);
    const ContractHeader& h = contract->header;
    char filter[64 + 1] = "";
    const bool filtered = h.inputSize != 0 && h.inputFormat != fmt::base(fmt::null);
    if (filtered)
        if (const int cc = inputName(h, dataIn, filter); cc != 0)
            return cc;
    const bool records = h.outputFormat == fmt::base(fmt::struct_);
    int width = static_cast<int>(sizeof(HistoryRecordInfo));
    int asked = h.outputSize;
    if (records) {
        if (!srvquery::tagIs(h.outputTag, "HRSr4"))
            return cc_invalid_structure_tag;
        if (h.outputSize % width != 0)
            return cc_invalid_structure_size;
        // For records the output size is in bytes: 492 asks for three. The cap by the work area
        // comes before the division, so a partly fitting record is not counted.
        asked = std::min(h.outputSize, tmpWorkAreaSize) / width;
    } else if ((width = nameWidth(h.outputFormat)) == 0) {
        return cc_illegal_format;
    }
    auto* out = static_cast<char*>(dataOut);
    int taken = 0;
    for (int i = 0; hstTbl != nullptr && i < nHistoryRecords && taken < asked; ++i) {
        const HistoryRecord& r = hstTbl[i];
        // The filter is a whole property name compared without regard to case, not a pattern.
        if (!ofModule(r, h) || (filtered && strncasecmp(r.property, filter, 64) != 0))
            continue;
        char* slot = out + static_cast<std::size_t>(taken) * static_cast<std::size_t>(width);
        if (records) {
            // The record is built in a local and copied, as the caller's buffer need not be
            // aligned for it.
            const HistoryRecordInfo info = infoOf(r);
            std::memcpy(slot, &info, sizeof info);
        } else {
            std::memset(slot, 0, static_cast<std::size_t>(width));
            // A name as long as the slot fills it without a terminator, and a longer one is cut;
            // shorter ones keep the zeros behind them.
            std::memcpy(slot, r.property, strnlen(r.property, static_cast<std::size_t>(width)));
        }
        ++taken;
    }
    // The length is reported in the unit of the request: bytes for records, so three give 492, and
    // entries for names.
    assignStkMetaData(contract, 0, 0, 0, records ? taken * width : taken);
    return 0;
}

int historyRecordsAppend(Contract* contract, void* dataIn, void*)
{
    touchStkMetaData(contract);
    const ContractHeader& h = contract->header;
    if (!(h.access & srvquery::accessWrite))
        return cc_illegal_read_write;
    Addition a;
    // A structure input carries the full specification; any other format is taken as a property
    // name, and inputName turns down what is not text.
    const bool record = h.inputFormat == fmt::base(fmt::struct_);
    const int cc = record ? additionFromRecord(h, dataIn, a) : additionFromName(h, dataIn, a);
    if (cc != 0)
        return cc;
    // The names become fields of the history manifests' rows: a line break would start a row of
    // its own, a ',' shift the columns.
    if (srvquery::unfitForRow(a.property, sizeof a.property) || srvquery::unfitForRow(a.device, sizeof a.device))
        return cc_invalid_name;
    char module[6 + 1] = "";
    std::memcpy(module, h.eqm, 6);
    // Format comes before size here, but size before format in the append below. Both are ints, so
    // the compiler would not notice a swap.
    const int index = FindAvailableHistoryIndex(module, a.property, a.device, a.format, a.dataSize);
    // Set before the append, so the flag already holds while the record is being added; it is not
    // reset here, even when the append fails.
    gIsLclHstLateAddition = -1;
    return AppendHistoryInformation(module, a.property, a.device, a.dataSize, a.format, index, &a.spec);
}

// The stock properties that read a server's log and data files and, for its administrators,
// write them (only with remote management on, see refuseUnlessRemoteAdministrator). Reads follow the server's file-scan level; every file is reached through the
// log-file services, which keep writes inside the log directory whatever the level.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <vector>

#include "srvquery_support.h"
#include "vask/dblib_ens.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "srveng_handlers.h"
#include "vask/srveng_left_runs.h"
#include "vask/srveng_stock.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"
#include "runtime/codes.h"
#include "runtime/formats.h"
#include "srvquery_access_bits.h"

using namespace vask::codes;
using namespace vask::srvquery;
namespace fmt = vask::fmt;

namespace {

// Serves file requests by settling a name, from the contract's device field or the request's text,
// and putting it through isAllowedLogFileAccess before the file services see it. Where a handler
// accepts a write, the write runs first and its failure ends the request; if output room was also
// given, the same call goes on to read the file back. The log, self-test and manifest handlers
// take no file name from the request, so they skip the name test.
constexpr int nameLimit = 128;

bool hasParentStep(const std::string& name)
{
    // Counts ".." only as a whole path part: "a/../b" is a parent step, "a..b" and "..." are not.
    // Both slash kinds separate parts.
    for (std::size_t at = name.find(".."); at != std::string::npos; at = name.find("..", at + 1)) {
        const bool startsPart = at == 0 || name[at - 1] == '/' || name[at - 1] == '\\';
        const char after = at + 2 < name.size() ? name[at + 2] : '\0';
        if (startsPart && (after == '\0' || after == '/' || after == '\\'))
            return true;
    }
    return false;
}

bool beginsWith(const std::string& name, const char* prefix, bool ignoreCase)
{
    const std::size_t n = std::strlen(prefix);
    // An empty prefix matches nothing, so an empty directory path cannot admit every absolute
    // name.
    if (n == 0 || name.size() < n)
        return false;
    return ignoreCase ? strncasecmp(name.c_str(), prefix, n) == 0 : name.compare(0, n, prefix) == 0;
}

// The service's refusal of a name outside the log directory is this handler's 72.
int serviceCode(int code)
{
    return code == cc_access_denied ? cc_not_allowed : code;
}

// The file named by the request: the device name unless it begins with '#'; a read's text
// input replaces it. 0 or the input's code.
int requestedName(const Contract* c, const void* dataIn, std::string& name)
{
    const ContractHeader& h = c->header;
    // The device field may be full without a terminator, so the field's size bounds the length. A
    // '#' device leaves the name empty, which isAllowedLogFileAccess refuses unless text input
    // fills it.
    if (h.device[0] != '#')
        name.assign(h.device, strnlen(h.device, sizeof h.device));
    // With write access the input is the file's content and must not be taken for a name, so a
    // write is named by the device field alone.
    if (h.inputSize != 0 && !(h.access & accessWrite) && dataIn != nullptr) {
        const int length = getStringFormatLength(h.inputFormat, h.inputSize, nameLimit);
        if (length < 0)
            return -length;
        name = trimmed(static_cast<const char*>(dataIn), length);
    }
    return 0;
}

// A client's whole file, written by an administrator within the rule: 0 or the code.
int writeRequestedFile(Contract* c, const void* dataIn, const std::string& name, bool logFile)
{
    const ContractHeader& h = c->header;
    // This check comes first, so a caller without the right gets the same code whatever the name
    // or data.
    if (const int refused = refuseUnlessRemoteAdministrator(c))
        return refused;
    if (!isAllowedLogFileAccess(name.c_str()))
        return cc_not_allowed;
    // Input of any other format counts as size 0 (ten int32 values give 10 * 0) and ends as
    // cc_illegal_read_write, just as empty input does.
    const bool bytes = h.inputFormat == fmt::base(fmt::char_) || h.inputFormat == fmt::base(fmt::byte);
    const int size = std::max(0, h.inputSize) * (bytes ? 1 : 0);
    if (size == 0 || dataIn == nullptr)
        return cc_illegal_read_write;
    const auto* data = static_cast<const char*>(dataIn);
    return serviceCode(logFile ? writeFecLogFile(name.c_str(), data, size) : writeFecFile(name.c_str(), data, size));
}

// Stamps the contract, then: -1 to answer into a "char" output, 0 when no output is asked
// for, 2 for another format.
int charOutputStep(Contract* c)
{
    // Callers go on only after a negative result. Zero ends the handler as a success, so dataOut
    // stays untouched when no output was asked for.
    touchStkMetaData(c);
    if (c->header.outputSize <= 0)
        return 0;
    return c->header.outputFormat == fmt::base(fmt::char_) ? -1 : cc_illegal_format;
}

} // namespace

// Gives -1 for an allowed name and 0 for a refused one, so callers use it as a truth value. Level
// 2 admits any non-empty name, level 0 only "fec.log" in any letter case, and other levels apply
// the path rules below.
int isAllowedLogFileAccess(const char* name)
{
    if (name == nullptr || *name == '\0')
        return 0;
    const std::string file = name;
    switch (GetLogFileAllowScan()) {
    case 2:
        return -1;
    case 0:
        return strcasecmp(name, "fec.log") == 0 ? -1 : 0;
    default:
        break;
    }
    // Has to precede the prefix tests, which compare text only: a log path followed by "/../x"
    // would otherwise match.
    if (hasParentStep(file))
        return 0;
    // A relative name passes here, such as "sub/a.log"; an absolute one must still match one of
    // the two directories below.
    if (beginsWith(file, "./", false) || file[0] != '/')
        return -1;
    const char* logs = GetFecLogPath();
    if (beginsWith(file, logs, false))
        return -1;
    if (strcasecmp(logs, fecDbPath) != 0 && beginsWith(file, fecDbPath, false))
        return -1;
    return 0;
}

int getFecLog(Contract* c, void*, void* dataOut)
{
    if (const int step = charOutputStep(c); step >= 0)
        return step;
    const ContractHeader& h = c->header;
    const int cc = readFecLog(static_cast<char*>(dataOut), h.outputSize);
    runReaches("log");
    return cc;
}

int getFecLogFile(Contract* c, void* dataIn, void* dataOut)
{
    touchStkMetaData(c);
    const ContractHeader& h = c->header;
    std::string name;
    if (const int cc = requestedName(c, dataIn, name))
        return cc;
    // With write access, a failed write returns before any read, and a successful one without
    // output room ends just below with 0.
    if (h.inputSize != 0 && (h.access & accessWrite))
        if (const int cc = writeRequestedFile(c, dataIn, name, true))
            return cc;
    if (h.outputSize <= 0)
        return 0;
    if (!isAllowedLogFileAccess(name.c_str()))
        return cc_not_allowed;
    std::time_t modified = 0;
    // A negative length is a negated code. It is asked for before the output format is examined,
    // so a file that cannot be measured reports its own code first.
    const long length = getFecLogFileLength(name.c_str(), &modified);
    if (length < 0)
        return serviceCode(static_cast<int>(-length));
    int cc = 0;
    if (h.outputFormat == fmt::base(fmt::int32) || h.outputFormat == fmt::base(fmt::uint32)) {
        // The length is capped to fit the answer: 3,000,000,000 bytes are reported as 2147483647.
        cc = T_numQuery(&h, dataOut, static_cast<std::int32_t>(std::min<long>(length, INT32_MAX)));
    } else if (h.outputFormat == fmt::base(fmt::char_)) {
        auto* text = static_cast<char*>(dataOut);
        cc = serviceCode(readFecLogFile(name.c_str(), text, h.outputSize));
        runReaches("log file");
        // Text that fills the output may have no terminator, so the output size bounds the count.
        if (cc == 0)
            assignStkMetaData(c, 0, 0, 0, static_cast<std::int32_t>(strnlen(text, static_cast<std::size_t>(h.outputSize))));
    } else {
        return cc_illegal_format;
    }
    if (cc == 0)
        assignStkMetaData(c, static_cast<double>(modified), 0, 0, -1);
    return cc;
}

int getFecFile(Contract* c, void* dataIn, void* dataOut)
{
    const ContractHeader& h = c->header;
    // A '#' device is refused even when text input names a file, unlike in getFecLogFile, and
    // before the contract is stamped.
    if (h.device[0] == '#')
        return cc_invalid_name;
    touchStkMetaData(c);
    std::string name;
    if (const int cc = requestedName(c, dataIn, name))
        return cc;
    if (h.inputSize != 0 && (h.access & accessWrite))
        if (const int cc = writeRequestedFile(c, dataIn, name, false))
            return cc;
    if (h.outputSize <= 0)
        return 0;
    if (h.outputFormat != fmt::base(fmt::char_) && h.outputFormat != fmt::base(fmt::byte))
        return cc_illegal_format;
    if (!isAllowedLogFileAccess(name.c_str()))
        return cc_not_allowed;
    // Goes in as the room in the output; the value the read leaves here is the size reported to
    // the contract.
    int size = h.outputSize;
    const int cc = serviceCode(readFecFile(name.c_str(), static_cast<char*>(dataOut), &size));
    runReaches("file");
    if (cc == 0)
        assignStkMetaData(c, 0, 0, 0, size);
    return cc;
}

int getSelfTestFile(Contract* c, void*, void* dataOut)
{
    if (const int step = charOutputStep(c); step >= 0)
        return step;
    const ContractHeader& h = c->header;
    const char* module = c->eqmEntry != nullptr ? c->eqmEntry->localName : nullptr;
    const int read = readSelfTest(module, static_cast<char*>(dataOut), h.outputSize);
    // Zero bytes and a negative result both count as no file.
    if (read <= 0)
        return cc_no_such_file;
    assignStkMetaData(c, 0, 0, 0, read);
    return 0;
}

int getFecLogFileList(Contract* c, void* dataIn, void* dataOut)
{
    touchStkMetaData(c);
    const ContractHeader& h = c->header;
    if (h.outputSize <= 0)
        return 0;
    std::string directory;
    if (h.inputSize != 0 && dataIn != nullptr) {
        const int length = getStringFormatLength(h.inputFormat, h.inputSize, nameLimit);
        if (length < 0)
            return -length;
        directory = trimmed(static_cast<const char*>(dataIn), length);
    } else if (h.device[0] != '#' && h.device[0] != '\0') {
        const std::string device(h.device, strnlen(h.device, sizeof h.device));
        const char* module = c->eqmEntry != nullptr ? c->eqmEntry->localName : nullptr;
        // The device names a directory only if the module has no such device or there is no module
        // entry; otherwise the directory stays empty.
        if (module == nullptr || GetDeviceNumberEx(module, device.c_str(), nullptr) < 0)
            directory = device;
    }
    // An empty directory skips the name test and goes to the scan as it is.
    if (!directory.empty() && !isAllowedLogFileAccess(directory.c_str()))
        return cc_not_allowed;
    if (h.outputFormat != fmt::base(fmt::name64) && h.outputFormat != fmt::base(fmt::name64i))
        return cc_illegal_format;
    // The capacity in names on the way in, and the count reported to the contract after the scan.
    int count = h.outputSize;
    const int cc = serviceCode(scanFecLogFiles(directory.c_str(), nullptr, dataOut,
                                               h.outputFormat + fmt::byte_offset, &count, 0));
    if (cc == 0)
        assignStkMetaData(c, 0, 0, 0, count);
    return cc;
}

int getManifest(Contract* c, void*, void* dataOut)
{
    if (const int step = charOutputStep(c); step >= 0)
        return step;
    const ContractHeader& h = c->header;
    // The manifest lies in the address-cache directory, which the log services do not reach.
    const std::string path = std::string(gAddrCacheFilePath) + "fecmf.csv";
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr)
        return cc_no_such_file;
    std::fseek(in, 0, SEEK_END);
    const long size = std::ftell(in);
    // A manifest larger than the output is answered by its tail: 5000 bytes into an output of 1000
    // are read from offset 4000.
    const long from = size > h.outputSize ? size - h.outputSize : 0;
    std::fseek(in, from, SEEK_SET);
    const std::size_t read = std::fread(dataOut, 1, static_cast<std::size_t>(std::max(0L, size - from)), in);
    std::fclose(in);
    runReaches("manifest");
    if (read == 0)
        return cc_file_error;
    // The terminator is written only if a byte is left over, so a full output carries none.
    if (static_cast<int>(read) < h.outputSize)
        static_cast<char*>(dataOut)[read] = '\0';
    return 0;
}

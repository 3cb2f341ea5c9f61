// "HISTORY.CMT" and "HISTORY.CMTS": annotations of time stamps, one text file each under the
// history home, written once and read back singly or listed over a range.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "srvquery_alarms_common.h"
#include "srvquery_access_bits.h"
#include "vask/csvlib_files.h"
#include "vask/dbtools.h"
#include "vask/hstlib.h"
#include "vask/srvdbase.h"
#include "srveng_handlers.h"
#include "vask/srveng_stock.h"
#include "vask/srveng_tables.h"
#include "vask/syslib_time.h"
#include "runtime/codes.h"
#include "runtime/formats.h"

using namespace vask::codes;
using namespace vask::srvquery;
namespace fmt = vask::fmt;

namespace {

constexpr int longestDirectory = 112;  // of the directory within an annotation's path
constexpr int listedAtMost = 100;
constexpr int lineOfOne = 511, lineInList = 127;

// The annotations' directory, ending with '/': 0, or 21 when a path in it would be cut.
int annotationDirectory(std::string* directory)
{
    *directory = std::string(GetHistoryFilesRepository()) + "ANNOTATIONS/";
    return directory->size() > longestDirectory ? cc_file_error : 0;
}

std::string annotationPath(const std::string& directory, int seconds)
{
    return directory + std::to_string(seconds) + ".cmt";
}

// The annotated time named by the device: a date when it holds ':', else a number; 0 when bad.
int timeOfDevice(const ContractHeader& h)
{
    const srvquery::Names names(h);
    long long seconds = 0;
    if (std::strchr(names.device, ':') != nullptr)
        seconds = static_cast<long long>(GetTimeStampFromString(names.device));
    else
        seconds = std::strtoll(names.device, nullptr, 10);
    return seconds > 0 && seconds <= INT_MAX ? static_cast<int>(seconds) : 0;
}

// An annotation for reading; a link planted in the directory is not followed. Null with errno.
FILE* openAnnotation(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    FILE* file = fdopen(fd, "r");
    if (file == nullptr)
        close(fd);
    return file;
}

// The annotation's first line, at most limit characters with its line end: 0 or errno.
int firstLine(const std::string& path, int limit, std::string* line)
{
    FILE* file = openAnnotation(path);
    if (file == nullptr)
        return errno != 0 ? errno : EIO;
    char buffer[lineOfOne + 1] = "";
    if (csvGetLine(buffer, std::min(limit, lineOfOne) + 1, file) == nullptr)
        buffer[0] = '\0';
    std::fclose(file);
    *line = buffer;
    return 0;
}

bool writeAll(int fd, const char* text, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Creates the annotation; an existing one, also a planted link, is never written through.
int writeAnnotation(const std::string& directory, const std::string& path, const char* text, std::size_t length)
{
    makeDirectoryPath(directory.c_str(), 0);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == EEXIST ? cc_file_exists : cc_file_error;
    const bool written = writeAll(fd, text, length);
    if (close(fd) == 0 && written)
        return 0;
    // A partial annotation would be taken for the whole one and could never be written again.
    unlink(path.c_str());
    return cc_file_error;
}

// The range of a listing: 0 or the code.
int rangeOf(const ContractHeader& h, const void* dataIn, int* start, int* stop)
{
    if (h.inputFormat == fmt::base(fmt::null)) {
        *stop = static_cast<int>(vask::wallNow().tv_sec);
        *start = *stop - 86400;
    } else if (h.inputFormat == fmt::base(fmt::double_) || h.inputFormat == fmt::base(fmt::int32)) {
        if (h.inputSize < 2)
            return cc_illegal_size;
        if (dataIn == nullptr)
            return cc_argument_list_error;
        if (h.inputFormat == fmt::base(fmt::double_)) {
            double values[2];
            std::memcpy(values, dataIn, sizeof values);
            // Beyond the clock's range a time is held at its end; NaN is no time at all.
            if (std::isnan(values[0]) || std::isnan(values[1]))
                return cc_argument_list_error;
            *start = static_cast<int>(std::clamp(values[0], double{INT_MIN}, double{INT_MAX}));
            *stop = static_cast<int>(std::clamp(values[1], double{INT_MIN}, double{INT_MAX}));
        } else {
            std::int32_t values[2];
            std::memcpy(values, dataIn, sizeof values);
            *start = values[0];
            *stop = values[1];
        }
    } else {
        return cc_illegal_format;
    }
    if (*start > *stop)
        std::swap(*start, *stop);
    return 0;
}

// A "STRING" output names its string capacity in its tag.
bool hasStringCapacity(const char* tag)
{
    char text[16 + 1] = "";
    std::memcpy(text, tag, 16);
    char* end = nullptr;
    const long capacity = std::strtol(text, &end, 10);
    return end != text && capacity > 0;
}

// The taken annotations as packed texts "<time> : <first line>": 0 or 21; *count the bytes used.
int listTexts(const std::string& directory, const int* times, int taken, char* out, int bytes, int* count)
{
    for (int i = 0; i < taken; ++i) {
        std::string line;
        if (firstLine(annotationPath(directory, times[i]), lineInList, &line) != 0)
            return cc_file_error;
        std::string entry = std::to_string(times[i]) + " : " + line;
        entry.resize(std::min<std::size_t>(entry.size(), lineInList));
        const int size = static_cast<int>(entry.size()) + 1;
        if (*count + size > bytes)
            break;
        std::memcpy(out + *count, entry.c_str(), static_cast<std::size_t>(size));
        *count += size;
    }
    return 0;
}

} // namespace

int localAnnotatedCMTQuery(Contract* contract, void* dataIn, void* dataOut)
{
    const ContractHeader& h = contract->header;
    const int seconds = timeOfDevice(h);
    if (seconds <= 0)
        return cc_illegal_device;
    touchStkMetaData(contract);
    std::string directory;
    if (const int cc = annotationDirectory(&directory); cc != 0)
        return cc;
    const std::string path = annotationPath(directory, seconds);
    if (h.access & srvquery::accessWrite) {
        if (h.inputFormat != fmt::base(fmt::char_))
            return cc_illegal_format;
        if (dataIn == nullptr && h.inputSize > 0)
            return cc_argument_list_error;
        const auto* text = static_cast<const char*>(dataIn);
        const auto most = static_cast<std::size_t>(std::max(h.inputSize, 0));
        const std::size_t length = text == nullptr ? 0 : strnlen(text, most);
        if (const int cc = writeAnnotation(directory, path, text, length); cc != 0)
            return cc;
    }
    const int n = h.outputSize;
    if (n == 0)
        return 0;
    if (h.outputFormat != fmt::base(fmt::char_))
        return cc_illegal_format;
    std::string line;
    if (const int error = firstLine(path, lineOfOne, &line); error != 0)
        return error == ENOENT ? cc_illegal_device : cc_file_error;
    std::memcpy(dataOut, line.data(), std::min<std::size_t>(line.size(), static_cast<std::size_t>(n)));
    if (static_cast<int>(line.size()) < n)
        assignStkMetaData(contract, 0, 0, 0, static_cast<int>(line.size()));
    return 0;
}

int localAnnotatedCMTSQuery(Contract* contract, void* dataIn, void* dataOut)
{
    const ContractHeader& h = contract->header;
    int start = 0, stop = 0;
    if (const int cc = rangeOf(h, dataIn, &start, &stop); cc != 0)
        return cc;
    touchStkMetaData(contract);
    std::string directory;
    if (const int cc = annotationDirectory(&directory); cc != 0)
        return cc;
    static_assert(listedAtMost * 64 < 8192, "the listing stays small on the contract's stack");
    char names[listedAtMost][64];
    const int listed = std::min(getFilesOfType(directory.c_str(), ".cmt", names, listedAtMost), listedAtMost);
    int times[listedAtMost];
    int taken = 0;
    for (int i = 0; i < listed; ++i) {
        const long long t = std::strtoll(names[i], nullptr, 10);
        if (t >= start && t <= stop)
            times[taken++] = static_cast<int>(t);
    }
    const int n = h.outputSize;
    auto* out = static_cast<char*>(dataOut);
    int count = 0;
    switch (h.outputFormat) {
    case fmt::base(fmt::double_):
        for (; count < taken && count < n; ++count) {
            const double t = times[count];
            std::memcpy(out + count * sizeof t, &t, sizeof t);
        }
        break;
    case fmt::base(fmt::int32):
        for (; count < taken && count < n; ++count)
            std::memcpy(out + count * sizeof(std::int32_t), &times[count], sizeof(std::int32_t));
        break;
    case fmt::base(fmt::name64):
        for (; count < taken && count < n; ++count) {
            char* slot = out + count * 64;
            std::memset(slot, 0, 64);
            std::snprintf(slot, 64, "%s", GetDataTimeString(0, times[count]));
        }
        break;
    case fmt::base(fmt::string):
        if (!hasStringCapacity(h.outputTag))
            return cc_illegal_format;
        if (const int cc = listTexts(directory, times, taken, out, n, &count); cc != 0)
            return cc;
        assignStkMetaData(contract, 0, 0, 0, count);
        return 0;
    default: return cc_illegal_format;
    }
    if (count < n)
        assignStkMetaData(contract, 0, 0, 0, count);
    return 0;
}

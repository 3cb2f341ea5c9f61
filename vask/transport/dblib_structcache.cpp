/*
 * Keeps the field lists of structures as CSV files below the address cache, in
 * STRUCTS/context/server/tag.csv. writeStructCacheFile writes the registered structure there, and
 * readStructCacheFile turns such a file into name-and-two-numbers records for the caller. Both
 * derive the path through structDirectory and hold hDbMutex while they work on the file.
 */
#include "vask/dblib_structcache.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dblib_internal.h"
#include "dblib_lock.h"
#include "runtime/syslib_replace_file.h"
#include "vask/csvlib_files.h"
#include "vask/dblib_ens.h"
#include "vask/dbtools.h"
#include "vask/swaplib.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"
#include "runtime/formats.h"

namespace {

namespace fmt = vask::fmt;
// A file younger than this is not written again: at 3599 s writeStructCacheFile returns 43, at
// 3600 s it replaces the file.
constexpr int fresh_seconds = 3600;

struct Name64DblDbl {
    char name[64];
    double first;
    double second;
};

using vask::dblib::unsafePathPart;

// The directory of a key "/context/server" and a tag: 0, 57 or 141.
int structDirectory(const char* serverKey, const char* tag, std::string* directory)
{
    // The context and server parts together, with the slash between them, may have 70 characters.
    if (serverKey == nullptr || serverKey[0] != '/' || std::strlen(serverKey + 1) > 70)
        return 57;
    const char* slash = std::strchr(serverKey + 1, '/');
    if (slash == nullptr)
        return 57;
    const std::string context(serverKey + 1, static_cast<std::size_t>(slash - serverKey - 1));
    const std::string server(slash + 1);
    // The whole parts are checked, before they are cut to 32 characters for the path.
    if (unsafePathPart(context.c_str()) || unsafePathPart(server.c_str()) || unsafePathPart(tag))
        return 141;
    *directory = std::string(gAddrCacheFilePath) + "STRUCTS/" + context.substr(0, 32) + "/" + server.substr(0, 32) + "/";
    return 0;
}

std::string fileName(const std::string& directory, const char* tag)
{
    // readStructCacheFile builds the same name itself, so the cut to 16 characters must stay the
    // same in both places.
    return directory + std::string(tag).substr(0, 16) + ".csv";
}

// A field filled to all 16 characters need not end in a zero, so the length is bounded.
std::string text16(const char* field)
{
    return std::string(field, strnlen(field, 16));
}

} // namespace

int writeStructCacheFile(const char* serverKey, const char* tag)
{
    std::string directory;
    const int cc = structDirectory(serverKey, tag, &directory);
    if (cc != 0)
        return cc;
    const StructRegistryEntry* entry = findstructEx(tag, serverKey);
    if (entry == nullptr)
        return 62;
    // The wait is limited by gSystemTick; 132 tells that the mutex was not obtained.
    vask::ScopedSystemMutex lock(hDbMutex, gSystemTick);
    if (!lock.held())
        return 132;
    const std::string path = fileName(directory, tag);
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        if (vask::wallNow().tv_sec - info.st_mtime < fresh_seconds)
            return 43;
    } else {
        makeDirectoryPath(directory.c_str(), -1);
    }
    std::vector<const StructFieldEntry*> fields;
    for (const StructFieldEntry* f = entry->fields; f != nullptr; f = f->next)
        fields.insert(fields.begin(), f);  // the list keeps the newest first
    std::string text = "Format, Size, Field\n";
    for (const StructFieldEntry* f : fields) {
        std::string format = GetFormatAsString(f->format);
        // Formats that differ by a multiple of 256 count as the same type: 3, 259 and 515 all give
        // 515. A nested structure is written with its tag after a dot, which the reader splits off
        // again.
        if (f->format % 256 + 512 == fmt::struct_)
            format += "." + text16(f->nestedTag);
        char row[96];
        std::snprintf(row, sizeof row, ", %d, ", f->count);
        text += format + row + text16(f->name) + "\n";
    }
    // The cache directory may be shared by every user of the host: the file is replaced
    // through a new temporary, never written through a link planted in its place.
    return replaceFileContents(path.c_str(), text, 0644) == 0 ? 0 : 21;
}

// Returns 20 for missing arguments, 2 for an output of another record type and 25 when the output
// is too small.
int readStructCacheFile(const char* serverKey, const char* tag, DTYPE* output)
{
    if (serverKey == nullptr || tag == nullptr || output == nullptr || output->data == nullptr)
        return 20;
    if (output->format % 256 + 512 != fmt::name64dbldbl)
        return 2;
    std::string directory;
    int cc = structDirectory(serverKey, tag, &directory);
    if (cc != 0)
        return cc;
    vask::ScopedSystemMutex lock(hDbMutex, gSystemTick);
    if (!lock.held())
        return 132;
    StructCacheFileEntry* records = nullptr;
    cc = csvReadFile(directory.c_str(), (std::string(tag).substr(0, 16) + ".csv").c_str(), &csvStructCacheFileDb, &records);
    const int rows = csvStructCacheFileDb.numRecords;
    // One record more than the rows is needed, for the total at the end: five fields take six
    // records.
    if (cc == 0 && static_cast<std::uint32_t>(rows + 1) > output->elemCount)
        cc = 25;
    if (cc == 0) {
        auto* out = static_cast<Name64DblDbl*>(output->data);
        double total = 0;
        for (int i = 0; i < rows; ++i) {
            const StructCacheFileEntry& r = records[i];
            const std::string formatText(r.format, strnlen(r.format, sizeof r.format));
            const std::size_t dot = formatText.find('.');
            // Without a dot the whole text is the format, since substr then runs to the end.
            const int format = GetFormatFromString(formatText.substr(0, dot).c_str());
            std::memset(out[i].name, 0, sizeof out[i].name);
            if (format % 256 + 512 == fmt::struct_) {
                const std::string nested = dot == std::string::npos ? formatText : formatText.substr(dot + 1);
                // A nested structure is named with its tag in front, as in <TAG>FIELD.
                std::snprintf(out[i].name, sizeof out[i].name, "<%.16s>%.16s", nested.c_str(), text16(r.field).c_str());
            } else {
                std::snprintf(out[i].name, sizeof out[i].name, "%.16s", text16(r.field).c_str());
            }
            out[i].first = r.size;
            out[i].second = format;
            // Adds the bytes of the field: 10 elements of a 4-byte format add 40.
            total += static_cast<double>(r.size) * GetFormatSize(format);
        }
        std::memset(out[rows].name, 0, sizeof out[rows].name);
        // The closing record carries the structure's tag, its total size and the null format,
        // which sets it apart from the fields.
        std::snprintf(out[rows].name, sizeof out[rows].name, "%.16s", tag);
        out[rows].first = total;
        out[rows].second = fmt::null;
        output->elemCount = static_cast<std::uint32_t>(rows + 1);
    }
    // Reached with the read failed or the output too small as well, so the rows are released on
    // these paths too.
    std::free(records);
    return cc;
}

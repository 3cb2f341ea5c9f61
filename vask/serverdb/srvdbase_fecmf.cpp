/*
 * Keeps the host's shared manifest, a CSV file with one row for each export and context.
 * updateFecManifest builds the row of one module, then reads the whole file, puts the new row in
 * place of the old one and writes everything back. Reading and writing happen under one lock,
 * since a row added by another server in between would otherwise be lost. The server's name must
 * be registered first, because it is part of the row.
 */
#include "vask/srvdbase_manifests.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include "runtime/syslib_replace_file.h"
#include "runtime/syslib_neighbours.h"
#include "vask/dblib_addr.h"
#include "vask/dblib_ens.h"
#include "vask/dbtools.h"
#include "vask/dbtools_rows.h"
#include "vask/errlist.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_identity.h"
#include "vask/syslib_log.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_system.h"
#include "vask/toolkit.h"

namespace {

// The column order must match the order in which entryLine prints the fields.
constexpr const char* manifestHeader =
    "EXPORT, CONTEXT, EQM, FEC, PORT, VERSION, FEC_HOME, LAST_STARTED, COMMAND_LINE, WORKING_DIRECTORY\n";

// Threads of this process take turns; the directory lock serialises the host's servers.
std::mutex manifestMutex;

// Holds an advisory lock on the directory, which exists even before the manifest does. It only
// keeps out processes that lock the same directory, and taking it waits until the present holder
// is done.
class DirectoryLock {
public:
    explicit DirectoryLock(const char* directory) : descriptor_(::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (descriptor_ >= 0)
            ::flock(descriptor_, LOCK_EX);
    }
    ~DirectoryLock()
    {
        if (descriptor_ >= 0)
            ::close(descriptor_);  // releases the lock
    }
    // A copy would close the same descriptor a second time, so copying is ruled out.
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int descriptor_;
};

// Record fields are full without a terminator.
template <std::size_t N>
void put(char (&field)[N], const char* value, std::size_t width = N)
{
    // The smaller of width and field size bounds the read, so the value needs no terminator within
    // that range. A null value leaves the field all zeros.
    const std::size_t length = value != nullptr ? strnlen(value, width < N ? width : N) : 0;
    std::memset(field, 0, N);
    std::memcpy(field, value, length);
}

FecManifestRecord moduleRow(const ExportListItem* item)
{
    FecManifestRecord row{};
    put(row.exportName, item->exportName);
    // An export without a context of its own is listed under the device's context.
    put(row.context, item->context[0] != '\0' ? item->context : gDeviceContext);
    put(row.localName, item->localName, 6);
    put(row.fecName, gFecName);
    row.port = gPortOffset;
    unsigned char version[4] = {};
    SystemVersion(version);
    char text[64];
    // The last two bytes form one number: bytes 4, 2, 1, 5 print as "4.02.0261", since 1 * 256 + 5
    // is 261.
    std::snprintf(text, sizeof text, "%d.%02d.%04d", version[0], version[1], version[2] << 8 | version[3]);
    put(row.version, text);
    put(row.fecHome, fecDbPath);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) != nullptr) {
        // tm_mon counts from 0 and tm_year from 1900, hence the additions. The process id follows
        // in brackets.
        std::snprintf(text, sizeof text, "%02d:%02d:%02d %02d.%02d.%04d (%d)", local.tm_hour, local.tm_min,
                      local.tm_sec, local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, static_cast<int>(::getpid()));
        put(row.lastStarted, text);
    }
    put(row.commandLine, SystemGetStartupCommand());
    put(row.workingDirectory, SystemGetStartupDirectory());
    return row;
}

std::string csvCell(const char* field, std::size_t width)
{
    // strnlen stops at the field's end, because a full field has no terminator to stop at.
    const std::string value(field, strnlen(field, width));
    char cell[128 + 3];
    getValidCsvString(cell, value.c_str(), sizeof cell, 128);
    return cell;
}

std::string entryLine(const FecManifestRecord& row)
{
    char line[1024 + 1];
    // Precisions bound the raw fields for the same reason. Even the widest row fits: three cells
    // of up to 130 characters, 145 for the other fields and 19 for separators and line end make
    // 554.
    std::snprintf(line, sizeof line, "%.32s, %.32s, %.6s, %.16s, %d, %.16s, %s, %.32s, %s, %s\n", row.exportName,
                  row.context, row.localName, row.fecName, row.port, row.version,
                  csvCell(row.fecHome, sizeof row.fecHome).c_str(), row.lastStarted,
                  csvCell(row.commandLine, sizeof row.commandLine).c_str(),
                  csvCell(row.workingDirectory, sizeof row.workingDirectory).c_str());
    return line;
}

bool isKept(const FecManifestRecord& row)
{
    // Rows without a server name or local name, or written under the unknown name, are dropped at
    // the next rewrite.
    return row.fecName[0] != '\0' && row.localName[0] != '\0' && std::strncmp(row.fecName, "*unknown*", 16) != 0;
}

bool sameExport(const FecManifestRecord& a, const FecManifestRecord& b)
{
    // The server name plays no part, so an export that moves to another server takes over its old
    // row instead of getting a second one.
    return strncasecmp(a.exportName, b.exportName, 32) == 0 && strncasecmp(a.context, b.context, 32) == 0;
}

int rewriteManifest(const FecManifestRecord& mine)
{
    void* read = nullptr;
    int cc = csvReadFile(gAddrCacheFilePath, "fecmf.csv", &csvFecMfDb, &read);
    if (cc != 0) {
        // Whatever the failed read left is released, and the pointer cleared, before the second
        // file name is tried.
        std::free(read);
        read = nullptr;
        cc = csvReadFile(gAddrCacheFilePath, "fec.mf", &csvFecMfDb, &read);
    }
    const auto* rows = static_cast<const FecManifestRecord*>(read);
    // If neither file can be read, the new manifest starts with just this module's row.
    const int count = cc == 0 ? csvFecMfDb.numRecords : 0;
    std::string text = manifestHeader;
    bool replaced = false;
    for (int i = 0; i < count; ++i) {
        if (sameExport(rows[i], mine)) {
            // The first match is replaced in place and further ones are dropped: rows A, B, A with
            // a new A become A, B.
            if (!replaced)
                text += entryLine(mine);
            replaced = true;
        } else if (isKept(rows[i])) {
            text += entryLine(rows[i]);
        }
    }
    std::free(read);
    if (!replaced)
        text += entryLine(mine);
    const std::string path = std::string(gAddrCacheFilePath) + "fecmf.csv";
    // Shared by every user's servers on the host.
    return replaceFileContents(path.c_str(), text, 0666) == 0 ? 0 : 21;
}

} // namespace

void writeFecEntryToManifest(const FecManifestRecord* record, FILE* file)
{
    if (record != nullptr && file != nullptr)
        std::fputs(entryLine(*record).c_str(), file);
}

int updateFecManifest(const char* localName)
{
    if (!FecNameRegistered)
        return 56;
    const ExportListItem* item = localName != nullptr ? getExportListItem(localName) : nullptr;
    if (item == nullptr)
        return 20;
    // Built before any lock is taken, so other servers do not wait for it.
    const FecManifestRecord mine = moduleRow(item);
    // Must come before the lock, which opens the directory named by this path.
    establishAddrCacheFilePath();
    int cc = 0;
    {
        // csvFecMfDb is shared by the process and carries the record count from the read to the
        // loop, so no other thread may read in between. The directory lock is taken second and
        // released first.
        const std::lock_guard<std::mutex> turn(manifestMutex);
        const DirectoryLock lock(gAddrCacheFilePath);
        cc = rewriteManifest(mine);
    }
    if (cc != 0)
        feclogEx(2, "could not update fec manifest : %.32s", cc2str(cc));
    return cc;
}

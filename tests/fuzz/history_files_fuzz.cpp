// Long-term history files of arbitrary bytes. Besides memory errors (every output is a heap
// block of exactly its size) it checks that a read takes no more points than asked for and
// writes no more bytes than the output holds.

#include "history_files_fuzz.h"
#include "fuzz_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "history/hstlib_internal.h"
#include "vask/client_start.h"
#include "vask/hstlib.h"
#include "vask/hstlib_read.h"
#include "vask/srvdbase.h"
#include "vask/srvdbase_devices.h"
#include "vask/srvdbase_exports.h"
#include "vask/srvdbase_properties.h"
#include "vask/syslib_formats.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_paths.h"
#include "vask/syslib_settings.h"
#include "vask/syslib_time.h"

namespace {

// The value is 20800 whole days of 86400 seconds, so every window bound built from it by adding
// days falls on a UTC midnight.
constexpr double dec13 = 1797120000;  // 13 December 2026, 00:00:00 UTC
constexpr double day = 86400;
constexpr int DOUBLE = 512, FLOAT = 517, DBLDBL = 552, HISTORY = 568, STRING = 569;

// One history record to register. Its elements and format go both to the property registration and
// to the history record, so the two agree. index is the record's own number, not the array element
// that a read starts at.
struct Record {
    const char* property;
    int format;
    int size;
    int index;
    bool summary;
    bool standard;
};

// The order matters: a record's position here is also its slot in hstTbl, and the last check in
// setUp expects texts, summaries and standard files at slots 2, 3 and 4. The input's first byte
// picks by position too, so inserting an entry changes what existing inputs mean.
constexpr Record records[] = {
    {"VOLTS", DOUBLE, 1, 101, false, false}, {"WAVE", FLOAT, 4, 102, false, false},
    {"TEXT", STRING, 3, 103, false, false},  {"SUMM", DOUBLE, 1, 104, true, false},
    {"STD", DOUBLE, 2, 105, false, true},
};
constexpr int recordCount = sizeof records / sizeof records[0];

// The output formats a client may ask for besides texts: value and time, integers, a float
// with the time in seconds, a name of 16 characters.
constexpr int outputFormats[] = {DBLDBL, 515, 526, 521};

timespec wall()
{
    // Noon of 16 December: the day file of the 13th is neither today's nor out of depth.
    return {static_cast<time_t>(dec13 + 3.5 * day), 0};
}
// Unlike the wall clock, which stands still, this one is the real monotonic clock, so elapsed time
// still advances during a read.
timespec steady()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}
int sleepFor(const timespec& duration)
{
    return nanosleep(&duration, nullptr);
}

// The handler leaves its output untouched, so no value of the module can pass for stored history.
int module(const char*, const char*, DTYPE*, DTYPE*, short)
{
    return 0;
}

// The closing slash is needed: file names are appended to this directly, and arcDbPath takes it as
// it is.
std::string historyHome()
{
    return fuzz_files::directory() + "hist/";
}

// The work sits in the initializer of a static, so it runs once per process, and each later input
// reuses the same tables and registrations. Only the files and the storage switches change between
// inputs.
void setUp()
{
    static const bool done = [] {
        const std::string home = fuzz_files::directory() + "home";
        const std::string logs = fuzz_files::directory() + "log";
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(logs);
        std::filesystem::create_directories(historyHome());
        setenv("FEC_HOME", home.c_str(), 1);
        setenv("FEC_LOG", logs.c_str(), 1);
        setenv("TZ", "UTC", 1);
        setenv("VASK_STD_TIME_STR", "UTC", 1);
        setenv("VASK_DST_TIME_STR", "UTC", 1);
        // The C library takes a changed TZ into account only here. Without it local days could
        // differ from the UTC day that the file name and the windows are built on.
        tzset();
        fixLocalTimeSettings();
        // The seam is static because its address is handed over and has to outlive this
        // initializer.
        static const vask::ClockSeam seam = {wall, steady, sleepFor};
        vask::setClockSeam(&seam);
        FUZZ_CHECK(InitSystemMutexSet() == 0);
        SetRunAsServer();
        fixFecRepository();
        gSystemRunningStandAlone = -1;
        std::snprintf(arcDbPath, sizeof arcDbPath, "%s", historyHome().c_str());
        // Records registered now are no late additions: they may keep standard files.
        gSystemStartupTime = static_cast<std::uint32_t>(wall().tv_sec);
        gIsLclHstLateAddition = 0;
        FUZZ_CHECK(RegisterEquipmentModule("HSTSRV", "HSTEQM", 2, module, nullptr, nullptr, 0, nullptr) == 0);
        FUZZ_CHECK(RegisterDeviceName("HSTEQM", "DEV0", 0) == 0);
        for (const Record& r : records) {
            DTYPE out{};
            out.elemCount = static_cast<std::uint32_t>(r.size);
            out.format = static_cast<std::int16_t>(r.format);
            DTYPE in{};
            in.format = 767;
            FUZZ_CHECK(RegisterPropertyInformation("HSTEQM", r.property, &out, &in, 1, 0, 0, r.property, -1, nullptr) >= 0);
            // Each record starts from a fresh copy of the defaults, so the summary record's depth
            // and rates don't carry over to the next one.
            HistorySpec spec = defaultHSpec;
            spec.depthShort = 10;
            spec.depthLong = 1;
            spec.pollingRate = spec.archiveRate = 60000;
            if (r.summary) {
                // Read every second and archived every ten without a depth of its own: the
                // file keeps the ring's summaries.
                spec.depthLong = 0;
                spec.pollingRate = 1000;
                spec.archiveRate = 10000;
            }
            // This is a global switch rather than an argument, so it is set before each record is
            // appended and cleared after the loop.
            useStandardFileSet = r.standard ? -1 : 0;
            FUZZ_CHECK(AppendHistoryInformation("HSTEQM", r.property, "DEV0", r.size, r.format, r.index, &spec) == 0);
        }
        useStandardFileSet = 0;
        getExportListItem("HSTEQM")->initialized = -1;
        FUZZ_CHECK(nHistoryRecords == recordCount);
        // Stops the run if a record didn't get the kind of storage it stands for; otherwise the
        // inputs would quietly exercise the wrong reader.
        FUZZ_CHECK(hstTbl[3].isSummary != 0 && hstTbl[4].useStdFiles != 0 && hstTbl[2].usesDataPool != 0);
        return true;
    }();
    (void)done;
}

// Puts the input's two parts where the reads will look for them. The storage switches must already
// be set, so that the name is made under the same settings as the reads.
void writeFiles(const HistoryRecord& r, const std::uint8_t* file, std::size_t fileSize, const std::uint8_t* companion,
                std::size_t companionSize)
{
    // The files of the input before: they name another record, storage or file date.
    static std::vector<std::string> written;
    for (const std::string& path : written)
        std::remove(path.c_str());
    char name[32];
    makeLtsFileName(name, &r, filePrefixOf(&r), 2026, 12, 13);
    const char* other = r.usesDataPool ? "td" : "pi";
    // The companion has the same name with its first two characters replaced, hence name + 2.
    written = {historyHome() + name, historyHome() + other + (name + 2)};
    fuzz_files::write(written[0], file, fileSize);
    fuzz_files::write(written[1], companion, companionSize);
}

// A read of the window into capacity points (bytes for texts): how many it took.
int readWindow(const Record& record, int format, int index, int capacity, HistoryWindow window, int sample = 0)
{
    const bool texts = record.format == STRING;
    HistoryQuery q{"HSTEQM", record.property, "DEV0", index, 0, sample, {}};
    HistoryReadResult last;
    int n = 0;
    if (texts) {
        std::vector<char> out(static_cast<std::size_t>(capacity));
        n = getLTSData(&q, out.data(), HISTORY, "STRING", capacity, window, &last);
        FUZZ_CHECK(last.bytes <= capacity);
    } else {
        // Numbers are sized in points and texts in bytes: a capacity of 7 is a buffer of 7 bytes
        // for TEXT, but 7 times the format's size for the others.
        const long long bytes = static_cast<long long>(capacity) * GetFormatSize(format);
        std::vector<unsigned char> out(static_cast<std::size_t>(bytes));
        n = getLTSData(&q, out.data(), format, "", capacity, window, &last);
        FUZZ_CHECK(last.bytes <= bytes);
        // With room for one point and a window of at least 0.01 s the result may be larger than
        // the capacity, as it is then a count. The whole day, 86399 s long, read with capacity 1
        // is such a case; the limit on bytes written still holds.
        const bool counting = capacity == 1 && window.stopTime - window.startTime >= 0.01;
        FUZZ_CHECK(counting || n <= capacity);
    }
    return n;
}

} // namespace

bool history_files::read(const std::uint8_t* data, std::size_t size)
{
    setUp();
    if (size < 4)
        return false;
    const Record& record = records[data[0] % recordCount];
    const int flags = data[1];
    // The length is cut to what follows the four header bytes. Bytes 0x10 0x01 ask for 272; in an
    // input of 104 bytes the file gets 100 and the companion is empty.
    const std::size_t fileSize = std::min<std::size_t>(size - 4, data[2] | (data[3] << 8));
    useMinimalStorage = flags & 1;
    useMonthlyHistoryFiles = (flags & 2) != 0;
    const int slot = static_cast<int>(&record - records);
    writeFiles(hstTbl[slot], data + 4, fileSize, data + 4 + fileSize, size - 4 - fileSize);
    // Only arrays have a second element, so for a record of size 1 the flag is ignored.
    const int index = record.size > 1 && (flags & 4) != 0 ? 1 : 0;
    // Bits 3 and 4 pick the entry: flags of 0x10 give 2, which is format 526. Texts ignore the
    // choice, as readWindow asks for HISTORY.
    const int format = outputFormats[(flags >> 3) & 3];

    const HistoryWindow whole{dec13, dec13 + day - 1, 0, 0, 0, 0, 0};
    const int taken = readWindow(record, format, index, record.format == STRING ? 1000 : 100, whole);
    readWindow(record, format, index, 1, whole);
    readWindow(record, format, index, 7, whole);
    readWindow(record, format, index, 7, whole, 3);
    readWindow(record, format, index, 20, HistoryWindow{dec13 + 3600, dec13 + 3600, 0, 0, 0, 0, 0});
    // Starts a day before the file's day and ends two days after its midnight, so the read also
    // covers days for which no file was written.
    readWindow(record, format, index, 20, HistoryWindow{dec13 - day, dec13 + 2 * day, 0, 0, 0, 0, 0});
    readWindow(record, format, index, 20, HistoryWindow{dec13, dec13 + day - 1, 1, 5, 0, 0, 0}, -1);
    readWindow(record, format, index, 20, HistoryWindow{dec13, dec13 + day - 1, 0, 0, 2, 40, 0});

    std::vector<double> value(static_cast<std::size_t>(record.size));
    double time = 0;
    // Starting at element 1 leaves one element fewer to ask for: WAVE then asks for 3 of its 4.
    const int cc = GetLastStoredDataEx("HSTEQM", record.property, "DEV0", index, value.data(), DOUBLE,
                                       record.size - index, &time);
    FUZZ_CHECK(cc >= 0);
    getStartTimeFromDepth("HSTEQM", record.property, "DEV0", 5);
    useMinimalStorage = 0;
    useMonthlyHistoryFiles = 0;
    return taken > 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The shift binds before the comparison, so the limit is 65536 bytes.
    if (size > 1 << 16)
        return 0;
    history_files::read(data, size);
    return 0;
}

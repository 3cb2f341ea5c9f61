/*
 * Builds three comma-separated tables in memory and writes each one over its old copy in the
 * server's home. The home comes from the environment with its slash already added, so file names
 * are appended to it directly. Names and limits come from the constants shared with the module,
 * which keeps the tables in step with what it registers.
 */
#include "demo_home.h"

#include <cstdlib>
#include <fstream>

#include "demo_module.h"

namespace demo {

namespace {

bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::trunc);
    file << text;
    // Flushing first makes a failed write show in the stream state; a failed open shows there too,
    // so one test covers both.
    return static_cast<bool>(file.flush());
}

} // namespace

std::string serverHome()
{
    const char* home = std::getenv("FEC_HOME");
    std::string path = home != nullptr ? home : "";
    // An empty path stays empty, since adding the slash would turn it into the root directory.
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path;
}

bool writeHome(const std::string& home, int portOffset)
{
    const std::string module = moduleName;
    const std::string device = deviceName;
    const std::string fecid = std::string("FEC_NAME, CONTEXT, EXPORT_NAME, DESCRIPTION, PORT_OFFSET\n") + fecName +
                              ", " + context + ", " + exportName + ", the demo server, " +
                              std::to_string(portOffset) + "\n";
    // Far below any setpoint the demo writes, so that only the high side can alarm.
    const std::string watch = "LOCAL_NAME, DEVICE_NAME, PROPERTY, SIZE, FORMAT, SEVERITY, HIGH, HIGHWARN, LOW, "
                              "LOWWARN\n" +
                              module + ", " + device + ", SETPOINT, 1, double, 8, " + std::to_string(setpointLimit) +
                              ", " + std::to_string(setpointWarning) + ", -1000000, -1000000\n";
    // A short-term ring of one minute at 100 ms for each, and a month of long-term files.
    const std::string history = "INDEX, LOCAL_NAME, PROPERTY, DEVICE, DATA_LENGTH, FORMAT, POLLING_RATE, "
                                "ARCHIVE_RATE, TOLERANCE, SHORT_DEPTH, LONG_DEPTH\n"
                                "1, " + module + ", COUNTER, " + device + ", 1, INT32, 100, 100, 0, 600, 1\n"
                                "2, " + module + ", SETPOINT, " + device + ", 1, double, 100, 100, 0, 600, 1\n";
    // Stops at the first failure; files written before it stay.
    return writeFile(home + "fecid.csv", fecid) && writeFile(home + "almwatch.csv", watch) &&
           writeFile(home + "history.csv", history);
}

} // namespace demo

#ifndef KAVRO_DEMO_DEMO_HOME_H
#define KAVRO_DEMO_DEMO_HOME_H

// The demo server's configuration, written into its home before the library's start-up reads
// it: "fecid.csv" (its name, context and port offset), "almwatch.csv" (the high limit on the
// setpoint) and "history.csv" (the counter and the setpoint every 100 ms).

#include <string>

namespace demo {

constexpr const char* fecName = "DEMOFEC";
constexpr const char* context = "DEMO";
// The alarm watch's limits on the setpoint: above the warning limit it warns, above the high
// limit it alarms.
constexpr double setpointWarning = 90.0;
constexpr double setpointLimit = 100.0;

// The home's path with a '/' at its end; empty when FEC_HOME is not set.
std::string serverHome();
// Writes the three files into home (which ends with '/'): true when all were written.
bool writeHome(const std::string& home, int portOffset);

} // namespace demo

#endif

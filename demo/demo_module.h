#ifndef KAVRO_DEMO_DEMO_MODULE_H
#define KAVRO_DEMO_DEMO_MODULE_H

// The demo server's equipment module "DEMEQM", exported as "DEMOSRV" with one device "DEVICE":
// COUNTER (INT32, read) rises by one each pass of the background task (every 100 ms),
// SETPOINT (double, read and write), WAVE (16 floats, read), TEXT (64 characters, read).

namespace demo {

constexpr const char* moduleName = "DEMEQM";
constexpr const char* exportName = "DEMOSRV";
constexpr const char* deviceName = "DEVICE";
constexpr int counterIntervalMs = 100;

// Registers the module, its device and its properties through the library: 0 or the first
// failing registration's code.
int registerModule();

} // namespace demo

#endif

#ifndef VASK_SRVENG_RESOURCES_H
#define VASK_SRVENG_RESOURCES_H

// The server's start: its resources and configuration, then its services and transport.

#include <ctime>

extern int gAnswerAddressResolution;  // -1: the server answers address-resolution requests
extern int gInitVaskServicesDelayed;  // -1: the services start on the first pass (no name yet)
extern std::time_t gServerStartTime;

// Reads the start-up environment, reserves the work area and the contract and client tables,
// reads the configuration ("fec.xml", aliases, "exports.csv", the server name) and starts the
// services when the name is known (else they wait for the first pass): 0, 74 out of memory,
// or the services' code.
int initVaskResources();
// Starts the server services once (later calls: 0): the transport's result (the services
// count as started even when it failed); 108 while the server's name is unknown.
int initVaskServices();
// Waits for the scheduler thread that the services started to end; the caller has set the
// exit condition and woken it.
void joinSchedulerThread();
// Registers the wire structures and opens the server sockets: 0 or the failure's code. A
// server whose cycle runs inline gets a client time-out of 0.
int initServerTransport();
// Registers the address-resolution service module "_SRV__" (export "NETWORK"), never sent to
// the name server: 0, the registration's code, or 86 when it is not found afterwards.
int RegisterLocalServiceModule();

#endif

#ifndef VASK_CLIENT_STOP_H
#define VASK_CLIENT_STOP_H

// The client stop: links closed and their cancels sent, the receive threads ended, and with
// free set the sockets, the connection table and the idle-connection list released.

// Closes the links of protocol level 5 and above that are not network-globals links and
// sends their cancels.
void CloseClientLinks();
// Stops the client; free releases the table and the transport, keep leaves the links alone.
// The release result of the globals-update mutex.
int CloseClientsEx(int free, int keep);
int CloseClients(int free);
// How many stops began so far: one who keeps an entry across a wait tells by it whether a stop
// came meanwhile, also when a start after it has cleared the closing mark.
unsigned clientStopsBegun();
// How many stops ended so far (the table's links closed and its slots counted from 0 again, the
// next start yet to come): one who notes it before it looks entries up, and finds as many stops
// begun later, met no stop, nor one under way as it looked them up.
unsigned clientStopsEnded();
// Every client TCP socket that no link uses goes to the idle-connection list.
void checkTcpIdleConnections();
// Waits at most ms milliseconds for the address look-ups that servers' answers asked for (they
// run in a thread of their own) to end: 0, or -1 when one still runs.
int waitForAddressLookups(int ms);

#endif

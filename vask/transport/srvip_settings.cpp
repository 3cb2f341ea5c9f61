/*
 * Holds the server's switches and its TCP table size behind plain getters and setters, without a
 * lock. initIPServer reads the two switches defined here and the table size when it starts, so a
 * later change waits for the next start that does the work.
 */
#include "runtime/syslib_neighbours.h"
#include "vask/iplib_bucket.h"
#include "vask/srvip.h"
#include "vask/syslib_log.h"

int gRespondToServiceRequests = 0;
int gAllowRemoteDebugging = -1;

namespace {

constexpr int smallest_tcp_table = 8;

} // namespace

void SetRespondToServiceRequests(int flag)
{
    gRespondToServiceRequests = flag;
}

int GetRespondToServiceRequests()
{
    return gRespondToServiceRequests;
}

void SetAllowRemoteDebugging(int flag)
{
    gAllowRemoteDebugging = flag;
}

int GetAllowRemoteDebugging()
{
    return gAllowRemoteDebugging;
}

int SetTcpConnectionTableSize(int size)
{
    // A request for 5 gives 8; callers learn the size in force from the return value.
    tcpConTblSize = size < smallest_tcp_table ? smallest_tcp_table : size;
    feclog("set tcp connection table size to %d", tcpConTblSize);
    return tcpConTblSize;
}

int GetTcpConnectionTableSize()
{
    return tcpConTblSize;
}

void SetRunServerCycleInSeparateThread(int flag)
{
    gRunServerCycleInSeparateThread = flag;
}

int GetRunServerCycleInSeparateThread()
{
    return gRunServerCycleInSeparateThread;
}

void SetRunTransportInSeparateThread(int flag)
{
    gRunTransportInSeparateThread = flag;
}

int GetRunTransportInSeparateThread()
{
    return gRunTransportInSeparateThread;
}

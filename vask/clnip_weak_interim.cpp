// interim: weak stand-ins for the client transport and its receive threads until their own
// definitions are linked in: no client connections, no idle records, receive threads that
// end at once.
#include <cstdlib>

#include "vask/clnip.h"
#include "vask/syslib_tasks.h"

__attribute__((weak)) std::atomic<int> gClientIsClosing{0};

__attribute__((weak)) TcpClnSck* getTcpClnSck(int, int, int)
{
    return nullptr;
}

__attribute__((weak)) void closeIPConnectionToFec(int, int)
{
}

__attribute__((weak)) IdleConnection* GetIdleConnectionBySocket(int, int)
{
    return nullptr;
}

__attribute__((weak)) IdleConnection* RemoveIdleConnection(IdleConnection* record)
{
    return record;
}

__attribute__((weak)) void* sckRecvThreadTask(void* record)
{
    std::free(record);
    return nullptr;
}

__attribute__((weak)) void* recvStreamThreadTask(void* record)
{
    std::free(record);
    return nullptr;
}

__attribute__((weak)) void* glbRecvThreadTask(void*)
{
    return nullptr;
}

__attribute__((weak)) void* mcstRecvThreadTask(void*)
{
    return nullptr;
}

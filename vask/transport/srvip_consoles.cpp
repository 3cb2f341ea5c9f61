/*
 * Runs the command consoles of the process: local sessions that come in through a socket file
 * under /tmp, and remote ones kept in the table of remote consoles. A polling caller hands its
 * result set to chkIpcClnLst and chkDbgClnLst, which read at most one command line from a ready
 * session, pass it to InterpretCommand and close sessions that ended or failed. Local sessions
 * stand packed at the front of IPCfds with their number in ipcClnLstSize, and endConsoleSession
 * keeps them so. The listener's number in ipcCmdSck is read and replaced through the word helpers,
 * and a positive value means the pipe is open.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "srvip_internal.h"
#include "runtime/syslib_neighbours.h"
#include "runtime/word_access.h"
#include "vask/addrtbl.h"
#include "vask/clnip.h"
#include "vask/srvip.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_settings.h"
#include "vask/ttycmd.h"
#include "runtime/codes.h"

int ipcCmdSck = -1;
char gSrvPipeName[32 + 1] = "";

namespace {

constexpr int pipe_name_length = 32;
using namespace vask::codes;

// The socket file this process bound for its pipe: only that file is ever unlinked.
struct BoundPipe {
    // An empty path means no file is on record, and then nothing is unlinked.
    char path[64] = "";
    dev_t device = 0;
    ino_t inode = 0;
};
BoundPipe boundPipe;

void pipePath(const char* name, char* path, std::size_t size)
{
    // The longest result is 5 + 32 + 4 = 41 characters, which fits the 64-byte buffers with the
    // terminator.
    std::snprintf(path, size, "/tmp/%.32s.ipc", name);
}

void unlinkOwnPipeFile()
{
    // The path alone does not prove ownership, as another process may have put its own file there
    // since. Device and inode must match too, and lstat looks at the name itself and does not
    // follow a link. Clearing the record afterwards makes a second call harmless.
    struct stat status {};
    if (boundPipe.path[0] != '\0' && lstat(boundPipe.path, &status) == 0 && S_ISSOCK(status.st_mode) &&
        status.st_dev == boundPipe.device && status.st_ino == boundPipe.inode)
        unlink(boundPipe.path);
    boundPipe = BoundPipe{};
}

void clearPollEntry(pollfd* set, int count, int fd)
{
    // A descriptor of -1 is ignored by poll. Without this, a new session given the same number in
    // the same pass would be read by the events of the closed one.
    const int at = getFdsIdx(set, count, fd);
    if (at >= 0)
        set[at] = pollfd{-1, 0, 0};
}

void endConsoleSession(int index, pollfd* set, int count)
{
    const int sck = IPCfds[index];
    close(sck);
    clearPollEntry(set, count, sck);
    WaitForMutex(hLogMutex, -1);
    // Closing the gap keeps the order: {5, 7, 9} with index 0 becomes {7, 9, 0} and size 2. The
    // next session now stands at the same index, so a caller walking the list must not step on
    // after this call.
    for (int i = index; i + 1 < ipcClnLstSize; ++i)
        IPCfds[i] = IPCfds[i + 1];
    IPCfds[--ipcClnLstSize] = 0;
    ReleaseSystemMutex(hLogMutex);
    msglog(0, "Remote session closed");
    srvlog("commands", "DETACH PIPE", "session terminated");
}

constexpr std::size_t stall_reason_length = 96;

int ipcSessionIndex(int sck)
{
    for (int i = 0; i < ipcClnLstSize; ++i)
        if (IPCfds[i] == sck)
            return i;
    return -1;
}

// Local sessions that took no output for too long: closed, with the reason logged.
void closeStalledConsoleSessions(pollfd* set, int count)
{
    char reason[stall_reason_length];
    for (int sck; ipcClnLstSize > 0 && (sck = takeStalledIpcSession(reason, sizeof reason)) >= 0;) {
        // A number no longer in the list is passed over without a close, since it may name
        // something else by now.
        const int at = ipcSessionIndex(sck);
        if (at < 0)
            continue;
        feclog("closing console session on socket %d : %s", sck, reason);
        msglog(0, "console session on socket %d closed : %s", sck, reason);
        endConsoleSession(at, set, count);
    }
}

// The poll events of the descriptor and whether a failure at an index above 0 was reported.
short eventsOf(const pollfd* set, int count, int fd, bool* failed)
{
    // A descriptor missing from the set, such as one accepted after the poll, gives no events and
    // no failure, so its session waits for the next pass.
    const int at = getFdsIdx(set, count, fd);
    const short events = at >= 0 ? set[at].revents : 0;
    *failed = at > 0 && (events & vask::srvip::failureEvents);
    return events;
}

} // namespace

namespace vask::srvip {

int listenOnPipe(const char* name)
{
    char path[64];
    pipePath(name, path, sizeof path);
    const int listener = pipeListen(path);
    if (listener <= 0)
        return listener;
    struct stat status {};
    // If the file can't be examined, its identity is not recorded and the file stays behind at
    // close.
    if (lstat(path, &status) == 0) {
        std::snprintf(boundPipe.path, sizeof boundPipe.path, "%s", path);
        boundPipe.device = status.st_dev;
        boundPipe.inode = status.st_ino;
    }
    // closeConsoleListener does nothing until this word is positive, so the file's identity has to
    // be recorded first.
    vask::storeWord(ipcCmdSck, listener);
    std::snprintf(gSrvPipeName, sizeof gSrvPipeName, "%.32s", name);
    return listener;
}

void closeConsoleListener()
{
    if (vask::loadWord(ipcCmdSck) <= 0)
        return;
    unlinkOwnPipeFile();
    gSrvPipeName[0] = '\0';
    // The server's passes and the client cycle's watch poll it and accept on it as they do on
    // the other listeners.
    closeListeningSockets({&ipcCmdSck});
}

void closeStalledConsoles()
{
    char reason[stall_reason_length];
    for (int sck; vask::srvip::usedEntries(&nDBGsck) > 0 && (sck = takeStalledDebugSession(reason, sizeof reason)) >= 0;) {
        feclog("closing remote console on socket %d : %s", sck, reason);
        msglog(0, "remote console on socket %d closed : %s", sck, reason);
        CloseConnectionSocket(sck, transportDBGPIPE, -1);
        msglog(0, "Remote session closed");
    }
    // There is no poll set to clean up here, hence the null set with a count of 0.
    closeStalledConsoleSessions(nullptr, 0);
}

} // namespace vask::srvip

void chkIpcClnLst(pollfd* set, int count)
{
    closeStalledConsoleSessions(set, count);
    bool failed = false;
    if (vask::loadWord(ipcCmdSck) > 0 && (eventsOf(set, count, vask::loadWord(ipcCmdSck), &failed) & POLLIN))
        addIPCcln();
    // The index moves on only past a session that stays; after a close the next one has slid into
    // slot i.
    for (int i = 0; i < ipcClnLstSize;) {
        const int sck = IPCfds[i];
        const short events = eventsOf(set, count, sck, &failed);
        // Starting at 1 keeps a session open when nothing was read. Only 0 from the read counts as
        // its end; a negative result leaves the session in place.
        int got = 1;
        if (!failed && (events & POLLIN)) {
            char line[vask::srvip::consoleLine + 1];
            got = GetCommandEx(sck, line, sizeof line);
            if (got > 0)
                InterpretCommand(line);
        }
        if (got == 0 || failed) {
            endConsoleSession(i, set, count);
            continue;
        }
        ++i;
    }
}

void chkDbgClnLst(pollfd* set, int count)
{
    // From a copy: a close moves the later entries up, and a start in another thread may make
    // the table anew.
    SrvSckEntry consoles[vask::srvip::pollSetSize];
    const int n = vask::srvip::copyEntries(vask::srvip::remoteConsoles, consoles, vask::srvip::pollSetSize);
    for (int i = 0; i < n; ++i) {
        const int sck = consoles[i].sck;
        bool failed = false;
        const short events = eventsOf(set, count, sck, &failed);
        // This replaces the flag from eventsOf, which passes over index 0, so a failure counts
        // here wherever the console stands in the set.
        failed = (events & vask::srvip::failureEvents) != 0;
        int got = 1;
        if (!failed && (events & POLLIN)) {
            char line[vask::srvip::consoleLine + 1];
            got = GetCommandFromStream(sck, line, sizeof line);
            if (got > 0)
                InterpretCommand(line);
        }
        if (got == 0 || failed) {
            // The entry is cleared while the socket is still open, before its number can be given
            // to another connection.
            clearPollEntry(set, count, sck);
            CloseConnectionSocket(sck, transportDBGPIPE, -1);
            msglog(0, "Remote session closed");
        }
    }
}

int OpenIpcPipe(const char* name)
{
    // The process has one pipe at a time, so a second open is refused whatever name it asks for.
    if (vask::loadWord(ipcCmdSck) > 0)
        return cc_file_exists;
    if (name == nullptr || vask::srvip::listenOnPipe(name) <= 0)
        return cc_file_error;
    return 0;
}

int openIPCPipe(const char* name)
{
    return OpenIpcPipe(name);
}

int CloseIpcPipe(const char* name)
{
    // A null name stands for the pipe now open. With none open that name is empty, giving an
    // argument error, whereas an explicit name then gives 0.
    if (name == nullptr)
        name = gSrvPipeName;
    if (name[0] == '\0')
        return cc_argument_list_error;
    if (vask::loadWord(ipcCmdSck) <= 0)
        return 0;
    // A server keeps the pipe of its own name.
    if (gIsRunningAsServer && gFecName[0] != '\0' && std::strstr(name, gFecName) != nullptr)
        return cc_not_accepted;
    unlinkOwnPipeFile();
    // The number is taken out of the word before the close, so that threads reading it afterwards
    // no longer find a descriptor about to be reused.
    const int listener = vask::exchangeWord(ipcCmdSck, -1);
    gSrvPipeName[0] = '\0';
    return close(listener) == 0 ? 0 : cc_pipe_error;
}

int GetIpcPipeName(char* name)
{
    if (vask::loadWord(ipcCmdSck) <= 0)
        return cc_not_initialized;
    // Exactly 32 bytes are copied, so the caller's buffer must hold that many, and a name of full
    // length arrives without a terminator. A null name only asks whether the pipe is open.
    if (name != nullptr)
        std::memcpy(name, gSrvPipeName, pipe_name_length);
    return 0;
}

// There is no local listener of the socket kind here: only front ends reached over a local
// connection, whose socket the FEC table keeps in its hardware-address field.
int isUnixSocket(int sck)
{
    // The answer is -1 for yes and 0 for no, and socket 0 counts as local without a look at the
    // table.
    if (sck == 0)
        return -1;
    for (int i = 0; FecTbl != nullptr && i < numFecTblEntries; ++i) {
        std::int32_t held = 0;
        std::memcpy(&held, FecTbl[i].macAddr, sizeof held);
        if (FecTbl[i].transport == transportLCL && held == sck)
            return -1;
    }
    return 0;
}

const char* whichUnixAddr(int)
{
    return nullptr;
}

int AcceptIPC()
{
    return cc_not_implemented;
}

int loadIP()
{
    // Nothing needs loading, so this reports success and leaves ipLoaded as it is.
    return 0;
}

/*
 * Runs the local command sessions over Unix stream sockets, from both ends. The server opens its
 * socket with pipeListen; a client binds a file of its own under /tmp in pipeConnect before
 * connecting, and pipeAccept examines that file and the peer's credentials. addIPCcln then decides
 * on the user and enters the socket in IPCfds, where the console output finds it. Commands are
 * read by GetCommandEx or GetCommandFromStream, and the signal handlers end the file.
 */
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ttycmd_internal.h"
#include "runtime/word_access.h"
#include "vask/syslib_cycle_wake.h"
#include "vask/syslib_log.h"
#include "vask/syslib_mutex.h"
#include "vask/syslib_time.h"
#include "vask/ttycmd.h"

// Only the first ipcClnLstSize entries are in use. Both change under hLogMutex here, because the
// output functions walk them under it.
int IPCfds[maxIpcClients] = {};
int ipcClnLstSize = 0;
std::atomic<int> foregroundTTY{0};
int CMDcount = 0;
// Atomic because sig_break sets it from a signal handler.
std::atomic<int> gConsoleBreak{0};
namespace {

double wallClock()
{
    return static_cast<double>(vask::wallNow().tv_sec);
}

} // namespace

// checkPeerFile reads the time through this pointer, so replacing it changes what counts as an old
// file. It must give seconds on the same scale as file times.
double (*pipeAcceptClock)() = wallClock;

namespace {

constexpr int listen_backlog = 5;
constexpr double max_peer_file_age = 30.0;
// "/tmp/" and a process id of 9 digits.
constexpr std::size_t client_path_length = 14;
constexpr std::size_t command_memory = 256;

// Shared by all descriptors GetCommandEx reads, so "!" on one repeats the last command from any of
// them. Longer commands are cut to 255 characters.
char previousCommand[command_memory] = "";

bool toAddress(const char* path, sockaddr_un* address, socklen_t* length)
{
    // A path that fills sun_path is refused, so a zero byte always follows it. The resulting
    // length leaves that byte out.
    const std::size_t pathLength = std::strlen(path);
    if (pathLength >= sizeof address->sun_path)
        return false;
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path, pathLength);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathLength);
    return true;
}

// A socket file left at the path is removed only when it is this user's own; anything else
// stays and makes the bind fail.
void removeOwnStaleSocket(const char* path)
{
    struct stat status {};
    // lstat doesn't follow links, so a symbolic link at the path isn't a socket here and stays.
    if (lstat(path, &status) == 0 && S_ISSOCK(status.st_mode) && status.st_uid == geteuid())
        unlink(path);
}

// Accepts the names pipeConnect makes: "/tmp/000001234" passes, "/tmp/1234" fails on its length.
bool isClientSocketPath(const char* path)
{
    if (std::strlen(path) != client_path_length || std::strncmp(path, "/tmp/", 5) != 0)
        return false;
    for (const char* p = path + 5; *p != '\0'; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

bool isAcceptedUid(int uid)
{
    return uid == static_cast<int>(geteuid()) || uid == 0;
}

// The peer's socket file: present, a socket, owner-only, and touched within the last 30 s.
int checkPeerFile(const char* path)
{
    struct stat status {};
    if (lstat(path, &status) != 0)
        return -2;
    if (!S_ISSOCK(status.st_mode))
        return -3;
    // The mode must be exactly 0700, which pipeConnect sets before it connects.
    if ((status.st_mode & 0777) != S_IRWXU)
        return -4;
    const double now = pipeAcceptClock();
    // The oldest of the three times decides: at 1000 s a stamp of 970 passes and one of 969 fails.
    for (const timespec& stamp : {status.st_atim, status.st_ctim, status.st_mtim})
        if (now - static_cast<double>(stamp.tv_sec) > max_peer_file_age)
            return -5;
    return 0;
}

// Uses write because stdio calls aren't async-signal-safe and the signal handlers call this.
void writeSignalText(const char* text)
{
    const ssize_t ignored = write(STDOUT_FILENO, text, std::strlen(text));
    (void)ignored;
}

} // namespace

// Returns the listening socket, or -1 for no socket, -2 for an unusable path or failed bind, -3
// for chmod and -4 for listen. The mode is set before listen, so no client can connect while the
// file still has its default permissions.
int pipeListen(const char* path)
{
    sockaddr_un address{};
    socklen_t length = 0;
    if (path == nullptr || !toAddress(path, &address, &length))
        return -2;
    removeOwnStaleSocket(path);
    const int sck = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sck < 0)
        return -1;
    int result = 0;
    if (bind(sck, reinterpret_cast<sockaddr*>(&address), length) != 0)
        result = -2;
    else if (chmod(path, S_IRUSR | S_IWUSR) != 0)
        result = -3;
    else if (listen(sck, listen_backlog) != 0)
        result = -4;
    if (result != 0) {
        close(sck);
        return result;
    }
    return sck;
}

// Returns 0 on failure, unlike pipeListen and pipeAccept, which return negative values.
int pipeConnect(const char* serverPath)
{
    char ownPath[32];
    // Process id 1234 gives "/tmp/000001234"; an id of more than 9 digits fails the length test
    // below.
    std::snprintf(ownPath, sizeof ownPath, "/tmp/%09d", static_cast<int>(getpid()));
    sockaddr_un own{};
    sockaddr_un server{};
    socklen_t ownLength = 0;
    socklen_t serverLength = 0;
    if (serverPath == nullptr || std::strlen(ownPath) != client_path_length ||
        !toAddress(ownPath, &own, &ownLength) || !toAddress(serverPath, &server, &serverLength))
        return 0;
    const int sck = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sck < 0)
        return 0;
    removeOwnStaleSocket(ownPath);
    // Binding before connect is what lets the server see this path in accept. If bind fails, the
    // file there isn't this call's and is left alone.
    if (bind(sck, reinterpret_cast<sockaddr*>(&own), ownLength) != 0) {
        close(sck);
        return 0;
    }
    if (chmod(ownPath, S_IRWXU) != 0 ||
        connect(sck, reinterpret_cast<sockaddr*>(&server), serverLength) != 0) {
        close(sck);
        unlink(ownPath);
        return 0;
    }
    return sck;
}

// Returns the connected socket or a negative code, and sets peerUid only on success. It doesn't
// refuse any user itself; the caller has to, as addIPCcln does.
int pipeAccept(int listenSocket, int* peerUid)
{
    sockaddr_un address{};
    socklen_t length = sizeof address;
    const int sck = accept(listenSocket, reinterpret_cast<sockaddr*>(&address), &length);
    if (sck < 0) {
        std::perror("pipeAccept");
        return -1;
    }
    // An unbound client leaves no path, so the length is 0 and checkPeerFile fails on the empty
    // name. Linux may count the terminator in the length, which "%.*s" tolerates by stopping
    // there.
    const int pathLength = static_cast<int>(length) - static_cast<int>(offsetof(sockaddr_un, sun_path));
    char path[client_path_length + 1] = "";
    if (pathLength > 0)
        std::snprintf(path, sizeof path, "%.*s", pathLength, address.sun_path);
    ucred credentials{};
    socklen_t credentialsLength = sizeof credentials;
    int result = 0;
    // The kernel supplies these credentials, so they don't depend on anything the peer sends.
    if (getsockopt(sck, SOL_SOCKET, SO_PEERCRED, &credentials, &credentialsLength) != 0)
        result = -1;
    else
        result = checkPeerFile(path);
    if (result != 0) {
        std::perror("pipeAccept");
        close(sck);
        if (result < -1)
            msglog(result, "pipe accept error : name %.32s len %d", path, pathLength);
        return result;
    }
    const int uid = static_cast<int>(credentials.uid);
    if (peerUid != nullptr)
        *peerUid = uid;
    // The peer's file is removed only for a peer that may have a session, and only where
    // clients make their files.
    if (isAcceptedUid(uid) && isClientSocketPath(path))
        unlink(path);
    return sck;
}

void addIPCcln()
{
    int uid = -1;
    const int sck = pipeAccept(vask::loadWord(ipcCmdSck), &uid);
    if (sck < 0) {
        std::perror("accept error");
        std::printf("return %d\n", sck);
        return;
    }
    if (!isAcceptedUid(uid)) {
        close(sck);
        return;
    }
    InitSystemMutexSet();
    WaitForMutex(hLogMutex, -1);
    const bool full = ipcClnLstSize >= maxIpcClients;
    if (!full) {
        // The fresh output is made before the socket is listed and under the same lock, so no
        // writer can meet the state of an earlier session with this number.
        vask::restartIpcSessionOutput(sck);
        IPCfds[ipcClnLstSize++] = sck;
    }
    ReleaseSystemMutex(hLogMutex);
    // The refusal is sent after the lock is released, so this blocking send can't hold up threads
    // that log.
    if (full) {
        char text[64];
        std::snprintf(text, sizeof text, "Maximum %d clients exceeded\n", maxIpcClients);
        if (send(sck, text, std::strlen(text), MSG_NOSIGNAL) < 0)
            std::perror("write");
        close(sck);
        return;
    }
    msglog(0, "Remote Session granted to uid %d", uid);
    srvlog("commands", "ATTACH PIPE", "connected to uid %d", uid);
}

// Returns the bytes read, 0 at the end of input or -1 on error; the buffer is terminated in each
// case once the arguments are valid. End or error on descriptor 0 also stops output to standard
// output by clearing foregroundTTY.
int GetCommandEx(int descriptor, char* buffer, int size)
{
    if (buffer == nullptr || size < 1)
        return -1;
    const ssize_t count = read(descriptor, buffer, static_cast<std::size_t>(size - 1));
    if (count <= 0) {
        buffer[0] = '\0';
        if (descriptor == 0)
            foregroundTTY = 0;
        return static_cast<int>(count);
    }
    buffer[count] = '\0';
    // Only input of exactly "!" recalls; anything else becomes the command to recall next.
    if (std::strcmp(buffer, "!") == 0)
        std::snprintf(buffer, static_cast<std::size_t>(size), "%s", previousCommand);
    else
        std::snprintf(previousCommand, sizeof previousCommand, "%s", buffer);
    if (descriptor != 0)
        std::printf("%s", buffer);
    vask::addWord(CMDcount, 1);
    return static_cast<int>(count);
}

// Unlike GetCommandEx, it neither recalls nor echoes. A closed peer gives 0 and an empty buffer;
// an error gives -1 and leaves the buffer untouched.
int GetCommandFromStream(int socket, char* buffer, int size)
{
    if (buffer == nullptr || size < 1)
        return -1;
    const ssize_t count = recv(socket, buffer, static_cast<std::size_t>(size - 1), 0);
    if (count < 0)
        return -1;
    buffer[count] = '\0';
    if (count > 0)
        vask::addWord(CMDcount, 1);
    return static_cast<int>(count);
}

void sig_pipe(int)
{
    writeSignalText("fecconsole session terminated\n");
    // Installs itself again for SIGHUP, which matters where delivery resets a handler to the
    // default.
    if (signal(SIGHUP, sig_pipe) == SIG_ERR)
        writeSignalText("signal error\n");
}

void sig_break(int)
{
    writeSignalText("received break signal: closing down\n");
    // Set before the wake-up, so the woken cycle can already see the request.
    gConsoleBreak = 1;
    // The signal may be taken by a thread other than the sleeping cycle's.
    vask::wakeSystemCycle();
}

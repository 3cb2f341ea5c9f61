#ifndef VASK_TTYCMD_H
#define VASK_TTYCMD_H

// The vask console: command lines from standard input (while in the foreground), from up to
// five remote sessions on a local stream socket and from debug sessions; the interpreter
// with its get and set keywords and the application's own commands; and the two output
// functions of the library, ttyoutput and dbglog.

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdio>

// Debug settings. Callers guard their debug lines with vaskDebug and errorDebug.
extern int vaskDebug;
extern int errorDebug;
extern int almdbg;
extern int hstdbg;
// Negative: no debug output at all; non-zero: log lines are also sent to the debug output.
extern int _sendToDbg;
// The setting in force for this thread's log lines: a caller may override _sendToDbg for the
// lines it writes itself (ScopedDebugEcho) without touching the other threads' output.
int sendToDbgNow();
class ScopedDebugEcho {
public:
    explicit ScopedDebugEcho(int echo);
    ~ScopedDebugEcho();
    ScopedDebugEcho(const ScopedDebugEcho&) = delete;
    ScopedDebugEcho& operator=(const ScopedDebugEcho&) = delete;

private:
    int previous_;
    bool hadPrevious_;
};
// Non-zero: log lines are not echoed to the debug output.
extern int gSufferInSilence;

// Console variables; truth values are -1 or 0.
extern int ttimeprobe;
extern int gClnCommunicationLockout;
extern int ttySplitLinesInLists;
extern int ttySkipCanceledLinks;
extern int CommandLevel;
extern int gBadPacketCnts;
extern int gServerCycleIdle;
extern int gClientCycleIdle;
extern int isUsingCycleTrigger;
extern double gDataTimeStampOffset;
extern char traceKey[200 + 1];
extern char ttyFilterKeep[64];
extern char ttyFilterHide[64];
extern std::FILE* dbgfp;

// Sessions.
constexpr int maxIpcClients = 5;
// The listening console socket, -1 while none is open; a start sets it beside the client
// cycle of the process, which polls it (the library loads and stores it as a whole word).
extern int ipcCmdSck;
extern int IPCfds[maxIpcClients];
extern int ipcClnLstSize;
// Non-zero while standard input is an interactive console; the system cycle renews it while
// a synchronous caller's cycle reads it.
extern std::atomic<int> foregroundTTY;
extern int CMDcount;  // counted (whole-word adds) by the keyboard and the stream sessions' threads
// Set by sig_break, on whichever thread takes the signal; the system cycle logs the break and
// ends the process as "quit" does.
extern std::atomic<int> gConsoleBreak;
// The wall clock (seconds since 1970) against which a peer's socket file must be younger
// than 30 s; tests replace it.
extern double (*pipeAcceptClock)();

// A listening socket at path (mode 0600; only a stale socket of this user is removed first):
// the socket, or -1 not created, -2 bind, -3 mode change, -4 listen failed.
int pipeListen(const char* path);
// Connects from "/tmp/%09d" (the process id) to the server path: the socket, or 0.
int pipeConnect(const char* serverPath);
// Accepts a session whose peer presents an owner-only socket file younger than 30 s: the
// socket and the peer's user id, or -1 accept, -2 no file, -3 no socket, -4 permissions,
// -5 too old.
int pipeAccept(int listenSocket, int* peerUid);
// Accepts one session on ipcCmdSck.
void addIPCcln();
// Reads one command of at most size - 1 bytes: the bytes read, 0 at end, negative on error.
int GetCommandEx(int descriptor, char* buffer, int size);
int GetCommandFromStream(int socket, char* buffer, int size);

// Output: each returns 0, or 81 (ttyoutput, dbglog) / 85 (dbgprintf) when its lock is not had.
// No output waits for a session's room: a line its socket cannot take is skipped for it (the
// end of a line cut short goes first when room comes), and a session whose socket has taken
// nothing for a while as output waited is given up, for the network intake to close.
int ipcprintf(const char* text);
int dbgprintf(const char* text, int toStdout);
// The remote debug sessions that dbgprintf writes to: the transport attaches a session's
// socket when it accepts it and detaches it before it closes it.
void attachDebugSession(int sck);
void detachDebugSession(int sck);
// For the network intake's passes: sends the ends of cut lines where room has come and takes
// one given-up session out of the output: its socket (why, into reason), or -1 when none. The
// intake then closes the socket.
int takeStalledDebugSession(char* reason, std::size_t size);
int takeStalledIpcSession(char* reason, std::size_t size);
// One console line (at most 255 characters), then the prompt, to every session, to standard
// output in the foreground and to the debug sessions.
int ttyoutput(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One time-stamped debug line (no time when the format ends with a newline), filtered, to
// the debug log file and, unless it holds "PIPE", to the sessions.
int dbglog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The interpreter: 0, -1 for a syntax error, or the handler's result.
int InterpretCommand(const char* line);
int SystemInterpretConsoleCommand(const char* line);
int SetFreeServerMemoryOnQuit(int flag);
// Sets the link-trace key from a name (changed in place); blanks clear it.
void setTraceLinkKey(char* text);
// The integer of a text starting with a digit, else -1 for "true", "yes" or "on" anywhere
// (the text is lower-cased in place), else 0.
int getBinaryValueFromString(char* text);
void setInCommandLog(const char* name, const char* value);
// The application's function run after each system cycle and before "quit" ends.
extern void (*_postSysCycFcn)();

int ttygetval(const char* arguments, const char* value);
int ttysetval(const char* name, const char* value);

// User commands, readable with "get" (access bit 1) and settable with "set" (bit 2), backed
// by an integer, a float or a function of four integers; user functions take up to ten text
// arguments. 0, 20 without a name, 135 for a name taken, 60.
typedef int (*UserCommandFcn)(int, int, int, int);
typedef int (*UserFunctionFcn)(int count, char** arguments);
int RegisterUserCommand(const char* name, UserCommandFcn function, int* integerVariable,
                        float* floatVariable, int access);
int RegisterUserFunction(const char* name, UserFunctionFcn function);
void freeUserCommands();

void sig_pipe(int signal);
void sig_break(int signal);

#endif

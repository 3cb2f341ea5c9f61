/*
 * Keeps a fixed set of signals away from threads and names threads. run_with_blocked_signals saves
 * the caller's mask, blocks the set and runs fn, and threads created inside fn inherit the blocked
 * mask.
 */
#include "kavro/eq_services.h"

#include <pthread.h>
#include <signal.h>

namespace kavro {

namespace {

sigset_t unhandled_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : {SIGALRM, SIGINT, SIGPIPE, SIGTERM, SIGURG, SIGUSR1, SIGUSR2})
        sigaddset(&set, signal_number);
    return set;
}

class SignalMaskRestorer {
public:
    // With a null new set the call only reads the current mask.
    SignalMaskRestorer() { pthread_sigmask(SIG_SETMASK, nullptr, &saved_); }
    // Runs also when fn throws.
    ~SignalMaskRestorer() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalMaskRestorer(const SignalMaskRestorer&) = delete;
    SignalMaskRestorer& operator=(const SignalMaskRestorer&) = delete;

private:
    sigset_t saved_;
};

} // namespace

void block_unhandled_signals()
{
    const sigset_t set = unhandled_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void run_with_blocked_signals(const std::function<void()>& fn)
{
    SignalMaskRestorer restore;
    block_unhandled_signals();
    fn();
}

void set_thread_name(const std::string& name)
{
    pthread_setname_np(pthread_self(), name.c_str());
}

} // namespace kavro

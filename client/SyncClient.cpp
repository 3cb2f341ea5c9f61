#include "kavro/SyncClient.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <exception>

#include "kavro/eq_errors.h"
#include "kavro/eq_services.h"
#include "request_monitor.h"
#include "vask/syslib_watch.h"

namespace kavro {

namespace {

constexpr std::chrono::seconds idle_wait{2};
constexpr std::chrono::seconds shortest_reply_wait{6};
// The longest looks before sleeping: the worker's for the next request of a caller that reads
// in a loop (from Python 30 to 60 microseconds after an answer), the caller's for the answer of
// a peer close by. Each looks only while its waits show that it pays (vask::WatchAdvice).
constexpr std::chrono::microseconds next_request_watch{100};
constexpr std::chrono::microseconds reply_watch{200};

// Looks for the word to change from seen until the given time.
void watch_for_change(const std::atomic<uint32_t>& signal, uint32_t seen,
                      std::chrono::steady_clock::time_point until)
{
    vask::watchUntil(until, [&] { return signal.load(std::memory_order_acquire) != seen; });
}

bool has_reply(SyncClient::Command command)
{
    return command == SyncClient::Command::get || command == SyncClient::Command::set ||
           command == SyncClient::Command::names;
}

} // namespace

std::chrono::seconds reply_wait(const CallTimeout& timeout)
{
    const int64_t t = timeout.seconds + (timeout.microseconds > 1000 ? 1 : 0);
    if (t > shortest_reply_wait.count())
        return std::chrono::seconds(t + 1);
    return shortest_reply_wait;
}

WaitClock::time_point WaitClock::now() { return std::chrono::steady_clock::now(); }

bool WaitClock::wait_until(const std::atomic<uint32_t>& signal, uint32_t seen, time_point deadline)
{
    for (;;) {
        const time_point at = now();
        if (at >= deadline)
            return signal.load(std::memory_order_acquire) != seen;
        if (wait_for_change(signal, seen, deadline - at))
            return true;
    }
}

bool WaitClock::wait_for_change(const std::atomic<uint32_t>& signal, uint32_t seen,
                                std::chrono::nanoseconds limit)
{
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                      std::atomic<uint32_t>::is_always_lock_free,
                  "a signal word is a plain 32-bit word");
    auto* word = const_cast<uint32_t*>(reinterpret_cast<const volatile uint32_t*>(&signal));
    const auto end = std::chrono::steady_clock::now() + limit;
    while (signal.load(std::memory_order_acquire) == seen) {
        timespec relative{};
        timespec* timeout = nullptr;
        if (limit.count() >= 0) {
            const auto left = end - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds::zero())
                return false;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            relative.tv_sec = static_cast<time_t>(ns / 1000000000);
            relative.tv_nsec = static_cast<long>(ns % 1000000000);
            timeout = &relative;
        }
        // Returns at once when the word changed in between; spurious returns loop.
        syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
    }
    return true;
}

void WaitClock::signal_change(const std::atomic<uint32_t>& signal)
{
    auto* word = const_cast<uint32_t*>(reinterpret_cast<const volatile uint32_t*>(&signal));
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool SyncClient::await_signal(std::unique_lock<std::mutex>& lock,
                              const std::atomic<uint32_t>& signal, bool& sleeping,
                              const WaitClock::time_point* deadline)
{
    const uint32_t seen = signal.load(std::memory_order_relaxed);
    sleeping = true;
    lock.unlock();
    const bool changed = deadline != nullptr
                             ? seam_.clock->wait_until(signal, seen, *deadline)
                             : WaitClock::wait_for_change(signal, seen, std::chrono::nanoseconds(-1));
    lock.lock();
    sleeping = false;
    return changed;
}

bool SyncClient::raise_signal(std::atomic<uint32_t>& signal, bool sleeping)
{
    signal.fetch_add(1, std::memory_order_release);
    return sleeping;
}

SyncClient::SyncClient(Resolver* resolver, eq_ens* ens, ENSinfo& answer)
    : SyncClient(resolver, ens, answer, Seam{})
{
}

SyncClient::SyncClient(Resolver* resolver, eq_ens* ens, ENSinfo& answer, Seam seam)
    : reply_advice_(reply_watch), request_advice_(next_request_watch), reply_(std::make_unique<EqData>()), ens_(ens),
      resolver_(resolver), seam_(std::move(seam))
{
    if (!seam_.clock)
        seam_.clock = std::make_shared<WaitClock>();
    call_timeout_ = TIMEOUT;
    {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        config(answer);
    }
    start_worker();
}

SyncClient::~SyncClient()
{
    std::lock_guard<std::mutex> call(call_mutex_);
    execute_exit();
    if (worker_.joinable())
        worker_.join();
}

void SyncClient::start_worker()
{
    std::unique_lock<std::mutex> lock(request_mutex_);
    // The worker's first sync finds the request pending and answers it when it is ready.
    pending_ = true;
    worker_ = std::thread(&SyncClient::server_thread, this);
    while (!idle_)
        await_signal(lock, reply_signal_, caller_sleeping_, nullptr);
}

void SyncClient::execute_exit()
{
    std::unique_lock<std::mutex> lock(request_mutex_);
    // A worker still busy with an abandoned request signals when it answers.
    pending_ = true;
    while (!idle_)
        await_signal(lock, reply_signal_, caller_sleeping_, nullptr);
    slot_.command = Command::exit;
    slot_.has_input = false;
    slot_.monitor.reset();
    pending_ = true;
    const bool wake = raise_signal(request_signal_, worker_sleeping_);
    lock.unlock();
    if (wake)
        WaitClock::signal_change(request_signal_);
    lock.lock();
    while (pending_)
        await_signal(lock, reply_signal_, caller_sleeping_, nullptr);
}

int SyncClient::execute(Command command, EqAdr* address, EqData* in, EqData* out,
                        Monitor* monitor, int channel)
{
    // The worker gets copies: after a time-out it may still be busy with them while the
    // caller has long let its own objects go. The monitor's copy is taken before the request
    // lock, as it takes the monitor's lock.
    std::unique_ptr<RequestMonitor> request_monitor;
    if (monitor != nullptr && spare_monitor_) {
        request_monitor = std::move(spare_monitor_);
        request_monitor->refill(*monitor);
    } else if (monitor != nullptr) {
        request_monitor = std::make_unique<RequestMonitor>(*monitor);
    }
    const std::chrono::seconds reply_time = reply_wait(get_call_timeout());
    WaitClock& clock = *seam_.clock;

    int answer = 0;
    std::unique_ptr<RequestMonitor> answered;
    {
        std::unique_lock<std::mutex> lock(request_mutex_);
        const WaitClock::time_point idle_deadline = clock.now() + idle_wait;
        while (!idle_) {
            if (!await_signal(lock, reply_signal_, caller_sleeping_, &idle_deadline) && !idle_)
                return -1;
        }

        fill_slot(command, address, in, out, std::move(request_monitor), channel);
        answer = runs_in_caller(command) ? run_by_caller(lock, out, answered)
                                         : hand_over(lock, command, out, answered, reply_time);
    }
    if (monitor != nullptr && answered)
        answered->apply_to(*monitor);
    // The next call copies its monitor into this one.
    if (answered)
        spare_monitor_ = std::move(answered);
    return answer;
}

int SyncClient::run_by_caller(std::unique_lock<std::mutex>& lock, EqData* out,
                              std::unique_ptr<RequestMonitor>& answered)
{
    // The worker stays idle and touches neither the slot nor the reply meanwhile: it takes
    // only pending requests, and further callers wait for the call mutex.
    idle_ = false;
    lock.unlock();
    int result = 0;
    // As on the worker, a signal must not break off the exchange; it is taken when the call
    // returns.
    run_with_blocked_signals([&] { result = run_request(slot_); });
    lock.lock();
    idle_ = true;
    slot_.command = Command::none;
    if (out != nullptr)
        out->move_from(reply_.get());
    answered = std::move(slot_.monitor);
    return result < 0 ? -2 : result;
}

int SyncClient::hand_over(std::unique_lock<std::mutex>& lock, Command command, EqData* out,
                          std::unique_ptr<RequestMonitor>& answered, std::chrono::seconds reply_time)
{
    pending_ = true;
    // The worker is woken with the lock free, so that it need not wait for it again.
    const bool wake = raise_signal(request_signal_, worker_sleeping_);
    const uint32_t unanswered = reply_signal_.load(std::memory_order_relaxed);
    const auto handed_over = std::chrono::steady_clock::now();
    requested_at_ = handed_over;
    lock.unlock();
    if (wake)
        WaitClock::signal_change(request_signal_);
    if (const auto look = reply_advice_.window(); look > look.zero())
        watch_for_change(reply_signal_, unanswered, handed_over + look);
    lock.lock();

    bool slept = false;
    while (pending_) {
        slept = true;
        const WaitClock::time_point reply_deadline = seam_.clock->now() + reply_time;
        if (!await_signal(lock, reply_signal_, caller_sleeping_, &reply_deadline) && pending_) {
            pending_ = false;   // the worker's answer to this request is dropped
            reply_advice_.sawGap(std::chrono::steady_clock::now() - handed_over);
            return -1;
        }
    }

    reply_advice_.sawGap(answered_at_ - handed_over);
    if (slept)
        reply_advice_.sawWakeUp(std::chrono::steady_clock::now() - answered_at_);
    // The worker's reply is not read again: its storage goes to the caller, and the worker
    // clears what is left of it with the next request.
    if (has_reply(command) && out != nullptr)
        out->move_from(reply_.get());
    answered = std::move(answered_monitor_);
    return result_ < 0 ? -2 : result_;
}

void SyncClient::fill_slot(Command command, EqAdr* address, EqData* in, EqData* out,
                           std::unique_ptr<RequestMonitor> monitor, int channel)
{
    // The slot keeps the storage of earlier requests, so copying into it mostly reuses it.
    slot_.command = command;
    if (address != nullptr)
        slot_.address = *address;
    else
        slot_.address = EqAdr();
    slot_.has_input = in != nullptr;
    if (in != nullptr) {
        if (!slot_.input)
            slot_.input = std::make_unique<EqData>();
        slot_.input->copy_from(in);
    }
    slot_.monitor = std::move(monitor);
    slot_.channel = channel;
    slot_.requested_type = (command == Command::get && out != nullptr) ? out->type() : 0;
}

SyncClient::Command SyncClient::sync(bool has_result, int result, Request& work)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(request_mutex_);
        if (has_result)
            result_ = result;
        if (pending_) {
            pending_ = false;
            answered_at_ = std::chrono::steady_clock::now();
            if (has_result)
                answered_monitor_ = std::move(work.monitor);
        }
        idle_ = true;
        wake = raise_signal(reply_signal_, caller_sleeping_);
    }
    // One wake-up, with the lock free: the caller waiting for this answer, or one that found
    // the worker busy with an abandoned request and waits for it to become idle. Callers
    // hold the call mutex, so there is never more than one.
    if (wake)
        WaitClock::signal_change(reply_signal_);

    Command command = Command::none;
    {
        const auto idle_since = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(request_mutex_);
        const auto look = request_advice_.window();
        if (!pending_ && look > look.zero()) {
            // A caller that reads in a loop may hand the next request over within
            // microseconds: taken while the worker looks, it needs no wake-up.
            const uint32_t seen = request_signal_.load(std::memory_order_relaxed);
            lock.unlock();
            watch_for_change(request_signal_, seen, idle_since + look);
            lock.lock();
        }
        bool slept = false;
        while (!pending_) {
            slept = true;
            await_signal(lock, request_signal_, worker_sleeping_, nullptr);
        }
        request_advice_.sawGap(requested_at_ - idle_since);
        if (slept)
            request_advice_.sawWakeUp(std::chrono::steady_clock::now() - requested_at_);
        idle_ = false;
        // The request's storage changes places with the last one's, for the next caller to
        // reuse.
        std::swap(work, slot_);
        command = work.command;
        slot_.command = Command::none;
        if (command == Command::exit) {
            pending_ = false;
            result_ = 0;
            wake = raise_signal(reply_signal_, caller_sleeping_);
        }
    }
    if (command == Command::exit && wake)
        WaitClock::signal_change(reply_signal_);
    return command;
}

int SyncClient::run_request(Request& work)
{
    reply_->init();
    reply_->set_type(work.requested_type);
    const bool timed = work.command >= Command::get && work.command <= Command::refresh;
    const auto start = std::chrono::steady_clock::now();
    int result = 0;
    try {
        result = run_procedure(work);
    } catch (const std::exception& e) {
        // The worker must outlive any failure of one request.
        reply_->error(::system_error, e.what());
        result = 0;
    } catch (...) {
        reply_->error(::system_error, get_error_string(::system_error));
        result = 0;
    }
    if (timed && result > 0) {
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
        std::lock_guard<std::mutex> lock(connection_mutex_);
        last_call_duration_ = static_cast<float>(took.count()) / 1000000.0f;
    }
    return result;
}

bool SyncClient::runs_in_caller(Command command)
{
    if (command != Command::get || seam_.procedure)
        return false;
    std::lock_guard<std::mutex> lock(connection_mutex_);
    if (connections_.empty() || !connections_.front())
        return false;
    // Anything else may connect or look the server up first, which has no bound the caller
    // could keep to.
    const svr_con& record = *connections_.front();
    if (record.state != ConnectionState::CONNECTED || record.reconnect_request != 0 || record.resolve_request != 0)
        return false;
    // A vask read of a known format gives up within the bridge's time-outs (2 s at most),
    // well before the reply wait.
    return (protocol_ == Protocol::kavrozmq && record.zmq_client != nullptr) ||
           (protocol_ == Protocol::vask && record.vask_format != -1);
}

int SyncClient::run_procedure(Request& work)
{
    Monitor* monitor = work.monitor ? &work.monitor->copy() : nullptr;
    EqData* input = work.has_input ? work.input.get() : nullptr;
    if (seam_.procedure)
        return seam_.procedure(*this, work.command, work.address, input, *reply_, monitor,
                               work.channel);
    switch (work.command) {
    case Command::get:
        return proc_get(&work.address, input, reply_.get(), monitor, work.channel);
    case Command::set:
        return proc_set(&work.address, input, reply_.get(), monitor, work.channel);
    case Command::names:
        return proc_names(&work.address, reply_.get());
    case Command::refresh:
        return proc_refresh(&work.address, reply_.get(), monitor, work.channel);
    case Command::disconnect:
        return proc_disconnect(&work.address, reply_.get(), monitor, work.channel);
    default:
        return 0;
    }
}

void SyncClient::server_thread()
{
    set_thread_name("clnt_dev");
    block_unhandled_signals();

    Request work;
    bool has_result = false;
    int result = 0;
    for (;;) {
        const Command command = sync(has_result, result, work);
        if (command == Command::exit)
            break;
        result = run_request(work);
        has_result = true;
    }
    clear_conn();
}

int SyncClient::call_with_reply(Command command, EqAdr* address, EqData* in, EqData* out,
                                Monitor* monitor, int channel)
{
    int r = execute(command, address, in, out, monitor, channel);
    if (r == -2)
        r = execute(command, address, in, out, monitor, channel);
    if (r == -2)
        return -1;
    if (r == -1) {
        if (out != nullptr)
            out->error(connection_timeout, get_error_string(connection_timeout));
        return -1;
    }
    return r == 1 ? 1 : -1;
}

int SyncClient::get(EqAdr* address, EqData* in, EqData* out, Monitor* monitor, int channel)
{
    std::lock_guard<std::mutex> call(call_mutex_);
    return call_with_reply(Command::get, address, in, out, monitor, channel);
}

int SyncClient::set(EqAdr* address, EqData* in, EqData* out, Monitor* monitor, int channel)
{
    std::lock_guard<std::mutex> call(call_mutex_);
    if (out != nullptr)
        out->init();
    return call_with_reply(Command::set, address, in, out, monitor, channel);
}

int SyncClient::names(EqAdr* address, EqData* out)
{
    std::lock_guard<std::mutex> call(call_mutex_);
    if (out != nullptr)
        out->init();
    return call_with_reply(Command::names, address, nullptr, out, nullptr, 0);
}

int SyncClient::refresh(EqAdr* address, Monitor* monitor, int channel)
{
    std::lock_guard<std::mutex> call(call_mutex_);
    int r = execute(Command::refresh, address, nullptr, nullptr, monitor, channel);
    if (r == -2)
        r = execute(Command::refresh, address, nullptr, nullptr, monitor, channel);
    return r == 1 ? 1 : -1;
}

int SyncClient::disconnect(EqAdr* address, Monitor* monitor, int channel)
{
    std::lock_guard<std::mutex> call(call_mutex_);
    const int r = execute(Command::disconnect, address, nullptr, nullptr, monitor, channel);
    return r == 1 ? 1 : -1;
}

} // namespace kavro

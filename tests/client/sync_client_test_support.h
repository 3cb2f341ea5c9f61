#ifndef KAVRO_TESTS_SYNC_CLIENT_TEST_SUPPORT_H
#define KAVRO_TESTS_SYNC_CLIENT_TEST_SUPPORT_H

// Name-service answers and seams of the server-client tests: a wall clock the test sets, a
// lookup that answers from a record the test edits and counts its calls, and a clock of the
// waits whose time passes only when the test lets it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavro/SyncClient.h"
#include "kavro/ens_info.h"
#include "kavro/eq_services.h"

namespace sync_client_test {

// A name-service answer; texts owned and released with it.
struct Answer {
    Answer(int protocol, const char* host, int64_t program, const char* server = "TESTSRV")
    {
        init_ens_info(&info);
        text(info.facility, "TEST");
        text(info.device, "DEV");
        text(info.location, "LOC");
        text(info.server, server);
        text(info.host, host);
        info.protocol = protocol;
        info.lib_prog = program;
        info.server_mask = 2;
        info.cycle_mask = 15;
    }
    ~Answer() { free_ens_info(&info); }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    static void text(EnsText& field, const char* value)
    {
        delete[] field.text;
        field.text = nullptr;
        kavro::allocate_and_copy_string(value, field.text, field.length);
    }

    // An alias entry; location "null" for one without a location of its own.
    void make_alias(const char* location, const char* channel)
    {
        info.dir_status |= int64_t(1) << 31;
        text(info.location, location);
        text(info.channel, channel);
    }

    ENSinfo info;
};

// What the lookup seam answers: a copy of `answer` (ens_status and dir_status as set), or
// failure when `fails`.
struct Directory {
    std::mutex mutex;
    int lookups = 0;
    std::string last_address;
    bool fails = false;
    std::unique_ptr<Answer> answer;

    int lookup(EqAdr* address, ENSinfo* out)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++lookups;
        last_address = address->show_adr();
        if (fails || !answer)
            return 0;
        const ENSinfo& in = answer->info;
        *out = in;
        for (EnsText* t : {&out->facility, &out->device, &out->location, &out->property,
                           &out->server, &out->host, &out->channel}) {
            const char* source = t->text;
            t->text = nullptr;
            t->length = 0;
            if (source != nullptr)
                kavro::allocate_and_copy_string(source, t->text, t->length);
        }
        return 1;
    }

    int count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lookups;
    }
};

struct Seams {
    std::atomic<int64_t> now{1000};
    Directory directory;
    std::shared_ptr<kavro::WaitClock> clock;   // the real one when null

    kavro::SyncClient::Seam seam()
    {
        kavro::SyncClient::Seam s;
        s.now = [this] { return now.load(); };
        s.clock = clock;
        s.lookup = [this](EqAdr* address, ENSinfo* out) { return directory.lookup(address, out); };
        return s;
    }
};

// A clock whose time passes only when the test lets it: a wait then ends by time-out after
// a short real pause, and the clock jumps to its deadline. Otherwise waits end only when
// signalled. Every wait's length is recorded.
//
// A caller that gives up on a request the worker has not taken yet withdraws it, so a test
// of a worker still busy with an abandoned request lets time pass only once the worker has
// it (let_time_pass_once_busy): a short real pause alone may end before a loaded machine
// has even woken the worker.
class TestClock : public kavro::WaitClock {
public:
    time_point now() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }

    bool wait_until(const std::atomic<uint32_t>& signal, uint32_t seen, time_point deadline) override
    {
        const bool may_pass = time_may_pass_.load();
        if (may_pass)
            wait_until_busy();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_));
        }
        const auto real_limit = may_pass ? std::chrono::milliseconds(20) : std::chrono::milliseconds(30000);
        if (wait_for_change(signal, seen, real_limit))
            return true;
        std::lock_guard<std::mutex> guard(mutex_);
        if (deadline > now_)
            now_ = deadline;
        return false;
    }

    void let_time_pass(bool yes) { time_may_pass_ = yes; }

    // Lets time pass once busy() holds; busy waits (with a bound) for the worker to have the
    // request and tells whether it has. Asked in the first wait that may run out.
    void let_time_pass_once_busy(std::function<bool()> busy)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = std::move(busy);
        }
        time_may_pass_ = true;
    }

    std::vector<std::chrono::milliseconds> waits()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return waits_;
    }

private:
    void wait_until_busy()
    {
        std::function<bool()> busy;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy.swap(busy_);
        }
        if (busy && !busy())
            ADD_FAILURE() << "the worker never took the request: the wait would withdraw it";
    }

    std::mutex mutex_;
    std::function<bool()> busy_;
    time_point now_{};
    std::vector<std::chrono::milliseconds> waits_;
    std::atomic<bool> time_may_pass_{false};
};

inline std::string text_of(const EqData& value)
{
    const char* text = value.get_char_array();
    return text != nullptr ? text : "";
}

} // namespace sync_client_test

#endif

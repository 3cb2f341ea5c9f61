// Reads, writes and name listings: resolve, take a call card, hand the request to one or
// several server clients and turn the outcome into the classic result.

#include <cstring>
#include <functional>

#include "kavro/Resolver.h"
#include "kavro/SyncClient.h"
#include "kavro/eq_errors.h"
#include "kavro/eq_regexp.h"
#include "kavro/eq_types.h"
#include "resolver_nodes.h"

namespace kavro {

namespace {

constexpr std::size_t max_listed_name = 80;
// Counts the attempts after the first, so one write is sent at most three times.
constexpr int set_retries = 2;

void set_error(EqData& output, int code) { output.error(code, get_error_string(code)); }

// Maps the error code to the classic result: 0 for none, -2 for the three codes listed, 1 for any
// other.
int result_for(const EqData& output)
{
    switch (output.error()) {
    case 0:
        return 0;
    case illegal_location:
    case illegal_property:
    case alias_disabled:
        return -2;
    default:
        return 1;
    }
}

bool check_retry(const EqData& output)
{
    return output.error() == unavailable_server || output.error() == rpc_error;
}

// Keeps the listed names that the location pattern fits, rebuilt as (3, 0, 0, 0, name).
void filter_names(EqData& output, const char* pattern)
{
    const KAVROregexp matcher(pattern);
    EqData listed;
    // The entries are read from a copy because output is emptied and refilled in the loop.
    listed.copy_from(&output);
    output.init();
    int kept = 0;
    for (int i = 0; i < listed.length(); ++i) {
        int integer = 0;
        float f1 = 0, f2 = 0;
        long time = 0;
        char* text = nullptr;
        listed.get_ustr(&integer, &f1, &f2, &time, &text, i);
        // The scan stops after 80 characters, so a name without an end mark in that range is cut
        // there.
        const std::string name = text != nullptr ? std::string(text, strnlen(text, max_listed_name))
                                                 : std::string();
        // The index advances only for kept names, so the new list has no gaps.
        if (matcher.find(name.c_str()) == 1)
            output.set(3, 0.0f, 0.0f, 0L, name, kept++);
    }
    // No entry was set, so the type is given explicitly and the result is still a list of names,
    // though empty.
    if (kept == 0)
        output.set_type(DATA_A_USTR);
}

// Returns the card it holds exactly once.
class Card {
public:
    // The card must already have been taken; this object does not request one.
    Card(std::function<void()> give_back) : give_back_(std::move(give_back)) {}
    ~Card() { give_back_(); }
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

private:
    std::function<void()> give_back_;
};

} // namespace

// A result of 0 or more means the caller now holds a card and must return it. A negative result
// means no card is held; for -3 the error is already in output.
int Resolver::resolve_with_card(EqAdr& address, EqData& input, EqData& output,
                                CommandGroup group, Monitor** monitor,
                                std::vector<SyncClient*>& clients)
{
    for (;;) {
        *monitor = nullptr;
        // Each round starts afresh, so no pointer from a rejected round is kept.
        clients.assign(1, nullptr);
        const int found = resolve_name(address, input, group, monitor, clients);
        if (found < 0)
            return found;
        if (group != CommandGroup::names && *monitor == nullptr) {
            set_error(output, illegal_monitor);
            return -3;
        }
        // The card is taken before the stamp is compared. The other way round, a disconnect could
        // fall between the two and release what was just found.
        req_card(0);
        // A full disconnect renews the stamp before it opens the gate again, so an equal
        // stamp means that nothing resolved above has been released.
        if (static_cast<int64_t>(address.cached_stamp()) == current_stamp() &&
            (group == CommandGroup::names || address.cached_monitor() == *monitor))
            return found;
        ret_card();
        // Without clearing the cached monitor, the next round could find the same outdated entry
        // again.
        address.set_cached_monitor(nullptr, 0);
    }
}

// A returned monitor comes with a card that the caller must give back; null means that no card is
// held and that output has its error.
Monitor* Resolver::call_monitor(EqAdr& address, EqData& input, EqData& output, CommandGroup group)
{
    input.cycle_mask(address.cycle());
    Monitor* monitor = nullptr;
    std::vector<SyncClient*> clients;
    const int found = resolve_with_card(address, input, output, group, &monitor, clients);
    if (found == -3)
        return nullptr;
    if (found < 0) {
        set_error(output, no_ens_entry);
        return nullptr;
    }
    return monitor;
}

int Resolver::get(EqAdr& address, EqData& input, EqData& output)
{
    Monitor* monitor = call_monitor(address, input, output, CommandGroup::get);
    if (monitor == nullptr)
        return -1;

    std::unique_lock<Monitor> lock(*monitor);
    if (monitor->channels.size() == 1) {
        SyncClient* client = monitor->channels[0]->client;
        // The monitor is unlocked during the request, so a slow server does not block others that
        // need it. The card stays held until the client is done.
        lock.unlock();
        const int done = client->get(&address, &input, &output, monitor, 0);
        ret_card();
        if (done < 1)
            return -1;
        return result_for(output);
    }

    output.init();
    bool answered = false;
    // The lock is dropped for each request, so the size and the channel are read again under it in
    // every round.
    for (std::size_t i = 0; i < monitor->channels.size(); ++i) {
        SyncClient* client = monitor->channels[i]->client;
        lock.unlock();
        EqData answer;
        if (client->get(&address, &input, &answer, monitor, static_cast<int>(i)) == 1 &&
            answer.error() == 0) {
            // An answer without elements still counts as success, though it adds nothing to
            // output.
            answered = true;
            if (answer.array_length() != 0)
                output.add_from(&answer);
        }
        lock.lock();
    }
    lock.unlock();
    ret_card();
    // One good answer is enough: if one of three channels fails, the result is 0 and output holds
    // the other two.
    if (answered)
        return 0;
    set_error(output, faulty_chans);
    return result_for(output);
}

int Resolver::set(EqAdr& address, EqData& input, EqData& output)
{
    Monitor* monitor = call_monitor(address, input, output, CommandGroup::set);
    if (monitor == nullptr)
        return -1;

    std::unique_lock<Monitor> lock(*monitor);
    // A write goes to exactly one channel; several channels or none are refused before anything is
    // sent.
    if (monitor->channels.size() != 1) {
        lock.unlock();
        ret_card();
        set_error(output, illegal_monitor);
        return -1;
    }
    SyncClient* client = monitor->channels[0]->client;
    lock.unlock();
    int done = client->set(&address, &input, &output, monitor, 0);
    if (client->get_protocol() == Protocol::kavro && check_retry(output)) {
        for (int attempt = 0; attempt < set_retries; ++attempt) {
            // Repeats pass -1 in place of channel index 0 and end at the first call that returns
            // 1.
            done = client->set(&address, &input, &output, monitor, -1);
            if (done == 1)
                break;
        }
    }
    ret_card();
    if (done < 1)
        return -1;
    return result_for(output);
}

int Resolver::names(EqAdr& address, EqData& output)
{
    Monitor* monitor = nullptr;
    std::vector<SyncClient*> clients;
    // Output serves as the input too, and the resolution may already fill it with names.
    const int found = resolve_with_card(address, output, output, CommandGroup::names, &monitor, clients);
    // The address did not resolve, so the directory's own listing is tried. No card is held on
    // this path or the next.
    if (found == -1) {
        if (ens_names(address, &output) == 1)
            return 0;
        // An error already set by the listing is kept, as it says more than the general one.
        if (output.error() == 0)
            set_error(output, no_ens_entry);
        return -1;
    }
    if (found == -2) {
        set_error(output, unsupported_domain);
        return result_for(output);
    }

    // From here on a card is held, and each return below gives it back through this object.
    const Card card([this] { ret_card(); });
    if (output.type() == DATA_A_USTR) {
        if (address.location()[0] != '\0')
            filter_names(output, address.location());
        return 0;
    }

    int failed = 0;
    if (clients.size() == 1) {
        EqData scratch;
        if (clients[0]->names(&address, &scratch) < 0)
            ++failed;
        // Copied even after a failure, so the client's error reaches the caller.
        output.copy_from(&scratch);
    } else {
        for (SyncClient* client : clients) {
            EqData scratch;
            if (client->names(&address, &scratch) < 0)
                ++failed;
            output.add_from(&scratch);
        }
    }
    // Partial failure is accepted: with two of three clients failing, the result still comes from
    // output's error code.
    if (failed == static_cast<int>(clients.size()))
        return -1;
    return result_for(output);
}

} // namespace kavro

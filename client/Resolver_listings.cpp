// Selector records and the server and monitor listings of the resolver.

#include <cstdio>
#include <cstring>
#include <string>

#include "kavro/Resolver.h"
#include "kavro/SyncClient.h"
#include "kavro/eq_types.h"
#include "resolver_nodes.h"

namespace kavro {

namespace {

// Packs the input of a request into the bytes that tell monitors of one address apart, and prints
// the resolver's servers and monitors. In a selector, byte 0 is the total length, byte 1 holds
// flags for the parts present, and the parts follow; get_ext and get_ext_adr write this layout and
// monitors reads it back. The monitor listing walks the slots by index and gives up the lookup
// lock while it prints, working under a card and the monitor's own lock.
void put32(unsigned char* at, int32_t value) { std::memcpy(at, &value, sizeof value); }

} // namespace

int Resolver::get_ext(EqData* input, int request_flags, unsigned char* selector)
{
    // The length starts with the two header bytes and grows with each part: a cycle mask alone
    // gives 6, a DATA_INT alone 2 + 5 = 7, a mask with DATA_IIII 2 + 4 + 17 = 23.
    selector[0] = 2;
    selector[1] = 0;
    unsigned char* value = selector + 2;
    const int mask = input->cycle_mask();
    if (mask != 0) {
        put32(selector + 2, mask);
        selector[0] += 4;
        selector[1] |= selector_cycle_mask;
        // A mask is enough unless the request sets 0x10. Without a mask the value is required, and
        // a type not handled below returns -1.
        if ((request_flags & 0x10) == 0)
            return 0;
        value = selector + 6;
    }
    switch (input->type()) {
    case DATA_IIII: {
        int v[4] = {};
        input->get_iiii(&v[0], &v[1], &v[2], &v[3]);
        value[0] = DATA_IIII;
        for (int i = 0; i < 4; ++i)
            put32(value + 1 + 4 * i, v[i]);
        selector[0] += 17;
        break;
    }
    case DATA_TTII: {
        long t1 = 0, t2 = 0;
        int i1 = 0, i2 = 0;
        input->get_ttii(&t1, &t2, &i1, &i2);
        value[0] = DATA_TTII;
        put32(value + 1, static_cast<int32_t>(t1));
        put32(value + 5, static_cast<int32_t>(t2));
        put32(value + 9, i1);
        put32(value + 13, i2);
        selector[0] += 17;
        break;
    }
    case DATA_INT:
        value[0] = DATA_INT;
        put32(value + 1, input->get_int(0));
        selector[0] += 5;
        break;
    default:
        return -1;
    }
    selector[1] |= selector_typed_value;
    return 0;
}

int Resolver::get_ext_adr(EqData* input, EqAdr* address, unsigned char* selector)
{
    selector[0] = 11;
    selector[1] = selector_replica;
    selector[2] = static_cast<unsigned char>(input->type());
    // Copies the pointer itself, not the address text, so two EqAdr objects with equal text give
    // different selectors. The length 11 is 3 plus an 8-byte pointer.
    std::memcpy(selector + 3, &address, sizeof address);
    return 0;
}

char* Resolver::update_flags(int flags, char* buffer, int size)
{
    if (buffer == nullptr || size <= 0)
        return buffer;
    buffer[0] = '\0';
    const struct {
        int flag;
        const char* text;
    } names[] = {{1, "norm "}, {2, "fast "}, {4, "slow "}, {8, "once "}, {0x10000, "first "}};
    for (const auto& name : names) {
        // Appends no more than the room left before the final null: flags 3 in a buffer of 8 bytes
        // give "norm fa".
        if ((flags & name.flag) != 0)
            std::strncat(buffer, name.text, static_cast<std::size_t>(size) - 1 - std::strlen(buffer));
    }
    return buffer;
}

int Resolver::servers()
{
    std::lock_guard<std::mutex> lock(lookup_mutex_);
    for (auto& client : server_clients_)
        client->print();
    return 1;
}

int Resolver::monitors()
{
    int lines = 0;
    std::unique_lock<std::mutex> lookup(lookup_mutex_);
    Monitor* monitor = nullptr;
    for (std::size_t i = 0; monitor_slot(i, monitor); ++i) {
        if (monitor == nullptr)
            continue;
        lookup.unlock();
        // With argument 1 a closed gate ends the listing with the count so far instead of making
        // it wait.
        if (req_card(1) != 0)
            return lines;
        {
            std::lock_guard<Monitor> lock(*monitor);
            if (monitor->flags != 0) {
                const EqAdr& a = monitor->address;
                std::printf("%s/%s/%s/%s", a.facility(), a.device(), a.location(), a.property());
                const Selector& s = monitor->selector;
                if (s[0] != 0) {
                    if ((s[1] & selector_cycle_mask) != 0)
                        std::printf(" cycle [%4.4x]", (unsigned(s[2]) << 24) | (unsigned(s[3]) << 16) |
                                                          (unsigned(s[4]) << 8) | unsigned(s[5]));
                    else if ((s[1] & selector_replica) != 0)
                        std::printf(" replica");
                    // A typed value begins with its type byte, at byte 6 after a mask and at byte
                    // 2 without one; that byte is the number printed.
                    if ((s[1] & selector_typed_value) != 0)
                        std::printf(" sysmask [%3.3d]", (s[1] & selector_cycle_mask) ? s[6] : s[2]);
                }
                const bool several = monitor->channels.size() > 1;
                const EqData* value = several ? monitor->data.get()
                                      : monitor->channels.empty() ? nullptr
                                                                  : monitor->channels[0]->data.get();
                char text[81] = "no data";
                if (value != nullptr)
                    value->get_string(text, sizeof text);
                char flags[64];
                std::printf(" --> %s  (%s, %s, ", text, several ? "M" : "S",
                            update_flags(static_cast<int>(monitor->flags), flags, sizeof flags));
                std::printf("%s)\n", monitor->channels.empty()
                                         ? ""
                                         : to_string(monitor->channels[0]->client->get_protocol()).c_str());
                ++lines;
            }
        }
        // The card goes back before the lookup lock is taken: a full disconnect holds that lock
        // while it waits for the last card, so the reverse order could leave both waiting forever.
        ret_card();
        lookup.lock();
    }
    return lines;
}

} // namespace kavro

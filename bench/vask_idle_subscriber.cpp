// The subscribing side of idle_cost_bench.py: a process with the kavro client state (built as
// the library loads, as in a process that imported pykavro) that reads a vask INT32 once through
// EqCall, as pykavro.read does, then keeps COUNT vask TIMER subscriptions of INTERVAL_MS to the
// devices DEV0 .. DEV<COUNT - 1> of SERVER (e.g. /CTX/ENG) and property PROPERTY:
//
//   vask_idle_subscriber SERVER PROPERTY COUNT INTERVAL_MS
//
// "ok" once every link has delivered ("failed" ends the program); then each line "count" is
// answered with the number of deliveries so far. End of input closes the links and ends it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "kavro/EqCall.h"
#include "vask/client_attach.h"
#include "vask/client_close.h"

namespace {

constexpr int int32 = 515;
constexpr int readAccess = 1, asyncAccess = 0x1000;
constexpr int timerMode = 3;
constexpr auto startLimit = std::chrono::seconds(10);
constexpr int mostLinks = 1024;  // link ids, which the callbacks get

std::atomic<long> deliveries{0};
std::atomic<bool> delivered[mostLinks];
std::vector<int> links;

void countDelivery(int linkId, int status)
{
    if (status != 0)
        return;
    ++deliveries;
    if (linkId >= 0 && linkId < mostLinks)
        delivered[linkId] = true;
}

bool allDelivered()
{
    for (const int id : links)
        if (!delivered[id])
            return false;
    return true;
}

bool readOnce(const std::string& server, const std::string& property)
{
    EqCall call;
    EqAdr address("vask:" + server + "/DEV0/" + property);
    EqData in;
    EqData out;
    return call.get(&address, &in, &out) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::cerr << "usage: vask_idle_subscriber SERVER PROPERTY COUNT INTERVAL_MS\n";
        return 2;
    }
    const std::string server = argv[1], property = argv[2];
    const int count = std::atoi(argv[3]), interval = std::atoi(argv[4]);
    if (count <= 0 || interval <= 0 || !readOnce(server, property)) {
        std::cout << "failed" << std::endl;
        return 1;
    }
    std::vector<std::int32_t> values(static_cast<std::size_t>(count));
    std::vector<DTYPE> outputs(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        outputs[i] = DTYPE{1, int32, 0, 0, 0, 0, "", &values[i]};
        const std::string device = server + "/DEV" + std::to_string(i);
        const int id = AttachLink(device.c_str(), property.c_str(), &outputs[i], nullptr, readAccess | asyncAccess,
                                  interval, countDelivery, timerMode);
        if (id < 0 || id >= mostLinks) {
            std::cout << "failed" << std::endl;
            return 1;
        }
        links.push_back(id);
    }
    const auto start = std::chrono::steady_clock::now();
    while (!allDelivered()) {
        if (std::chrono::steady_clock::now() - start > startLimit) {
            std::cout << "failed" << std::endl;
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::cout << "ok" << std::endl;
    std::string line;
    while (std::getline(std::cin, line))
        if (line == "count")
            std::cout << deliveries.load() << std::endl;
    for (const int id : links)
        CloseLink(id);
    return 0;
}

#ifndef TESTS_VASK_ENS_PEER_LISTS_H
#define TESTS_VASK_ENS_PEER_LISTS_H

// Name lists of the test name server: each list ("CONTEXTS", "SERVERS", "FECS", "WHOAMI" ...)
// answers its names in the widths it knows (16, 32 or 64 characters; 2 "illegal format
// specification" for another) and its count as "N" + name in one INT16. Every request is
// recorded with its input. Plugged into enspeer::TestNameServer through setAnswer.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ens_peer.h"

namespace enspeer {

class NameLists {
public:
    struct Asked {
        std::string device, property;
        int formatOut = 0;  // the wire's format byte
        std::int32_t sizeOut = 0;
        std::vector<unsigned char> input;
        std::string inputText() const { return std::string(input.begin(), input.end()).c_str(); }
    };

    explicit NameLists(TestNameServer& ens) : state_(std::make_shared<State>())
    {
        ens.setAnswer([state = state_](const wirepeer::SubRequest& r, const std::vector<unsigned char>& input,
                                       wirepeer::Delivery& d) { return state->answer(r, input, d); });
    }

    // The list's names, answered in the widths given.
    void set(const std::string& list, const std::vector<std::string>& names, std::set<int> widths = {16, 32, 64})
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->lists[list] = {names, std::move(widths)};
    }
    std::vector<Asked> asked() const
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->asked;
    }

    // n names "<stem>1" .. "<stem>n".
    static std::vector<std::string> numbered(const std::string& stem, int n)
    {
        std::vector<std::string> out;
        for (int k = 1; k <= n; ++k)
            out.push_back(stem + std::to_string(k));
        return out;
    }

private:
    struct List {
        std::vector<std::string> names;
        std::set<int> widths;
    };
    struct State {
        std::mutex mutex;
        std::map<std::string, List> lists;
        std::vector<Asked> asked;

        bool answer(const wirepeer::SubRequest& r, const std::vector<unsigned char>& input, wirepeer::Delivery& d)
        {
            std::lock_guard<std::mutex> lock(mutex);
            const bool counting = r.property.size() > 1 && r.property[0] == 'N' && lists.count(r.property.substr(1)) != 0;
            const auto found = lists.find(counting ? r.property.substr(1) : r.property);
            if (found == lists.end())
                return false;
            asked.push_back({r.device, r.property, r.formatOut, r.sizeOut, input});
            const List& list = found->second;
            if (counting) {
                d.dataFormat = 1;  // INT16
                d.data = {static_cast<unsigned char>(list.names.size() & 0xFF),
                          static_cast<unsigned char>(list.names.size() >> 8)};
                d.sizeElements = 1;
                return true;
            }
            const int width = r.formatOut == 9 ? 16 : r.formatOut == 13 ? 32 : r.formatOut == 36 ? 64 : 0;
            if (list.widths.count(width) == 0) {
                d.compCode = 2;
                return true;
            }
            const std::size_t n = std::min(list.names.size(), static_cast<std::size_t>(std::max(r.sizeOut, 0)));
            d.data.assign(n * static_cast<std::size_t>(width), 0);
            for (std::size_t k = 0; k < n; ++k)
                std::memcpy(d.data.data() + k * width, list.names[k].data(),
                            std::min(list.names[k].size(), static_cast<std::size_t>(width)));
            d.sizeElements = static_cast<std::int32_t>(n);
            return true;
        }
    };
    std::shared_ptr<State> state_;
};

} // namespace enspeer

#endif

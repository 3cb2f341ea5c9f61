#include "eq_vask_closing.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

constexpr int close_busy = 132;

struct ClosingLink {
    int link_id;
    std::unique_ptr<unsigned char[]> buffer;
};

std::mutex& closing_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<ClosingLink>& closing()
{
    static std::vector<ClosingLink> links;
    return links;
}

// The kept links and, when given, one more, closed in turn: the ones the library answers busy
// are kept again. Closed without the list's lock: another thread's close may try the same list
// meanwhile.
void close_or_keep(std::unique_ptr<ClosingLink> more, int (*close)(int link_id, const void* buffer))
{
    std::vector<ClosingLink> tried;
    {
        std::lock_guard<std::mutex> lock(closing_mutex());
        if (closing().empty() && !more)
            return;
        tried.swap(closing());
    }
    if (more)
        tried.push_back(std::move(*more));
    std::vector<ClosingLink> busy;
    for (ClosingLink& link : tried)
        if (close(link.link_id, link.buffer.get()) == close_busy)
            busy.push_back(std::move(link));
    std::lock_guard<std::mutex> lock(closing_mutex());
    for (ClosingLink& link : busy)
        closing().push_back(std::move(link));
}

} // namespace

void vask_close_link(int link_id, std::unique_ptr<unsigned char[]> buffer, int (*close)(int link_id, const void* buffer))
{
    close_or_keep(std::make_unique<ClosingLink>(ClosingLink{link_id, std::move(buffer)}), close);
}

void vask_retry_closing_links(int (*close)(int link_id, const void* buffer))
{
    close_or_keep(nullptr, close);
}

void vask_forget_closing_links()
{
    std::lock_guard<std::mutex> lock(closing_mutex());
    closing().clear();
}

int vask_closing_links()
{
    std::lock_guard<std::mutex> lock(closing_mutex());
    return static_cast<int>(closing().size());
}

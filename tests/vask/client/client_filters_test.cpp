// Filter texts, comparators and the comparison of deliveries (synthetic, to the filter's
// callback).
#include <gtest/gtest.h>

#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "client_recv_fixture.h"
#include "vask/client_filters.h"

namespace {

constexpr int int32 = 515, name16 = 521, timer = 3;

TEST(FilterTexts, ComparatorsBothWays)
{
    const struct {
        const char* text;
        int code;
    } table[] = {{"==", 0}, {"=", 0}, {"!=", 1}, {"<", 2}, {">", 3}, {"~", 0}};
    for (const auto& row : table)
        EXPECT_EQ(getFilterComparator(row.text), row.code) << row.text;
    EXPECT_STREQ(getComparatorString(1), "!=");
    EXPECT_STREQ(getComparatorString(3), ">");
    EXPECT_STREQ(getComparatorString(7), "?");
}

TEST(FilterTexts, TextsThatCannotBeParsedGiveNone)
{
    EXPECT_EQ(getFilterLinkFromParsableString(nullptr), nullptr);
    EXPECT_EQ(getFilterLinkFromParsableString(""), nullptr);
    EXPECT_EQ(getFilterLinkFromParsableString("/C/S/D/P"), nullptr);  // no comparator
    EXPECT_EQ(getFilterLinkFromParsableString("PROPONLY=3"), nullptr);  // neither '/' nor '['
    EXPECT_EQ(fltrLnkLst, nullptr);
}

class FilterDeliveries : public Reception {
protected:
    // A filter on link 1 that is not listed: its callback is all that runs.
    FilterLink make(int comparator, const char* value, int format)
    {
        ConTblEntry* e = link(1, format, format == int32 ? 1 : 1, timer);
        e->fecIdx = 0;
        FilterLink f{};
        f.linkId = 1;
        f.comparator = comparator;
        f.valid = -1;
        std::snprintf(f.valueText, sizeof f.valueText, "%s", value);
        std::snprintf(f.name, sizeof f.name, "/CTX/SRV/DEV[PROP]");
        f.threshold = std::strtod(value, nullptr);
        return f;
    }
    void deliverInt(FilterLink& f, std::int32_t v, int code = 0)
    {
        std::memcpy(conTblEntry(1)->dataOut, &v, 4);
        _cbFltrLnk(1, code, &f);
    }
    void deliverName(FilterLink& f, const char* text)
    {
        std::memset(conTblEntry(1)->dataOut, 0, 16);
        std::memcpy(conTblEntry(1)->dataOut, text, std::strlen(text));
        _cbFltrLnk(1, 0, &f);
    }
};

TEST_F(FilterDeliveries, NumericEqualityCutsTheThresholdToAnInteger)
{
    FilterLink f = make(0, "2.7", int32);
    deliverInt(f, 2);
    EXPECT_EQ(f.valid, 1);
    deliverInt(f, 3);
    EXPECT_EQ(f.valid, 0);
    f.comparator = 3;  // ">" compares with 2.7 itself
    deliverInt(f, 3);
    EXPECT_EQ(f.valid, 1);
    deliverInt(f, 2);
    EXPECT_EQ(f.valid, 0);
    deliverInt(f, 2, 36);  // an illegal property is ignored
    EXPECT_EQ(f.valid, 0);
    deliverInt(f, 2, 45);  // a failing link lets alarms and histories pass
    EXPECT_EQ(f.valid, -1);
}

TEST_F(FilterDeliveries, TextsCompareWithoutRegardToCase)
{
    FilterLink f = make(2, "MODE_B", name16);
    deliverName(f, "mode_a");
    EXPECT_EQ(f.valid, -1);
    deliverName(f, "Mode_C");
    EXPECT_EQ(f.valid, 0);
    f.comparator = 0;
    deliverName(f, "mode_b");
    EXPECT_EQ(f.valid, 1);
    f.comparator = 1;
    deliverName(f, "mode_b");
    EXPECT_EQ(f.valid, 0);
    deliverName(f, "other");
    EXPECT_NE(f.valid, 0);
}

TEST_F(FilterDeliveries, AnyOrderOfDifferentTextsIsAComparisonNotALinkError)
{
    // "!=" keeps the raw order of the two texts, whatever its value: an order of -2 or -1 is
    // no failed link.
    FilterLink f = make(1, "c", name16);
    for (const char* text : {"a", "B", "e", "cc", "ab"}) {
        SCOPED_TRACE(text);
        f.valid = 5;
        deliverName(f, text);
        EXPECT_EQ(f.valid, strncasecmp(text, "c", 64));
    }
    deliverName(f, "C");
    EXPECT_EQ(f.valid, 0);
}

// A filter removed while another thread holds the link table beyond a close's wait: its link
// is closed whole before the filter, its buffer and reference, goes.
TEST_F(FilterDeliveries, AFilterRemovedBesideABusyTableLeavesNoLinkThatNamesIt)
{
    ConTblEntry* e = link(1, int32, 1, timer);
    auto* f = new FilterLink{};
    f->linkId = 1;
    e->callback = reinterpret_cast<LinkCallback>(reinterpret_cast<void (*)()>(_cbFltrLnk));
    e->userRef = f;
    e->hasUserRef = -1;
    fltrLnkLst = f;
    std::atomic<bool> held{false};
    std::thread holder([&] {
        WaitForMutex(hLinkTblMutex, -1);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ReleaseSystemMutex(hLinkTblMutex);
    });
    while (!held)
        std::this_thread::yield();
    const int cc = rmvFilterLink(f);
    holder.join();
    EXPECT_EQ(cc, 0);
    EXPECT_EQ(fltrLnkLst, nullptr);
    EXPECT_EQ(e->mode & 7, 0);
    EXPECT_EQ(e->callback, nullptr);
}

} // namespace

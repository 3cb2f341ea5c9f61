// Distribution of a multi-channel array to its element links by synthetic deliveries to the
// array's callback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client_recv_fixture.h"
#include "client/client_dependents.h"
#include "client/client_mca.h"
#include "vask/syslib_log.h"

namespace {

constexpr int flt = 517, int32 = 515, timer = 3;
constexpr int elevatedFloat = 526;  // FLTINT: value and status per channel

// Each test builds the same picture by hand: parent link 1 holds the whole array in its dataOut, a
// record lists the element links as dependents, and a direct call of _cbMcaXRef stands for a
// delivery. The order matters: array() first, since element() needs its record and names link 1 as
// parent, then the parent's data, then the call.
class McaDistribution : public Reception {
protected:
    void SetUp() override
    {
        Reception::SetUp();
        // messageLogged searches the whole message list, so text left by an earlier test would
        // satisfy it.
        ClearMsgTable();
    }
    void TearDown() override
    {
        // The tests all add their record under the same four names, so none may outlive its test.
        rmvMcaLinkList();
        Reception::TearDown();
    }

    // The array's parent link (id 1) of four channels and its record.
    McaLinkItem* array(int format, bool elevated)
    {
        ConTblEntry* p = link(1, format, 4, timer);
        p->linkStatus = 0;
        // The tests pair -1 with formats that carry a value and a status per channel, and 0 with
        // plain values.
        McaLinkItem* r = addMcaLinkEntry("CTX", "SRV", "PROP", "ARRAY", 4, elevated ? -1 : 0);
        r->linkId = 1;
        // The cast goes through a plain function pointer type because the two signatures differ.
        // The tests call _cbMcaXRef by name, with the record as third argument.
        p->callback = reinterpret_cast<LinkCallback>(reinterpret_cast<void (*)()>(_cbMcaXRef));
        p->userRef = r;
        return r;
    }
    ConTblEntry* element(McaLinkItem* r, int id, int channel, int format = flt)
    {
        ConTblEntry* e = link(id, format, 1, timer);
        // Channels count from 1: element 2 of {1.5, 2.5, 3.5, 4.5} gets 2.5.
        e->mcaElement = channel;
        e->parentLink = 1;
        e->mcaLink = r;
        std::memset(e->dataOut, 0, 4);
        addDependentLinkToMca(r, id);
        return e;
    }
    static bool messageLogged(const std::string& text)
    {
        char list[20000] = {};
        GetMessageList(list, sizeof list);
        return std::string(list).find(text) != std::string::npos;
    }
};

float floatAt(const ConTblEntry* e)
{
    float f;
    std::memcpy(&f, e->dataOut, 4);
    return f;
}

TEST_F(McaDistribution, ElementsOutsideTheArrayGetNothing)
{
    McaLinkItem* r = array(flt, false);
    const float values[4] = {1.5f, 2.5f, 3.5f, 4.5f};
    std::memcpy(conTblEntry(1)->dataOut, values, sizeof values);
    // Channels 0 and 5 lie just outside the valid 1 to 4; channel 4 below is the last that still
    // gets a value.
    ConTblEntry* none = element(r, 2, 0);
    ConTblEntry* second = element(r, 3, 2);
    ConTblEntry* beyond = element(r, 4, 5);
    ConTblEntry* last = element(r, 5, 4);
    _cbMcaXRef(1, 0, r);
    EXPECT_EQ(floatAt(second), 2.5f);
    EXPECT_EQ(second->receivedSize, 1u);
    EXPECT_EQ(second->linkStatus, 0);
    EXPECT_EQ(floatAt(last), 4.5f);
    EXPECT_EQ(floatAt(none), 0.0f);
    EXPECT_EQ(none->receivedSize, 0u);
    EXPECT_EQ(floatAt(beyond), 0.0f);
    EXPECT_EQ(beyond->receivedSize, 0u);
}

TEST_F(McaDistribution, ElevatedElementsCarryTheirOwnStatus)
{
    McaLinkItem* r = array(elevatedFloat, true);
    struct {
        float value;
        std::int32_t status;
    } channels[4] = {{1.0f, 0x4000 | 5}, {2.0f, 86}, {3.0f, 0}, {4.0f, 0}};
    std::memcpy(conTblEntry(1)->dataOut, channels, sizeof channels);
    ConTblEntry* flagged = element(r, 2, 1);
    ConTblEntry* own = element(r, 3, 2);
    ConTblEntry* narrow = element(r, 4, 3, 513);  // INT16: two bytes of the value
    const auto narrowBytes = narrow->outputBytes;
    std::memset(narrow->dataOut, 0, narrowBytes + 16);
    _cbMcaXRef(1, 0, r);
    EXPECT_EQ(floatAt(flagged), 1.0f);
    // The channel's own word, 0x4000 | 5, is not taken over, whereas the plain 86 of channel 2 is.
    EXPECT_EQ(flagged->linkStatus, 0);  // the parent's
    EXPECT_EQ(floatAt(own), 2.0f);
    EXPECT_EQ(own->linkStatus, 86);
    EXPECT_EQ(std::string(own->statusText), "nonexistent element");
    const auto* n = static_cast<const unsigned char*>(narrow->dataOut);
    float three = 3.0f;
    EXPECT_EQ(std::memcmp(n, &three, 2), 0);
    // 3.0f is 0x40400000, so on a little-endian machine a third copied byte would leave 0x40 here.
    EXPECT_EQ(n[2], 0);  // never past the element's own two bytes
}

TEST_F(McaDistribution, ElevatedValueNeverExceedsTheElementsBuffer)
{
    // A 16-byte array element (DBLDBL: value, status) into a float element of 4 bytes.
    McaLinkItem* r = array(552, true);
    double channel[8] = {7.0, 0.0};
    std::memcpy(conTblEntry(1)->dataOut, channel, sizeof channel);
    ConTblEntry* e = element(r, 2, 1);
    auto* bytes = static_cast<unsigned char*>(e->dataOut);
    std::memset(bytes, 0xAA, e->outputBytes + 16);
    _cbMcaXRef(1, 0, r);
    // The value is copied as raw bytes, not converted to float: the element holds the first 4 of
    // the double's 8 bytes.
    EXPECT_EQ(std::memcmp(bytes, channel, 4), 0);
    for (std::uint32_t k = e->outputBytes; k < e->outputBytes + 8; ++k)
        EXPECT_EQ(bytes[k], 0xAA) << k;
}

TEST_F(McaDistribution, TimeoutsBeyondTenGiveTheArrayUp)
{
    McaLinkItem* r = array(flt, false);
    ConTblEntry* p = conTblEntry(1);
    const float values[4] = {1, 2, 3, 4};
    std::memcpy(p->dataOut, values, sizeof values);
    ConTblEntry* old = link(6, flt, 1, timer);  // the parent a bound element had before
    old->linkStatus = 0;
    ConTblEntry* bound = link(2, flt, 1, timer);
    // Set up without element(), so that its parent stays link 6 and not the array's link 1. This
    // decides where the element goes when the array is given up.
    bound->parentLink = 6;
    bound->mcaElement = 1;
    addDependentLinkToMca(r, 2);
    ConTblEntry* unbound = element(r, 3, 2);

    // Ten is still within the limit: the call hands out the values despite status 45, and the
    // record stays.
    p->timeouts = 10;
    _cbMcaXRef(1, 45, r);
    EXPECT_EQ(floatAt(unbound), 2.0f);
    EXPECT_EQ(getMcaLinkEntry("CTX", "SRV", "PROP", "ARRAY"), r);

    p->timeouts = 11;
    // The eleventh time-out takes the record off the list, so the checks below look only at the
    // links and no longer at r.
    _cbMcaXRef(1, 45, r);
    EXPECT_TRUE(messageLogged("Mapped MCA Link /CTX/SRV [PROP] has gone down : revert to original conditions"));
    EXPECT_EQ(getMcaLinkEntry("CTX", "SRV", "PROP", "ARRAY"), nullptr);
    EXPECT_EQ(bound->parentLink, 6);
    // The element with another parent returns to that link's dependents as an ordinary one; the
    // element whose parent was the array is left with no parent at all.
    EXPECT_EQ(bound->mcaElement, 0);
    ASSERT_NE(old->dependents, nullptr);
    EXPECT_EQ(old->dependents->linkId, 2);
    EXPECT_EQ(unbound->parentLink, 0);
    EXPECT_EQ(unbound->mcaLink, nullptr);
    EXPECT_EQ(unbound->heartbeat, 0x3FFF);
    EXPECT_EQ(p->userRef, nullptr);
    // Giving the array up put element 2 on link 6's dependents, a list this test clears itself.
    clearDependentLinks(6);
}

TEST_F(McaDistribution, ChannelsTakeTheElementsOwnFormat)
{
    // An array read as double; elements of two and four bytes.
    McaLinkItem* r = array(512, false);
    const double values[4] = {7.0, -3.0, 2.5, 1000.0};
    std::memcpy(conTblEntry(1)->dataOut, values, sizeof values);
    ConTblEntry* narrow = element(r, 2, 2, 513);
    ConTblEntry* single = element(r, 3, 3);
    // The fill replaces the zeros from element(), so that an 8-byte double written into the 2-byte
    // buffer would show in the bytes behind it.
    std::memset(narrow->dataOut, 0xAA, narrow->outputBytes + 16);
    _cbMcaXRef(1, 0, r);
    const auto* bytes = static_cast<const unsigned char*>(narrow->dataOut);
    std::int16_t minusThree = 0;
    std::memcpy(&minusThree, bytes, 2);
    // Here the value is converted, unlike the raw copy of the elevated formats: the double -3.0
    // becomes the INT16 -3.
    EXPECT_EQ(minusThree, -3);
    for (std::uint32_t k = narrow->outputBytes; k < narrow->outputBytes + 8; ++k)
        EXPECT_EQ(bytes[k], 0xAA) << "written past the element's buffer at " << k;
    EXPECT_EQ(floatAt(single), 2.5f);
    EXPECT_EQ(single->receivedSize, 1u);
}

} // namespace

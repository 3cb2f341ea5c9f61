// Closing links while their answers are on the way: answers fed to the reception after the
// close, as the client's receive path would (synthetic packets, no sockets).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "client_recv_fixture.h"
#include "vask/client_close.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int single = 1, syncNotify = 0x8000;

Bytes bytesOf(const std::vector<std::int32_t>& v)
{
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    return Bytes(p, p + v.size() * 4);
}

TEST_F(Reception, ASingleLinkClosedBeforeItsAnswerWritesNothingAfterTheClose)
{
    // The caller frees its buffer as soon as the close returns (AddressSanitizer sees any
    // write that still comes).
    ConTblEntry* e = link(1, int32, 2, single | syncNotify);
    auto freed = std::make_unique<std::int32_t[]>(2);
    e->dataOut = freed.get();
    ASSERT_EQ(CloseLink(1), 0);
    freed.reset();
    EXPECT_GT(feed(delivery(1, bytesOf({5, 6}))), 0);
    EXPECT_TRUE(notifications().empty());
    EXPECT_EQ(e->linkStatus, 147);

    // An answer of two blocks, the first taken in before the close: the second completes
    // nothing, and the caller's buffer keeps what it held.
    ConTblEntry* split = link(2, int32, 4, single | syncNotify);
    const std::vector<std::int32_t> held = values(split, 4);
    const std::vector<wirepeer::Delivery> blocks =
        wirepeer::splitBlocks(delivery(2, {}), bytesOf({1, 2, 3, 4}), 8);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_GT(feed(blocks[0]), 0);
    ASSERT_EQ(CloseLink(2), 0);
    EXPECT_GT(feed(blocks[1]), 0);
    EXPECT_EQ(values(split, 4), held);
    EXPECT_TRUE(notifications().empty());
    EXPECT_EQ(split->linkStatus, 147);

    // Closed again, the cancelled link answers 0 and stays as it is.
    EXPECT_EQ(CloseLink(2), 0);
    EXPECT_EQ(split->mode, 0);
}

} // namespace

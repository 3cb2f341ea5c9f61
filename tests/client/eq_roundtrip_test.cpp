// Every data type through the request and reply records of both protocol versions: decoded
// in place, wrapped without copying, copied out, and compared with the original.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "client/eq_sample_blocks.h"
#include "client/xdr_stream_util.h"
#include "kavro/eq_data.h"
#include "kavro/eq_rpc_xdr.h"

using eq_test::Bytes;
using eq_test::decode;
using eq_test::encode;
using eq_test::release;
using eq_test::SampleBlock;

namespace {

// The parameter is a data type id, and each test below runs once for every id in all_type_ids().
class EveryType : public testing::TestWithParam<int> {
protected:
    // Payload, time and error word: what version 1 carries.
    static bool same_old_record(const EqData& a, const EqData& b)
    {
        // Microseconds and event id are left out on purpose, because a version 1 record loses them
        // and a full comparison with the original would fail.
        return a.time() == b.time() && a.error() == b.error() && a.data_equal(b);
    }
};

std::string type_name(const testing::TestParamInfo<int>& info)
{
    // googletest accepts only letters, digits and underscores in these names and wants them
    // unique, so type_string() must return a distinct text of that kind for each id.
    return EqData::type_string(info.param);
}

TEST_P(EveryType, SamplesOfDifferentSeedsDiffer)
{
    SampleBlock a(GetParam(), 1);
    SampleBlock b(GetParam(), 2);
    const EqData first(a.block(), false);
    const EqData second(b.block(), false);
    EXPECT_TRUE(first.data_equal(first));
    // DATA_NULL has no payload, so its two samples differ in the header only and data_equal() must
    // hold. For DATA_BOOL the seeds must differ in parity: 1 and 2 give 1 and 0, while 1 and 3
    // would give equal payloads.
    EXPECT_EQ(first.data_equal(second), GetParam() == DATA_NULL);
}

TEST_P(EveryType, RequestVersion2RoundTrips)
{
    SampleBlock sample(GetParam(), 1);
    const EqData original(sample.block(), false);
    std::string parts[4] = {"FACILITY", "LOCATION", "DEVICE", "PROPERTY"};
    // The Counted points into the string without copying it, so parts must outlive request. The
    // zero is counted, so "DEVICE" has a count of 7.
    auto text = [](std::string& s) { return Counted<char>{uint32_t(s.size() + 1), s.data()}; };
    EqNameString names{text(parts[0]), text(parts[1]), text(parts[2]), text(parts[3])};
    param_block request{&names, sample.block()};

    const Bytes wire = encode(xdr_param_block, &request);
    ASSERT_FALSE(wire.empty());
    // The data record follows the address as the reply would send it.
    const Bytes reply_wire = encode(xdr_res_block, sample.block());
    // This also guards the next line, where the subtraction would step before the start of wire if
    // the reply were the longer one.
    ASSERT_LT(reply_wire.size(), wire.size());
    EXPECT_TRUE(std::equal(reply_wire.begin(), reply_wire.end(), wire.end() - reply_wire.size()));

    param_block received{};
    ASSERT_TRUE(decode(xdr_param_block, wire, &received));
    ASSERT_NE(received.name, nullptr);
    ASSERT_NE(received.data, nullptr);
    EXPECT_STREQ(received.name->device.data, "DEVICE");
    EXPECT_TRUE(EqData(received.data, false) == original);
    // Decoding into null pointers allocated the name and the data; release() frees them and resets
    // the pointer.
    release(xdr_param_block, &received);
    EXPECT_EQ(received.data, nullptr);
}

TEST_P(EveryType, ReplyVersion2IsWrappedThenCopied)
{
    SampleBlock sample(GetParam(), 1);
    const EqData original(sample.block(), false);
    const Bytes wire = encode(xdr_res_block, sample.block());
    ASSERT_FALSE(wire.empty());

    res_block reply{};
    ASSERT_TRUE(decode(xdr_res_block, wire, &reply));
    EqData wrapped(&reply, false);
    EXPECT_TRUE(wrapped == original);
    // The wrapper reads the reply itself.
    reply.time += 1;
    EXPECT_EQ(wrapped.time(), reply.time);
    EXPECT_FALSE(wrapped == original);
    // The time is put back so that the copy made next can match the original again.
    reply.time -= 1;

    EqData copy;
    copy.copy_from(&wrapped);
    EXPECT_TRUE(copy == wrapped);
    // The reply is released before the last comparisons, so a copy that still shared its arrays
    // would read freed memory. From here on wrapped must not be used.
    release(xdr_res_block, &reply);
    // The copy owns everything it holds.
    EXPECT_TRUE(copy == original);
    EqData second(copy);
    EXPECT_TRUE(second == original);
}

TEST_P(EveryType, VersionOneCarriesNeitherMicrosecondsNorEventId)
{
    SampleBlock sample(GetParam(), 1);
    const EqData original(sample.block(), false);

    // The request has no name here, and it must still encode and decode.
    param_block_old request{nullptr, sample.block()};
    param_block_old received{};
    ASSERT_TRUE(decode(xdr_param_block_old, encode(xdr_param_block_old, &request), &received));
    ASSERT_NE(received.data, nullptr);
    EXPECT_TRUE(same_old_record(EqData(received.data, false), original));
    EXPECT_EQ(received.data->microseconds, 0u);
    release(xdr_param_block_old, &received);

    res_block_old reply{};
    // These presets show that decoding leaves both members alone. The sample holds 250001
    // microseconds and event_low 17, so an overwritten member would not match the 17 and 18
    // expected below.
    reply.microseconds = 17;
    reply.event_low = 18;
    ASSERT_TRUE(decode(xdr_res_block_old, encode(xdr_res_block_old, sample.block()), &reply));
    EqData wrapped(&reply, false);
    EXPECT_TRUE(same_old_record(wrapped, original));
    EXPECT_EQ(reply.microseconds, 17u);
    EXPECT_EQ(wrapped.get_event_id(), kavro::EventId(18));
    EqData copy;
    copy.copy_from(&wrapped);
    release(xdr_res_block_old, &reply);
    EXPECT_TRUE(same_old_record(copy, original));
}

TEST_P(EveryType, InlineAndPerMemberCodingAgree)
{
    SampleBlock sample(GetParam(), 3);
    const Bytes fast = encode(xdr_EqDataBlock, sample.block(), true);
    const Bytes slow = encode(xdr_EqDataBlock, sample.block(), false);
    ASSERT_FALSE(fast.empty());
    EXPECT_EQ(fast, slow);

    EqDataBlock back{};
    // Bytes written with true are read with false, so the two ways are also checked against each
    // other across encoding and decoding.
    ASSERT_TRUE(decode(xdr_EqDataBlock, fast, &back, false));
    EXPECT_TRUE(EqData(&back, false) == EqData(sample.block(), false));
    release(xdr_EqDataBlock, &back);
}

TEST_P(EveryType, SixtyFourBitTimeVariantRoundTrips)
{
    SampleBlock sample(GetParam(), 4);
    const Bytes wire = encode(xdr_EqDataBlock64, sample.block());
    ASSERT_FALSE(wire.empty());
    EqDataBlock64 back{};
    ASSERT_TRUE(decode(xdr_EqDataBlock64, wire, &back));
    // Both block types can be wrapped, so the decoded 64-bit record is compared directly with the
    // block it was encoded from.
    EXPECT_TRUE(EqData(&back, false) == EqData(sample.block(), false));
    release(xdr_EqDataBlock64, &back);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, EveryType, testing::ValuesIn(eq_test::all_type_ids()), type_name);

} // namespace

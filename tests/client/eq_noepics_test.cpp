/*
 * Checks how the epics functions behave when epics is not available: the four data operations
 * return 0, put the no_epics error and its text into the reply and clear the epics fields of the
 * record. give_words fills those fields beforehand so that the clearing can be seen.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kavro/Monitor.h"
#include "kavro/eq_epics.h"
#include "kavro/eq_errors.h"
#include "kavro/svr_con.h"

namespace {

// The handle gets the record's own address merely as a convenient non-null value; it is compared
// but not followed here.
void give_words(kavro::svr_con& record)
{
    record.epics_link = 3;
    record.epics_program = 4;
    record.epics_handle = &record;
}

} // namespace

TEST(EpicsStub, EveryOperationAnswersNoEpics)
{
    epics_init();
    EXPECT_EQ(epics_available(), 0);

    kavro::Monitor monitor;
    EqData input;
    input.set(1);
    // The lambdas give four different signatures one common form, so a single loop can apply the
    // same checks.
    const std::function<int(EqData*, kavro::svr_con*)> operations[] = {
        [](EqData* reply, kavro::svr_con* record) { return epics_connect(reply, 0, record); },
        [&](EqData* reply, kavro::svr_con* record) { return epics_refresh(reply, &monitor, record); },
        [](EqData* reply, kavro::svr_con* record) { return epics_get(reply, record, 1700000000L); },
        [&](EqData* reply, kavro::svr_con* record) { return epics_set(&input, reply, record); },
    };
    for (const auto& operation : operations) {
        // Record and reply are new for each operation, so a result left by the previous one cannot
        // pass for this one.
        kavro::svr_con record;
        give_words(record);
        EqData reply;
        EXPECT_EQ(operation(&reply, &record), 0);
        EXPECT_EQ(reply.error(), no_epics);
        EXPECT_STREQ(reply.get_char_array(), "no epics");
        EXPECT_EQ(record.epics_link, 0);
        EXPECT_EQ(record.epics_program, 0);
        EXPECT_EQ(record.epics_handle, nullptr);
    }
    // The input of a write is left alone.
    EXPECT_EQ(input.get_value<int>(), 1);
    EXPECT_EQ(input.error(), 0);
}

TEST(EpicsStub, DisconnectAndLifecycleReportNothing)
{
    kavro::svr_con record;
    give_words(record);
    EXPECT_EQ(epics_disconnect(&record), 0);
    EXPECT_EQ(record.epics_link, 0);
    EXPECT_EQ(record.epics_handle, nullptr);
    // A cycle, a shutdown and a second start must all be accepted, and the start must not turn
    // availability on.
    epics_cycle(1);
    epics_fini();
    epics_init();
    EXPECT_EQ(epics_global_avail, 0);
}

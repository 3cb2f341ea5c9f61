/*
 * Implements the EPICS interface for a client that has no EPICS support. Connect, refresh, get and
 * set all clear the EPICS part of the connection record and report no_epics in the reply. Their
 * return value is 0, as it is for a disconnect, so the reply is what tells a caller about the
 * error.
 */
#include "kavro/eq_epics.h"

#include "kavro/eq_data.h"
#include "kavro/eq_errors.h"
#include "kavro/svr_con.h"

int32_t epics_global_avail = 0;

namespace {

void clear_epics_words(kavro::svr_con* record)
{
    if (record == nullptr)
        return;
    // The handle is only set to null here; nothing is released.
    record->epics_link = 0;
    record->epics_program = 0;
    record->epics_handle = nullptr;
}

int answer_no_epics(EqData* reply, kavro::svr_con* record)
{
    clear_epics_words(record);
    if (reply != nullptr)
        reply->error(no_epics, get_error_string(no_epics));
    return 0;
}

} // namespace

void epics_init() { epics_global_avail = 0; }

void epics_fini() {}

void epics_cycle(int) {}

int epics_available() { return epics_global_avail; }

int epics_connect(EqData* reply, int, kavro::svr_con* record) { return answer_no_epics(reply, record); }

int epics_refresh(EqData* reply, kavro::Monitor*, kavro::svr_con* record)
{
    return answer_no_epics(reply, record);
}

int epics_get(EqData* reply, kavro::svr_con* record, long) { return answer_no_epics(reply, record); }

int epics_set(EqData*, EqData* reply, kavro::svr_con* record) { return answer_no_epics(reply, record); }

int epics_disconnect(kavro::svr_con* record)
{
    clear_epics_words(record);
    return 0;
}

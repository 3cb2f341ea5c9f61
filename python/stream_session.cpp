/*
 * Ends a stream session, joining the receiver threads before the state they use is emptied and the
 * context destroyed.
 */
#include "stream_session.h"

#include "stream_receiver.h"
#include "zmq_base.h"

namespace kvmsg {

void end_session()
{
    stream_state& st = state();
    stop_receivers();
    st.lchans.clear();
    st.nchans = 0;
    st.buffer.clear();
    if (st.context != nullptr && st.zmq != nullptr)
        st.zmq->ctx_destroy_fn(st.context);
    st.context = nullptr;
    st.errors.reset();
}

} // namespace kvmsg

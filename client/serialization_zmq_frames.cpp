// The ZeroMQ frame readers and writer as members of the serializer and deserializer.

#include "kavro/serialization.h"
#include "kavro/zmq_frames.h"

namespace kavro {

template <typename Storage>
void Serializer<Storage>::write(const EqData& data)
{
    kavro::write(*this, data);
}

template void Serializer<VectorStorage>::write(const EqData&);
template void Serializer<DummyStorage>::write(const EqData&);

ZmqMessageHeader Deserializer::read(Type<ZmqMessageHeader> type)
{
    return kavro::read(*this, type);
}

EqData Deserializer::read(Type<EqData> type)
{
    return kavro::read(*this, type);
}

} // namespace kavro

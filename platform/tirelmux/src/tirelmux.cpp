// The compiled part of the multiplexer library: one instance of the multiplexed point, so that
// every build checks the header classes against the online-database client they sit on.
#include "quorin/tirelmux/dorskTirelMux.hpp"
#include "quorin/tirelmux/observablePublisher.hpp"

namespace quorin::tirelmux
{

template class DorskTirelDataPointMux<double>;

} // namespace quorin::tirelmux

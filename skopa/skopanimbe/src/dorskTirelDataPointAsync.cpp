// The two writers the server uses, compiled once.
#include "dorskTirelDataPointAsync.hpp"

namespace quorin::skopa
{

template class DorskTirelDataPointAsync<double>;
template class DorskTirelDataPointAsync<std::string>;

} // namespace quorin::skopa

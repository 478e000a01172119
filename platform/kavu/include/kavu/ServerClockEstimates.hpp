// What the clients of a process know of the clocks of their servers, one estimate per server
// address, shared by every client of that address.
#ifndef KAVU_SERVERCLOCKESTIMATES_HPP
#define KAVU_SERVERCLOCKESTIMATES_HPP

#include <memory>
#include <string>

#include "nimbe/rr/Deadline.hpp"

namespace vexa::nimbe::util
{

/// The estimate of the clock of the server at \p address ("host:port"), made on first use and
/// kept for the process's lifetime: every client of that address notes the stamps of the
/// replies it reads there, and derives its requests' deadlines on the server's clock from it,
/// so that a client's first call has the reference of those before it. Any thread.
std::shared_ptr<vexa::nimbe::rr::ServerClockEstimate> serverClockOf(const std::string& address);

} // namespace vexa::nimbe::util

#endif // KAVU_SERVERCLOCKESTIMATES_HPP

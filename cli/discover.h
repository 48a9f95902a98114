#pragma once

#include "discovery/inforeply.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kavro::cli {

// Asks the cards on the network for their identity as the tester does: one "CMD:GET_INFO;"
// datagram to the address (the broadcast address unless one is given) and port, then every
// reply that comes within the time, once per MAC, in the order they came. On a socket error
// returns false and says why.
bool discoverCards(const std::string &to, std::uint16_t port, std::chrono::milliseconds within,
                   std::vector<discovery::InfoReply> &cards, std::string &error);

} // namespace kavro::cli

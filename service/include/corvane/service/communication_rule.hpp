// Whether only urgent notifications reach the phones for a terminal session: the answer the
// service gives an agent's communication-rule request.
#pragma once

#include <string_view>

namespace corvane::transport {
class Server;
}

namespace corvane::service {

// True when some paired phone has a device record and every paired phone that has one would get
// an "agent_finished" notification of the session at level "off". Throws the device store's
// load errors.
bool urgentOnly(transport::Server& server, std::string_view sessionID);

}  // namespace corvane::service

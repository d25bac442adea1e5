// velmar-web's server: HTTP for the page and a WebSocket per browser tab,
// each with a terminal session and a connection of its own to the host, on
// one event loop in one thread.
#pragma once

#include <string>
#include <vector>

#include "weboptions.h"

namespace vweb {

// Serves until SIGINT or SIGTERM; strWww is the page's folder, resolved;
// strToken, when not empty, is what every request must bring; vTargets the
// hosts the sessions connect to, at least one. Returns the program's exit
// code.
int RunWebServer(const CWebOptions& options, const std::string& strWww, const std::string& strToken,
                 const std::vector<CTarget>& vTargets);

}  // namespace vweb

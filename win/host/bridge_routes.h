#pragma once
// lumenwin's route list. It names every handler, so it lives here, above the bridge and the
// handlers alike: the bridge dispatches whatever list it is given and knows no handler.
#include <vector>

#include "win/bridge/route_table.h"

namespace lumen::win {

// The program's routes, in the order they are tried. The window's claim test (in both the host
// and the web process) and the bridge thread build their tables from this one list.
std::vector<Route> BridgeRoutes();

}  // namespace lumen::win

#pragma once
// Which requests of the window's pages go to lumenwin's bridge: http URLs (the scheme the
// program intercepts) that some route matches in full. The web-process extension and the host's
// scheme handler ask the same question of the same route table.
#include <string>

namespace lumen::win {

bool ClaimsForWindow(const std::string& url);

}  // namespace lumen::win

#pragma once
// Empties the router and registers one fresh instance of each start-up handler, in the
// program's registration order.
namespace lumen::mac {

void RegisterStartupHandlers();

}  // namespace lumen::mac

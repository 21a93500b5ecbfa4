// Compiled with exactly the include folders of lumenwin's bridge library, and expected NOT to
// compile: the bridge's own headers and those of the layer below are found, a handler's is not.
#include "win/bridge/route_table.h"
#include "win/sys/debug_output.h"

// Last, so that the two above are known to be found when the compiler stops here.
#include "win/handlers/platform_request.h"

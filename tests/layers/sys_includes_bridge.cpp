// Compiled with exactly the include folders of lumenmac's sys library, and expected NOT to
// compile: sys's own headers and common/scsi (which it links) are found, the bridge's are not.
#include "common/scsi/scsi_transport.h"
#include "mac/sys/value.h"

// Last, so that the two above are known to be found when the compiler stops here.
#include "mac/bridge/json_text.h"

// What the Linux backend publishes for its hosts (tools/): the one header
// of src/linux/ that pmkctl and pmktimer include. It is what a host needs to
// find, read and end what another process armed exactly as the library
// would: each action's row, the monotonic and wall clocks, the helper's
// argv and how to recognise it, pidfds, logind's schedule read and
// cancelled over the library's own bus link, and that link itself, over
// which the idle reading of a wait asks logind and the session bus. The rest
// of src/linux/ stays the backend's own.
#ifndef PMK_LINUX_PUBLISHED_H
#define PMK_LINUX_PUBLISHED_H

#include "linux/pmk_actions.h"
#include "linux/pmk_clock.h"
#include "linux/pmk_helper.h"
#include "linux/pmk_logind_link.h"
#include "linux/pmk_logind_schedule.h"
#include "linux/pmk_pidfd.h"

#endif  // PMK_LINUX_PUBLISHED_H

// What the Windows backend publishes for its hosts (tools/): the one header
// of src/win/ that pmkctl and pmktimer include. It is what a host needs to
// find and end a helper that another process armed exactly as the library
// would: the Win32 layer (<windows.h> on Windows, our own declarations
// elsewhere) and the helper's command line and how to recognise it. The
// rest of src/win/ stays the backend's own.
#ifndef PMK_WIN_PUBLISHED_H
#define PMK_WIN_PUBLISHED_H

#include "win/pmk_win32.h"
#include "win/pmk_win_helper.h"

#endif  // PMK_WIN_PUBLISHED_H

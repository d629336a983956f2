// This process's own schedule, as the library's status document says it:
// one reader for pmkctl's countdown and status and for pmktimer's window.
#ifndef PMK_TOOLS_STATUS_H
#define PMK_TOOLS_STATUS_H

#include <string>

namespace pmk::tools {

struct status {
  bool valid = false;
  bool pending = false;
  int remaining_s = 0;
  std::string action;
  std::string mechanism;
  std::string text;  // the document as the library wrote it
};

// pmk_status, read; not valid when the library gave no document.
status read_status();

}  // namespace pmk::tools

#endif  // PMK_TOOLS_STATUS_H

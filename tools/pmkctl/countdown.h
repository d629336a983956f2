// Reading the library's status document, and counting down to the armed
// action on a terminal, into a pipe, or as status documents.
#ifndef PMKCTL_COUNTDOWN_H
#define PMKCTL_COUNTDOWN_H

#include <string>

#include "arguments.h"

namespace pmkctl {

struct status {
  bool valid = false;
  bool pending = false;
  int remaining_s = 0;
  std::string action;
  std::string mechanism;
  std::string text;  // the document as the library wrote it
};

status read_status();

// Counts down to the action that `opt` armed until it is due, or cancels it
// on Ctrl+C or q. Returns the exit status.
int count_down(const options &opt);

}  // namespace pmkctl

#endif  // PMKCTL_COUNTDOWN_H

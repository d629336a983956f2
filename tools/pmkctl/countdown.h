// The interactive part of pmkctl: waiting for the process of --after,
// arming, and counting down to the armed action on a terminal, into a pipe,
// or as status documents.
#ifndef PMKCTL_COUNTDOWN_H
#define PMKCTL_COUNTDOWN_H

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

#include "arguments.h"
#include "common/status.h"
#include "watched_process.h"

namespace pmkctl {

// Where the words for a person go: standard output, unless it carries
// status documents for a program.
std::FILE *words_stream(const options &opt);

// Before a wait that may be long, the checks that the library would make
// only at its end; pmkctl's own words, as the library has not been asked.
bool acceptable_before_waiting(const options &opt);

// "shutdown in 0:05:00", "lock at 23:30": what follows the wait.
void describe_plan(const options &opt, char *text, std::size_t size);

// Whether --after's process could be opened; when not, says why and puts
// the exit status in `exit_code`.
bool process_opened(const watched_process &process, int *exit_code);
// "process 123 (sleep)", or "process 123" when its name cannot be had.
void describe_process(const watched_process &process, char *text, std::size_t size);

// Waits until the process of --after has ended. False when pmkctl must stop
// instead, with the exit status in `exit_code`.
bool wait_for_process(const options &opt, int *exit_code);

struct armed {
  int seconds = 0;     // the delay handed to the library
  std::time_t due{};   // when it falls due, on the wall clock
};

// Resolves WHEN against the wall clock and arms the action. False when it
// could not be armed, with the exit status in `exit_code`.
bool arm(const options &opt, armed *result, int *exit_code);

// Counts down to the action until it is due, or cancels it on Ctrl+C or q;
// + and - on a terminal arm it again with 5 minutes more or less. Returns
// the exit status.
int count_down(const options &opt, armed schedule);

}  // namespace pmkctl

#endif  // PMKCTL_COUNTDOWN_H

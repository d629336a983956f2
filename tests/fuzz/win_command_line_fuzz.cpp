// The Windows backend's command lines, on the fake kernel32, with any text
// of any length as the system directory (which the backend does not
// choose). Each input arms one action through the exports, for real (no
// dry run), and then aborts. Besides the sanitizers' checks:
// - every line is either refused or started whole: it is the line that the
//   same call gives under a short directory, with that directory replaced,
//   and a refusal says why: a directory that cmd.exe would misread, or a
//   line too long for its buffer;
// - every program is started by its path in that directory, and every
//   other program word of a line names one by its path in that directory;
// - a helper is never armed in a directory that cmd.exe would read as more
//   than a name;
// - nothing is left open or suspended once the abort is over.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fake_kernel32.h"
#include "pmk_rules.h"
#include "win/pmk_win_helper.h"
#include "pmkclock.h"

namespace {

using fake_kernel32::state;

// A short directory that no line holds by itself.
const std::string reference_directory = "Q:\\R";

[[noreturn]] void fail(const char *what, const std::string &directory,
                       const std::string &detail = {}) {
  std::fprintf(stderr, "fuzz_win_command_line: %s\n  directory (%zu): %s\n  %s\n", what,
               directory.size(), directory.c_str(), detail.c_str());
  std::abort();
}

struct run {
  int result = 0;
  std::string error;
  std::vector<fake_kernel32::Start> starts;
};

run arm(const std::string &directory, const char *action, int delay) {
  state() = fake_kernel32::State{};
  state().system_directory = directory;
  run r;
  r.result = pmk_schedule(action, delay);
  r.error = pmk_last_error();
  r.starts = state().starts;
  pmk_abort();
  const std::vector<std::string> open = fake_kernel32::open_handles();
  if (!open.empty() || !fake_kernel32::suspended_processes().empty() || state().bad_closes != 0)
    fail("handles left open, a process left suspended, or a handle closed twice", directory,
         open.empty() ? std::string() : open.front());
  return r;
}

std::string replaced(std::string line, const std::string &to) {
  for (std::size_t at = line.find(reference_directory); at != std::string::npos;
       at = line.find(reference_directory, at + to.size()))
    line.replace(at, reference_directory.size(), to);
  return line;
}

bool starts_with_folder(std::string_view word, const std::string &folder) {
  return word.size() > folder.size() && word.substr(0, folder.size()) == folder &&
         word[folder.size()] == '\\';
}

// The words as cmd.exe splits a line: at blanks and at the characters that
// end a command or redirect it.
std::vector<std::string_view> cmd_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || std::strchr(" \t&|<>()", line[i]) != nullptr) {
      if (i > start) words.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

// What cmd.exe would read as more than a plain name: a blank, a control
// character, or one of its operators, its quote, its escape or % of its
// variables.
bool read_apart_by_cmd(std::string_view directory) {
  for (char c : directory)
    if (static_cast<unsigned char>(c) < 0x20 || std::strchr(" &|<>()^%\"", c) != nullptr)
      return true;
  return false;
}

bool names_a_program(std::string_view word) {
  if (word.size() < 4) return false;
  std::string end(word.substr(word.size() - 4));
  for (char &c : end) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return end == ".exe";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  unsetenv("PMK_DRY_RUN");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 3) return 0;
  const char *action = pmk::action_words[data[0] % pmk::action_words.size()].data();
  const int span = pmk::max_delay_s - pmk::min_delay_s + 1;
  const int delay =
      pmk::min_delay_s + (data[1] | data[2] << 8 | (data[0] & 0xf0) << 12) % span;
  // A directory is a C text: it ends at the first NUL.
  const std::string given(reinterpret_cast<const char *>(data + 3), size - 3);
  const std::string directory = given.c_str();

  const run reference = arm(reference_directory, action, delay);
  if (reference.result != 1) fail("the short directory is refused", directory, reference.error);
  const run fuzzed = arm(directory, action, delay);

  if (directory.empty() || directory.size() >= MAX_PATH) {
    // GetSystemDirectoryA gives nothing usable: nothing may start.
    if (!fuzzed.starts.empty() || fuzzed.result != 0)
      fail("started without a system directory", directory, fuzzed.error);
    return 0;
  }

  std::vector<std::string> expected;
  for (const fake_kernel32::Start &s : reference.starts)
    expected.push_back(replaced(s.command_line, directory));

  if (fuzzed.starts.size() > expected.size())
    fail("more starts than under the short directory", directory, fuzzed.error);
  for (std::size_t i = 0; i < fuzzed.starts.size(); ++i) {
    const fake_kernel32::Start &s = fuzzed.starts[i];
    if (s.command_line != expected[i])
      fail("a line that is not whole", directory, s.command_line + "\n  not " + expected[i]);
    // The program is started by its path in the system directory (or a
    // folder of it, as PowerShell is); the line's first word names it by
    // that path or by its file name alone.
    const std::vector<std::string_view> words = cmd_words(s.command_line);
    const std::string application = s.application_name.value_or("");
    const std::string_view first = words.empty() ? std::string_view() : words.front();
    const std::string file_name = application.substr(application.rfind('\\') + 1);
    if (!starts_with_folder(application, directory) ||
        (first != application && first != file_name))
      fail("a program not started by its path in the system directory", directory,
           application + " for " + s.command_line);
    // Every other program the line names, it names by its path there.
    for (std::size_t w = 1; w < words.size(); ++w) {
      if (names_a_program(words[w]) && !starts_with_folder(words[w], directory))
        fail("a program word outside the system directory", directory, std::string(words[w]));
    }
  }

  const bool helper = std::string_view(action) != "shutdown" && std::string_view(action) != "restart";
  if (helper && read_apart_by_cmd(directory)) {
    // cmd.exe would read such a directory as more than a name: the helper's
    // line must never start.
    if (fuzzed.result != 0 || fuzzed.error.find("the system directory") == std::string::npos)
      fail("a helper armed in a directory that cmd.exe reads apart", directory, fuzzed.error);
    return 0;
  }
  if (fuzzed.result == 1) {
    if (fuzzed.starts.size() != expected.size() || fuzzed.error != reference.error)
      fail("armed, but not as under the short directory", directory, fuzzed.error);
    return 0;
  }
  // Refused otherwise: for a directory that the backend's own rule finds
  // unsafe for cmd.exe, or because the first line that did not start was
  // too long for its buffer, with a message that says so.
  if (fuzzed.starts.size() == expected.size())
    fail("refused, though every line started", directory, fuzzed.error);
  if (helper && !pmk::win::is_plain_for_cmd(directory) &&
      fuzzed.error.find("the system directory") != std::string::npos)
    return 0;
  const std::string &refused = expected[fuzzed.starts.size()];
  unsigned long length = 0;
  unsigned long most = 0;
  const bool said_length =
      std::sscanf(fuzzed.error.c_str(), "command line too long (%lu characters, at most %lu)",
                  &length, &most) == 2 &&
      length == refused.size() && length > most;
  const bool said_limit =
      std::sscanf(fuzzed.error.c_str(), "command line too long (more than %lu characters)",
                  &most) == 1 &&
      refused.size() > most;
  if (!said_length && !said_limit)
    fail("a refusal that does not say the line is too long", directory,
         fuzzed.error + "\n  for " + refused);
  return 0;
}

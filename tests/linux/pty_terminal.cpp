#include "pty_terminal.h"

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace pty_terminal {

using namespace std::chrono_literals;

Terminal::Terminal(const std::vector<std::string> &argv,
                   const linux_processes::Environment &extra) {
  std::vector<char *> words;
  for (const std::string &word : argv) words.push_back(const_cast<char *>(word.c_str()));
  words.push_back(nullptr);
  pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ == 0) {
    for (const auto &[name, value] : extra) setenv(name.c_str(), value.c_str(), 1);
    execv(words[0], words.data());
    _exit(127);
  }
}

Terminal::~Terminal() {
  if (pid_ > 0 && !waited_) exit_code(1s);
  close(master_);
}

std::string Terminal::read_until(const std::string &text, std::chrono::milliseconds limit) {
  return read_until(
      [&](const std::string &screen) { return screen.find(text) != std::string::npos; }, limit);
}

std::string Terminal::read_until(const std::function<bool(const std::string &)> &done,
                                 std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done(screen_) && std::chrono::steady_clock::now() < give_up) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char chunk[512];
    const ssize_t n = read(master_, chunk, sizeof chunk);
    if (n <= 0) break;
    screen_.append(chunk, static_cast<std::size_t>(n));
  }
  return screen_;
}

void Terminal::type(const char *keys) {
  ASSERT_GT(write(master_, keys, std::strlen(keys)), 0);
}

int Terminal::exit_code(std::chrono::milliseconds limit) {
  waited_ = true;
  return linux_processes::exit_status(pid_, limit);
}

}  // namespace pty_terminal

// Eight threads schedule, abort and query at once. Every document must parse
// and describe one consistent state, and every error text read must be one
// whole message; run under ThreadSanitizer it must also show no race.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <array>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pmkclock.h"

namespace {

constexpr std::array<const char *, 5> actions = {"shutdown", "restart", "sleep", "hibernate",
                                                 "lock"};

bool is_known_action(const char *text) {
  for (const char *a : actions)
    if (std::strcmp(a, text) == 0) return true;
  return false;
}

// Returns an empty string when the document is consistent, else why not.
std::string inconsistency(const char *text) {
  yyjson_doc *doc = yyjson_read(text, std::strlen(text), 0);
  if (doc == nullptr) return std::string("does not parse: ") + text;
  yyjson_val *root = yyjson_doc_get_root(doc);
  yyjson_val *pending = yyjson_obj_get(root, "pending");
  yyjson_val *action = yyjson_obj_get(root, "action");
  yyjson_val *remaining = yyjson_obj_get(root, "remaining_s");
  yyjson_val *mechanism = yyjson_obj_get(root, "mechanism");
  std::string problem;
  if (!yyjson_is_int(pending) || !yyjson_is_str(action) || !yyjson_is_int(remaining) ||
      !yyjson_is_str(mechanism) || yyjson_obj_size(root) != 5) {
    problem = "wrong members";
  } else if (yyjson_get_int(pending) == 0) {
    if (std::strcmp(yyjson_get_str(action), "") != 0 ||
        std::strcmp(yyjson_get_str(mechanism), "none") != 0 || yyjson_get_int(remaining) != 0)
      problem = "nothing pending but fields set";
  } else if (yyjson_get_int(pending) != 1 || !is_known_action(yyjson_get_str(action)) ||
             std::strcmp(yyjson_get_str(mechanism), "fake") != 0) {
    problem = "pending with unknown action or mechanism";
  }
  yyjson_doc_free(doc);
  return problem.empty() ? problem : problem + ": " + text;
}

TEST(Threads, ConcurrentCallsKeepEveryDocumentConsistent) {
  constexpr int thread_count = 8;
  constexpr int rounds = 2000;
  std::atomic<int> bad_documents{0};
  std::atomic<int> documents{0};
  std::vector<std::string> first_problem(thread_count);

  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        switch ((i + t) % 3) {
          case 0:
            pmk_schedule(actions[static_cast<std::size_t>(i + t) % actions.size()], 5 + i);
            break;
          case 1:
            pmk_abort();
            break;
          default: {
            char *text = pmk_status();
            if (text == nullptr) {
              ++bad_documents;
              break;
            }
            ++documents;
            std::string problem = inconsistency(text);
            if (!problem.empty()) {
              ++bad_documents;
              if (first_problem[static_cast<std::size_t>(t)].empty())
                first_problem[static_cast<std::size_t>(t)] = problem;
            }
            pmk_free_string(text);
          }
        }
      }
    });
  }
  for (std::thread &thread : threads) thread.join();

  EXPECT_GT(documents.load(), 0);
  EXPECT_EQ(bad_documents.load(), 0);
  for (const std::string &problem : first_problem) EXPECT_EQ(problem, "");
}

TEST(Threads, ErrorTextIsReadWholeAndStaysPutUntilTheReadersNextCall) {
  // Two refused words of very different lengths, so that a text read while
  // the other is written shows as a mix of the two.
  const std::string words[] = {"napuch-longer-invalid-action-word-" + std::string(300, 'x'), "nap"};
  std::set<std::string> whole{""};
  for (const std::string &w : words) whole.insert("invalid action: " + w);

  constexpr int writer_count = 4;
  constexpr int reader_count = 4;
  constexpr int rounds = 3000;
  std::atomic<int> writers_left{writer_count};
  // The writers start only once every reader runs: on a loaded machine they
  // could otherwise be done before any reader has read at all.
  std::atomic<int> readers_waiting{reader_count};
  std::atomic<int> reads{0};
  std::vector<std::string> first_problem(reader_count);

  std::vector<std::thread> threads;
  for (int t = 0; t < writer_count; ++t) {
    threads.emplace_back([&, t] {
      while (readers_waiting.load() > 0) std::this_thread::yield();
      for (int i = 0; i < rounds; ++i)
        pmk_schedule(words[static_cast<std::size_t>(i + t) % 2].c_str(), 60);
      --writers_left;
    });
  }
  for (int t = 0; t < reader_count; ++t) {
    threads.emplace_back([&, t] {
      std::string &problem = first_problem[static_cast<std::size_t>(t)];
      --readers_waiting;
      do {
        const char *text = pmk_last_error();
        const std::string read(text);
        ++reads;
        if (whole.count(read) == 0)
          problem = "torn: " + read;
        else if (read != text)
          problem = "changed under its reader: " + read;
      } while (writers_left.load() > 0 && problem.empty());
    });
  }
  for (std::thread &thread : threads) thread.join();

  EXPECT_GT(reads.load(), 0);
  for (const std::string &problem : first_problem) EXPECT_EQ(problem, "");
}

}  // namespace

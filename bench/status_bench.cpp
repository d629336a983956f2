// pmk_status against a baseline that builds the same document with the same
// yyjson calls and nothing around it. The difference is the lock, the
// snapshot and the clock read: it should stay within a quarter of the
// baseline.
#include <benchmark/benchmark.h>
#include <yyjson.h>

#include "fake_platform.h"
#include "pmkclock.h"

namespace {

void arm_restart() {
  fake_platform().record_calls = false;
  fake_platform().mechanism_word = "shutdown.exe";
  if (pmk_schedule("restart", 600) != 1) std::abort();
}

void BM_Baseline_SameDocument(benchmark::State &state) {
  for (auto _ : state) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    yyjson_mut_obj_add_int(doc, root, "pending", 1);
    yyjson_mut_obj_add_strcpy(doc, root, "action", "restart");
    yyjson_mut_obj_add_int(doc, root, "remaining_s", 600);
    yyjson_mut_obj_add_strcpy(doc, root, "platform", "windows");
    yyjson_mut_obj_add_strcpy(doc, root, "mechanism", "shutdown.exe");
    char *text = yyjson_mut_write_opts(doc, YYJSON_WRITE_NOFLAG, nullptr, nullptr, nullptr);
    yyjson_mut_doc_free(doc);
    benchmark::DoNotOptimize(text);
    free(text);
  }
}
BENCHMARK(BM_Baseline_SameDocument);

void BM_Status_Pending(benchmark::State &state) {
  arm_restart();
  for (auto _ : state) {
    char *text = pmk_status();
    benchmark::DoNotOptimize(text);
    pmk_free_string(text);
  }
}
BENCHMARK(BM_Status_Pending);

void BM_Status_PendingThreads(benchmark::State &state) {
  if (state.thread_index() == 0) arm_restart();
  for (auto _ : state) {
    char *text = pmk_status();
    benchmark::DoNotOptimize(text);
    pmk_free_string(text);
  }
}
BENCHMARK(BM_Status_PendingThreads)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

#include "linux/pmk_sd_bus.h"

#include <dlfcn.h>

namespace pmk {
namespace {

template <typename Function>
bool take(void *library, const char *symbol, Function &function) noexcept {
  void *address = dlsym(library, symbol);
  if (address == nullptr) return false;
  function = reinterpret_cast<Function>(address);
  return true;
}

// Loaded for good: the library is never closed, as a connection's
// functions may still be wanted by a later call.
const sd_bus_api *load() noexcept {
  void *library = dlopen(sd_bus_library, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  static sd_bus_api api{};
  const bool complete =
      take(library, "sd_bus_new", api.bus_new) &&
      take(library, "sd_bus_set_address", api.bus_set_address) &&
      take(library, "sd_bus_set_bus_client", api.bus_set_bus_client) &&
      take(library, "sd_bus_set_trusted", api.bus_set_trusted) &&
      take(library, "sd_bus_start", api.bus_start) &&
      take(library, "sd_bus_close_unref", api.bus_close_unref) &&
      take(library, "sd_bus_call_async", api.bus_call_async) &&
      take(library, "sd_bus_process", api.bus_process) &&
      take(library, "sd_bus_wait", api.bus_wait) &&
      take(library, "sd_bus_slot_unref", api.slot_unref) &&
      take(library, "sd_bus_message_new_method_call", api.message_new_method_call) &&
      take(library, "sd_bus_message_ref", api.message_ref) &&
      take(library, "sd_bus_message_unref", api.message_unref) &&
      take(library, "sd_bus_message_is_method_error", api.message_is_method_error) &&
      take(library, "sd_bus_message_get_error", api.message_get_error) &&
      take(library, "sd_bus_message_append_basic", api.message_append_basic) &&
      take(library, "sd_bus_message_read_basic", api.message_read_basic) &&
      take(library, "sd_bus_message_enter_container", api.message_enter_container);
  if (!complete) {
    dlclose(library);
    return nullptr;
  }
  return &api;
}

}  // namespace

const sd_bus_api *sd_bus_functions() noexcept {
  // Once, at the first call that needs the bus, and never at load: a
  // failed load is not tried again either.
  static const sd_bus_api *const loaded = load();
  return loaded;
}

}  // namespace pmk

// The library's own sd-bus declarations (pmk_sd_bus.h) against libsystemd's
// headers: a function whose type differs there would be called with the
// wrong arguments through its dlsym'd pointer. This file holds no test; it
// fails to compile when the two disagree.
#include <systemd/sd-bus.h>

#include <cstddef>
#include <type_traits>

#include "linux/pmk_sd_bus.h"

namespace {

// A type of ours as the headers spell it: sd_bus_error and the handler
// under their own names, every other type as it is.
template <typename T> struct in_headers { using type = T; };
template <> struct in_headers<pmk::sd_bus_error_fields *> { using type = sd_bus_error *; };
template <> struct in_headers<const pmk::sd_bus_error_fields *> {
  using type = const sd_bus_error *;
};
template <> struct in_headers<pmk::sd_bus_handler> { using type = sd_bus_message_handler_t; };
template <typename Result, typename... Arguments>
struct in_headers<Result (*)(Arguments...)> {
  using type = typename in_headers<Result>::type (*)(typename in_headers<Arguments>::type...);
};
template <typename T> using as_in_headers = typename in_headers<T>::type;

using api = pmk::sd_bus_api;
#define PMK_SAME(field, function)                                                         \
  static_assert(std::is_same_v<as_in_headers<decltype(api::field)>, decltype(&function)>, \
                #function " is declared otherwise in sd-bus.h")

PMK_SAME(bus_new, sd_bus_new);
PMK_SAME(bus_set_address, sd_bus_set_address);
PMK_SAME(bus_set_bus_client, sd_bus_set_bus_client);
PMK_SAME(bus_set_trusted, sd_bus_set_trusted);
PMK_SAME(bus_start, sd_bus_start);
PMK_SAME(bus_close_unref, sd_bus_close_unref);
PMK_SAME(bus_call_async, sd_bus_call_async);
PMK_SAME(bus_process, sd_bus_process);
PMK_SAME(bus_wait, sd_bus_wait);
PMK_SAME(slot_unref, sd_bus_slot_unref);
PMK_SAME(message_new_method_call, sd_bus_message_new_method_call);
PMK_SAME(message_ref, sd_bus_message_ref);
PMK_SAME(message_unref, sd_bus_message_unref);
PMK_SAME(message_is_method_error, sd_bus_message_is_method_error);
PMK_SAME(message_get_error, sd_bus_message_get_error);
PMK_SAME(message_append_basic, sd_bus_message_append_basic);
PMK_SAME(message_read_basic, sd_bus_message_read_basic);
PMK_SAME(message_enter_container, sd_bus_message_enter_container);

static_assert(sizeof(pmk::sd_bus_error_fields) == sizeof(sd_bus_error));
static_assert(offsetof(pmk::sd_bus_error_fields, name) == offsetof(sd_bus_error, name));
static_assert(offsetof(pmk::sd_bus_error_fields, message) == offsetof(sd_bus_error, message));
static_assert(offsetof(pmk::sd_bus_error_fields, need_free) ==
              offsetof(sd_bus_error, _need_free));

}  // namespace

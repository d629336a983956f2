// The few functions of libsystemd's sd-bus that pmkclock calls, taken from
// libsystemd.so.0 with dlopen and dlsym at the first call that needs the
// bus, never linked: the library then loads where there is no systemd (a
// container, a portable wheel's host) and needs nothing but the C library.
//
// The declarations are pmkclock's own, so that a build needs no systemd
// headers. They follow sd-bus's stable ABI; where the headers are at hand,
// tests/linux/sd_bus_declarations_check.cpp holds them against the real ones.
#ifndef PMK_SD_BUS_H
#define PMK_SD_BUS_H

#include <cstdint>

// sd-bus's own opaque types, under their own names, so that the headers'
// typedefs name the very same types.
struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace pmk {

// sd_bus_error's layout: its name and message, and whether they are owned.
struct sd_bus_error_fields {
  const char *name;
  const char *message;
  int need_free;
};

using sd_bus_handler = int (*)(sd_bus_message *, void *, sd_bus_error_fields *);

// Every entry is set once loaded; there is no partial table.
struct sd_bus_api {
  int (*bus_new)(sd_bus **);
  int (*bus_set_address)(sd_bus *, const char *);
  int (*bus_set_bus_client)(sd_bus *, int);
  int (*bus_set_trusted)(sd_bus *, int);
  int (*bus_start)(sd_bus *);
  sd_bus *(*bus_close_unref)(sd_bus *);
  int (*bus_call_async)(sd_bus *, sd_bus_slot **, sd_bus_message *, sd_bus_handler, void *,
                        std::uint64_t);
  int (*bus_process)(sd_bus *, sd_bus_message **);
  int (*bus_wait)(sd_bus *, std::uint64_t);
  sd_bus_slot *(*slot_unref)(sd_bus_slot *);
  int (*message_new_method_call)(sd_bus *, sd_bus_message **, const char *, const char *,
                                 const char *, const char *);
  sd_bus_message *(*message_ref)(sd_bus_message *);
  sd_bus_message *(*message_unref)(sd_bus_message *);
  int (*message_is_method_error)(sd_bus_message *, const char *);
  const sd_bus_error_fields *(*message_get_error)(sd_bus_message *);
  int (*message_append_basic)(sd_bus_message *, char, const void *);
  int (*message_read_basic)(sd_bus_message *, char, void *);
  int (*message_enter_container)(sd_bus_message *, char, const char *);
};

// The functions, loaded at the first call; null, then and ever after, when
// libsystemd.so.0 cannot be loaded or lacks one of them.
const sd_bus_api *sd_bus_functions() noexcept;

// The library, by its soname, as the loader finds it.
inline constexpr const char *sd_bus_library = "libsystemd.so.0";

}  // namespace pmk

#endif  // PMK_SD_BUS_H

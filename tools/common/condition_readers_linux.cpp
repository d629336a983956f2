// The readers on Linux: the kernel's own counters under /proc, and the idle
// time from the first of three sources that answers: the X server's
// screen-saver extension (libXss, loaded at run time as libsystemd is, so
// that pmkctl needs no X library where there is no X), GNOME's idle
// monitor on the session bus (a Wayland session), or logind's idle hint of
// the caller's session.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/condition_readers.h"
#include "linux/pmk_published.h"

namespace pmk::tools {

std::int64_t monotonic_now_ms() {
  // The boot clock runs on through a suspend, so a suspend shows as a gap
  // between two samples, which starts every hold again.
  return static_cast<std::int64_t>(pmk::clock_ms(CLOCK_BOOTTIME));
}

namespace linux_proc {

namespace {

// The next line of `text`, moving past it.
std::string_view next_line(std::string_view &text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Up to `count` unsigned fields of `text`, split at blanks; how many it read.
std::size_t read_fields(std::string_view text, std::uint64_t *fields, std::size_t count) {
  std::size_t read = 0;
  while (read < count) {
    text = trim(text);
    if (text.empty()) break;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || (digits < text.size() && text[digits] != ' ' && text[digits] != '\t'))
      break;
    fields[read++] = value;
    text.remove_prefix(digits);
  }
  return read;
}

bool starts_with_word(std::string_view name, std::string_view word) {
  return name.size() > word.size() && name.starts_with(word);
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool parse_stat(std::string_view text, std::uint64_t *busy, std::uint64_t *total) {
  while (!text.empty()) {
    const std::string_view line = next_line(text);
    if (!line.starts_with("cpu ")) continue;
    // user nice system idle iowait irq softirq steal; guest time is in user
    // already.
    std::uint64_t fields[8] = {};
    const std::size_t read = read_fields(line.substr(4), fields, 8);
    if (read < 4) return false;
    std::uint64_t all = 0;
    for (std::size_t i = 0; i < read; ++i) all += fields[i];
    const std::uint64_t idle = fields[3] + (read > 4 ? fields[4] : 0);
    *total = all;
    *busy = all - idle;
    return true;
  }
  return false;
}

bool parse_net_dev(std::string_view text, std::vector<byte_counter> *interfaces) {
  interfaces->clear();
  bool any_line = false;
  while (!text.empty()) {
    const std::string_view line = next_line(text);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    // The two heading lines have a '|' and no colon; a colon is a device.
    if (name.empty() || name.find('|') != std::string_view::npos) continue;
    std::uint64_t fields[9] = {};
    if (read_fields(line.substr(colon + 1), fields, 9) < 9) continue;
    any_line = true;
    if (name == "lo") continue;
    interfaces->push_back({std::string(name), fields[0] + fields[8]});
  }
  return any_line;
}

bool parse_diskstats(std::string_view text, whole_disk_test is_whole_disk, const void *context,
                     std::vector<byte_counter> *disks) {
  disks->clear();
  bool any_line = false;
  while (!text.empty()) {
    std::string_view line = trim(next_line(text));
    // major minor name, then reads, reads merged, sectors read, ms reading,
    // writes, writes merged, sectors written, ...
    std::uint64_t numbers[2] = {};
    std::size_t blank = line.find_first_of(" \t");
    if (read_fields(line, numbers, 2) < 2 || blank == std::string_view::npos) continue;
    line = trim(line.substr(blank));
    blank = line.find_first_of(" \t");
    line = trim(line.substr(blank == std::string_view::npos ? line.size() : blank));
    blank = line.find_first_of(" \t");
    if (blank == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, blank);
    std::uint64_t fields[7] = {};
    if (read_fields(line.substr(blank), fields, 7) < 7) continue;
    any_line = true;
    if (!is_whole_disk(name, context)) continue;
    disks->push_back({std::string(name), (fields[2] + fields[6]) * 512});
  }
  return any_line;
}

bool whole_disk_by_name(std::string_view name) {
  for (std::string_view virtual_device : {"loop", "ram", "zram", "dm-", "md", "nbd", "sr"})
    if (starts_with_word(name, virtual_device)) return false;
  // nvme0n1p2, mmcblk0p1: a partition is "p" and digits after the disk.
  for (std::string_view numbered : {"nvme", "mmcblk"}) {
    if (!name.starts_with(numbered)) continue;
    const std::size_t p = name.rfind('p');
    return !(p != std::string_view::npos && p > numbered.size() && all_digits(name.substr(p + 1)));
  }
  // sda1, vdb2, xvda1, hdc3: a partition is the disk's letters and digits.
  for (std::string_view lettered : {"sd", "vd", "hd", "xvd"}) {
    if (!name.starts_with(lettered)) continue;
    return !all_digits(name.substr(name.find_first_of("0123456789") == std::string_view::npos
                                       ? name.size()
                                       : name.find_first_of("0123456789")));
  }
  return true;
}

}  // namespace linux_proc

namespace {

// ------------------------------------------------------------ X screen saver
// The few declarations of Xlib and libXss that the idle reading needs; ours,
// so that no X headers are needed to build.
struct x_display;
using x_id = unsigned long;
struct x_screen_saver_info {
  x_id window;
  int state;
  int kind;
  unsigned long til_or_since;
  unsigned long idle;  // milliseconds since the last input
  unsigned long event_mask;
};

struct x_screen_saver {
  void *x11 = nullptr;
  void *xss = nullptr;
  x_display *display = nullptr;
  x_screen_saver_info *info = nullptr;
  x_id root = 0;
  int (*close_display)(x_display *) = nullptr;
  int (*free)(void *) = nullptr;
  int (*query_info)(x_display *, x_id, x_screen_saver_info *) = nullptr;

  ~x_screen_saver() {
    if (info != nullptr) free(info);
    if (display != nullptr) close_display(display);
    if (xss != nullptr) dlclose(xss);
    if (x11 != nullptr) dlclose(x11);
  }

  template <typename Function>
  static bool take(void *library, const char *name, Function *function) {
    *function = reinterpret_cast<Function>(dlsym(library, name));
    return *function != nullptr;
  }

  // False, with `why`, when there is no display or it has no screen saver.
  bool open(std::string *why) {
    const char *name = std::getenv("DISPLAY");
    if (name == nullptr || name[0] == '\0') {
      *why = "no X display (DISPLAY is not set)";
      return false;
    }
    x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    xss = x11 != nullptr ? dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (xss == nullptr) {
      *why = "the X screen-saver library (libXss.so.1) cannot be loaded";
      return false;
    }
    x_display *(*open_display)(const char *) = nullptr;
    x_id (*default_root)(x_display *) = nullptr;
    int (*query_extension)(x_display *, int *, int *) = nullptr;
    x_screen_saver_info *(*alloc_info)() = nullptr;
    if (!take(x11, "XOpenDisplay", &open_display) || !take(x11, "XCloseDisplay", &close_display) ||
        !take(x11, "XDefaultRootWindow", &default_root) || !take(x11, "XFree", &free) ||
        !take(xss, "XScreenSaverQueryExtension", &query_extension) ||
        !take(xss, "XScreenSaverAllocInfo", &alloc_info) ||
        !take(xss, "XScreenSaverQueryInfo", &query_info)) {
      *why = "libX11 or libXss lacks a function that the idle reading needs";
      return false;
    }
    display = open_display(name);
    if (display == nullptr) {
      *why = std::string("the X display ") + name + " cannot be opened";
      return false;
    }
    int event_base = 0;
    int error_base = 0;
    if (query_extension(display, &event_base, &error_base) == 0) {
      *why = std::string("the X display ") + name + " has no screen-saver extension";
      return false;
    }
    root = default_root(display);
    info = alloc_info();
    if (info == nullptr) {
      *why = "out of memory";
      return false;
    }
    return true;
  }

  bool idle_ms(std::int64_t *idle) {
    if (query_info(display, root, info) == 0) return false;
    *idle = static_cast<std::int64_t>(info->idle);
    return true;
  }
};

#if defined(PMK_HAVE_SD_BUS)
// ------------------------------------------------------------ D-Bus
constexpr const char *mutter_service = "org.gnome.Mutter.IdleMonitor";
constexpr const char *mutter_path = "/org/gnome/Mutter/IdleMonitor/Core";
constexpr const char *session_interface = "org.freedesktop.login1.Session";

// A connection to the session bus, driven as logind's link is.
bool open_session_bus(pmk::logind_link &link, std::string *why) {
  link.api = pmk::sd_bus_functions();
  if (link.api == nullptr) {
    *why = "libsystemd.so.0 cannot be loaded to reach the session bus";
    return false;
  }
  const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || address[0] == '\0') {
    *why = "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
    return false;
  }
  pmk::start_call(link);
  sd_bus *bus = nullptr;
  if (link.api->bus_new(&bus) < 0) return false;
  link.bus.reset(bus);
  if (link.api->bus_set_address(bus, address) < 0 || link.api->bus_set_bus_client(bus, 1) < 0 ||
      link.api->bus_start(bus) < 0) {
    *why = "the session bus cannot be reached";
    return false;
  }
  return true;
}

bool mutter_idle_ms(pmk::logind_link &link, std::int64_t *idle) {
  pmk::start_call(link);
  sd_bus_message *raw = nullptr;
  if (link.api->message_new_method_call(link.bus.get(), &raw, mutter_service, mutter_path,
                                        mutter_service, "GetIdletime") < 0)
    return false;
  const pmk::message_handle call(raw);
  const pmk::message_handle reply = pmk::reply_to(link, call.get());
  std::uint64_t ms = 0;
  if (reply == nullptr || pmk::is_error(link, reply.get()) ||
      link.api->message_read_basic(reply.get(), 't', &ms) <= 0)
    return false;
  *idle = static_cast<std::int64_t>(std::min<std::uint64_t>(ms, INT64_MAX / 2));
  return true;
}

// The object path of the caller's session at logind: by XDG_SESSION_ID
// when set, else by this process.
bool logind_session_path(pmk::logind_link &link, std::string *path) {
  pmk::start_call(link);
  const char *id = std::getenv("XDG_SESSION_ID");
  const bool by_id = id != nullptr && id[0] != '\0';
  pmk::message_handle call = pmk::new_call(link, pmk::manager_path, pmk::manager_interface,
                                           by_id ? "GetSession" : "GetSessionByPID");
  if (call == nullptr) return false;
  const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  const int appended = by_id ? link.api->message_append_basic(call.get(), 's', id)
                             : link.api->message_append_basic(call.get(), 'u', &pid);
  if (appended < 0) return false;
  const pmk::message_handle reply = pmk::reply_to(link, call.get());
  const char *object = nullptr;
  if (reply == nullptr || pmk::is_error(link, reply.get()) ||
      link.api->message_read_basic(reply.get(), 'o', &object) <= 0 || object == nullptr)
    return false;
  *path = object;
  return true;
}

// One property of the session, a `type` in a variant, into `value`.
bool session_property(pmk::logind_link &link, const std::string &path, const char *name,
                      char type, void *value) {
  pmk::start_call(link);
  pmk::message_handle get =
      pmk::new_call(link, path.c_str(), "org.freedesktop.DBus.Properties", "Get");
  if (get == nullptr || link.api->message_append_basic(get.get(), 's', session_interface) < 0 ||
      link.api->message_append_basic(get.get(), 's', name) < 0)
    return false;
  const pmk::message_handle reply = pmk::reply_to(link, get.get());
  const char signature[2] = {type, '\0'};
  return reply != nullptr && !pmk::is_error(link, reply.get()) &&
         link.api->message_enter_container(reply.get(), 'v', signature) > 0 &&
         link.api->message_read_basic(reply.get(), type, value) > 0;
}

bool logind_idle_ms(pmk::logind_link &link, const std::string &path, std::int64_t *idle) {
  int hint = 0;
  std::uint64_t since_us = 0;
  if (!session_property(link, path, "IdleHint", 'b', &hint) ||
      !session_property(link, path, "IdleSinceHintMonotonic", 't', &since_us))
    return false;
  // The hint's time is on the monotonic clock, which stops in a suspend.
  const auto now_us = static_cast<std::uint64_t>(pmk::monotonic_ms()) * 1000u;
  *idle = hint != 0 && since_us <= now_us ? static_cast<std::int64_t>((now_us - since_us) / 1000u)
                                          : 0;
  return true;
}
#endif  // PMK_HAVE_SD_BUS

enum class idle_origin { none, x_screen_saver, mutter, logind };

// The whole of a small file, or false.
bool read_file(const std::string &path, std::string *text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    text->append(buffer, static_cast<std::size_t>(n));
    if (text->size() > (std::size_t{1} << 22)) {
      close(fd);
      return false;
    }
  }
}

}  // namespace

struct condition_reader::state {
  std::string root;
  std::string text;  // the file being read, kept to save its allocation
  bool sys_block_readable = false;
  std::vector<std::pair<std::string, bool>> whole_disks;  // names already decided
  idle_origin idle = idle_origin::none;
  std::unique_ptr<x_screen_saver> screen_saver;
#if defined(PMK_HAVE_SD_BUS)
  pmk::logind_link bus;
  std::string session_path;
#endif

  std::string path(const char *relative) const { return root + relative; }

  // A whole disk: in sys/block (a partition is not) with a device behind it
  // (loop, RAM, zram and device-mapper devices have none); by name alone
  // where sys/block cannot be read.
  bool is_whole_disk(std::string_view name) {
    for (const auto &[known, whole] : whole_disks)
      if (known == name) return whole;
    bool whole = linux_proc::whole_disk_by_name(name);
    if (sys_block_readable) {
      std::string entry(name);
      std::replace(entry.begin(), entry.end(), '/', '!');  // cciss/c0d0 is cciss!c0d0 there
      struct stat info{};
      whole = stat(path("sys/block/").append(entry).append("/device").c_str(), &info) == 0 &&
              !name.starts_with("loop") && !name.starts_with("zram") && !name.starts_with("ram");
    }
    whole_disks.emplace_back(std::string(name), whole);
    return whole;
  }

  static bool whole_disk_test(std::string_view name, const void *context) {
    return static_cast<state *>(const_cast<void *>(context))->is_whole_disk(name);
  }

  bool read_cpu(condition_sample *sample) {
    return read_file(path("proc/stat"), &text) &&
           linux_proc::parse_stat(text, &sample->cpu_busy, &sample->cpu_total);
  }
  bool read_net(condition_sample *sample) {
    return read_file(path("proc/net/dev"), &text) && linux_proc::parse_net_dev(text, &sample->net);
  }
  bool read_disk(condition_sample *sample) {
    return read_file(path("proc/diskstats"), &text) &&
           linux_proc::parse_diskstats(text, whole_disk_test, this, &sample->disk);
  }
  bool read_idle(condition_sample *sample) {
    switch (idle) {
      case idle_origin::x_screen_saver:
        return screen_saver->idle_ms(&sample->idle_ms);
#if defined(PMK_HAVE_SD_BUS)
      case idle_origin::mutter:
        return mutter_idle_ms(bus, &sample->idle_ms);
      case idle_origin::logind:
        return logind_idle_ms(bus, session_path, &sample->idle_ms);
#endif
      default:
        return false;
    }
  }

  bool try_x_screen_saver(std::string *why) {
    auto saver = std::make_unique<x_screen_saver>();
    if (!saver->open(why)) return false;
    screen_saver = std::move(saver);
    idle = idle_origin::x_screen_saver;
    return true;
  }

#if defined(PMK_HAVE_SD_BUS)
  bool try_mutter(std::string *why) {
    condition_sample probe;
    if (open_session_bus(bus, why)) {
      if (mutter_idle_ms(bus, &probe.idle_ms)) {
        idle = idle_origin::mutter;
        return true;
      }
      *why = "no GNOME idle monitor on the session bus";
    }
    bus = pmk::logind_link{};
    return false;
  }

  bool try_logind(std::string *why) {
    condition_sample probe;
    *why = "logind cannot be reached on the system bus";
    if (pmk::open_link(bus)) {
      if (!logind_session_path(bus, &session_path)) {
        *why = "logind knows no session of this process";
      } else if (logind_idle_ms(bus, session_path, &probe.idle_ms)) {
        idle = idle_origin::logind;
        return true;
      } else {
        *why = "logind does not give this session's idle hint";
      }
    }
    bus = pmk::logind_link{};
    return false;
  }
#endif

  // The X server's screen saver first, then GNOME's idle monitor, then
  // logind. In a Wayland session the monitor goes before X: the X display
  // there is Xwayland's, which sees only the input of X programs.
  bool find_idle_source(std::string *why) {
    std::string x_why;
#if defined(PMK_HAVE_SD_BUS)
    std::string bus_why = "the session bus cannot be reached";
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && wayland[0] != '\0') {
      if (try_mutter(&bus_why) || try_x_screen_saver(&x_why)) return true;
    } else if (try_x_screen_saver(&x_why) || try_mutter(&bus_why)) {
      return true;
    }
    std::string logind_why;
    if (try_logind(&logind_why)) return true;
    *why = "no idle time to read: " + x_why + "; " + bus_why + "; " + logind_why;
#else
    if (try_x_screen_saver(&x_why)) return true;
    *why = "no idle time to read: " + x_why + "; this build cannot reach D-Bus";
#endif
    return false;
  }
};

condition_reader::condition_reader() : condition_reader(std::string("/")) {}

condition_reader::condition_reader(std::string root) : state_(std::make_unique<state>()) {
  if (!root.empty() && root.back() != '/') root += '/';
  state_->root = std::move(root);
  struct stat info{};
  state_->sys_block_readable = stat(state_->path("sys/block").c_str(), &info) == 0;
}

condition_reader::~condition_reader() = default;

bool condition_reader::can_read(condition_kind kind, std::string *why) {
  condition_sample probe;
  switch (kind) {
    case condition_kind::cpu:
      if (state_->read_cpu(&probe)) return true;
      *why = "no CPU counters: " + state_->path("proc/stat") + " cannot be read";
      return false;
    case condition_kind::net:
      if (state_->read_net(&probe)) return true;
      *why = "no network counters: " + state_->path("proc/net/dev") + " cannot be read";
      return false;
    case condition_kind::disk:
      if (state_->read_disk(&probe)) return true;
      *why = "no disk counters: " + state_->path("proc/diskstats") + " cannot be read";
      return false;
    case condition_kind::idle:
      return state_->idle != idle_origin::none || state_->find_idle_source(why);
  }
  return false;
}

void condition_reader::read(const wait_conditions &conditions, condition_sample *sample) {
  sample->monotonic_ms = monotonic_now_ms();
  sample->cpu_read = conditions[condition_kind::cpu].wanted && state_->read_cpu(sample);
  sample->net_read = conditions[condition_kind::net].wanted && state_->read_net(sample);
  sample->disk_read = conditions[condition_kind::disk].wanted && state_->read_disk(sample);
  sample->idle_read = conditions[condition_kind::idle].wanted && state_->read_idle(sample);
}

const char *condition_reader::idle_source() const {
  switch (state_->idle) {
    case idle_origin::x_screen_saver:
      return "X screen saver";
    case idle_origin::mutter:
      return "GNOME idle monitor";
    case idle_origin::logind:
      return "logind";
    case idle_origin::none:
      break;
  }
  return "";
}

}  // namespace pmk::tools

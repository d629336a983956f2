// The readers of the machine for the conditions of conditions.h: one source
// for each system (condition_readers_linux.cpp, condition_readers_win.cpp)
// behind this one header. A reader says before the wait starts what this
// machine cannot give, then takes samples; it decides nothing.
#ifndef PMK_TOOLS_CONDITION_READERS_H
#define PMK_TOOLS_CONDITION_READERS_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "conditions.h"

namespace pmk::tools {

// The monotonic clock in milliseconds, for condition_sample::monotonic_ms.
std::int64_t monotonic_now_ms();

class condition_reader {
 public:
  // Reads this machine. On Linux `root` is the folder that holds proc/ and
  // sys/ ("/" for the machine; a fixture's folder in tests).
  condition_reader();
  explicit condition_reader(std::string root);
  ~condition_reader();
  condition_reader(const condition_reader &) = delete;
  condition_reader &operator=(const condition_reader &) = delete;

  // Whether this machine can give `kind`; when not, `why` names what is
  // missing, as a sentence for a person ("no disk counters: ...").
  // Ask before the wait starts, for every wanted kind.
  bool can_read(condition_kind kind, std::string *why);

  // Reads every kind that `conditions` wants into `sample`, stamped with
  // monotonic_now_ms(). A kind that fails this time is left unread.
  void read(const wait_conditions &conditions, condition_sample *sample);

  // Which idle source answered can_read(idle): "X screen saver",
  // "GNOME idle monitor", "logind", "GetLastInputInfo"; empty before.
  const char *idle_source() const;

  struct state;

 private:
  std::unique_ptr<state> state_;
};

// The Linux readers' parsers, on the text of the files, for tests.
namespace linux_proc {

// /proc/stat's "cpu" line: busy and total time over all cores, in ticks.
bool parse_stat(std::string_view text, std::uint64_t *busy, std::uint64_t *total);

// /proc/net/dev: bytes received plus sent, for every interface but "lo".
bool parse_net_dev(std::string_view text, std::vector<byte_counter> *interfaces);

// Whether a name in /proc/diskstats is a whole disk. The reader's own test
// asks sys/block: a partition is not in it, and loop, RAM, zram and
// device-mapper devices have no device behind them (sys/block/NAME/device).
using whole_disk_test = bool (*)(std::string_view name, const void *context);

// /proc/diskstats: bytes read plus written (sectors of 512 bytes), for every
// name that `is_whole_disk` accepts.
bool parse_diskstats(std::string_view text, whole_disk_test is_whole_disk, const void *context,
                     std::vector<byte_counter> *disks);

// The rule for a whole disk when sys/block cannot be read: by its name
// alone (no loop, ram, zram, dm-, md, and no partition of sd, vd, hd, xvd,
// nvme, mmcblk).
bool whole_disk_by_name(std::string_view name);

}  // namespace linux_proc

}  // namespace pmk::tools

#endif  // PMK_TOOLS_CONDITION_READERS_H

"""One scenario of the Linux GUI stage, as root, inside tests/gui/gtk/namespaces.sh:
the X server, the system bus with the logind stand-in, and the fake power commands;
then the desktop's side (driver.py) as an ordinary user, who is who a window's user is.

    namespaces.sh /usr/bin/python3 scenario.py SCENARIO SCALE PMKTIMER OUT

pmkctl is taken from beside PMKTIMER, as a build tree has both.
"""
import os
import shutil
import subprocess
import sys
import time
import uuid

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
USER = 65534  # nobody: the user at the desktop; another user's schedule is uid 12345's
WORK = "/tmp/work"  # the stand-ins' files, readable by the user
OUT = "/tmp/out"    # what the scenario leaves to look at: logs, screenshots
MANAGER = "org.freedesktop.login1.Manager"
TEST_CONTROL = "org.pmkclock.TestControl"
START_BOUND_S = 20


class SetUpFailed(Exception):
    pass


def wait_for(what, check, bound_s=START_BOUND_S):
    give_up = time.monotonic() + bound_s
    while True:
        try:
            value = check()
        except dbus.exceptions.DBusException:
            value = None
        if value:
            return value
        if time.monotonic() > give_up:
            raise SetUpFailed(f"{what} not within {bound_s} s (the machine may be overloaded)")
        time.sleep(0.02)


def in_private_namespaces():
    """True when /run and /tmp are the tmpfs of namespaces.sh, which no other mount table has."""
    seen = set()
    with open("/proc/self/mountinfo", encoding="utf-8") as mounts:
        for line in mounts:
            fields = line.split()
            tail = line.split(" - ", 1)[1].split()
            if tail[0] == "tmpfs" and (fields[4], tail[1]) in (("/run", "pmkclock-run"),
                                                                ("/tmp", "pmkclock-tmp")):
                seen.add(fields[4])
    return seen == {"/run", "/tmp"}


def read_line_from(fd, bound_s):
    """The first line written to `fd`, within the bound."""
    give_up = time.monotonic() + bound_s
    data = b""
    os.set_blocking(fd, False)
    while b"\n" not in data:
        if time.monotonic() > give_up:
            raise SetUpFailed(f"nothing came through the pipe within {bound_s} s "
                              "(the machine may be overloaded)")
        try:
            chunk = os.read(fd, 256)
        except BlockingIOError:
            time.sleep(0.02)
            continue
        if not chunk:
            break
        data += chunk
    return data.decode().strip()


class Processes:
    """What this part starts, ended in reverse order and reaped, whatever happened."""

    def __init__(self):
        self.started = []

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, **kwargs)
        self.started.append(process)
        return process

    def stop_all(self):
        for process in reversed(self.started):
            if process.poll() is None:
                process.terminate()
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def start_x_server(processes, scale):
    read_end, write_end = os.pipe()
    size = "1024x768x24" if scale == 1 else "2048x1536x24"
    # -noreset: a server that resets when its last client leaves refuses
    # the clients that come meanwhile.
    processes.start(["/usr/bin/Xvfb", "-displayfd", str(write_end), "-screen", "0", size,
                     "-nolisten", "tcp", "-noreset", "-dpi", str(96 * scale)],
                    pass_fds=[write_end], stdout=open(f"{OUT}/xvfb.log", "w"),
                    stderr=subprocess.STDOUT)
    os.close(write_end)
    display = read_line_from(read_end, START_BOUND_S)
    os.close(read_end)
    if not display.isdigit():
        raise SetUpFailed(f"Xvfb gave no display number ({display!r})")
    return ":" + display


def start_system_bus(processes):
    socket = f"{WORK}/system_bus_socket"
    config = f"{WORK}/system-bus.conf"
    with open(config, "w", encoding="utf-8") as f:
        f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
""")
    read_end, write_end = os.pipe()
    processes.start(["/usr/bin/dbus-daemon", f"--config-file={config}", "--nofork",
                     "--nopidfile", f"--print-address={write_end}"], pass_fds=[write_end],
                    stdout=open(f"{OUT}/system-bus.log", "w"), stderr=subprocess.STDOUT)
    os.close(write_end)
    address = read_line_from(read_end, START_BOUND_S)
    os.close(read_end)
    if socket not in address:
        raise SetUpFailed(f"the system bus did not come up ({address!r})")
    return "unix:path=" + socket


# logind 252's scheduler, which python3-dbusmock's template lacks, as
# tests/fakes/private_logind.cpp grows it: a schedule replaces any other, is written
# where logind writes it with its owner's uid, and a cancel of nothing is false.
SCHEDULE_CODE = """import os
if args[0] not in ('poweroff', 'reboot', 'halt', 'kexec'):
    raise dbus.exceptions.DBusException('Unsupported shutdown type',
                                        name='org.freedesktop.DBus.Error.InvalidArgs')
self.props['org.freedesktop.login1.Manager']['ScheduledShutdown'] = dbus.Struct(
    (args[0], dbus.UInt64(args[1])), signature='st')
path = '/run/systemd/shutdown/scheduled'
os.makedirs(os.path.dirname(path), exist_ok=True)
with open(path + '.tmp', 'w') as f:
    f.write('USEC=%d\\nWARN_WALL=1\\nMODE=%s\\nUID=%d\\n' % (args[1], args[0],
            getattr(self, 'schedule_uid', os.getuid())))
os.rename(path + '.tmp', path)
"""
CANCEL_CODE = """import os
props = self.props['org.freedesktop.login1.Manager']
if not props['ScheduledShutdown'][0]:
    ret = False
else:
    props['ScheduledShutdown'] = dbus.Struct(('', dbus.UInt64(2**64 - 1)), signature='st')
    if os.path.exists('/run/systemd/shutdown/scheduled'):
        os.unlink('/run/systemd/shutdown/scheduled')
    ret = True
"""


def start_logind(processes, bus_address):
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP")}
    environment["DBUS_SYSTEM_BUS_ADDRESS"] = bus_address
    processes.start(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind",
                     "-l", f"{WORK}/logind.log", "-p", "{}"], env=environment,
                    stdout=open(f"{OUT}/logind.out", "w"), stderr=subprocess.STDOUT)
    bus = dbus.bus.BusConnection(bus_address)
    wait_for("the logind stand-in on the bus",
             lambda: bus.name_has_owner("org.freedesktop.login1"))
    mock = dbus.Interface(bus.get_object("org.freedesktop.login1", "/org/freedesktop/login1"),
                          "org.freedesktop.DBus.Mock")
    mock.AddProperty(MANAGER, "ScheduledShutdown",
                     dbus.Struct(("", dbus.UInt64(2**64 - 1)), signature="st"))
    mock.AddMethod(MANAGER, "ScheduleShutdown", "st", "", SCHEDULE_CODE)
    mock.AddMethod(MANAGER, "CancelScheduledShutdown", "", "b", CANCEL_CODE)
    mock.AddMethod(MANAGER, "SetWallMessage", "sb", "", "self.wall_message = args\n")
    mock.AddMethod(TEST_CONTROL, "SetScheduleOwner", "u", "", "self.schedule_uid = args[0]\n")
    # The desktop's user arms: logind would write that user's uid.
    dbus.Interface(bus.get_object("org.freedesktop.login1", "/org/freedesktop/login1"),
                   TEST_CONTROL).SetScheduleOwner(dbus.UInt32(USER))
    bus.close()


def fake_power_commands():
    """systemctl and loginctl that log what they were asked, first on PATH."""
    folder = f"{WORK}/bin"
    os.makedirs(folder)
    log = f"{OUT}/power.log"
    open(log, "w").close()
    os.chown(log, USER, USER)
    for name in ("systemctl", "loginctl"):
        path = f"{folder}/{name}"
        with open(path, "w", encoding="utf-8") as f:
            # The user manager's own calls (pmkctl every, pmktimer's Repeat) go
            # to the real systemctl.
            passthrough = 'case "$1" in --user) exec /usr/bin/systemctl "$@";; esac\n' \
                if name == "systemctl" else ""
            f.write(f'#!/bin/sh\n{passthrough}echo "$(basename "$0") $*" >> {log}\n')
        os.chmod(path, 0o755)
    return folder


class UserManager:
    """A systemd user manager for the desktop's user, for the scenarios that make entries.
    Not root, it needs a cgroup of its own that it may write (as user@.service delegates
    one): one is made in each hierarchy that systemd uses, and removed again when it ends.
    Its D-Bus socket is masked: the desktop's session bus is at the same address."""

    HIERARCHIES = ("/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd")

    def __init__(self, processes, environment):
        self.cgroups = []
        name = f"pmkclock-gui-linux-{uuid.uuid4().hex}"
        for hierarchy in self.HIERARCHIES:
            if os.path.isdir(hierarchy):
                path = f"{hierarchy}/{name}"
                os.mkdir(path)
                self.cgroups.append(path)
                for root, folders, files in os.walk(path):
                    for item in [root] + [os.path.join(root, f) for f in folders + files]:
                        os.chown(item, USER, USER)
        if not self.cgroups and os.path.isdir("/sys/fs/cgroup") and \
                os.path.exists("/sys/fs/cgroup/cgroup.procs"):
            path = f"/sys/fs/cgroup/{name}"
            os.mkdir(path)
            self.cgroups.append(path)
            for item in os.listdir(path):
                os.chown(os.path.join(path, item), USER, USER)
            os.chown(path, USER, USER)
        units = environment["HOME"] + "/.config/systemd/user"
        os.makedirs(units)
        os.symlink("/dev/null", f"{units}/dbus.socket")
        for folder in (environment["HOME"] + "/.config", environment["HOME"] + "/.config/systemd",
                       units):
            os.chown(folder, USER, USER)
        os.lchown(f"{units}/dbus.socket", USER, USER)
        joins = "".join(f"echo $$ > {path}/cgroup.procs; " for path in self.cgroups)
        processes.start(["/bin/sh", "-c", joins + "exec /usr/bin/setpriv --reuid=%d --regid=%d "
                         "--clear-groups /usr/lib/systemd/systemd --user" % (USER, USER)],
                        env=environment, stdout=open(f"{OUT}/user-manager.log", "w"),
                        stderr=subprocess.STDOUT)
        private = environment["XDG_RUNTIME_DIR"] + "/systemd/private"
        wait_for("the systemd user manager", lambda: os.path.exists(private))
        state = subprocess.run(["/usr/bin/setpriv", f"--reuid={USER}", f"--regid={USER}",
                                "--clear-groups", "/usr/bin/systemctl", "--user",
                                "is-system-running", "--wait"], env=environment,
                               capture_output=True, text=True, timeout=60, check=False)
        if state.stdout.strip() not in ("running", "degraded"):
            raise SetUpFailed(f"the systemd user manager is {state.stdout.strip()!r}")

    def remove_cgroups(self):
        """Once the manager has ended: its cgroups, deepest first."""
        for path in self.cgroups:
            for _ in range(50):
                try:
                    for root, folders, _files in os.walk(path, topdown=False):
                        for folder in folders:
                            os.rmdir(os.path.join(root, folder))
                    os.rmdir(path)
                    break
                except FileNotFoundError:
                    break
                except OSError:
                    time.sleep(0.1)


def user_folder(path, mode):
    os.makedirs(path, mode=mode)
    os.chmod(path, mode)
    os.chown(path, USER, USER)
    return path


def main():
    scenario, scale, pmktimer, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    if not in_private_namespaces():
        print("scenario.py: run me under tests/gui/gtk/namespaces.sh", file=sys.stderr)
        return 2
    os.makedirs(WORK, mode=0o755)
    user_folder(OUT, 0o755)
    processes = Processes()
    manager = None
    code = 1
    try:
        display = start_x_server(processes, scale)
        system_bus = start_system_bus(processes)
        start_logind(processes, system_bus)
        commands = fake_power_commands()
        home = user_folder("/tmp/home", 0o700)
        runtime = user_folder("/tmp/runtime", 0o700)
        environment = {
            "PATH": f"{commands}:/usr/local/bin:/usr/bin:/bin",
            "HOME": home, "XDG_RUNTIME_DIR": runtime, "DISPLAY": display,
            "DBUS_SYSTEM_BUS_ADDRESS": system_bus, "GDK_BACKEND": "x11",
            "GDK_SCALE": str(scale), "GSETTINGS_BACKEND": "memory", "LANG": "C.UTF-8",
            "TZ": os.environ.get("TZ", "UTC"), "XDG_SESSION_ID": "c7",
            "PMK_GUI_LINUX_STAGE": os.environ.get("PMK_GUI_LINUX_STAGE", "1"),
            "PMKTIMER": pmktimer, "PMK_SCENARIO_SCALE": str(scale),
            "PMKCTL": os.path.join(os.path.dirname(pmktimer), "pmkctl"),
        }
        # A sanitized pmktimer's settings go through.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                environment[name] = os.environ[name]
        if scenario in ("repeat",):
            manager = UserManager(processes, environment)
        driver = subprocess.run(
            ["/usr/bin/setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups",
             "/usr/bin/python3", f"{HERE}/driver.py", scenario], env=environment, check=False)
        code = driver.returncode
    except SetUpFailed as failure:
        print(f"FAIL {scenario} at scale {scale}: set-up: {failure}", file=sys.stderr)
    finally:
        processes.stop_all()
        if manager is not None:
            manager.remove_cgroups()
        os.makedirs(out, exist_ok=True)
        for name in os.listdir(OUT):
            shutil.copy(f"{OUT}/{name}", out)
        if os.path.exists(f"{WORK}/logind.log"):
            shutil.copy(f"{WORK}/logind.log", out)
    return code


if __name__ == "__main__":
    sys.exit(main())

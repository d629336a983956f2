"""The desktop's side of one scenario of the Linux GUI stage, as the user at the desktop:
a private session bus, the stand-in notification service and the AT-SPI bus on it, then
pmktimer, driven through AT-SPI as assistive technology drives it. Controls are found by
role and accessible name, buttons clicked through their AT-SPI action, text typed through
EditableText. The logind stand-in (scenario.py's) receives pmktimer's real calls.

    /usr/bin/python3 driver.py SCENARIO        (started by scenario.py)
    /usr/bin/python3 driver.py list            the scenarios' names
"""
import json
import os
import subprocess
import sys
import time

import dbus

OUT = "/tmp/out"
WORK = "/tmp/work"
PMKTIMER = os.environ.get("PMKTIMER", "")
PMKCTL = os.environ.get("PMKCTL", "")
SCALE = os.environ.get("PMK_SCENARIO_SCALE", "1")
LOGIND = "org.freedesktop.login1"
LOGIND_PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"
NOTIFICATIONS = "org.freedesktop.Notifications"
OTHER_USER = 12345
# The locales that the stage made with localedef into a folder of its own.
LOCALES = os.environ.get("PMK_TEST_LOCPATH", "")
MNEMONICS = {"CPU below": "p", "Network below": "e", "Disk below": "i"}
WAIT_FOR = ["A delay or a time", "The computer to be quiet", "Me to be away", "A program to end"]
NOTHING_DUE = 2**64 - 1


class Failed(Exception):
    pass


def wait_for(what, check, bound_s=10):
    """`check`'s first true value within the bound; a failure that says so otherwise."""
    give_up = time.monotonic() + bound_s
    last_error = None
    while True:
        try:
            value = check()
            if value:
                return value
        except Exception as error:  # an object that went away, a bus not there yet
            last_error = error
        if time.monotonic() > give_up:
            why = f" (last error: {last_error})" if last_error else ""
            raise Failed(f"{what}: not seen within {bound_s} s{why} "
                         "(the machine may be overloaded)")
        time.sleep(0.05)


def check(condition, what):
    if not condition:
        raise Failed(what)


def realtime_us():
    return time.clock_gettime_ns(time.CLOCK_REALTIME) // 1000


# ------------------------------------------------------------ the desktop's processes

class Desktop:
    """The session bus, the notification stand-in, the AT-SPI bus and each pmktimer
    started, all ended and reaped by their own process ids in reverse order."""

    def __init__(self, notifications=True):
        self.started = []
        self.pmktimer_runs = 0
        self.session_bus = self.start_session_bus()
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.session_bus
        self.bus = dbus.bus.BusConnection(self.session_bus)
        if notifications:
            self.start(["/usr/bin/python3", os.path.join(os.path.dirname(__file__),
                                                         "notifications.py"),
                        f"{OUT}/notifications.log"], "notifications")
            wait_for("the notification stand-in on the session bus",
                     lambda: self.bus.name_has_owner(NOTIFICATIONS))
        self.start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], "at-spi")
        wait_for("the AT-SPI bus launcher on the session bus",
                 lambda: self.bus.name_has_owner("org.a11y.Bus"))

    def start(self, argv, log_name, **kwargs):
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                   stdout=open(f"{OUT}/{log_name}.log", "a"),
                                   stderr=subprocess.STDOUT, **kwargs)
        self.started.append(process)
        return process

    def start_session_bus(self):
        read_end, write_end = os.pipe()
        process = subprocess.Popen(
            ["/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
             f"--address=unix:path={os.environ['XDG_RUNTIME_DIR']}/bus",
             f"--print-address={write_end}"], pass_fds=[write_end],
            stdout=open(f"{OUT}/session-bus.log", "w"), stderr=subprocess.STDOUT)
        self.started.append(process)
        os.close(write_end)
        printed = b""
        os.set_blocking(read_end, False)

        def address_line():
            nonlocal printed
            try:
                printed += os.read(read_end, 256)
            except BlockingIOError:
                pass
            return b"\n" in printed
        try:
            wait_for("the session bus's address", address_line, 10)
        finally:
            os.close(read_end)
        return printed.decode().strip()

    def pmktimer(self, *args, environment=None):
        self.pmktimer_runs += 1
        env = dict(os.environ)
        env.update(environment or {})
        return self.start([PMKTIMER, *args], f"pmktimer-{self.pmktimer_runs}", env=env)

    def stop_all(self):
        for process in reversed(self.started):
            if process.poll() is None:
                process.terminate()
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


# ------------------------------------------------------------ the stand-ins' evidence

class Logind:
    """The logind stand-in on the scenario's system bus, as a peer of pmktimer."""

    def __init__(self):
        self.bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
        self.object = self.bus.get_object(LOGIND, LOGIND_PATH)

    def scheduled(self):
        kind, due = dbus.Interface(self.object, dbus.PROPERTIES_IFACE).Get(
            MANAGER, "ScheduledShutdown")
        return str(kind), int(due)

    def calls(self, name):
        """The arguments of each call of `name`, as the stand-in logged them."""
        found = []
        with open(f"{WORK}/logind.log", encoding="utf-8") as log:
            for line in log:
                words = line.split()
                if len(words) >= 2 and words[1] == name:
                    found.append([w.strip('"') for w in words[2:]])
        return found

    def schedules(self):
        return [(kind, int(due)) for kind, due in self.calls("ScheduleShutdown")]

    def as_another_user(self, kind, due_us):
        """ScheduleShutdown from another peer, as another user's `shutdown` sends it."""
        dbus.Interface(self.object, "org.pmkclock.TestControl").SetScheduleOwner(
            dbus.UInt32(OTHER_USER))
        dbus.Interface(self.object, MANAGER).ScheduleShutdown(kind, dbus.UInt64(due_us))


def notifications_log():
    try:
        with open(f"{OUT}/notifications.log", encoding="utf-8") as log:
            return [json.loads(line) for line in log]
    except FileNotFoundError:
        return []


def notified(body_start):
    return [n for n in notifications_log()
            if n["call"] == "Notify" and n["body"].startswith(body_start)]


def closed_ids():
    return {n["id"] for n in notifications_log() if n["call"] == "CloseNotification"}


def invoke(desktop, notification_id, key):
    """A click on a notification's button, as the notification service reports it."""
    server = desktop.bus.get_object(NOTIFICATIONS, "/org/freedesktop/Notifications")
    dbus.Interface(server, "org.pmkclock.TestNotifications").Invoke(
        dbus.UInt32(notification_id), key)


def power_log():
    with open(f"{OUT}/power.log", encoding="utf-8") as log:
        return log.read().splitlines()


# ------------------------------------------------------------ the window, through AT-SPI

pyatspi = None


def connect_atspi():
    global pyatspi
    import pyatspi as module  # after the session bus and the AT-SPI bus are up
    pyatspi = module


def applications():
    desktop = pyatspi.Registry.getDesktop(0)
    return [a for a in desktop if a is not None and a.name == "pmktimer"]


def descendants(root):
    stack = [root]
    while stack:
        node = stack.pop()
        yield node
        stack.extend(child for child in node if child is not None)


def find(root, role, name=None, description=None):
    for node in descendants(root):
        if node.getRoleName() != role:
            continue
        if name is not None and node.name != name:
            continue
        if description is not None and node.description != description:
            continue
        return node
    return None


def is_showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


class Window:
    def __init__(self, bound_s=20):
        def shown_frame():
            apps = applications()
            for app in apps:
                frame = find(app, "frame")
                if frame is not None and is_showing(frame):
                    return frame
            return None
        self.frame = wait_for("pmktimer's window on the AT-SPI bus", shown_frame, bound_s)

    def control(self, role, name):
        found = find(self.frame, role, name)
        check(found is not None, f"no {role} named {name!r} in the window, which has " +
              ", ".join(f"{n.getRoleName()} {n.name!r}" for n in descendants(self.frame)))
        return found

    def click(self, name):
        button = self.control("push button", name)
        check(button.getState().contains(pyatspi.STATE_SENSITIVE), f"{name} is not enabled")
        action = button.queryAction()
        check(action.getName(0) == "click", f"{name}'s action is {action.getName(0)!r}")
        action.doAction(0)

    def type_when(self, text, name="When"):
        entry = self.control("text", name)
        entry.queryEditableText().setTextContents(text)
        wait_for(f"WHEN reads {text!r}", lambda: self.text_of(entry) == text, 5)

    @staticmethod
    def text_of(node):
        text = node.queryText()
        return text.getText(0, text.characterCount)

    def countdown(self, description="Countdown"):
        return self.text_of(find(self.frame, "label", description=description))

    def message(self, description="Message"):
        return self.text_of(find(self.frame, "label", description=description))

    def progress(self):
        return self.control("progress bar", "Progress").queryValue().currentValue

    def chosen_action(self):
        return self.chosen("Action")

    def chosen(self, name):
        """The item the drop-down's button shows (GTK 4.8 marks none of them showing, and
        keeps a "(None)" page for no item beside it)."""
        opener = find(self.control("combo box", name), "push button")
        return [n.name for n in descendants(opener)
                if n.getRoleName() == "label" and n.name != "(None)"]

    def choose_action(self, title):
        self.choose("Action", ["Shutdown", "Restart", "Sleep", "Hibernate", "Lock"], title)

    def choose_wait(self, title):
        self.choose("Wait for", WAIT_FOR, title)

    def choose(self, name, titles, title):
        # GTK 4.8's drop-down offers AT-SPI neither a Selection nor an action on the
        # items of its list, so an item cannot be chosen through AT-SPI alone: the list
        # is opened through the drop-down's button action, then the item is chosen with
        # the keys that a user would press, which go to the list that has the focus.
        index = titles.index(title)
        combo = self.control("combo box", name)
        opener = find(combo, "push button")
        check(opener is not None, "the drop-down has no button to open it")
        opener.queryAction().doAction(0)
        wait_for("the drop-down's list open",
                 lambda: opener.getState().contains(pyatspi.STATE_PRESSED), 5)
        keys = ["Home"] + ["Down"] * index + ["Return"]
        subprocess.run(["xdotool", "key", "--delay", "40", *keys], check=True)
        wait_for(f"the drop-down showing {title}", lambda: title in self.chosen(name), 5)

    def choose_by_search(self, name, typed, item):
        """An item of drop-down `name`, found by typing into its search as a user does."""
        opener = find(self.control("combo box", name), "push button")
        check(opener is not None, f"{name} has no button to open it")
        opener.queryAction().doAction(0)
        wait_for(f"{name}'s list open", lambda: opener.getState().contains(pyatspi.STATE_PRESSED),
                 5)
        # The keys go to the list, not to its search entry: the search is typed
        # through EditableText, then the first item that it leaves is taken.
        # A walk of the whole window while the list of running programs is
        # open makes many calls, each of which a loaded machine may leave
        # unanswered for a while: it is tried again within the bound.
        known = wait_for("the window's text fields",
                         lambda: ({n for n in descendants(self.frame) if n.getRoleName() == "text"},),
                         30)[0]
        def search_entry():
            for app in applications():
                for n in descendants(app):
                    if n.getRoleName() in ("text", "entry") and n not in known:
                        return n
            return None
        search = wait_for(f"{name}'s search entry", search_entry, 30)
        search.queryEditableText().setTextContents(typed)
        time.sleep(0.5)
        subprocess.run(["xdotool", "key", "--delay", "200", "Home", "Return"], check=True)
        wait_for(f"{name} showing {item}", lambda: item in self.chosen(name), 5)

    def check_box(self, name):
        return self.control("check box", name)

    def is_ticked(self, name):
        return self.check_box(name).getState().contains(pyatspi.STATE_CHECKED)

    def tick(self, name, on):
        box = self.check_box(name)
        if self.is_ticked(name) != on:
            # GTK 4.8's check button offers AT-SPI neither an action nor the focus: it is
            # toggled with its mnemonic, as a user's keyboard would, in the window that
            # is given the keyboard's focus.
            subprocess.run(["xdotool", "search", "--onlyvisible", "--limit", "1", "--name",
                            "^pmktimer", "windowfocus", "--sync"], check=True, timeout=10)
            subprocess.run(["xdotool", "key", f"alt+{MNEMONICS[name]}"], check=True)
            wait_for(f"{name} {'ticked' if on else 'not ticked'}",
                     lambda: self.is_ticked(name) == on, 5)

    def is_enabled(self, role, name):
        return self.control(role, name).getState().contains(pyatspi.STATE_SENSITIVE)

    def type_into(self, name, text):
        entry = self.control("text", name)
        entry.queryEditableText().setTextContents(text)
        wait_for(f"{name} reads {text!r}", lambda: self.text_of(entry) == text, 5)

    def field(self, name):
        return self.text_of(self.control("text", name))

    def readings(self):
        return self.text_of(find(self.frame, "label", description="Readings"))

    def close(self):
        """As the window manager's close button: the window's own close action."""
        action = self.frame.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        check("window.close" in names, f"the window has no close action ({names})")
        action.doAction(names.index("window.close"))


def screenshot(name):
    subprocess.run(["import", "-window", "root", "-trim", "+repage",
                    f"{OUT}/{name}.png"], check=False, stderr=subprocess.DEVNULL)


def countdown_matches(window, start):
    line = window.countdown()
    return line if line.startswith(start) else None


def seconds_left(line):
    """0:09:55 in 'Restart in 0:09:55 (at 23:31:35)', as seconds."""
    clock = line.split(" in ", 1)[1].split(" ", 1)[0]
    hours, minutes, seconds = (int(part) for part in clock.split(":"))
    return hours * 3600 + minutes * 60 + seconds


def sees_each_second(window, start, readings=3):
    """The countdown line moves on by one second at a time, `readings` times."""
    seen = [seconds_left(wait_for(f"the countdown {start!r}",
                                  lambda: countdown_matches(window, start)))]
    while len(seen) <= readings:
        now = wait_for("the countdown's next second",
                       lambda: (lambda s: s if s != seen[-1] else None)(
                           seconds_left(window.countdown())), 3)
        seen.append(now)
    steps = [a - b for a, b in zip(seen, seen[1:])]
    check(all(step == 1 for step in steps), f"the countdown went {seen}, not a second at a time")
    return seen


# ------------------------------------------------------------ scenarios

def arm_restart_10m(window, logind):
    window.choose_action("Restart")
    window.type_when("10m")
    earlier = len(logind.schedules())
    before = realtime_us()
    window.click("Start")
    due = wait_for("ScheduleShutdown at logind", lambda: logind.schedules()[earlier:], 10)[0]
    after = realtime_us()
    check(due[0] == "reboot", f"logind got {due}, not a reboot")
    check(before + 600 * 10**6 <= due[1] <= after + 600 * 10**6,
          f"logind's reboot is due at {due[1]} µs, not 600 s after the click "
          f"({before}..{after} µs)")
    return due[1]


def scenario_lock(desktop, logind):
    """lock in 8 s: the helper waits, then runs loginctl lock-session for the session."""
    desktop.pmktimer()
    window = Window()
    window.choose_action("Lock")
    window.type_when("8")
    window.click("Start")
    seen = sees_each_second(window, "Lock in 0:00:0")
    check(window.progress() > 0.0, "the progress bar has not moved")
    screenshot("lock-counting")
    wait_for("the helper's loginctl lock-session c7", lambda: "loginctl lock-session c7"
             in power_log(), seen[-1] + 10)
    check(power_log() == ["loginctl lock-session c7"], f"the power commands ran {power_log()}")
    wait_for("'Lock was due at' in the window",
             lambda: countdown_matches(window, "Lock was due at "), 5)
    check(logind.schedules() == [], "lock went to logind's schedule")


def scenario_restart(desktop, logind):
    """restart 10m at logind to the µs, +5 min, -5 min, Cancel; Cancel cancels only ours."""
    desktop.pmktimer()
    window = Window()
    first = arm_restart_10m(window, logind)
    wait_for("the countdown at 0:09:5x", lambda: countdown_matches(window, "Restart in 0:09:5"))
    screenshot("restart-counting")
    window.click("+5 min")
    later = wait_for("a second ScheduleShutdown", lambda: logind.schedules()[1:], 10)[0]
    check(later[0] == "reboot" and first + 299 * 10**6 <= later[1] <= first + 301 * 10**6,
          f"+5 min armed {later}, not 300 s after {first}")
    wait_for("the countdown at 0:14:5x", lambda: countdown_matches(window, "Restart in 0:14:5"))
    window.click("\u22125 min")
    back = wait_for("a third ScheduleShutdown", lambda: logind.schedules()[2:], 10)[0]
    check(back[0] == "reboot" and later[1] - 301 * 10**6 <= back[1] <= later[1] - 299 * 10**6,
          f"-5 min armed {back}, not 300 s before {later[1]}")
    check(logind.scheduled() == back, f"logind holds {logind.scheduled()}, not {back}")
    # Each re-arm cancelled the one before it, ours each time.
    check(len(logind.calls("CancelScheduledShutdown")) == 2,
          f"cancels so far: {logind.calls('CancelScheduledShutdown')}")
    window.click("Cancel")
    wait_for("logind's schedule cancelled", lambda: logind.scheduled()[0] == "", 10)
    check(len(logind.calls("CancelScheduledShutdown")) == 3, "Cancel sent no cancel")
    wait_for("'Nothing pending'", lambda: window.countdown() == "Nothing pending", 5)

    # Ours again, then another user's shutdown replaces it: Cancel leaves theirs.
    arm_restart_10m(window, logind)
    theirs = realtime_us() + 7200 * 10**6
    logind.as_another_user("poweroff", theirs)
    window.click("Cancel")
    wait_for("the other user's shutdown in the window",
             lambda: "another user's shutdown (uid 12345)" in window.countdown(), 10)
    check(logind.scheduled() == ("poweroff", theirs),
          f"logind holds {logind.scheduled()}, not the other user's shutdown")
    check(len(logind.calls("CancelScheduledShutdown")) == 3,
          "a cancel of the other user's shutdown was sent")


def scenario_refused(desktop, logind):
    """'25:00' is refused in the window, arms nothing and leaves what is pending."""
    desktop.pmktimer()
    window = Window()
    window.type_when("25:00")
    window.click("Start")
    wait_for("the refusal in the window", lambda: "not '25:00'" in window.message(), 5)
    check(window.message() == "Type a delay such as 30m or 1h30m, or a time such as 23:30, "
          "not '25:00'.", window.message())
    check(window.countdown() == "Nothing pending", window.countdown())
    screenshot("refused")
    # With something pending, a refused WHEN leaves it as it was.
    first = arm_restart_10m(window, logind)
    window.type_when("25:00")
    window.click("Start")
    wait_for("the refusal in the window", lambda: "not '25:00'" in window.message(), 5)
    check(logind.schedules() == [("reboot", first)] and logind.scheduled() == ("reboot", first),
          f"logind got {logind.schedules()}")
    check(window.countdown().startswith("Restart in ") and
          590 <= seconds_left(window.countdown()) <= 600, window.countdown())
    check(power_log() == [], f"the power commands ran {power_log()}")


def scenario_logind_refuses(desktop, logind):
    """logind's refusal is shown in the window as the library words it, and nothing is armed."""
    dbus.Interface(logind.object, "org.freedesktop.DBus.Mock").AddMethod(
        MANAGER, "CanReboot", "", "s", 'ret = "no"')
    desktop.pmktimer()
    window = Window()
    window.choose_action("Restart")
    window.type_when("10m")
    window.click("Start")
    wait_for("logind's refusal in the window",
             lambda: window.message() ==
             'cannot arm restart: logind answers "no" to CanReboot (not permitted for this user)',
             10)
    check(window.countdown() == "Nothing pending", window.countdown())
    check(logind.schedules() == [] and power_log() == [], "something was armed")


def warning_for(window, logind, when):
    window.type_when(when)
    earlier = len(notified("Restart in 0:05:00"))
    window.click("Start")
    return wait_for("the 5-minute warning",
                    lambda: notified("Restart in 0:05:00")[earlier:], 10)[0]


def scenario_warning(desktop, logind):
    """The 5-minute warning with its buttons; +5 min and Cancel from the notification."""
    desktop.pmktimer()
    window = Window()
    window.choose_action("Restart")
    # Armed 4 minutes ahead, the 5-minute warning's moment has passed: none comes.
    window.type_when("240")
    window.click("Start")
    wait_for("three seconds of the countdown",
             lambda: countdown_matches(window, "Restart in 0:03:5") and
             seconds_left(window.countdown()) <= 237, 10)
    check(notifications_log() == [], f"notified: {notifications_log()}")

    shown = warning_for(window, logind, "302")
    check(shown["summary"] == "pmktimer", shown)
    check(shown["actions"] == ["cancel", "Cancel", "plus-5", "+5 min"], shown)
    check(shown["desktop_entry"] == "org.kelvoria.pmktimer", shown)
    screenshot("warning")
    armed = len(logind.schedules())
    invoke(desktop, shown["id"], "plus-5")
    moved = wait_for("+5 min from the notification", lambda: logind.schedules()[armed:], 10)[0]
    check(moved[1] - realtime_us() > 595 * 10**6, f"+5 min armed {moved}")
    wait_for("the warning withdrawn when the action moved",
             lambda: shown["id"] in closed_ids(), 5)
    wait_for("the countdown at 0:09:5x", lambda: countdown_matches(window, "Restart in 0:09:5"))

    shown = warning_for(window, logind, "302")
    cancels = len(logind.calls("CancelScheduledShutdown"))
    invoke(desktop, shown["id"], "cancel")
    wait_for("Cancel from the notification", lambda: logind.scheduled()[0] == "", 10)
    check(len(logind.calls("CancelScheduledShutdown")) == cancels + 1, "no cancel sent")
    wait_for("the warning withdrawn when the action was cancelled",
             lambda: shown["id"] in closed_ids(), 5)
    wait_for("'Nothing pending'", lambda: window.countdown() == "Nothing pending", 5)


def scenario_warn_option(desktop, logind):
    """--warn 20s: the first warning 20 s before; the 1-minute one had passed at arming."""
    desktop.pmktimer("--warn", "20s")
    window = Window()
    window.choose_action("Restart")
    window.type_when("25")
    window.click("Start")
    shown = wait_for("the warning 20 s before", lambda: notified("Restart in 0:00:20"), 15)[-1]
    check(shown["actions"] == ["cancel", "Cancel", "plus-5", "+5 min"], shown)
    check([n["body"] for n in notified("Restart in")] == ["Restart in 0:00:20"],
          f"notified: {notifications_log()}")
    window.click("Cancel")
    wait_for("logind's schedule cancelled", lambda: logind.scheduled()[0] == "", 10)


def scenario_last_minute(desktop, logind):
    """The 1-minute warning comes, and brings a closed window forward again."""
    desktop.pmktimer()
    window = Window()
    window.choose_action("Restart")
    window.type_when("63")
    window.click("Start")
    wait_for("the restart at logind", lambda: logind.scheduled()[0] == "reboot", 10)
    window.close()
    wait_for("the window gone from the screen", lambda: not is_showing(window.frame), 10)
    shown = wait_for("the 1-minute warning", lambda: notified("Restart in 0:01:00"), 10)[-1]
    check(shown["actions"] == ["cancel", "Cancel", "plus-5", "+5 min"], shown)
    check(notified("Restart in 0:05:00") == [], "a 5-minute warning for a restart 63 s ahead")
    window = Window(10)
    window.click("Cancel")
    wait_for("logind's schedule cancelled", lambda: logind.scheduled()[0] == "", 10)
    wait_for("the warning withdrawn", lambda: shown["id"] in closed_ids(), 5)


def scenario_second_instance(desktop, logind):
    """A second start hands its command line to the first, and ends."""
    first = desktop.pmktimer()
    window = Window()
    second = desktop.pmktimer("restart", "10m")
    code = wait_for("the second start's end", lambda: (lambda c: c if c is not None else None)(
        second.poll()) is not None and [second.returncode], 15)[0]
    check(code == 0, f"the second start exited {code}")
    wait_for("the first window counting down to the restart",
             lambda: countdown_matches(window, "Restart in 0:09:"), 10)
    check(first.poll() is None, "the first pmktimer ended")
    check(len(logind.schedules()) == 1 and logind.scheduled()[0] == "reboot",
          f"logind got {logind.schedules()}")
    check(len(applications()) == 1, f"{len(applications())} pmktimers on the AT-SPI bus")


def scenario_close(desktop, logind):
    """Closing keeps the action and the application, and says so; opening again shows it;
    closing with nothing pending exits."""
    process = desktop.pmktimer()
    window = Window()
    arm_restart_10m(window, logind)
    window.close()
    wait_for("the window gone from the screen", lambda: not is_showing(window.frame), 10)
    said = wait_for("the notification that pmktimer runs on",
                    lambda: notified("Restart in 0:"), 5)[-1]
    check("the action stays armed" in said["body"], said)
    check(process.poll() is None, "pmktimer ended when its window closed")
    check(logind.scheduled()[0] == "reboot", f"logind holds {logind.scheduled()}")
    again = desktop.pmktimer()  # the application menu entry: Exec=pmktimer
    wait_for("the second start's end", lambda: again.poll() is not None, 15)
    window = Window()
    check(window.countdown().startswith("Restart in ") and
          590 <= seconds_left(window.countdown()) <= 600, window.countdown())
    window.click("Cancel")
    wait_for("logind's schedule cancelled", lambda: logind.scheduled()[0] == "", 10)
    window.close()
    wait_for("pmktimer's end once closed with nothing pending",
             lambda: process.poll() is not None, 10)
    check(process.returncode == 0, f"pmktimer exited {process.returncode}")


def scenario_command_line(desktop, logind):
    """`pmktimer restart 10m` arms at once."""
    before = realtime_us()
    desktop.pmktimer("restart", "10m")
    due = wait_for("ScheduleShutdown at logind", lambda: logind.schedules(), 15)[0]
    after = realtime_us()
    check(due[0] == "reboot" and before + 600 * 10**6 <= due[1] <= after + 600 * 10**6,
          f"logind got {due}")
    window = Window()
    wait_for("the countdown", lambda: countdown_matches(window, "Restart in 0:09:"), 5)
    screenshot("command-line")


def scenario_other_user(desktop, logind):
    """Another user's `shutdown` is shown with whose it is, and Cancel leaves it."""
    theirs = realtime_us() + 7200 * 10**6
    logind.as_another_user("poweroff", theirs)
    desktop.pmktimer()
    window = Window()
    wait_for("the other user's shutdown in the window",
             lambda: countdown_matches(window, "Shutdown in 1:59:"), 10)
    check(window.countdown().endswith(", another user's shutdown (uid 12345)"),
          window.countdown())
    check(window.chosen_action() == ["Shutdown"], f"the drop-down shows {window.chosen_action()}")
    window.click("Cancel")
    wait_for("the refusal in the window",
             lambda: window.message() ==
             "This shutdown is another user's (uid 12345): only they or an administrator can "
             "cancel it, so it was left alone.", 5)
    screenshot("other-user")
    check(logind.scheduled() == ("poweroff", theirs), f"logind holds {logind.scheduled()}")
    check(logind.calls("CancelScheduledShutdown") == [], "a cancel was sent")


def helpers_running():
    """The helpers of this user that pmkctl status lists."""
    run = subprocess.run([PMKCTL, "status"], capture_output=True, text=True, timeout=30)
    return [line for line in run.stdout.splitlines() if "  helper, pid " in line]


def scenario_other_helper(desktop, logind):
    """A helper that pmkctl armed is shown with its process, and Cancel ends it."""
    armed = subprocess.run([PMKCTL, "--detach", "lock", "120"], capture_output=True, text=True,
                           timeout=30)
    check(armed.returncode == 0, f"pmkctl --detach lock 120: {armed.stderr}")
    helper = wait_for("pmkctl's helper", helpers_running, 10)[0]
    pid = helper.rsplit("pid ", 1)[1]
    desktop.pmktimer()
    window = Window()
    wait_for("the helper in the window",
             lambda: countdown_matches(window, "Lock in 0:01:") and
             window.countdown().endswith(f", set by another program (process {pid})"), 10)
    check(window.chosen_action() == ["Lock"], f"the drop-down shows {window.chosen_action()}")
    screenshot("other-helper")
    window.click("Cancel")
    wait_for("the helper ended", lambda: helpers_running() == [], 10)
    wait_for("'Cancelled.' in the window", lambda: window.message() == "Cancelled.", 5)
    wait_for("'Nothing pending'", lambda: window.countdown() == "Nothing pending", 5)
    check(power_log() == [], f"the power commands ran {power_log()}")


def scenario_no_notifications(desktop, logind):
    """With no notification service the window works, and says so once."""
    desktop.pmktimer()
    window = Window()
    window.choose_action("Restart")
    window.type_when("302")
    window.click("Start")
    wait_for("the window saying that warnings cannot be shown",
             lambda: window.message().startswith("Warnings cannot be shown"), 10)
    check(logind.scheduled()[0] == "reboot", f"logind holds {logind.scheduled()}")
    window.click("Cancel")
    wait_for("logind's schedule cancelled", lambda: logind.scheduled()[0] == "", 10)


# What each language's window says, as po/LANG.po translates it.
LANGUAGES = {
    "de": {
        "LANG": "de_DE.UTF-8",
        "actions": ("Herunterfahren", "Neustart", "Bereitschaft", "Ruhezustand", "Sperren"),
        "names": {"Action": "Aktion", "When": "Wann", "Start": "Starten", "Cancel": "Abbrechen",
                  "+5 min": "+5 min", "\u22125 min": "\u22125 min", "Progress": "Fortschritt",
                  "Countdown": "Countdown", "Message": "Meldung", "Wait for": "Warten auf"},
        "wait clock": "Eine Wartezeit oder eine Uhrzeit",
        "presets": ["15 min", "30 min", "1 h", "2 h"],
        "nothing": "Nichts geplant", "at": " (um ",
        "buttons": ["cancel", "Abbrechen", "plus-5", "+5 min"], "cancelled": "Abgebrochen.",
    },
    "zh_CN": {
        "LANG": "zh_CN.UTF-8",
        "actions": ("关机", "重启", "睡眠", "休眠", "锁定"),
        "names": {"Action": "操作(A)", "When": "时间(W)", "Start": "开始(S)", "Cancel": "取消(C)",
                  "+5 min": "+5 分钟(M)", "\u22125 min": "\u22125 分钟(N)", "Progress": "进度",
                  "Countdown": "倒计时", "Message": "消息", "Wait for": "等待(T)"},
        "wait clock": "一段时长或一个时刻",
        "presets": ["15 分钟", "30 分钟", "1 小时", "2 小时"],
        "nothing": "没有已安排的操作", "at": " 后（",
        "buttons": ["cancel", "取消", "plus-5", "+5 分钟"], "cancelled": "已取消。",
    },
}


def in_language(code):
    """The window in `code`: its controls' accessible names, the countdown line and the
    warning notification translated, a screenshot to look at, and Cancel."""
    said = LANGUAGES[code]

    def scenario(desktop, logind):
        check(os.path.isdir(os.path.join(LOCALES, said["LANG"])),
              f"no {said['LANG']} made by the stage in {LOCALES!r}")
        desktop.pmktimer(environment={"LANG": said["LANG"], "LC_ALL": "", "LANGUAGE": "",
                                      "LOCPATH": LOCALES})
        window = Window()
        names = said["names"]
        for role, english in (("combo box", "Action"), ("text", "When"),
                              ("push button", "Start"), ("push button", "Cancel"),
                              ("push button", "+5 min"), ("push button", "\u22125 min"),
                              ("progress bar", "Progress")):
            window.control(role, names[english])
        for preset in said["presets"]:
            window.control("push button", preset)
        # GTK's own "(None)" page beside it is GTK's translation.
        check(said["wait clock"] in window.chosen(names["Wait for"]),
              f"the wait drop-down shows {window.chosen(names['Wait for'])}")
        check(find(window.frame, "label", description=names["Countdown"]) is not None and
              find(window.frame, "label", description=names["Message"]) is not None,
              "the countdown and the message lack their translated descriptions")
        check(window.countdown(names["Countdown"]) == said["nothing"],
              window.countdown(names["Countdown"]))
        window.choose(names["Action"], list(said["actions"]), said["actions"][1])
        window.type_when("302", names["When"])
        window.click(names["Start"])
        body = wait_for("the translated 5-minute warning",
                        lambda: [n for n in notifications_log() if n["call"] == "Notify" and
                                 "0:05:00" in n["body"]], 10)[0]
        check(said["actions"][1] in body["body"], f"the warning reads {body['body']!r}")
        check(body["actions"] == said["buttons"], f"the warning's buttons are {body['actions']}")
        line = wait_for("the translated countdown line",
                        lambda: (lambda t: t if said["actions"][1] in t and said["at"] in t
                                 else None)(window.countdown(names["Countdown"])), 5)
        screenshot(f"{code}-counting")
        window.click(names["Cancel"])
        wait_for("logind's schedule cancelled", lambda: logind.scheduled()[0] == "", 10)
        wait_for("the translated 'Cancelled.'",
                 lambda: window.message(names["Message"]) == said["cancelled"], 5)
        check(window.countdown(names["Countdown"]) == said["nothing"], line)
    return scenario


def scenario_no_display(desktop, logind):
    """Without a display: a clear message, exit 1, nothing armed."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    run = subprocess.run([PMKTIMER, "restart", "10m"], env=env, capture_output=True, text=True,
                         timeout=30)
    check(run.returncode == 1, f"exit {run.returncode}")
    check(run.stderr.startswith("pmktimer: cannot open a display"), run.stderr)
    check(logind.calls("ScheduleShutdown") == [] and logind.scheduled()[0] == "",
          "something was armed")


def ask_cpu_quiet(window, below, quiet_for, when):
    window.choose_action("Lock")
    window.type_when(when)
    window.choose_wait("The computer to be quiet")
    window.tick("CPU below", True)
    window.tick("Network below", False)
    window.tick("Disk below", False)
    window.type_into("CPU bound", below)
    window.type_into("Quiet for", quiet_for)


def waiting(window):
    return window.countdown().startswith("Waiting for ")


def scenario_wait_choices(desktop, logind):
    """The presets fill the fields, the fields' refusals are plain, and a wait for a program
    that ends arms (dry run)."""
    desktop.pmktimer(environment={"PMK_DRY_RUN": "1"})
    window = Window()
    check(window.chosen("Wait for") == ["A delay or a time"], window.chosen("Wait for"))
    check(not window.is_enabled("check box", "CPU below") and
          not window.is_enabled("text", "Away for"), "the conditions' fields are enabled")
    window.click("When downloads finish")
    wait_for("the preset's choice", lambda: window.chosen("Wait for") ==
             ["The computer to be quiet"], 5)
    check(window.is_ticked("Network below") and not window.is_ticked("CPU below") and
          window.field("Network bound") == "50KB/s" and window.field("Quiet for") == "3m",
          "'When downloads finish' is not the network below 50KB/s for 3m")
    window.click("When the CPU rests")
    wait_for("the CPU ticked", lambda: window.is_ticked("CPU below"), 5)
    check(window.field("CPU bound") == "10%" and window.field("Quiet for") == "5m" and
          not window.is_ticked("Network below"), "'When the CPU rests' is not CPU below 10% for 5m")
    window.click("When I'm away")
    wait_for("the away choice", lambda: window.chosen("Wait for") == ["Me to be away"], 5)
    check(window.field("Away for") == "30m" and window.is_enabled("text", "Away for") and
          not window.is_enabled("check box", "CPU below"), "'When I'm away' is not 30m away")

    refusals = [
        ("a CPU bound of 100%", "The computer to be quiet", "100%", "5m", "",
         "Type the CPU bound as a percent from 1 to 99, such as 10%, not '100%'."),
        ("a quiet time of 2 s", "The computer to be quiet", "10%", "2", "",
         "Type the quiet time as 5 seconds up to 24 hours, such as 3m or 1h, not '2'."),
        ("no program", "A program to end", "10%", "5m", "",
         "Type a program's name or process id, or choose one from the list."),
        ("a program that is not running", "A program to end", "10%", "5m", "no-such-program",
         "No running program is called 'no-such-program'."),
    ]
    for name, choice, below, quiet_for, program, said in refusals:
        window.choose_action("Lock")
        window.type_when("10m")
        window.choose_wait(choice)
        if choice == "The computer to be quiet":
            window.tick("CPU below", True)
            window.type_into("CPU bound", below)
            window.type_into("Quiet for", quiet_for)
        else:
            window.type_into("Program", program)
        window.click("Start")
        wait_for(f"{name} refused", lambda: window.message() == said, 5)
        check(window.countdown() == "Nothing pending", f"{name}: {window.countdown()}")

    # Long enough that a loaded machine still shows the wait before it ends.
    sleeper = subprocess.Popen(["sleep", "20"])
    window.choose_action("Lock")
    window.type_when("10")
    window.choose_wait("A program to end")
    # The list of running programs, kept up to date each second while it is
    # closed, fills the field.
    time.sleep(1.5)
    window.choose_by_search("Running programs", "sleep", f"sleep ({sleeper.pid})")
    wait_for("the program field filled from the list",
             lambda: window.field("Program") == f"sleep ({sleeper.pid})", 15)
    window.click("Start")
    wait_for("the wait for sleep", lambda: window.countdown() ==
             "Waiting for sleep to end, then lock in 0:00:10", 15)
    check(f"sleep (process {sleeper.pid}) is still running." == window.readings(),
          window.readings())
    sleeper.wait(timeout=40)
    wait_for("lock armed once sleep has ended",
             lambda: window.countdown().startswith("Lock in 0:00:") and
             window.countdown().endswith("dry run: nothing armed"), 10)
    check(window.readings() == "", f"the readings stay: {window.readings()}")
    window.click("Cancel")
    check(power_log() == [] and logind.schedules() == [], "something was armed")


def cpu_percent_over(seconds):
    """The whole machine's CPU use over `seconds`, from /proc/stat."""
    def times():
        with open("/proc/stat", encoding="utf-8") as stat:
            values = [int(v) for v in stat.readline().split()[1:]]
        idle = values[3] + values[4]
        return sum(values) - idle, sum(values)
    busy0, total0 = times()
    time.sleep(seconds)
    busy1, total1 = times()
    return 100 * (busy1 - busy0) // max(total1 - total0, 1)


def scenario_live_quiet(desktop, logind):
    """Under stress-ng on every core a quiet wait for the CPU waits and shows its reading;
    Cancel ends it with nothing armed; once the load stops, lock is armed after the quiet
    time (dry run). The bound is the CPU use just before the load, plus a margin."""
    before = cpu_percent_over(3)
    bound = min(max(before + 20, 5), 90)
    print(f"  info CPU use before the load {before}%; the wait's bound {bound}%")
    desktop.pmktimer(environment={"PMK_DRY_RUN": "1"})
    window = Window()

    def load():
        # stress-ng wants a folder of its own to write in.
        stress = desktop.start(["stress-ng", "--cpu", str(os.cpu_count()), "--timeout", "300s",
                                "--quiet"], "stress-ng", cwd=os.environ["HOME"])
        time.sleep(1)
        check(stress.poll() is None, f"stress-ng ended at once ({OUT}/stress-ng.log)")
        return stress

    def stop(stress):
        stress.terminate()
        stress.wait(timeout=30)

    stress = load()
    loaded = cpu_percent_over(2)
    check(loaded > bound, f"the load is {loaded}%, not above the bound {bound}%")
    ask_cpu_quiet(window, f"{bound}%", "5s", "10")
    window.click("Start")
    wait_for("the wait", lambda: window.countdown() ==
             "Waiting for the computer to be quiet, then lock in 0:00:10", 5)
    wait_for("the CPU's reading", lambda: window.readings().startswith("CPU use ") and
             "measured" not in window.readings(), 10)
    time.sleep(8)
    check(waiting(window) and f"; below {bound}% for 0:00 of 0:05" in window.readings(),
          f"under the load: {window.countdown()} / {window.readings()}")
    check(not window.is_enabled("push button", "+5 min") and
          not window.is_enabled("text", "CPU bound"), "while waiting +5 min or the fields work")
    check(notified("Lock in") == [], "a warning came while waiting")
    screenshot("live-quiet-waiting")

    window.click("Cancel")
    wait_for("the wait cancelled", lambda: window.countdown() == "Nothing pending" and
             window.message() == "The wait was cancelled; nothing was armed.", 5)
    stop(stress)
    time.sleep(7)
    check(window.countdown() == "Nothing pending",
          f"a cancelled wait armed once the load had gone: {window.countdown()}")

    stress = load()
    time.sleep(2)
    ask_cpu_quiet(window, f"{bound}%", "5s", "10")
    window.click("Start")
    time.sleep(4)
    check(waiting(window), f"a new wait under the load: {window.countdown()}")
    stopped = time.monotonic()
    stop(stress)
    wait_for("lock armed once the load has stopped",
             lambda: window.countdown().startswith("Lock in 0:00:"), 60)
    took = time.monotonic() - stopped
    check(took >= 5, f"armed {took:.1f} s after the load stopped, before the quiet time")
    check(window.countdown().endswith("dry run: nothing armed"), window.countdown())
    window.click("Cancel")
    check(power_log() == [] and logind.schedules() == [], "something was armed")


def user_timers():
    run = subprocess.run(["systemctl", "--user", "--no-pager", "list-timers", "--all"],
                         capture_output=True, text=True, timeout=30, check=False)
    return run.stdout + run.stderr


def scenario_repeat(desktop, logind):
    """Start with the repeat Daily makes a systemd user timer and arms nothing now; the
    entry's Remove in the list removes it."""
    units = os.path.join(os.environ["HOME"], ".config/systemd/user")
    timer = f"{units}/pmkclock-shutdown-2330-daily.timer"
    desktop.pmktimer()
    window = Window()
    window.choose("Repeat", ["Never", "Daily", "Weekdays", "Weekends", "Chosen days"], "Daily")
    window.type_when("23:30")
    window.click("Start")
    made = "Made the entry shutdown-2330-daily: shutdown at 23:30 (daily), armed 5m before."
    wait_for("the message that the entry was made", lambda: window.message() == made, 20)
    check(window.countdown() == "Nothing pending", f"the countdown says {window.countdown()!r}")
    check(os.path.exists(timer), "no timer unit was written")
    timers = user_timers()
    check("pmkclock-shutdown-2330-daily.timer" in timers and " 23:25:00 " in timers,
          f"systemctl --user list-timers shows no timer due at 23:25:00: {timers}")
    remove = "Remove the entry shutdown-2330-daily"
    wait_for("the entry in the list", lambda: find(window.frame, "push button", remove), 10)
    window.click(remove)
    wait_for("the message that the entry was removed",
             lambda: window.message() == "Removed the entry shutdown-2330-daily.", 20)
    check(not [f for f in os.listdir(units) if f.startswith("pmkclock-")] and
          not os.path.exists(f"{units}/timers.target.wants/pmkclock-shutdown-2330-daily.timer"),
          f"units are left: {os.listdir(units)}")
    check("pmkclock-" not in user_timers(), "the timer is still listed")
    wait_for("the list empty", lambda: find(window.frame, "push button", remove) is None, 10)
    check(logind.calls("ScheduleShutdown") == [], "something was armed at logind")
    screenshot("repeat")


SCENARIOS = {
    "repeat": (scenario_repeat, True),
    "lock": (scenario_lock, True),
    "restart": (scenario_restart, True),
    "refused": (scenario_refused, True),
    "logind-refuses": (scenario_logind_refuses, True),
    "warning": (scenario_warning, True),
    "last-minute": (scenario_last_minute, True),
    "warn-option": (scenario_warn_option, True),
    "second-instance": (scenario_second_instance, True),
    "close": (scenario_close, True),
    "command-line": (scenario_command_line, True),
    "other-user": (scenario_other_user, True),
    "other-helper": (scenario_other_helper, True),
    "no-notifications": (scenario_no_notifications, False),
    "no-display": (scenario_no_display, True),
    "wait-choices": (scenario_wait_choices, True),
    "in-german": (in_language("de"), True),
    "in-chinese": (in_language("zh_CN"), True),
    # Loads the whole machine: only in the live run (scripts/test-gui-linux.sh).
    "live-quiet": (scenario_live_quiet, True),
}


def main():
    name = sys.argv[1]
    if name == "list":  # the scenarios' names, one a line, for the suite to register
        print("\n".join(SCENARIOS))
        return 0
    run, with_notifications = SCENARIOS[name]
    desktop = None
    try:
        desktop = Desktop(notifications=with_notifications)
        connect_atspi()
        run(desktop, Logind())
        print(f"PASS {name} at scale {SCALE}")
        return 0
    except Failed as failure:
        screenshot("failed")
        print(f"FAIL {name} at scale {SCALE}: {failure}")
        return 1
    finally:
        if desktop is not None:
            desktop.stop_all()


if __name__ == "__main__":
    sys.exit(main())

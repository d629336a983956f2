"""A stand-in for the desktop's notification service (org.freedesktop.Notifications)
on the scenario's session bus. It logs every Notify and CloseNotification, one JSON
object a line, and invokes a notification's action as a user's click on its button
would: org.pmkclock.TestNotifications.Invoke(id, key) emits ActionInvoked.

    /usr/bin/python3 notifications.py LOG
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
TEST = "org.pmkclock.TestNotifications"


class Notifications(dbus.service.Object):
    def __init__(self, bus, log_path):
        super().__init__(bus, PATH)
        self.log_path = log_path
        self.next_id = 1
        self.shown = set()

    def log(self, entry):
        with open(self.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        if replaces_id != 0 and replaces_id in self.shown:
            nid = int(replaces_id)
        else:
            nid = self.next_id
            self.next_id += 1
        self.shown.add(nid)
        self.log({"call": "Notify", "id": nid, "app_name": str(app_name),
                  "replaces_id": int(replaces_id), "summary": str(summary), "body": str(body),
                  "actions": [str(a) for a in actions],
                  "desktop_entry": str(hints.get("desktop-entry", ""))})
        return dbus.UInt32(nid)

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.log({"call": "CloseNotification", "id": int(nid)})
        if nid in self.shown:
            self.shown.discard(nid)
            self.NotificationClosed(nid, dbus.UInt32(3))

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("pmkclock-test-notifications", "pmkclock", "1", "1.2")

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, nid, key):
        pass

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.method(TEST, in_signature="us", out_signature="")
    def Invoke(self, nid, key):
        self.log({"call": "Invoke", "id": int(nid), "key": str(key)})
        self.ActionInvoked(nid, key)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Notifications(bus, sys.argv[1])
    # The name last: a client that sees it finds the object in place.
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del name, server


if __name__ == "__main__":
    main()

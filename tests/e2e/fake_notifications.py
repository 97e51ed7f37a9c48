"""A notification server for the private test bus: records every Notify call
as one JSON line in the file named on the command line; an optional second
argument is its lifetime in seconds (120 by default), an optional third the
comma-separated capabilities it announces ("body" by default)."""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus, record, caps):
        super().__init__(bus, PATH)
        self.record = record
        self.caps = caps
        self.next_id = 1

    @dbus.service.method(BUS_NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        with open(self.record, "a", encoding="utf-8") as out:
            out.write(json.dumps({"app": str(app_name), "summary": str(summary), "body": str(body)}) + "\n")
        self.next_id += 1
        return self.next_id - 1

    @dbus.service.method(BUS_NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return self.caps

    @dbus.service.method(BUS_NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "pelmarotix-tests", "1", "1.2")

    @dbus.service.method(BUS_NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(BUS_NAME, bus)
    caps = sys.argv[3].split(",") if len(sys.argv) > 3 else ["body"]
    Server(bus, sys.argv[1], caps)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    lifetime = int(sys.argv[2]) if len(sys.argv) > 2 else 120
    GLib.timeout_add_seconds(lifetime, loop.quit)  # never outlives a stuck test run
    loop.run()
    del name


if __name__ == "__main__":
    main()

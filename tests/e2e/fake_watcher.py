"""A tray host stand-in for the private test bus: owns the
StatusNotifierWatcher name, reports every registered item as a JSON line on
standard output, and takes requests as JSON lines on standard input:

  {"op": "props"}                   all StatusNotifierItem properties
  {"op": "layout"}                  the whole dbusmenu layout
  {"op": "call", "method": "Activate"}   an item method with (0, 0)
  {"op": "event", "id": 3}          a dbusmenu "clicked" event

Each request is answered with one line {"reply": ...} or {"error": "..."}."""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def plain(value):
    """D-Bus values as JSON; byte arrays as their length and first pixel."""
    if isinstance(value, dbus.ByteArray) or isinstance(value, bytes):
        return {"bytes": len(value), "head": bytes(value[:4]).hex()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, (int, float)):
        return value
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return str(value)


def say(record):
    sys.stdout.write(json.dumps(record, ensure_ascii=False) + "\n")
    sys.stdout.flush()


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append((str(service), str(sender)))
        say({"event": "registered", "service": str(service), "sender": str(sender)})

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    def item(self):
        service, _ = self.items[-1]
        return self.bus.get_object(service, "/StatusNotifierItem", introspect=False)

    def handle(self, request):
        op = request["op"]
        item = self.item()
        if op == "props":
            props = item.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE, byte_arrays=True)
            return plain(props)
        menu_path = item.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
        menu = self.bus.get_object(self.items[-1][0], menu_path, introspect=False)
        if op == "layout":
            return plain(menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU))
        if op == "call":
            getattr(item, request["method"])(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)
            return None
        if op == "event":
            menu.Event(dbus.Int32(request["id"]), "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
                       dbus_interface=MENU)
            return None
        raise ValueError(f"unknown op {op}")


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(WATCHER, bus)
    watcher = Watcher(bus)
    loop = GLib.MainLoop()

    def on_input(source, _condition):
        line = source.readline()
        if not line:
            loop.quit()
            return False
        try:
            say({"reply": watcher.handle(json.loads(line))})
        except Exception as error:  # reported to the test, never fatal here
            say({"error": str(error)})
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    GLib.timeout_add_seconds(120, loop.quit)  # never outlives a stuck test run
    say({"event": "ready"})
    loop.run()
    del name


if __name__ == "__main__":
    main()

"""A drag source for end-to-end tests: a small X window that offers the given
paths as a uri-list and drags them, with a real pointer (XTest), from itself
to a point on the screen, then releases the button there.

    /usr/bin/python3 drag_source.py [--hold] X Y PATH...

Prints "over" once the pointer rests on the target and "ended" once the drag
is over (or "failed REASON"), and exits 0; exits 1 if no drag ever started.
X and Y are root-window coordinates of the drop. With --hold the button is
released only after a line arrives on standard input.
"""
import ctypes
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import GLib, Gdk, Gtk  # noqa: E402

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

args = sys.argv[1:]
hold = args[:1] == ["--hold"]
if hold:
    args = args[1:]
target_x, target_y = int(args[0]), int(args[1])
uris = [GLib.filename_to_uri(p, None) for p in args[2:]]
display = x11.XOpenDisplay(None)

SIZE = 60
area = Gdk.Display.get_default().get_monitor(0).get_geometry()
origin = (area.x + area.width - SIZE - 10, area.y + area.height - SIZE - 10)

window = Gtk.Window(type=Gtk.WindowType.POPUP)
window.set_default_size(SIZE, SIZE)
window.move(*origin)
box = Gtk.EventBox()
box.add(Gtk.Label(label="files"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)
state = {"began": False, "done": False}


def data_get(_widget, _context, selection, _info, _time):
    selection.set_uris(uris)


def began(*_):
    state["began"] = True


def ended(*_):
    if not state["done"]:
        state["done"] = True
        print("ended", flush=True)
        GLib.timeout_add(300, Gtk.main_quit)


def failed(_widget, _context, result):
    state["done"] = True
    print(f"failed {result.value_nick}", flush=True)
    GLib.timeout_add(300, Gtk.main_quit)
    return False


box.connect("drag-data-get", data_get)
box.connect("drag-begin", began)
box.connect("drag-end", ended)
box.connect("drag-failed", failed)


def fake(step):
    if step[0] == "move":
        xtst.XTestFakeMotionEvent(display, -1, step[1], step[2], 0)
    else:
        xtst.XTestFakeButtonEvent(display, 1, step[0] == "press", 0)
    x11.XFlush(display)


def steps():
    sx, sy = origin[0] + SIZE // 2, origin[1] + SIZE // 2
    out = [("move", sx, sy), ("press",)]
    # Small steps out of the source so the drag threshold is passed, then
    # along the way to the target, where the pointer rests before the release.
    count = 24
    for i in range(1, count + 1):
        out.append(("move", sx + (target_x - sx) * i // count, sy + (target_y - sy) * i // count))
    out += [("move", target_x + 1, target_y + 1), ("move", target_x, target_y)]
    return out


plan = steps()


def next_step():
    step = plan.pop(0)
    fake(step)
    if step[0] == "press":
        return True
    if not plan:
        # Give the target time to answer the last positions, then drop.
        GLib.timeout_add(1000, rest)
        return False
    return True


def rest():
    print("over", flush=True)
    if hold:
        GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, lambda *_: release())
    else:
        release()
    return False


def release():
    fake(("release",))
    GLib.timeout_add(20000, give_up)
    return False


def give_up():
    if not state["began"]:
        print("no drag", flush=True)
        sys.exit(1)
    print("no end", flush=True)
    Gtk.main_quit()
    return False


def start():
    GLib.timeout_add(60, next_step)
    return False


window.connect("map-event", lambda *_: GLib.timeout_add(500, start) and False)
window.show_all()
Gtk.main()
sys.exit(0 if state["began"] else 1)

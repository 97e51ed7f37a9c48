#!/usr/bin/python3
"""Reads the accessibility tree as a screen reader does, over AT-SPI.

  a11y_tree.py enable
      Starts the session's accessibility bus and turns accessibility on
      (org.a11y.Status IsEnabled and ScreenReaderEnabled), as a screen reader
      does when it starts. Run it before the program starts. Prints the two
      values it found, as JSON.

  a11y_tree.py restore JSON
      Sets the two values back to what `enable` printed.

  a11y_tree.py serve APP
      Answers one JSON line per request line on standard input:
        {"cmd": "tree"}    the tree of the application named APP
        {"cmd": "events"}  the text-changed and children-added events seen
                           since the last request (and clears them)
      Prints "ready" once it listens for events.

  a11y_tree.py follow APP
      A reading client, as a screen reader is one: on every focus, state,
      children-changed and text event of the application named APP it reads
      the event's object, its ancestors and its children at once. Answers one
      JSON line per request line:
        {"cmd": "stats"}   how many events it read (and clears the count)
      Prints "ready" once it listens for events.
"""
import json
import sys

import dbus
import pyatspi
from gi.repository import GLib

# A text's embedded children stand in it as this character.
EMBEDDED = "\ufffc"


STATUS = ("IsEnabled", "ScreenReaderEnabled")


def status_properties():
    bus = dbus.SessionBus()
    launcher = bus.get_object("org.a11y.Bus", "/org/a11y/bus")
    dbus.Interface(launcher, "org.a11y.Bus").GetAddress()
    return dbus.Interface(launcher, "org.freedesktop.DBus.Properties")


def enable():
    props = status_properties()
    before = {name: bool(props.Get("org.a11y.Status", name)) for name in STATUS}
    for name in STATUS:
        props.Set("org.a11y.Status", name, dbus.Boolean(True))
    print(json.dumps(before), flush=True)


def restore(values):
    props = status_properties()
    for name in STATUS:
        props.Set("org.a11y.Status", name, dbus.Boolean(bool(values[name])))


def text_of(acc):
    try:
        text = acc.queryText()
    except NotImplementedError:
        return None
    return text.getText(0, -1)


def states_of(acc):
    states = acc.getState()
    return [s for s in ("showing", "focused", "focusable", "enabled") if states.contains(getattr(pyatspi, "STATE_" + s.upper()))]


def node(acc, depth=0):
    entry = {"role": acc.getRoleName(), "name": acc.name or ""}
    if acc.description:
        entry["description"] = acc.description
    text = text_of(acc)
    if text:
        entry["text"] = text
    entry["states"] = states_of(acc)
    try:
        attrs = dict(a.split(":", 1) for a in acc.getAttributes() if ":" in a)
    except Exception:
        attrs = {}
    for key in ("tag", "id", "live", "xml-roles", "container-live"):
        if key in attrs:
            entry[key] = attrs[key]
    if depth < 200:
        kids = []
        for i in range(acc.childCount):
            child = acc.getChildAtIndex(i)
            if child is not None:
                kids.append(node(child, depth + 1))
        if kids:
            entry["children"] = kids
    return entry


def find_app(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == name:
            return app
    return None


def said(acc, depth=0):
    """Every name and text in acc's subtree, as a screen reader would say it."""
    parts = [acc.name or "", (text_of(acc) or "").replace(EMBEDDED, " ")]
    if depth < 20:
        for i in range(acc.childCount):
            child = acc.getChildAtIndex(i)
            if child is not None:
                parts.append(said(child, depth + 1))
    return " ".join(p for p in parts if p.strip())


LIVE_ROLES = ("status bar", "alert", "notification", "log", "timer")


def describe(acc):
    """An event's object: its role and name, and what its live region (the
    object or an ancestor) says; the subtree is read only inside a region,
    as a screen reader reads it only there."""
    try:
        entry = {"role": acc.getRoleName(), "name": acc.name or ""}
        region = acc
        while region is not None and region.getRoleName() not in LIVE_ROLES:
            region = region.parent
        if region is not None:
            entry["said"] = said(acc)
            entry["region"] = {"role": region.getRoleName(), "said": said(region)}
        return entry
    except Exception as error:  # gone before it could be read
        return {"role": "gone", "name": "", "error": repr(error)}


def serve(app_name):
    events = []

    def on_event(event):
        entry = {"type": event.type, "detail1": event.detail1, "source": describe(event.source)}
        data = event.any_data
        if isinstance(data, str):
            entry["data"] = data
        elif data is not None and hasattr(data, "getRoleName"):
            entry["data"] = describe(data)
        events.append(entry)

    pyatspi.Registry.registerEventListener(on_event, "object:text-changed:insert", "object:children-changed:add")

    def on_line(channel, _condition):
        line = channel.readline()
        if not line:
            pyatspi.Registry.stop()
            return False
        request = json.loads(line)
        try:
            if request["cmd"] == "tree":
                app = find_app(app_name)
                answer = {"tree": node(app) if app is not None else None}
            elif request["cmd"] == "events":
                answer = {"events": list(events)}
                events.clear()
            else:
                answer = {"error": "unknown request"}
        except Exception as error:  # the tree changes under the walk
            answer = {"error": repr(error)}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_line)
    print("ready", flush=True)
    pyatspi.Registry.start()


def read_around(acc):
    """What a screen reader reads of an event's object: the object with its
    text and states, each ancestor's role and name, and each child."""
    if acc is None:
        return
    acc.getRoleName()
    _ = acc.name, acc.description, states_of(acc), text_of(acc)
    try:
        acc.getAttributes()
    except Exception:
        pass
    parent = acc.parent
    for _depth in range(100):
        if parent is None:
            break
        _ = parent.getRoleName(), parent.name
        parent = parent.parent
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            _ = child.getRoleName(), child.name, states_of(child), text_of(child)


def follow(app_name):
    counts = {"read": 0, "gone": 0}

    def on_event(event):
        try:
            app = event.source.getApplication() if event.source is not None else None
            if app is None or app.name != app_name:
                return
        except Exception:
            counts["gone"] += 1
            return
        for acc in (event.source, event.any_data if hasattr(event.any_data, "getRoleName") else None):
            try:
                read_around(acc)
            except Exception:  # gone before it could be read, as happens
                counts["gone"] += 1
        counts["read"] += 1

    pyatspi.Registry.registerEventListener(
        on_event,
        "focus:",
        "object:state-changed",
        "object:children-changed",
        "object:text-changed",
        "object:text-caret-moved",
        "object:active-descendant-changed",
        "object:selection-changed",
        "object:property-change:accessible-name",
    )

    def on_line(channel, _condition):
        line = channel.readline()
        if not line:
            pyatspi.Registry.stop()
            return False
        request = json.loads(line)
        if request["cmd"] == "stats":
            answer = dict(counts)
            counts["read"] = counts["gone"] = 0
        else:
            answer = {"error": "unknown request"}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_line)
    print("ready", flush=True)
    pyatspi.Registry.start()


if __name__ == "__main__":
    if sys.argv[1] == "enable":
        enable()
    elif sys.argv[1] == "restore":
        restore(json.loads(sys.argv[2]))
    elif sys.argv[1] == "serve":
        serve(sys.argv[2])
    elif sys.argv[1] == "follow":
        follow(sys.argv[2])

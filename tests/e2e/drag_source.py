#!/usr/bin/python3
"""A small X client that offers one file for dragging, as a file manager does.

    drag_source.py PATH

Opens a window titled "qv-drag-source" whose whole area can be dragged with
the first mouse button; the drag offers `text/uri-list` with PATH's file://
URI (copy). Prints "ready" once the window is shown and, for each drag,
"sent" when a drop target asked for the data and "ended" or "failed: <why>"
when the drag is over. Ends on SIGTERM.
"""

import signal
import sys
from pathlib import Path

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

TITLE = "qv-drag-source"


def say(text):
    print(text, flush=True)


def main():
    uri = Path(sys.argv[1]).resolve().as_uri()
    window = Gtk.Window(title=TITLE)
    window.set_default_size(200, 150)
    area = Gtk.EventBox()
    area.add(Gtk.Label(label=Path(sys.argv[1]).name))
    window.add(area)

    area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    area.drag_source_add_uri_targets()

    def data_get(_widget, _ctx, selection, _info, _time):
        selection.set_uris([uri])
        say("sent")

    area.connect("drag-data-get", data_get)
    area.connect("drag-end", lambda *_: say("ended"))

    def failed(_widget, _ctx, result):
        say(f"failed: {result.value_nick}")
        return False

    area.connect("drag-failed", failed)
    window.connect("map-event", lambda *_: say("ready"))
    window.connect("destroy", Gtk.main_quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: (Gtk.main_quit(), False)[1])
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()

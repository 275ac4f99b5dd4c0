"""Stand-in for the desktop's file manager service on a private session bus.

    fake_file_manager.py LOG

Owns org.freedesktop.FileManager1, appends "ShowItems <uri> ... startup=<id>"
to LOG for every call, and prints "ready" once the name is owned.
"""
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>
"""

log_path = sys.argv[1]
interface = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]


def on_call(conn, sender, path, iface, method, params, invocation):
    uris, startup = params.unpack()
    with open(log_path, "a") as f:
        f.write("%s %s startup=%s\n" % (method, " ".join(uris), startup))
    invocation.return_value(None)


def on_bus(conn, name):
    conn.register_object("/org/freedesktop/FileManager1", interface, on_call, None, None)


def on_name(conn, name):
    print("ready", flush=True)


def on_lost(conn, name):
    sys.exit(1)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, on_lost)
GLib.MainLoop().run()

#!/usr/bin/python3
"""A file manager on the session bus, for tests: org.freedesktop.FileManager1 whose ShowItems
records each call as one line of JSON ({"uris": [...], "startup": "..."}) in the file named by
$PV_TEST_FILE_MANAGER_RECORD, and refuses (a D-Bus error) any call naming a file with "refuse" in
its address, as a file manager that cannot show it would. Prints "ready" once it owns its name."""
import json
import os
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""

record = os.environ["PV_TEST_FILE_MANAGER_RECORD"]


def on_call(conn, sender, path, iface, method, params, invocation):
    uris, startup = params.unpack()
    if any("refuse" in u for u in uris):
        invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "cannot show " + " ".join(uris))
        return
    with open(record, "a", encoding="utf-8") as out:
        out.write(json.dumps({"method": method, "uris": uris, "startup": startup}) + "\n")
    invocation.return_value(None)


def main():
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    loop = GLib.MainLoop()

    def on_bus(conn, name):
        conn.register_object("/org/freedesktop/FileManager1", node.interfaces[0], on_call, None, None)

    def on_name(conn, name):
        print("ready", flush=True)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE, on_bus,
                     on_name, lambda *a: sys.exit(1))
    loop.run()


if __name__ == "__main__":
    main()

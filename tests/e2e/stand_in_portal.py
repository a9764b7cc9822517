#!/usr/bin/env python3
# A stand-in desktop portal for tests, on the session bus the environment names. Its
# FileChooser.OpenFile answers as its first argument says: "choice" (the folder given as the
# second argument), "cancel", or "nothing" (ended without a choice). Each call is printed as
# one JSON line after the line "ready".
import json
import sys
import urllib.parse

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MODE = sys.argv[1]
CHOSEN = sys.argv[2] if len(sys.argv) > 2 else ""

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
BUS = dbus.SessionBus()
NAME = dbus.service.BusName("org.freedesktop.portal.Desktop", BUS)
REQUESTS = []


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, code, results):
        pass


class FileChooser(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}",
                         out_signature="o", sender_keyword="sender")
    def OpenFile(self, parent, title, options, sender=None):
        token = str(options.get("handle_token", "t"))
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (
            sender[1:].replace(".", "_"), token)
        request = Request(BUS, path)
        REQUESTS.append(request)
        print(json.dumps({"title": str(title), "directory": bool(options.get("directory"))}),
              flush=True)

        def answer():
            if MODE == "choice":
                uri = "file://" + urllib.parse.quote(CHOSEN)
                request.Response(0, {"uris": dbus.Array([uri], signature="s")})
            elif MODE == "cancel":
                request.Response(1, dbus.Dictionary({}, signature="sv"))
            else:
                request.Response(2, dbus.Dictionary({}, signature="sv"))
            return False

        GLib.timeout_add(50, answer)
        return dbus.ObjectPath(path)


FileChooser(BUS, "/org/freedesktop/portal/desktop")
print("ready", flush=True)
GLib.MainLoop().run()

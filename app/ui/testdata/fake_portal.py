#!/usr/bin/env python3
"""The desktop portal's appearance setting on the bus of DBUS_SESSION_BUS_ADDRESS.

argv[1]: the first "color-scheme" value; further arguments "accent=R,G,B" (0..1 each) and
"text-scale=F" add the appearance's "accent-color" and GNOME's "text-scaling-factor", which are
absent otherwise (as on older portals and other desktops). The test changes the colour scheme
through
org.tessik.TestPortal.Set(u), which emits SettingChanged as a desktop would. Prints "ready"
once the portal's name is owned.
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SETTINGS = "org.freedesktop.portal.Settings"


class Portal(dbus.service.Object):
    def __init__(self, bus, value, extra):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.value = dbus.UInt32(value)
        self.extra = extra

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        # The portal wraps the value in one more variant than the signal does.
        if (namespace, key) == ("org.freedesktop.appearance", "color-scheme"):
            return dbus.UInt32(self.value, variant_level=2)
        if (namespace, key) == ("org.freedesktop.appearance", "accent-color") and \
                "accent" in self.extra:
            rgb = [float(x) for x in self.extra["accent"].split(",")]
            return dbus.Struct(rgb, signature="ddd", variant_level=2)
        if (namespace, key) == ("org.gnome.desktop.interface", "text-scaling-factor") and \
                "text-scale" in self.extra:
            return dbus.Double(float(self.extra["text-scale"]), variant_level=2)
        raise dbus.exceptions.DBusException(
            "no such setting", name="org.freedesktop.portal.Error.NotFound")

    @dbus.service.signal(SETTINGS, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass

    @dbus.service.method("org.tessik.TestPortal", in_signature="u", out_signature="")
    def Set(self, value):
        self.value = dbus.UInt32(value)
        self.SettingChanged("org.freedesktop.appearance", "other-key", dbus.UInt32(1))
        self.SettingChanged("org.freedesktop.appearance", "color-scheme", self.value)


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
portal = Portal(bus, int(sys.argv[1]), dict(a.split("=", 1) for a in sys.argv[2:]))
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
print("ready", flush=True)
GLib.MainLoop().run()

#!/usr/bin/env python3
"""The desktop portal's appearance setting on the bus of DBUS_SESSION_BUS_ADDRESS.

argv[1]: the first "color-scheme" value. The test changes it through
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
    def __init__(self, bus, value):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.value = dbus.UInt32(value)

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if (namespace, key) != ("org.freedesktop.appearance", "color-scheme"):
            raise dbus.exceptions.DBusException(
                "no such setting", name="org.freedesktop.portal.Error.NotFound")
        # The portal wraps the value in one more variant than the signal does.
        return dbus.UInt32(self.value, variant_level=2)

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
portal = Portal(bus, int(sys.argv[1]))
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
print("ready", flush=True)
GLib.MainLoop().run()

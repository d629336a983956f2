'''A python3-dbusmock template: GNOME's idle monitor (Mutter) on the session
bus, answering GetIdletime with the parameter "idle_ms".'''
import dbus

BUS_NAME = 'org.gnome.Mutter.IdleMonitor'
MAIN_OBJ = '/org/gnome/Mutter/IdleMonitor/Core'
MAIN_IFACE = 'org.gnome.Mutter.IdleMonitor'
SYSTEM_BUS = False


def load(mock, parameters):
    idle_ms = int(parameters.get('idle_ms', 0))
    mock.AddMethod(MAIN_IFACE, 'GetIdletime', '', 't', f'ret = dbus.UInt64({idle_ms})')

'''NetworkManager stand-in for the tests: the stock python-dbusmock NetworkManager template,
extended with what libnm needs for reading and applying state (device MTU and hardware
address on the device interface, IP4Config/IP6Config objects, a DNS manager, the
connection's Update2 and the device's Disconnect) and with a record of every change a client
asked for, returned as JSON by Events().
'''

import json
import socket
import struct
import time
import uuid

import dbus
import dbusmock
from dbusmock import MOCK_IFACE
from dbusmock.templates import networkmanager as nm
from dbusmock.templates.networkmanager import *  # noqa: F401,F403 (the template's mock methods)

BUS_NAME = nm.BUS_NAME
MAIN_OBJ = nm.MAIN_OBJ
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

DNS_MANAGER_OBJ = '/org/freedesktop/NetworkManager/DnsManager'
DNS_MANAGER_IFACE = 'org.freedesktop.NetworkManager.DnsManager'

EVENTS = []
_counter = [0]


def _plain(value):
    '''D-Bus values as JSON-able Python values.'''
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (bytes, bytearray, dbus.ByteArray)):
        return list(value)
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return float(value)
    return str(value)


def _settings_json(settings):
    out = _plain(settings)
    # Legacy DNS encodings as address texts, so the tests can compare them directly.
    if 'ipv4' in out and 'dns' in out['ipv4']:
        out['ipv4']['dns'] = [socket.inet_ntoa(struct.pack('=I', v)) for v in out['ipv4']['dns']]
    if 'ipv6' in out and 'dns' in out['ipv6']:
        out['ipv6']['dns'] = [socket.inet_ntop(socket.AF_INET6, bytes(v)) for v in out['ipv6']['dns']]
    # Newer clients send the servers as texts in dns-data.
    for family in ('ipv4', 'ipv6'):
        if family in out and 'dns-data' in out[family]:
            out[family]['dns'] = out[family]['dns-data']
    return out


def _next_id():
    _counter[0] += 1
    return _counter[0]


def _connection_update2(self, settings, _flags, _args):
    EVENTS.append({'call': 'Update2', 'path': str(self.connection_path),
                   'settings': _settings_json(settings)})
    self.settings = settings
    self.EmitSignal(nm.CSETTINGS_IFACE, 'Updated', '', [])
    return dbus.Dictionary({}, signature='sv')


def _give_update2(connection_path):
    obj = dbusmock.get_object(connection_path)
    obj.AddMethod(nm.CSETTINGS_IFACE, 'Update2', 'a{sa{sv}}ua{sv}', 'a{sv}', _connection_update2)


@dbus.service.method(nm.SETTINGS_IFACE, in_signature='a{sa{sv}}', out_signature='o')
def SettingsAddConnection(self, connection_settings):
    path = nm.SettingsAddConnection(self, connection_settings)
    _give_update2(path)
    EVENTS.append({'call': 'AddConnection', 'path': str(path),
                   'settings': _settings_json(connection_settings)})
    # A new profile naming its interface becomes available on that device.
    name = connection_settings.get('connection', {}).get('interface-name')
    if name:
        dev_path = nm.get_device_by_ip_iface(None, name)
        if dev_path:
            dev = dbusmock.get_object(dev_path)
            available = dev.Get(nm.DEVICE_IFACE, 'AvailableConnections')
            available.append(dbus.ObjectPath(path))
            dev.Set(nm.DEVICE_IFACE, 'AvailableConnections', available)
    return path


def _device_disconnect(self):
    EVENTS.append({'call': 'Disconnect', 'device': str(self.__dbus_object_path__)})
    active = self.Get(nm.DEVICE_IFACE, 'ActiveConnection')
    if str(active) == '/':
        raise dbus.exceptions.DBusException('This device is not active',
                                            name='org.freedesktop.NetworkManager.Device.NotActive')
    dbusmock.get_object(MAIN_OBJ).RemoveActiveConnection(self.__dbus_object_path__, active)


def _boottime_ms():
    return dbus.Int64(int(time.clock_gettime(time.CLOCK_BOOTTIME) * 1000))


def _request_scan(self, _options):
    # A scan that finishes at once: nmcli waits for LastScan to move before it lists.
    self.Set(nm.WIRELESS_DEVICE_IFACE, 'LastScan', _boottime_ms())


def _recording_activate(original):
    def activate(self, conn, dev, ap):
        EVENTS.append({'call': 'ActivateConnection', 'connection': str(conn), 'device': str(dev)})
        return original(self, conn, dev, ap)
    return activate


def _recording_add_and_activate(original):
    def add_and_activate(self, settings, dev, ap):
        EVENTS.append({'call': 'AddAndActivateConnection', 'settings': _settings_json(settings),
                       'device': str(dev), 'specific_object': str(ap)})
        return original(self, settings, dev, ap)
    return add_and_activate


def load(mock, parameters):
    nm.load(mock, parameters)
    manager = dbusmock.get_object(nm.MANAGER_OBJ)
    manager.activate_connection = _recording_activate(nm.activate_connection)
    manager.add_and_activate_connection = _recording_add_and_activate(nm.add_and_activate_connection)
    mock.AddObject(DNS_MANAGER_OBJ, DNS_MANAGER_IFACE,
                   {'Mode': 'default', 'RcManager': 'unmanaged',
                    'Configuration': dbus.Array([], signature='a{sv}')}, [])
    mock.object_manager_emit_added(DNS_MANAGER_OBJ)


@dbus.service.method(MOCK_IFACE, in_signature='ssusuus', out_signature='s')
def AddTestDevice(self, device_name, iface_name, device_type, specific_iface, state, mtu, hw_address):
    '''A device of any type: ethernet (1) and Wi-Fi (2) through the template, others as a bare
    device object carrying `specific_iface` (e.g. org.freedesktop.NetworkManager.Device.Bond).'''
    if device_type == 1:
        path = nm.AddEthernetDevice(self, device_name, iface_name, state)
    elif device_type == 2:
        path = nm.AddWiFiDevice(self, device_name, iface_name, state)
    else:
        path = '/org/freedesktop/NetworkManager/Devices/' + device_name
        self.AddObject(path, specific_iface, {}, [])
        dev = dbusmock.get_object(path)
        dev.AddProperties(nm.DEVICE_IFACE, {
            'DeviceType': dbus.UInt32(device_type), 'State': dbus.UInt32(state),
            'StateReason': (dbus.UInt32(state), dbus.UInt32(0)), 'Interface': iface_name,
            'ActiveConnection': dbus.ObjectPath('/'),
            'AvailableConnections': dbus.Array([], signature='o'), 'AutoConnect': False,
            'Managed': True, 'Driver': 'dbusmock', 'IpInterface': iface_name})
        self.object_manager_emit_added(path)
        manager = dbusmock.get_object(nm.MANAGER_OBJ)
        devices = manager.Get(nm.MANAGER_IFACE, 'Devices')
        devices.append(path)
        manager.Set(nm.MANAGER_IFACE, 'Devices', devices)
    dev = dbusmock.get_object(path)
    extra = {'Mtu': dbus.UInt32(mtu), 'HwAddress': hw_address,
             'Ip4Config': dbus.ObjectPath('/'), 'Ip6Config': dbus.ObjectPath('/')}
    for key, value in extra.items():
        if key in dev.props[nm.DEVICE_IFACE]:
            dev.Set(nm.DEVICE_IFACE, key, value)
        else:
            dev.AddProperty(nm.DEVICE_IFACE, key, value)
    if nm.WIRELESS_DEVICE_IFACE in dev.props:
        dev.Set(nm.WIRELESS_DEVICE_IFACE, 'HwAddress', hw_address)
        dev.AddProperty(nm.WIRELESS_DEVICE_IFACE, 'LastScan', _boottime_ms())
        dev.AddMethod(nm.WIRELESS_DEVICE_IFACE, 'RequestScan', 'a{sv}', '', _request_scan)
    if 'org.freedesktop.NetworkManager.Device.Wired' in dev.props:
        dev.Set('org.freedesktop.NetworkManager.Device.Wired', 'HwAddress', hw_address)
    dev.AddMethod(nm.DEVICE_IFACE, 'Disconnect', '', '', _device_disconnect)
    return path


@dbus.service.method(MOCK_IFACE, in_signature='suassasas', out_signature='s')
def SetIpConfig(self, device_path, version, addresses, gateway, routes, nameservers):
    '''Gives a device an IP4Config (version 4) or IP6Config (6) object. `addresses` are
    "ip/prefix", `routes` "dest/prefix" or "dest/prefix via next-hop".'''
    family = socket.AF_INET if version == 4 else socket.AF_INET6
    path = f'/org/freedesktop/NetworkManager/IP{version}Config/{_next_id()}'
    address_data = []
    for a in addresses:
        ip, prefix = a.split('/')
        address_data.append(dbus.Dictionary({'address': ip, 'prefix': dbus.UInt32(int(prefix))}, signature='sv'))
    route_data = []
    for r in routes:
        parts = r.split(' via ')
        dest, prefix = parts[0].split('/')
        entry = {'dest': dest, 'prefix': dbus.UInt32(int(prefix)), 'metric': dbus.UInt32(100)}
        if len(parts) > 1:
            entry['next-hop'] = parts[1]
        route_data.append(dbus.Dictionary(entry, signature='sv'))
    props = {'AddressData': dbus.Array(address_data, signature='a{sv}'),
             'Gateway': gateway,
             'RouteData': dbus.Array(route_data, signature='a{sv}'),
             'Domains': dbus.Array([], signature='s'),
             'Searches': dbus.Array([], signature='s'),
             'DnsOptions': dbus.Array([], signature='s'),
             'DnsPriority': dbus.Int32(100)}
    if version == 4:
        props['NameserverData'] = dbus.Array(
            [dbus.Dictionary({'address': n}, signature='sv') for n in nameservers], signature='a{sv}')
        props['Nameservers'] = dbus.Array(
            [dbus.UInt32(struct.unpack('=I', socket.inet_aton(n))[0]) for n in nameservers], signature='u')
    else:
        props['Nameservers'] = dbus.Array(
            [dbus.ByteArray(socket.inet_pton(family, n)) for n in nameservers], signature='ay')
    self.AddObject(path, f'org.freedesktop.NetworkManager.IP{version}Config', props, [])
    self.object_manager_emit_added(path)
    self.SetProperty(device_path, nm.DEVICE_IFACE, f'Ip{version}Config', dbus.ObjectPath(path))
    return path


@dbus.service.method(MOCK_IFACE, in_signature='sssasssass', out_signature='s')
def AddTestProfile(self, device_path, profile_id, ipv4_method, ipv4_addresses, ipv4_gateway,
                   ipv6_method, ipv4_dns, interface_name):
    '''An ethernet profile made available on the device.'''
    settings = {
        'connection': dbus.Dictionary({'id': profile_id, 'uuid': str(uuid.uuid4()),
                                       'type': '802-3-ethernet', 'interface-name': interface_name},
                                      signature='sv'),
        '802-3-ethernet': dbus.Dictionary({}, signature='sv'),
        'ipv4': dbus.Dictionary({'method': ipv4_method}, signature='sv'),
        'ipv6': dbus.Dictionary({'method': ipv6_method}, signature='sv'),
    }
    if ipv4_addresses:
        data = []
        for a in ipv4_addresses:
            ip, prefix = a.split('/')
            data.append(dbus.Dictionary({'address': ip, 'prefix': dbus.UInt32(int(prefix))}, signature='sv'))
        settings['ipv4']['address-data'] = dbus.Array(data, signature='a{sv}')
    if ipv4_gateway:
        settings['ipv4']['gateway'] = ipv4_gateway
    if ipv4_dns:
        settings['ipv4']['dns'] = dbus.Array(
            [dbus.UInt32(struct.unpack('=I', socket.inet_aton(n))[0]) for n in ipv4_dns], signature='u')
    path = nm.SettingsAddConnection(dbusmock.get_object(nm.SETTINGS_OBJ), settings)
    _give_update2(path)
    dev = dbusmock.get_object(device_path)
    available = dev.Get(nm.DEVICE_IFACE, 'AvailableConnections')
    available.append(dbus.ObjectPath(path))
    dev.Set(nm.DEVICE_IFACE, 'AvailableConnections', available)
    return path


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='s')
def AddTestWifiProfile(self, profile_id, ssid):
    '''A saved Wi-Fi profile for `ssid`, tied to no device.'''
    settings = {
        'connection': dbus.Dictionary({'id': profile_id, 'uuid': str(uuid.uuid4()),
                                       'type': '802-11-wireless'}, signature='sv'),
        '802-11-wireless': dbus.Dictionary({'ssid': dbus.ByteArray(ssid.encode('utf-8')),
                                            'mode': 'infrastructure'}, signature='sv'),
        'ipv4': dbus.Dictionary({'method': 'auto'}, signature='sv'),
        'ipv6': dbus.Dictionary({'method': 'auto'}, signature='sv'),
    }
    path = nm.SettingsAddConnection(dbusmock.get_object(nm.SETTINGS_OBJ), settings)
    _give_update2(path)
    return path


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='s')
def Profiles(self):
    '''The saved profiles as JSON: [{"path", "id", "type"}], in the settings' order.'''
    settings = dbusmock.get_object(nm.SETTINGS_OBJ)
    out = []
    for path in settings.Get(nm.SETTINGS_IFACE, 'Connections'):
        conn = dbusmock.get_object(path).settings['connection']
        out.append({'path': str(path), 'id': str(conn['id']), 'type': str(conn['type'])})
    return json.dumps(out)


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='s')
def ActivateTestProfile(self, connection_path, device_path):
    '''Activates a profile on a device without recording it as a client's request.'''
    manager = dbusmock.get_object(nm.MANAGER_OBJ)
    return nm.activate_connection(manager, connection_path, device_path, '/')


@dbus.service.method(MOCK_IFACE, in_signature='as', out_signature='')
def SetDns(self, servers):
    entry = dbus.Dictionary({'nameservers': dbus.Array(servers, signature='s'), 'interface': 'eth0',
                             'priority': dbus.Int32(100), 'vpn': False}, signature='sv')
    self.SetProperty(DNS_MANAGER_OBJ, DNS_MANAGER_IFACE, 'Configuration',
                     dbus.Array([entry] if servers else [], signature='a{sv}'))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='s')
def Events(self):
    return json.dumps(EVENTS)

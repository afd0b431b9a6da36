#!/usr/bin/env python3
"""Sends simulated Remote-ID broadcasts to the station's receiver in the "remote-id" format, so that the path from
radio payload to live picture can be seen working without a sniffer.

Each simulated aircraft circles a point and sends, once per interval, a Bluetooth-style message pack with its Basic ID
(serial number), Location, System (operator position), Self-ID and Operator ID messages, as one JSON line:

    {"source":"<MAC>","data":"<hex>","rssi":-60}

Set the receiver to format "remote-id" and transport "udp" or "tcp-listen" first (receiver settings in the realtime
workspace), then for example:

    scripts/remote_id_sender.py --transport udp --port 8788 --serial 1581A0123456789 --count 60

Only the Python standard library is used. The encoders below follow the public 25-byte message layout (all multi-byte
fields little endian) and are also used to write the fuzz seeds."""
import argparse
import json
import math
import socket
import struct
import sys
import time

MESSAGE_SIZE = 25


def _header(msg_type, version=2):
    return bytes([(msg_type << 4) | version])


def _pad(data, size):
    return (data + bytes(size))[:size]


def _altitude(metres):
    """Altitudes and heights: 0.5 m steps from -1000 m (None: unknown)."""
    return 0 if metres is None else int(round((metres + 1000) * 2))


def basic_id(uas_id, id_type=1, ua_type=2, version=2):
    return _header(0, version) + bytes([(id_type << 4) | ua_type]) + _pad(uas_id.encode("ascii"), 20) + bytes(3)


def location(lat, lon, alt_m=None, direction=None, speed_mps=None, vspeed_mps=None, height_m=None, status=2,
             timestamp_ds=None, version=2):
    """A Location/Vector message; None means unknown for every optional field."""
    if direction is None:
        ew, dir_byte = 1, 181  # 361: unknown
    else:
        ew, dir_byte = (1, int(direction) - 180) if direction >= 180 else (0, int(direction))
    if speed_mps is None:
        mult, speed = 1, 255
    elif speed_mps <= 63.75:
        mult, speed = 0, int(round(speed_mps / 0.25))
    else:
        mult, speed = 1, min(254, int(round((speed_mps - 63.75) / 0.75)))
    vs = 126 if vspeed_mps is None else max(-125, min(125, int(round(vspeed_mps / 0.5))))
    flags = (status << 4) | (ew << 1) | mult
    body = struct.pack("<BBBbiiHHHBBHBB", flags, dir_byte, speed, vs, int(round(lat * 1e7)), int(round(lon * 1e7)),
                       0, _altitude(alt_m), _altitude(height_m), 0, 0,
                       0xFFFF if timestamp_ds is None else timestamp_ds, 0, 0)
    return _header(1, version) + body


def self_id(text, desc_type=0):
    return _header(3) + bytes([desc_type]) + _pad(text.encode("ascii"), 23)


def system(op_lat, op_lon, category=1, eu_class=2, op_alt_m=None, timestamp_s=None):
    """timestamp_s: seconds since 2019-01-01 00:00:00 UTC (default now)."""
    if timestamp_s is None:
        timestamp_s = int(time.time()) - 1546300800
    flags = (1 << 2) | 1  # EU classification, live GNSS operator position
    body = struct.pack("<BiiHBHHBHIB", flags, int(round(op_lat * 1e7)), int(round(op_lon * 1e7)), 1, 0, 0, 0,
                       (category << 4) | eu_class, _altitude(op_alt_m), timestamp_s, 0)
    return _header(4) + body


def operator_id(text, id_type=0):
    return _header(5) + bytes([id_type]) + _pad(text.encode("ascii"), 20) + bytes(3)


def pack(messages, version=2):
    return bytes([0xF0 | version, MESSAGE_SIZE, len(messages)]) + b"".join(messages)


def bluetooth(payload, counter=0):
    return bytes([0x0D, counter & 0xFF]) + payload


def wifi(payload, counter=0):
    return bytes([0xFA, 0x0B, 0xBC, 0x0D, counter & 0xFF]) + payload


def line(source, payload, **extra):
    return json.dumps({"source": source, "data": payload.hex().upper(), **extra}, separators=(",", ":"))


def broadcast(i, tick, serial, centre):
    """One aircraft's pack at one tick: it flies a circle of about 300 m around `centre`."""
    angle = (tick * 6 + i * 90) % 360
    lat = centre[0] + 0.0027 * math.cos(math.radians(angle)) + i * 0.002
    lon = centre[1] + 0.0035 * math.sin(math.radians(angle))
    heading = (angle + 90) % 360
    messages = [
        basic_id(serial),
        location(lat, lon, alt_m=120 + 5 * i, direction=heading, speed_mps=8.5, vspeed_mps=0.5, height_m=60),
        system(centre[0] + i * 0.002, centre[1] - 0.004),
        self_id("Simulated flight"),
        operator_id("CHN-OP-%04d" % (i + 1)),
    ]
    return bluetooth(pack(messages), tick)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--transport", choices=["udp", "tcp"], default="udp")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8788)
    ap.add_argument("--serial", action="append", help="serial number to broadcast (repeatable); default two")
    ap.add_argument("--count", type=int, default=30, help="broadcasts per aircraft")
    ap.add_argument("--interval", type=float, default=1.0, help="seconds between broadcasts")
    ap.add_argument("--centre", default="39.9042,116.4074", help="latitude,longitude the aircraft circle")
    args = ap.parse_args()
    serials = args.serial or ["1581A0123456789", "SIMRID0000000002"]
    centre = tuple(float(v) for v in args.centre.split(","))
    if args.transport == "udp":
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        send = lambda text: sock.sendto(text.encode(), (args.host, args.port))
    else:
        sock = socket.create_connection((args.host, args.port), timeout=5)
        send = lambda text: sock.sendall(text.encode())
    for tick in range(args.count):
        lines = [line("02:00:00:00:00:%02X" % (i + 1), broadcast(i, tick, s, centre), rssi=-55 - 5 * i)
                 for i, s in enumerate(serials)]
        send("".join(l + "\n" for l in lines))  # UDP: all aircraft of a tick in one datagram
        print("sent %d broadcast(s), tick %d" % (len(lines), tick + 1), file=sys.stderr)
        if tick + 1 < args.count:
            time.sleep(args.interval)
    sock.close()


if __name__ == "__main__":
    main()

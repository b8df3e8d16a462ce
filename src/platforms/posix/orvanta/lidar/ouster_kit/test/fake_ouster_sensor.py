#!/usr/bin/env python3
"""A fake Ouster lidar for tests and the demonstration, written from the kit's
layout page (../README.md) and the sensor's REST paths.

    fake_ouster_sensor.py [--pixels 16] [--wall-mm 5000] [--initializing 2]
                          [--time-offset-us N] [--no-nmea-lock] [--no-pps-lock]

Serves HTTP on 127.0.0.1 at a port the kernel picks and prints "PORT <n>"
first (see fake_http_server.py for the route table, which overrides any path
below, and its control paths). It ends when its standard input closes.

Sensor paths:
    /kit/v1/config      GET: the configuration; POST: merges one in (2xx), or
                        400 while refusals are pending
    /kit/v1/metadata    the sensor description
    /api/v1/sensor/metadata/sensor_info   {"status": ...}: "INITIALIZING" for
                        the first polls after a configuration with
                        "operating_mode" "NORMAL", then "RUNNING"; "STANDBY"
                        in standby
    /api/v1/time        NMEA and sync pulse lock, both locked by default
    /api/v1/sensor/alerts   {"log": [...]}, empty by default

While its operating mode is "NORMAL" and "udp_dest" is set it sends one frame
after another (lidar mode "1024x20" by default: 1024 columns, 20 frames a
second) to "udp_dest" at "udp_port_lidar", and an IMU packet to
"udp_port_imu" every 8 lidar packets. The columns inside the column window
(from "azimuth_window", else all) are measured and see a flat wall: the plane
y = -wall_mm of the sensor frame; the others are sent unmeasured. Column time
stamps are CLOCK_MONOTONIC plus 3 155 760 000 000 000 us plus the time
offset, in nanoseconds.

Control, POST /_fake/sensor with any of:
    {"silent": bool,               stop (or resume) sending packets
     "skip_columns": [c, ...],     columns sent unmeasured in every frame
     "initializing_polls": n,      status polls answered "INITIALIZING" from now
     "initializing_after_config": n,   the same after each NORMAL configuration
     "refuse_config": n,           the next n configurations are refused
     "nmea_locked": v, "sync_pulse_in_locked": v,   values of "locked"
     "alerts": [entry, ...]}       the alert log
GET /_fake/sensor: {"config", "lidar_packets", "imu_packets", "frames",
"column_window", "status_polls", "frame_starts_us"}; the last lists the
latest frames sent (at most 10000), each by the time stamp of its column 0
less 3 155 760 000 000 000 us, the time base of the points made from it.
"""

import argparse
import collections
import json
import math
import os
import socket
import struct
import sys
import threading
import time

# The fake HTTP server lives with the rest of the tests' support.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), *[os.pardir] * 7, "tests", "support"))
from fake_http_server import FakeHttpServer  # noqa: E402

EPOCH_2070_US = 3155760000000000
COLUMNS_PER_PACKET = 16
MODES = {"512x10": (512, 10), "512x20": (512, 20), "1024x10": (1024, 10), "1024x20": (1024, 20),
         "2048x10": (2048, 10)}
# Beam origin offset and lidar-to-sensor translation, mm.
BEAM_OFFSET_MM = 15.806
BEAM_HEIGHT_MM = 0.0
SENSOR_Z_MM = 38.195


class FakeSensor(FakeHttpServer):
    def __init__(self, args):
        super().__init__()
        self.h = args.pixels
        self.wall_mm = args.wall_mm
        self.time_offset_us = args.time_offset_us
        self.altitudes = [15.0 - 30.0 * p / max(1, self.h - 1) for p in range(self.h)]
        self.azimuths = [1.5 if p % 2 == 0 else -1.5 for p in range(self.h)]
        self.config = {"lidar_mode": "1024x20", "operating_mode": "NORMAL", "timestamp_mode": "TIME_FROM_INTERNAL_OSC"}
        self.settings = {"silent": False, "skip_columns": [], "refuse_config": 0,
                         "nmea_locked": 0 if args.no_nmea_lock else 1,
                         "sync_pulse_in_locked": 0 if args.no_pps_lock else 1, "alerts": []}
        self.initializing_polls = 0
        self.initializing_after_config = args.initializing
        self.counts = {"lidar_packets": 0, "imu_packets": 0, "frames": 0, "status_polls": 0}
        self.frame_starts_us = collections.deque(maxlen=10000)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        threading.Thread(target=self.stream, daemon=True).start()

    # Geometry of the kit's page.
    def mode(self):
        return MODES.get(self.config.get("lidar_mode"), (1024, 20))

    def window(self):
        w, _ = self.mode()
        az = self.config.get("azimuth_window")
        if not az:
            return [0, w - 1]
        return [int(round(az[0] * w / 360000.0)) % w, int(round(az[1] * w / 360000.0)) % w]

    def in_window(self, c):
        first, last = self.window()
        return first <= c <= last if first <= last else (c >= first or c <= last)

    def range_mm(self, c, p, w):
        theta = 2.0 * math.pi * c / w + math.radians(self.azimuths[p])
        phi = math.radians(self.altitudes[p])
        d = (math.cos(theta) * math.cos(phi), math.sin(theta) * math.cos(phi), math.sin(phi))
        origin = (BEAM_OFFSET_MM * math.cos(theta), BEAM_OFFSET_MM * math.sin(theta), BEAM_HEIGHT_MM + SENSOR_Z_MM)
        # The wall is the plane y = -wall_mm: o + r d on it.
        if d[1] > -0.05:
            return 0
        r = (-self.wall_mm - origin[1]) / d[1]
        return int(round(r)) if r > 0 else 0

    def metadata(self):
        w, _ = self.mode()
        beam_to_lidar = [1, 0, 0, BEAM_OFFSET_MM, 0, 1, 0, 0, 0, 0, 1, BEAM_HEIGHT_MM, 0, 0, 0, 1]
        lidar_to_sensor = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, SENSOR_Z_MM, 0, 0, 0, 1]
        return {"prod_line": "OS-1-%d" % self.h, "lidar_mode": self.config.get("lidar_mode", "1024x20"),
                "columns_per_frame": w, "pixels_per_column": self.h, "columns_per_packet": COLUMNS_PER_PACKET,
                "column_window": self.window(), "udp_profile_lidar": "ORVANTA_V1",
                "beam_azimuth_angles": self.azimuths, "beam_altitude_angles": self.altitudes,
                "beam_to_lidar_transform": beam_to_lidar, "lidar_to_sensor_transform": lidar_to_sensor}

    def status(self):
        if self.config.get("operating_mode") != "NORMAL":
            return "STANDBY"
        if self.initializing_polls > 0:
            self.initializing_polls -= 1
            return "INITIALIZING"
        return "RUNNING"

    def handle(self, method, path, query, body):
        def reply(value, status=200):
            return status, json.dumps(value).encode("utf-8"), "application/json"

        with self.lock:
            if path == "/kit/v1/config" and method == "POST":
                if self.settings["refuse_config"] > 0:
                    self.settings["refuse_config"] -= 1
                    return reply({"error": "configuration refused"}, 400)
                try:
                    update = json.loads(body)
                except ValueError:
                    return reply({"error": "not JSON"}, 400)
                self.config.update(update)
                if update.get("operating_mode") == "NORMAL":
                    self.initializing_polls = self.initializing_after_config
                return reply({"accepted": True})
            if path == "/kit/v1/config":
                return reply(self.config)
            if path == "/kit/v1/metadata":
                return reply(self.metadata())
            if path == "/api/v1/sensor/metadata/sensor_info":
                self.counts["status_polls"] += 1
                return reply({"status": self.status(), "prod_line": "OS-1-%d" % self.h})
            if path == "/api/v1/time":
                return reply({"sensor": {"multipurpose_io": {"nmea": {"locked": self.settings["nmea_locked"]}},
                                         "sync_pulse_in": {"locked": self.settings["sync_pulse_in_locked"]}}})
            if path == "/api/v1/sensor/alerts":
                return reply({"log": self.settings["alerts"]})
        return None

    def control(self, method, path, body):
        with self.lock:
            if path == "/_fake/sensor" and method == "POST":
                update = json.loads(body or b"{}")
                if "initializing_polls" in update:
                    self.initializing_polls = update.pop("initializing_polls")
                if "initializing_after_config" in update:
                    self.initializing_after_config = update.pop("initializing_after_config")
                self.settings.update(update)
                return 200, b"{}", "application/json"
            if path == "/_fake/sensor":
                state = dict(self.counts)
                state["config"] = self.config
                state["column_window"] = self.window()
                state["frame_starts_us"] = list(self.frame_starts_us)
                return 200, json.dumps(state).encode("utf-8"), "application/json"
        return 404, b"{}", "application/json"

    # A frame's packets with every time stamp 0, for the current settings.
    def frame_template(self, w):
        skip = set(self.settings["skip_columns"])
        packets = []
        for first in range(0, w, COLUMNS_PER_PACKET):
            packet = bytearray(struct.pack("<HHHH", 1, 0, COLUMNS_PER_PACKET, self.h))
            for c in range(first, first + COLUMNS_PER_PACKET):
                measured = self.in_window(c) and c not in skip
                packet += struct.pack("<QHHI", 0, c, 0, 1 if measured else 0)
                for p in range(self.h):
                    r = self.range_mm(c, p, w) if measured else 0
                    signal = (100 + p * 10 + c) & 0xFFFF if r else 0
                    reflectivity = (p * 20 + c) & 0xFFFF if r else 0
                    packet += struct.pack("<IHH", r, signal, reflectivity)
            packets.append(packet)
        return packets

    def stream(self):
        frame_id = 0
        key = None
        packets = []
        while True:
            with self.lock:
                dest = self.config.get("udp_dest")
                normal = self.config.get("operating_mode") == "NORMAL"
                silent = self.settings["silent"]
                lidar_port = self.config.get("udp_port_lidar", 7502)
                imu_port = self.config.get("udp_port_imu", 7503)
                w, hz = self.mode()
                new_key = (w, tuple(self.window()), tuple(self.settings["skip_columns"]))
                if new_key != key:
                    key = new_key
                    packets = self.frame_template(w)
            if not dest or not normal or silent:
                time.sleep(0.01)
                continue
            period_ns = 1000000000 // hz
            start = time.monotonic_ns()
            block = 16 + 8 * self.h
            for k, template in enumerate(packets):
                packet = bytearray(template)
                struct.pack_into("<H", packet, 2, frame_id & 0xFFFF)
                for i in range(COLUMNS_PER_PACKET):
                    c = k * COLUMNS_PER_PACKET + i
                    stamp_us = (start + c * period_ns // w) // 1000 + EPOCH_2070_US + self.time_offset_us
                    struct.pack_into("<Q", packet, 8 + i * block, stamp_us * 1000)
                try:
                    self.udp.sendto(packet, (dest, lidar_port))
                    if k % 8 == 0:
                        imu = struct.pack("<HHIQ6f", 2, 0, 0, start + EPOCH_2070_US * 1000, 0, 0, 9.81, 0, 0, 0)
                        self.udp.sendto(imu, (dest, imu_port))
                        self.counts["imu_packets"] += 1
                except OSError:
                    pass
                self.counts["lidar_packets"] += 1
                pause = start + (k + 1) * period_ns // len(packets) - time.monotonic_ns()
                if pause > 0:
                    time.sleep(pause / 1e9)
            with self.lock:
                self.counts["frames"] += 1
                self.frame_starts_us.append(start // 1000 + self.time_offset_us)
            frame_id += 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pixels", type=int, default=16, help="pixels per column")
    parser.add_argument("--wall-mm", type=float, default=5000.0, help="distance of the wall y = -d")
    parser.add_argument("--initializing", type=int, default=2,
                        help="status polls answered INITIALIZING after each NORMAL configuration")
    parser.add_argument("--time-offset-us", type=int, default=0, help="added to the column time stamps")
    parser.add_argument("--no-nmea-lock", action="store_true")
    parser.add_argument("--no-pps-lock", action="store_true")
    FakeSensor(parser.parse_args()).serve()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes a short synthetic lidar flight for georaster-cli: a lidar point file
with its attitude-position records, a flight log of the same samples and a
configuration with the lidar mounted straight (identity rotation, no offset).

    make_flight.py DIR [--lat DEG] [--lon DEG] [--alt M] [--seconds S]
                       [--speed M/S] [--height M] [--lidar-log] [--ap-offset US]
                       [--name NAME] [--returns N] [--cut BYTES] [--no-samples]
                       [--gap FROM,TO] [--damage-sample K] [--zero-samples K,...]
                       [--point-us US]

The vehicle flies north at --speed from (--lat, --lon, --alt), level, nose
north, with samples every 10 ms; the lidar sees a flat grid of points --height
metres below it (41 x 41 points 0.5 m apart, one point every --point-us
microseconds, 50 by default). Files:
DIR/NAME.olidar, DIR/NAME.ulg (topic ATTITUDE_POSITION of an autopilot log,
or with --lidar-log LIDAR_ATT_POS and AP_SYNC_STATUS of a lidar-unit log
whose record times are the samples' times plus --ap-offset), and
DIR/georaster-cli-config.json. With --returns N the points come in pulses
of N echoes, as a multi-return lidar gives them: point k is return
k % N + 1 and has the time of its pulse's first point. --cut drops the last
BYTES of the point file, whose header still counts every point;
--no-samples leaves the attitude-position records out of the point file (the
log keeps them). --gap leaves out the samples from FROM to TO seconds after
the first point, in the point file and the log alike; --damage-sample flips
the highest byte of sample K's time there (one damaged byte of a
recording); --zero-samples zeroes samples K, ... (counted from 0) but their
times: in the point file every field of the record but its time, in the log
the first 64 bytes of the message (position, velocity and the attitude's w),
as a card that lost a few bytes gives them. The files are built with the
point file and flight log writers of the tests (write_olidar.py,
write_ulg2.py).
"""

import argparse
import json
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "lidar", "olidar", "test"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "flight_log", "test"))

import write_olidar  # noqa: E402
import write_ulg2  # noqa: E402

EARTH_RADIUS = 6371000.0
START_US = 1000000
SAMPLE_US = 10000
POINT_US = 50


def samples(args):
    """(t, lat, lon, alt) every 10 ms, from 10 ms before the first point to
    20 ms after the last."""
    out = []
    end = START_US + int(args.seconds * 1e6)
    t = START_US - SAMPLE_US
    while t <= end + 2 * SAMPLE_US:
        north = args.speed * (t - START_US) * 1e-6
        lat = args.lat + math.degrees(north / EARTH_RADIUS)
        out.append((t, lat, args.lon, args.alt))
        t += SAMPLE_US
    return out


def points(args):
    out = []
    n = int(args.seconds * 1e6 / args.point_us)
    for k in range(n):
        x = (k % 41 - 20) * 0.5
        y = ((k // 41) % 41 - 20) * 0.5
        echo = k % args.returns
        out.append([START_US + (k - echo) * args.point_us, x, y, args.height, 0, k % 256, echo + 1])
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("dir")
    p.add_argument("--lat", type=float, default=55.75)
    p.add_argument("--lon", type=float, default=37.61)
    p.add_argument("--alt", type=float, default=150.0)
    p.add_argument("--seconds", type=float, default=1.0)
    p.add_argument("--speed", type=float, default=0.0)
    p.add_argument("--height", type=float, default=30.0)
    p.add_argument("--lidar-log", action="store_true")
    p.add_argument("--ap-offset", type=int, default=2000)
    p.add_argument("--name", default="flight")
    p.add_argument("--returns", type=int, default=1)
    p.add_argument("--cut", type=int, default=0)
    p.add_argument("--no-samples", action="store_true")
    p.add_argument("--gap", default="")
    p.add_argument("--damage-sample", type=int, default=-1)
    p.add_argument("--zero-samples", default="")
    p.add_argument("--point-us", type=int, default=POINT_US)
    args = p.parse_args()
    zeroed = {int(k) for k in args.zero_samples.split(",") if k}

    status = [{"timestamp": t, "lat": lat, "lon": lon, "alt_el": alt, "vel": [args.speed, 0.0, 0.0],
               "var_h_pos": 0.0002, "var_v_pos": 0.0001, "var_att_q": [1e-9] * 4}
              for t, lat, lon, alt in samples(args)]
    if args.gap:
        start, end = (START_US + int(float(v) * 1e6) for v in args.gap.split(","))
        status = [s for s in status if not start <= s["timestamp"] <= end]
    pts = points(args)
    # Like a recording: the samples that cover a chunk of points come just
    # before it.
    records = []
    sent = 0
    for i in range(0, len(pts), 2000):
        chunk = pts[i:i + 2000]
        due = [s for s in status[sent:] if s["timestamp"] <= chunk[-1][0] + 2 * SAMPLE_US]
        if due and not args.no_samples:
            records.append({"type": 1, "samples": due})
            sent += len(due)
        records.append({"type": 0, "points": chunk})
    if sent < len(status) and not args.no_samples:
        records.append({"type": 1, "samples": status[sent:]})
    if args.damage_sample >= 0:
        status[args.damage_sample]["timestamp"] ^= 0x7F << 56
    # The log's messages are packed before the point file's records lose
    # their fields.
    fields = [{"lat": s["lat"], "lon": s["lon"], "alt_el": s["alt_el"], "vel": s["vel"], "var_h_pos": s["var_h_pos"],
               "var_v_pos": s["var_v_pos"], "var_att_q": s["var_att_q"]} for s in status]
    for k in zeroed:
        kept = status[k]["timestamp"]
        status[k].clear()
        status[k].update({"timestamp": kept, "lat": 0.0, "lon": 0.0, "alt_el": 0.0, "vel": [0.0] * 3,
                          "att_q": [0.0] * 4, "var_att_q": [0.0] * 4, "var_h_pos": 0.0, "var_v_pos": 0.0})
    with open(os.path.join(args.dir, args.name + ".olidar"), "wb") as out:
        out.write(write_olidar.build({"records": records, "cut": args.cut}))

    if args.lidar_log:
        log = [{"A": 0, "text": "LIDAR_ATT_POS:lidar_att_pos"}, {"A": 1, "text": "AP_SYNC_STATUS:ap_sync_status"},
               {"D": 1, "t": status[0]["timestamp"], "ap_sync_status": {"ap_time_offset": args.ap_offset, "valid": 1}}]
        log += [{"D": 0, "t": s["timestamp"] + args.ap_offset, "lidar_att_pos": f} for s, f in zip(status, fields)]
    else:
        log = [{"A": 0, "text": "ATTITUDE_POSITION:attitude_position"}]
        log += [{"D": 0, "t": s["timestamp"], "attitude_position": dict(f, valid_pos=1, valid_vel=1)}
                for s, f in zip(status, fields)]
    first_sample = len(log) - len(status)
    for k in zeroed:
        rec = log[first_sample + k]
        name = next(n for n in write_ulg2.MESSAGES if n in rec)
        message = write_ulg2.pack_message(write_ulg2.MESSAGES[name], rec.pop(name))
        rec["hex"] = (bytes(64) + message[64:]).hex()
    with open(os.path.join(args.dir, args.name + ".ulg"), "wb") as out:
        out.write(write_ulg2.build({"standard_header": True, "records": log}))

    config = {"scf": {"x": 0, "y": 0, "z": 0, "R": [1, 0, 0, 0, 1, 0, 0, 0, 1]}, "scf-calib": [0, 1, 0, 0],
              "max-var-pos": 1.0}
    with open(os.path.join(args.dir, "georaster-cli-config.json"), "w") as out:
        json.dump(config, out, indent=2)


if __name__ == "__main__":
    main()

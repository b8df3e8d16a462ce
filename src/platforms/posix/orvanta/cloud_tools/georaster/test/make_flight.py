#!/usr/bin/env python3
"""Writes a short synthetic lidar flight for georaster-cli: a lidar point file
with its attitude-position records, a flight log of the same samples and a
configuration with the lidar mounted straight (identity rotation, no offset).

    make_flight.py DIR [--lat DEG] [--lon DEG] [--alt M] [--seconds S]
                       [--speed M/S] [--height M] [--lidar-log] [--ap-offset US]
                       [--name NAME] [--returns N] [--cut BYTES] [--no-samples]
                       [--gap FROM,TO] [--damage-sample K] [--zero-samples K,...]
                       [--point-us US] [--sample-us US] [--moving] [--identity]
                       [--other-topic] [--invalid-every N] [--max-dist M]
                       [--log-shift US] [--layout FILE] [--lidar-log-as NAME]

The vehicle flies north at --speed from (--lat, --lon, --alt), level, nose
north, with samples every --sample-us microseconds (10 ms by default); the
lidar sees a flat grid of points --height metres below it (41 x 41 points 0.5
m apart, one point every --point-us microseconds, 50 by default). With
--moving it manoeuvres instead: its speed north swings by 3 m/s around
--speed, it drifts east and up and down, and it yaws, rolls and pitches, so
that a point placed from the wrong sample lands measurably elsewhere. Files:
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
as a card that lost a few bytes gives them. --identity writes each point's
number k into it for a reader of the cloud: k % 256 as its reflectivity and
k // 256 % 32 in the high bits of its return byte (the return number stays
in the low 3 bits); with its time that names the point. --other-topic
interleaves the log with records of a second topic, as a vehicle's log has
them; --invalid-every N makes every Nth point a point without a return (0,
0, 0); --max-dist writes that key into the configuration; --log-shift moves the
log's record times by US microseconds (a log of another hour). --layout
writes
where everything lies, as JSON: the point file's records {"offset", "type",
"first", "count"} (first: the number of its first point or sample), the
log's sample records {"offset", "length"} in sample order with the other
records' offsets, and the times of the points and samples ("start_us",
"point_us", "sample_times"). --lidar-log-as NAME writes the same samples
as a lidar unit's log to DIR/NAME.ulg too (as --lidar-log gives it), beside
the log of the other kind. The files are built with the point file and
flight log writers of the tests (write_olidar.py, write_ulg2.py).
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


def motion(args, t):
    """Position (lat, lon, alt), velocity north, east, down and attitude
    quaternion (w, x, y, z) at time t (us)."""
    s = (t - START_US) * 1e-6
    if not args.moving:
        north = args.speed * s
        return (args.lat + math.degrees(north / EARTH_RADIUS), args.lon, args.alt), [args.speed, 0.0, 0.0], None
    north = args.speed * s + 3.0 / 0.9 * (1.0 - math.cos(0.9 * s))
    east = 2.0 / 0.5 * (1.0 - math.cos(0.5 * s))
    down = 0.5 / 0.7 * (1.0 - math.cos(0.7 * s))
    vel = [args.speed + 3.0 * math.sin(0.9 * s), 2.0 * math.sin(0.5 * s), 0.5 * math.sin(0.7 * s)]
    lat = args.lat + math.degrees(north / EARTH_RADIUS)
    lon = args.lon + math.degrees(east / (EARTH_RADIUS * math.cos(math.radians(args.lat))))
    yaw = 0.6 * math.sin(0.8 * s) + 0.3 * s
    pitch = 0.08 * math.cos(1.1 * s)
    roll = 0.1 * math.sin(1.3 * s)
    cy, sy = math.cos(yaw / 2), math.sin(yaw / 2)
    cp, sp = math.cos(pitch / 2), math.sin(pitch / 2)
    cr, sr = math.cos(roll / 2), math.sin(roll / 2)
    q = [cr * cp * cy + sr * sp * sy, sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
         cr * cp * sy - sr * sp * cy]
    return (lat, lon, args.alt - down), vel, q


def samples(args):
    """(t, (lat, lon, alt), vel, att_q) every --sample-us, from one interval
    before the first point to two after the last."""
    out = []
    end = START_US + int(args.seconds * 1e6)
    t = START_US - args.sample_us
    while t <= end + 2 * args.sample_us:
        out.append((t,) + motion(args, t))
        t += args.sample_us
    return out


def points(args):
    out = []
    n = int(args.seconds * 1e6 / args.point_us)
    for k in range(n):
        x = (k % 41 - 20) * 0.5
        y = ((k // 41) % 41 - 20) * 0.5
        echo = k % args.returns
        tag = echo + 1
        if args.identity:
            tag |= (k // 256 % 32) << 3
        if args.invalid_every and k % args.invalid_every == args.invalid_every - 1:
            x = y = height = 0.0
        else:
            height = args.height
        out.append([START_US + (k - echo) * args.point_us, x, y, height, 0, k % 256, tag])
    return out


def log_records(args, status, fields):
    """The log's records after the standard header, and where each sample
    record stands among them."""
    shift = args.log_shift
    if args.lidar_log:
        log = [{"A": 0, "text": "LIDAR_ATT_POS:lidar_att_pos"}, {"A": 1, "text": "AP_SYNC_STATUS:ap_sync_status"},
               {"D": 1, "t": status[0]["timestamp"] + shift,
                "ap_sync_status": {"ap_time_offset": args.ap_offset, "valid": 1}}]
        samples = [{"D": 0, "t": s["timestamp"] + args.ap_offset + shift, "lidar_att_pos": f}
                   for s, f in zip(status, fields)]
    else:
        log = [{"A": 0, "text": "ATTITUDE_POSITION:attitude_position"}]
        samples = [{"D": 0, "t": s["timestamp"] + shift, "attitude_position": dict(f, valid_pos=1, valid_vel=1)}
                   for s, f in zip(status, fields)]
    if args.other_topic:
        log.append({"A": 7, "text": "BATTERY_STATUS:battery_status"})
    where = []
    for i, rec in enumerate(samples):
        where.append(len(log))
        log.append(rec)
        if args.other_topic and i % 3 == 1:
            # A message of its own size, some of whose bytes are sync bytes.
            body = bytes(((i * 7 + j * 13) & 0xFF) if j % 5 else 0x3E for j in range(29 + i % 11))
            log.append({"D": 7, "t": rec["t"] + 1, "hex": body.hex()})
    return log, where


def write_log(args, status, fields, zeroed, path):
    """Writes the log of the samples to `path`; returns the log's records,
    where each sample record stands among them, each record's (offset,
    length) in the file, and the file's size."""
    log, where = log_records(args, status, fields)
    for k in zeroed:
        rec = log[where[k]]
        name = next(n for n in write_ulg2.MESSAGES if n in rec)
        message = write_ulg2.pack_message(write_ulg2.MESSAGES[name], rec.pop(name))
        rec["hex"] = (bytes(64) + message[64:]).hex()
    head = write_ulg2.build({"standard_header": True, "records": []})
    offsets = []
    at = len(head)
    pieces = [head]
    for rec in log:
        piece = write_ulg2.build({"magic": "", "records": [rec]})
        offsets.append((at, len(piece)))
        pieces.append(piece)
        at += len(piece)
    with open(path, "wb") as out:
        out.write(b"".join(pieces))
    return log, where, offsets, at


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
    p.add_argument("--sample-us", type=int, default=SAMPLE_US)
    p.add_argument("--moving", action="store_true")
    p.add_argument("--identity", action="store_true")
    p.add_argument("--other-topic", action="store_true")
    p.add_argument("--invalid-every", type=int, default=0)
    p.add_argument("--max-dist", type=float, default=None)
    p.add_argument("--log-shift", type=int, default=0)
    p.add_argument("--layout", default="")
    p.add_argument("--lidar-log-as", default="")
    args = p.parse_args()
    zeroed = {int(k) for k in args.zero_samples.split(",") if k}

    status = []
    for t, (lat, lon, alt), vel, q in samples(args):
        s = {"timestamp": t, "lat": lat, "lon": lon, "alt_el": alt, "vel": vel, "var_h_pos": 0.0002,
             "var_v_pos": 0.0001, "var_att_q": [1e-9] * 4}
        if q is not None:
            s["att_q"] = q
        status.append(s)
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
        due = [s for s in status[sent:] if s["timestamp"] <= chunk[-1][0] + 2 * args.sample_us]
        if due and not args.no_samples:
            records.append({"type": 1, "samples": due, "first": sent})
            sent += len(due)
        records.append({"type": 0, "points": chunk, "first": i})
    if sent < len(status) and not args.no_samples:
        records.append({"type": 1, "samples": status[sent:], "first": sent})
    if args.damage_sample >= 0:
        status[args.damage_sample]["timestamp"] ^= 0x7F << 56
    # The log's messages are packed before the point file's records lose
    # their fields.
    fields = [{"lat": s["lat"], "lon": s["lon"], "alt_el": s["alt_el"], "vel": s["vel"], "var_h_pos": s["var_h_pos"],
               "var_v_pos": s["var_v_pos"], "var_att_q": s["var_att_q"],
               "att_q": s.get("att_q", [1.0, 0.0, 0.0, 0.0])} for s in status]
    for k in zeroed:
        kept = status[k]["timestamp"]
        status[k].clear()
        status[k].update({"timestamp": kept, "lat": 0.0, "lon": 0.0, "alt_el": 0.0, "vel": [0.0] * 3,
                          "att_q": [0.0] * 4, "var_att_q": [0.0] * 4, "var_h_pos": 0.0, "var_v_pos": 0.0})
    olidar = write_olidar.build({"records": records, "cut": args.cut})
    with open(os.path.join(args.dir, args.name + ".olidar"), "wb") as out:
        out.write(olidar)

    log, where, offsets, log_size = write_log(args, status, fields, zeroed, os.path.join(args.dir, args.name + ".ulg"))
    if args.lidar_log_as:
        # The same samples in a lidar unit's log, beside the other.
        write_log(argparse.Namespace(**dict(vars(args), lidar_log=True)), status, fields, zeroed,
                  os.path.join(args.dir, args.lidar_log_as + ".ulg"))

    config = {"scf": {"x": 0, "y": 0, "z": 0, "R": [1, 0, 0, 0, 1, 0, 0, 0, 1]}, "scf-calib": [0, 1, 0, 0],
              "max-var-pos": 1.0}
    if args.max_dist is not None:
        config["max-dist"] = args.max_dist
    with open(os.path.join(args.dir, "georaster-cli-config.json"), "w") as out:
        json.dump(config, out, indent=2)

    if args.layout:
        metadata = len(olidar) + args.cut - sum(8 + 24 * len(r.get("points", [])) + 88 * len(r.get("samples", []))
                                                for r in records)
        olidar_records = []
        at = metadata
        for r in records:
            count = len(r["points"]) if r["type"] == 0 else len(r["samples"])
            olidar_records.append({"offset": at, "type": r["type"], "first": r["first"], "count": count})
            at += 8 + count * (24 if r["type"] == 0 else 88)
        sample_set = set(where)
        layout = {
            "start_us": START_US, "point_us": args.point_us, "points": len(pts),
            "sample_times": [s["timestamp"] for s in status],
            "olidar": {"size": len(olidar), "records": olidar_records},
            "log": {"size": log_size,
                    "samples": [{"offset": offsets[i][0], "length": offsets[i][1]} for i in where],
                    "others": [o for i, (o, _) in enumerate(offsets) if i not in sample_set]},
        }
        with open(args.layout, "w") as out:
            json.dump(layout, out)


if __name__ == "__main__":
    main()

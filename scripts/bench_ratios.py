#!/usr/bin/env python3
"""Prints each project path's time over the time of the library routine (or
plain system calls) doing the same work in the same run, from the JSON files
that scripts/bench.sh writes (one per benchmark binary), with the project's
goal for it and whether the run met it.

    bench_ratios.py RESULTS_DIR [--only BINARY...]

Times are medians over the repetitions (--benchmark_repetitions), or the
single run's. A goal is a ratio at most, or, where the project's goal is a
period, a time at most; rows without a goal are there to read beside the
others. Exits 0 whatever was met; a pair whose benchmarks did not run is
listed as such. With --only, just the rows of the binaries named (those
that scripts/bench.sh --changed ran), and a line for each of them that has
no row in the table.
"""
import glob
import json
import os
import re
import statistics
import sys

UDP_GOAL = 1 / 0.9  # at least 90 % of the bare rate

# binary, project benchmark, reference benchmark, time field, goal (ratio at
# most, None: no goal), what it is
PAIRS = [
    ("streamer_bench", "BM_StreamerFrame30000/process_time", "BM_BareSealAndSend30000/process_time", "cpu_time",
     1.2, "streamer, frame to sealed datagrams sent (process CPU)"),
    ("video_writer_bench", "BM_WriterPushFrame/process_time", "BM_BareAppsrcPush/process_time", "cpu_time", 1.2,
     "recording writer, 640x480 frame into its appsrc / bare appsrc push (process CPU)"),
    ("net_device_can_bench", "BM_CanEncodeAndReassemble", "BM_ZlibCrc32AndMemcpy", "cpu_time", 1.5,
     "CAN encode + reassemble, 2040 B / two CRCs + copy"),
    ("net_device_can_bench", "BM_CanEncodeAndReassemble", "BM_Xcrc32AndMemcpy", "cpu_time", None,
     "  the same over our own CRC twice + copy"),
    ("checksum_bench", "BM_Xcrc32/2048", "BM_ZlibCrc32/2048", "cpu_time", None, "xcrc32 / zlib crc32, 2 KiB"),
    ("georaster_run_bench", "BM_LongFlight/iterations:2/manual_time", "BM_ReadLongFlight/iterations:4", "real_time",
     None, "georaster-cli, 1 h flight, a sample a millisecond / reading its file (peak_rss_mb beside)"),
    ("log_writer_bench", "BM_WriteUpdateAllFresh", "BM_MemcpyTwiceReference", "cpu_time", 2.0,
     "flight log writer pass / the same bytes copied twice"),
    ("log_writer_bench", "BM_WriteUpdateStatusBurst", "BM_MemcpyTwiceStatusBurstReference", "cpu_time", 2.0,
     "  the same with a burst of 16 queued status texts"),
    ("image_bench", "BM_ConvertFast/matrix/depth:8/w:1920/h:1080/zoom10:10",
     "BM_OpenCVFast/matrix/depth:8/w:1920/h:1080/zoom10:10", "cpu_time", 1.2,
     "convert_fast 8-bit, colour matrix / OpenCV + transform"),
    ("image_bench", "BM_ConvertFast/identity/depth:8/w:1920/h:1080/zoom10:10",
     "BM_OpenCVFast/identity/depth:8/w:1920/h:1080/zoom10:10", "cpu_time", 1.0,
     "convert_fast 8-bit, no matrix / OpenCV"),
    ("image_bench", "BM_ConvertFast/matrix/depth:12/w:1920/h:1080/zoom10:10",
     "BM_OpenCVFast/matrix/depth:12/w:1920/h:1080/zoom10:10", "cpu_time", 1.2,
     "convert_fast 12-bit, colour matrix / OpenCV + transform"),
    ("image_bench", "BM_ConvertFast/identity/depth:12/w:1920/h:1080/zoom10:10",
     "BM_OpenCVFast/identity/depth:12/w:1920/h:1080/zoom10:10", "cpu_time", 1.0,
     "convert_fast 12-bit, no matrix / OpenCV"),
    ("jpeg_bench", "BM_JPEGWriter/real_time", "BM_LibjpegReference/real_time", "cpu_time", 1.05,
     "JPEG writer / libjpeg-turbo"),
    ("jpeg_bench", "BM_ORawConvert12MP/iterations:6/real_time",
     "BM_OpenCVDemosaicJpeg12MP/ea:0/iterations:6/real_time", "real_time", 1.0,
     "oraw-convert 12 MP, whole process / OpenCV + libjpeg-turbo"),
    ("net_device_udp_bench", "BM_NetDeviceUDP/through_loop/bytes:64/burst:16",
     "BM_RawSendtoRecvmmsg/bytes:64/burst:16", "cpu_time", UDP_GOAL, "UDP device, 64 B, 16 a wake-up / bare"),
    ("net_device_udp_bench", "BM_NetDeviceUDP/through_loop/bytes:2048/burst:16",
     "BM_RawSendtoRecvmmsg/bytes:2048/burst:16", "cpu_time", UDP_GOAL, "UDP device, 2 KiB, 16 a wake-up / bare"),
    ("net_device_udp_bench", "BM_NetDeviceUDP/through_loop/bytes:64/burst:1",
     "BM_RawSendtoSelectRecvmmsg/bytes:64/burst:1", "cpu_time", UDP_GOAL,
     "UDP device, 64 B, 1 a wake-up / bare with select"),
    ("net_device_udp_bench", "BM_NetDeviceUDP/through_loop/bytes:2048/burst:1",
     "BM_RawSendtoSelectRecvmmsg/bytes:2048/burst:1", "cpu_time", UDP_GOAL,
     "UDP device, 2 KiB, 1 a wake-up / bare with select"),
    ("net_device_udp_bench", "BM_NetDeviceUDP/through_loop/bytes:64/burst:1",
     "BM_RawSendtoRecvmmsg/bytes:64/burst:1", "cpu_time", None, "  the same / bare without select"),
    ("ornet_packetizer_bench", "BM_PacketizerSerializeParse512", "BM_BareGcmEncryptDecrypt512FixedNonce",
     "cpu_time", 1.05, "ORNet packetizer 512 B / bare GCM"),
    ("msgcodec_bench", "BM_AttitudePositionSerializeRead", "BM_AttitudePositionMemcpy", "cpu_time", 3.0,
     "message codec / two memcpy"),
    ("stabilizer_bench", "BM_Stabilizer", "BM_BareOpenCvSteps", "cpu_time", None,
     "stabiliser / its OpenCV steps"),
    ("flight_log_bench", "BM_LogReaderRead/iterations:3/real_time", "BM_ReadSameFile/iterations:3/real_time",
     "cpu_time", None, "flight log reader / read(2)"),
]

# Ratios that a benchmark computes itself from timings in each iteration:
# binary, benchmark, counter, goal, what it is.
COUNTERS = [
    ("georaster_run_bench", "BM_RunToLas/ned/iterations:2/manual_time", "ratio_to_plain_copy", 3.0,
     "georaster-cli run to LAS, ned / plain copy"),
    ("georaster_run_bench", "BM_RunToLas/wgs84/iterations:2/manual_time", "ratio_to_plain_copy", 3.0,
     "georaster-cli run to LAS, wgs84 / plain copy"),
]

# Periods the project's loops must fit: binary, benchmark, time field, the
# floor beside it (or None), period in ns, what it is.
PERIODS = [
    ("vorlan_simulation_bench", "BM_SimulatorStep", "cpu_time", "BM_SixReportPublishesFloor", 4e6,
     "flight harness plant: simulator step, 4 ms period"),
    ("att_pos_estimator_bench", "BM_WholeStep/manual_time", "real_time", None, 4e6,
     "flight harness estimator step, 4 ms period"),
]

# The landing-marker detector beside OpenCV's ArUco detection: in each
# marker_* benchmark file, the benchmarks whose names mention ArUco are the
# references and the others with the same arguments are the detector; its
# goal is the land camera's frame period.
MARKER_PERIOD_NS = 33e6

SCALE = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(path):
    """Median times and counters of every benchmark in one file, in ns."""
    try:
        with open(path) as f:
            runs = json.load(f)["benchmarks"]
    except (OSError, ValueError, KeyError):
        return {}  # a program that stopped part-way leaves no whole file
    found = {}
    # Runs reported only as aggregates (--benchmark_report_aggregates_only)
    # count through their medians.
    have_runs = {run["run_name"] for run in runs if run.get("run_type") != "aggregate"}
    for run in runs:
        if run.get("run_type") == "aggregate" and (run["run_name"] in have_runs or
                                                   run.get("aggregate_name") != "median"):
            continue
        if run.get("error_occurred"):
            continue
        name = run["run_name"]
        scale = SCALE[run.get("time_unit", "ns")]
        entry = found.setdefault(name, {})
        for key, value in run.items():
            if key in ("cpu_time", "real_time"):
                entry.setdefault(key, []).append(value * scale)
            elif isinstance(value, (int, float)) and key not in (
                    "iterations", "repetitions", "repetition_index", "threads", "family_index",
                    "per_family_instance_index"):
                entry.setdefault(key, []).append(value)
    return {name: {k: statistics.median(v) for k, v in fields.items()} for name, fields in found.items()}


class Results:
    def __init__(self, directory):
        self.directory = directory
        self.files = {}

    def get(self, binary):
        if binary not in self.files:
            path = os.path.join(self.directory, binary + ".json")
            self.files[binary] = load(path) if os.path.exists(path) else {}
        return self.files[binary]


def time_text(ns):
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.2f us" % (ns / 1e3)
    return "%.0f ns" % ns


ROW = "%-58s %11s %11s %7s %10s  %s"


def row(what, ours, reference, ratio, goal, verdict):
    print(ROW % (what, ours, reference, ratio, goal, verdict))


def verdict_of(value, goal):
    if goal is None:
        return ""
    return "met" if value <= goal else "not met"


def marker_rows(results, wanted):
    directory = results.directory
    rows = 0
    for path in sorted(glob.glob(os.path.join(directory, "marker_*.json"))):
        binary = os.path.basename(path)[:-len(".json")]
        if not wanted(binary):
            continue
        got = results.get(binary)
        references = [n for n in got if re.search("aruco", n, re.IGNORECASE)]
        if not references:
            continue
        others = [n for n in got if n not in references]

        def arguments(name):
            return name.split("/", 1)[1] if "/" in name else ""

        for reference in references:
            mine = [n for n in others if arguments(n) == arguments(reference)]
            if not mine and len(references) == 1 and len(others) == 1:
                mine = others
            for ours in mine:
                a = got[ours].get("cpu_time")
                b = got[reference].get("cpu_time")
                if a is None or b is None:
                    continue
                what = "landing-marker detector %s / ArUco" % (arguments(ours) or ours)
                row(what[:58], time_text(a), time_text(b), "%.3f" % (a / b), "<= 33 ms",
                    verdict_of(a, MARKER_PERIOD_NS))
                rows += 1
    if rows == 0 and wanted("marker_"):
        row("landing-marker detector / ArUco", "not run", "", "", "<= 33 ms", "")


def main():
    results = Results(sys.argv[1])
    only = None
    if len(sys.argv) > 2 and sys.argv[2] == "--only":
        only = set(sys.argv[3:])

    def wanted(binary):
        if only is None:
            return True
        if binary == "marker_":  # the marker rows' family as a whole
            return any(name.startswith("marker_") for name in only)
        return binary in only

    row("path", "ours", "reference", "ratio", "goal", "")
    for binary, ours, reference, field, goal, what in PAIRS:
        if not wanted(binary):
            continue
        got = results.get(binary)
        a = got.get(ours, {}).get(field)
        b = got.get(reference, {}).get(field)
        goal_text = "<= %.2f" % goal if goal is not None else ""
        if a is None or b is None:
            row(what, "not run", "", "", goal_text, "")
            continue
        row(what, time_text(a), time_text(b), "%.3f" % (a / b), goal_text, verdict_of(a / b, goal))
    for binary, name, counter, goal, what in COUNTERS:
        if not wanted(binary):
            continue
        entry = results.get(binary).get(name, {})
        ratio = entry.get(counter)
        if ratio is None:
            row(what, "not run", "", "", "<= %.2f" % goal, "")
            continue
        copy = entry.get("copy_ms")
        row(what, time_text(entry["real_time"]), time_text(copy * 1e6) if copy is not None else "",
            "%.3f" % ratio, "<= %.2f" % goal, verdict_of(ratio, goal))
    for binary, name, field, floor, period, what in PERIODS:
        if not wanted(binary):
            continue
        got = results.get(binary)
        a = got.get(name, {}).get(field)
        goal_text = "<= %s" % time_text(period)
        if a is None:
            row(what, "not run", "", "", goal_text, "")
            continue
        b = got.get(floor, {}).get("cpu_time") if floor else None
        row(what, time_text(a), time_text(b) if b else "", "%.3f" % (a / b) if b else "", goal_text,
            verdict_of(a, period))
    marker_rows(results, wanted)
    if only is not None:
        in_table = {entry[0] for entry in PAIRS + COUNTERS + PERIODS}
        for binary in sorted(only):
            if binary not in in_table and not binary.startswith("marker_"):
                print("%s: no row in the table (its times are above)" % binary)


if __name__ == "__main__":
    main()

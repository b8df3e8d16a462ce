#!/usr/bin/env python3
"""Prints each project path's time over the time of the library routine doing
the same work in the same run, from the JSON files that scripts/bench.sh
writes (one per benchmark binary).

    bench_ratios.py RESULTS_DIR
"""
import json
import os
import statistics
import sys

# binary, project benchmark, reference benchmark, time field, goal (ratio at most)
PAIRS = [
    ("image_bench", "BM_ConvertFast/matrix/depth:8/w:1920/h:1080/zoom10:10",
     "BM_OpenCVFast/depth:8/w:1920/h:1080/zoom10:10", "cpu_time", 1.2),
    ("image_bench", "BM_ConvertFast/identity/depth:8/w:1920/h:1080/zoom10:10",
     "BM_OpenCVFast/depth:8/w:1920/h:1080/zoom10:10", "cpu_time", 1.0),
    ("image_bench", "BM_ConvertFast/matrix/depth:12/w:1920/h:1080/zoom10:10",
     "BM_OpenCVFast/depth:12/w:1920/h:1080/zoom10:10", "cpu_time", 1.2),
    ("image_bench", "BM_ConvertFast/identity/depth:12/w:1920/h:1080/zoom10:10",
     "BM_OpenCVFast/depth:12/w:1920/h:1080/zoom10:10", "cpu_time", 1.0),
    ("jpeg_bench", "BM_JPEGWriter/real_time", "BM_LibjpegReference/real_time", "real_time", 1.05),
    ("jpeg_bench", "BM_ORawConvert12MP/real_time", "BM_OpenCVDemosaicJpeg12MP/ea:0/real_time", "real_time", 1.0),
    ("net_device_udp_bench", "BM_NetDeviceUDP/through_loop/bytes:64/burst:16",
     "BM_RawSendtoRecvfrom/bytes:64/burst:16", "cpu_time", 1 / 0.9),
    ("net_device_udp_bench", "BM_NetDeviceUDP/through_loop/bytes:2048/burst:16",
     "BM_RawSendtoRecvfrom/bytes:2048/burst:16", "cpu_time", 1 / 0.9),
    ("ornet_packetizer_bench", "BM_PacketizerSerializeParse512",
     "BM_BareGcmEncryptDecrypt512FixedNonce", "cpu_time", 1.05),
    ("msgcodec_bench", "BM_AttitudePositionSerializeRead", "BM_AttitudePositionMemcpy", "cpu_time", 3.0),
]


def times(path):
    """The median time of every benchmark in one file, in nanoseconds."""
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    found = {}
    for run in runs:
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        name = run["run_name"]
        for field in ("cpu_time", "real_time"):
            found.setdefault((name, field), []).append(run[field] * scale[run.get("time_unit", "ns")])
    return {key: statistics.median(values) for key, values in found.items()}


def main():
    results = sys.argv[1]
    loaded = {}
    print("%-58s %12s %12s %7s %6s" % ("path", "ns", "reference", "ratio", "goal"))
    for binary, ours, reference, field, goal in PAIRS:
        path = os.path.join(results, binary + ".json")
        if binary not in loaded:
            loaded[binary] = times(path) if os.path.exists(path) else {}
        got = loaded[binary]
        a, b = got.get((ours, field)), got.get((reference, field))
        if a is None or b is None:
            print("%-58s %12s" % (ours, "not run"))
            continue
        ratio = a / b
        print("%-58s %12.0f %12.0f %7.3f %6.2f%s" % (ours, a, b, ratio, goal, "" if ratio <= goal else "  over"))


if __name__ == "__main__":
    main()

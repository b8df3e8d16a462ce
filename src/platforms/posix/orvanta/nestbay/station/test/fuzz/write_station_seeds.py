#!/usr/bin/env python3
"""Writes the station_requests target's seeds in which the motor controllers
answer: their state streams and their responses to the station's requests as
guarantor records on the station's bus, from the wire layout alone.

Independent of the C++ guarantor and message code on purpose: seeds built by
the fuzzer alone reach the controllers' replies only as far as it guesses
their records.

    write_station_seeds.py DIRECTORY

An input is a little program of the target (see station_requests_fuzz.cpp),
read from the front: an operation byte (mod 5), then its fields. Numbers are
little-endian, ranges big-endian in as few bytes as the range needs.
  0, 1  ground request  pick (id index), from-ground flag, payload (u16 range
                        length + bytes), response capacity (u16), used (u16)
  2     ground data     pick, from-ground flag, payload
  3     bus frame       kind (odd: motor controller (kind >> 1) & 7, even:
                        charger), u8 length, the frame's bytes
  4     clock step      u32 microseconds (mod 5 s), then the handlers run
The target's sequence "motors" is: home 1, move 1 1500, wait end 1,
param 2 speed=1000 accel=500, delay 200; "stop" is: disable 0.
"""
import os
import struct
import sys

# Ground record ids, as indices into the target's list.
PICK_SEQ_EXEC = 3
PICK_MOTOR_COMMAND = 5

# Guarantor record kinds.
DATA, REQUEST, RESPONSE = 0, 1, 2

# Motor-controller messages: id and packed little-endian layout.
COMMAND = (0, "<iBB")  # setpoint, motor_id, action
STATE = (1, "<iiHBBB")  # setpoint, position, flags, motor_id, action, switches
RESULT = (5, "<B")  # result

FLAG_HOME, FLAG_END = 1 << 0, 1 << 1
FAULT_OVERCURRENT, FAULT_JAM = 1 << 9, 1 << 12
ACTION_DISABLE, ACTION_MOVE, ACTION_HOME = 0, 1, 2


def message(kind, *fields):
    msg_id, layout = kind
    payload = struct.pack(layout, *fields)
    return struct.pack("<BI", msg_id, len(payload)) + payload


def record(seq, kind, body):
    return struct.pack("<IB", seq, kind) + body


def state(seq, motor_id, setpoint=0, position=0, flags=0, action=0, switches=0):
    return record(seq, DATA, message(STATE, setpoint, position, flags, motor_id, action, switches))


def result(seq, value=0):
    return record(seq, RESPONSE, message(RESULT, value))


def range16(value):
    return struct.pack(">H", value)


def step(us):
    return bytes([4]) + struct.pack("<I", us)


def motor_frame(controller, *records):
    frame = b"".join(records)
    assert len(frame) <= 255
    return bytes([3, (controller << 1) | 1, len(frame)]) + frame


def ground_request(pick, payload, capacity=512):
    return bytes([0, pick, 0]) + range16(len(payload)) + payload + range16(capacity) + range16(0)


def run_sequence(cmd_id, name):
    return ground_request(PICK_SEQ_EXEC, struct.pack("<I16s", cmd_id, name.encode()))


def motor_command(setpoint, motor_id, action):
    return ground_request(PICK_MOTOR_COMMAND, struct.pack("<iBB", setpoint, motor_id, action))


def sequence_answered():
    """Both controllers report, the sequence runs to its end: every request
    answered, the wait met by the end switch, the delay run out."""
    return b"".join([
        step(1000),
        motor_frame(1, state(1, 1, flags=FLAG_HOME)),
        motor_frame(2, state(1, 2)),
        run_sequence(7, "motors"),
        step(1000),  # home 1: request 0 to controller 1
        motor_frame(1, result(0), state(2, 1, flags=FLAG_HOME, action=ACTION_HOME)),
        step(1000),  # move 1 1500: request 1
        motor_frame(1, result(1), state(3, 1, 1500, 1500, FLAG_END, ACTION_MOVE, 0b100)),
        step(1000),  # wait end 1 holds; param 2 speed: request 0 to controller 2
        motor_frame(2, result(0)),
        step(1000),  # accel: request 1
        motor_frame(2, result(1)),
        step(1000),  # delay 200
        step(300000),
        step(1200000),  # state report and status after the run
    ])


def commands_and_faults():
    """Direct motor commands answered and refused, a controller's request
    (the station serves none), repeated and old stream records, an unknown
    record kind, two records and padding in one frame, a motor moved to
    another controller, and fault flags that fail a sequence's first step."""
    return b"".join([
        step(1000),
        motor_frame(0, state(5, 0, 10, 10)),
        motor_command(250, 0, ACTION_MOVE),
        motor_frame(0, result(0, 1)),  # the controller refuses: still answered
        motor_frame(0, state(5, 0, 250, 20)),  # repeated seq: skipped
        motor_frame(0, state(4, 0, 250, 30)),  # older seq: skipped
        motor_frame(0, state(9, 0, 250, 250, action=ACTION_MOVE) + record(1, 7, message(RESULT, 0)) + b"\0" * 7),
        motor_frame(0, record(3, REQUEST, message(COMMAND, 0, 0, ACTION_DISABLE))),
        motor_command(0, 9, ACTION_DISABLE),  # motor never heard of: refused
        motor_frame(3, state(1, 0, 0, 0)),  # motor 0 now behind controller 3
        motor_command(-40, 0, ACTION_HOME),
        motor_frame(3, result(0)),
        motor_frame(1, state(1, 1, flags=FAULT_OVERCURRENT | FAULT_JAM)),
        step(1200000),  # periodic report logs the faults
        run_sequence(8, "motors"),
        step(1000),  # home 1 refused by the fault flags: the stop sequence loads
        step(1000),  # disable 0: request 1 to controller 3
        motor_frame(3, result(1)),
        step(1000),
        step(1200000),
    ])


def sequence_unanswered():
    """The controller reports but never answers: the request is resent, then
    fails; the stop sequence's request fails too, and a late response to the
    forgotten request is ignored."""
    out = [
        step(1000),
        motor_frame(1, state(1, 1)),
        motor_frame(2, state(1, 2)),
        motor_frame(0, state(1, 0)),
        run_sequence(9, "motors"),
        step(1000),  # home 1: request 0
    ]
    out += [step(25000)] * 7  # five resends, then the failure; stop: disable 0
    out += [step(25000)] * 7
    out += [motor_frame(1, result(0)), motor_frame(0, result(0)), step(1200000)]
    return b"".join(out)


SEEDS = {
    "motors_sequence_answered.bin": sequence_answered,
    "motor_commands_and_faults.bin": commands_and_faults,
    "motors_sequence_unanswered.bin": sequence_unanswered,
}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    for name, build in SEEDS.items():
        with open(os.path.join(sys.argv[1], name), "wb") as out:
            out.write(build())


if __name__ == "__main__":
    main()

"""The demo's tour of a vask server of this library (vask_demo_server): its counter, setpoint,
device listing, alarms and histories. Each step returns what it showed, so that the tests can
hold the server to it; tour() runs them in order and reports a failing step's code and text
instead of stopping."""

import time

import pykavro

SETPOINT = 42.5
ABOVE_LIMIT = 150.0  # the server's watch row alarms above 100
ALARM_WAIT_SECONDS = 5.0
HISTORY_WAIT_SECONDS = 1.0
MODULE_PROPERTIES = ("COUNTER", "SETPOINT", "WAVE", "TEXT")


def read(device, prop):
    return pykavro.read(f"{device}/{prop}")["data"]


def read_values(device):
    """The counter, the setpoint, the float array and the text."""
    return {prop: read(device, prop) for prop in MODULE_PROPERTIES}


def write_setpoint(device, value):
    """The setpoint read back after the write."""
    pykavro.write(f"{device}/SETPOINT", value)
    return read(device, "SETPOINT")


def list_properties(device):
    return pykavro.names(f"{device}/*")


def counter_twice(device, pause=0.3):
    """Two reads of the counter, pause seconds apart."""
    first = read(device, "COUNTER")
    time.sleep(pause)
    return first, read(device, "COUNTER")


def alarms_after_limit(device, wait=ALARM_WAIT_SECONDS):
    """Writes the setpoint above the watch row's limit and waits for the server's alarm
    survey to count it: "NALARMS" then (the number of alarms, the latest alarm's time, the
    highest severity, the alarms at that time and at that severity)."""
    pykavro.write(f"{device}/SETPOINT", ABOVE_LIMIT)
    deadline = time.monotonic() + wait
    counts = read(device, "NALARMS")
    while counts[0] < 1 and time.monotonic() < deadline:
        time.sleep(0.2)
        counts = read(device, "NALARMS")
    return list(counts)


def histories(device):
    return read(device, "HISTORIES")


def counter_summary(device):
    time.sleep(HISTORY_WAIT_SECONDS)
    return read(device, "COUNTER.RBSUMMARY")


def attempt(action, *args):
    """The step's result, or None after printing the server's code and text."""
    try:
        return action(*args)
    except pykavro.KavroException as error:
        print(f"  failed: KavroException{error.args}")
        return None


def step(title):
    print(f"\n== {title}")


def tour(device, first_step=1):
    n = first_step
    step(f"{n}. A vask server of this library ({device}): a counter, a setpoint, a float array, a text")
    values = attempt(read_values, device)
    for prop, value in (values or {}).items():
        print(f"  {prop:8} {value!r}")

    step(f"{n + 1}. The setpoint is written and read back")
    print(f"  pykavro.write('.../SETPOINT', {SETPOINT}), then read: {attempt(write_setpoint, device, SETPOINT)}")

    step(f"{n + 2}. names() lists the device's properties with their descriptions")
    for name in attempt(list_properties, device) or []:
        print(f"  {name}")

    step(f"{n + 3}. The counter rises every 100 ms")
    counts = attempt(counter_twice, device)
    if counts is not None:
        print(f"  COUNTER {counts[0]}, then {counts[1]}")

    step(f"{n + 4}. A setpoint above the limit of the watch row raises an alarm")
    alarms = attempt(alarms_after_limit, device)
    if alarms is not None:
        count, latest, severity = alarms[:3]
        print(f"  pykavro.write('.../SETPOINT', {ABOVE_LIMIT}): NALARMS {alarms}: {count} alarm(s), "
              f"the latest at {time.ctime(latest)}, highest severity {severity}")

    step(f"{n + 5}. The server keeps a history of the counter and the setpoint")
    print("  HISTORIES, the history records:")
    listed = attempt(histories, device)
    if listed is not None:
        print(f"  {listed!r}")
    print("  COUNTER.RBSUMMARY, the counter's history in summary:")
    summary = attempt(counter_summary, device)
    if summary is not None:
        print(f"  {summary!r}")

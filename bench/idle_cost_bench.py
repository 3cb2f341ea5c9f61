"""The processor time that the library costs a process that waits: a process that imported
pykavro and made no vask call, one that made one synchronous vask read and holds nothing open,
and one that keeps 10 vask TIMER subscriptions of 1 s (vask_idle_subscriber: the same client
state as after the import, its links attached through the vask client), against a bare Python
process that waits the same time.

Usage: /usr/bin/python3 bench/idle_cost_bench.py BUILD_DIR

The subscriptions and the read go to the engine test server (vask_test_server) on the
loopback, found through a vask home of the run's own. Every side is a process of its own that
is ready (imported, read, subscribed and delivered to) before it is measured; then each round
measures all sides over the same window of wall time, so that whatever else the machine does
falls on every side alike: the processor time of all the process's threads (schedstat) per
second of the window, and its voluntary context switches (wake-ups) per second. The medians and
spreads of the rounds are printed, each side's excess over the bare process (which spends next
to nothing while it waits, so that a ratio to it would mean nothing), the deliveries per
second that the subscriptions got (10 when they are alive), and per side the threads with their
share. Targets: at most 0.5 ms/s after the import and after the read, at most 2 ms/s with the
10 subscriptions. The exit status is 1 when a target is missed.
"""

import glob
import os
import statistics
import subprocess
import sys
import tempfile
import time

from bench_common import COMPARISONS, figures, process_counts, spread, stop, use_private_vask_home, verdict

WINDOW_SECONDS = 10.0
SUBSCRIPTIONS = 10
INTERVAL_MS = 1000
INT32 = 515
VALUE = 7
PROPERTY = "VALUE"
SERVER = "/CTX/ENG"
TARGETS_MS_PER_S = {"import": 0.5, "read": 0.5, "subscribed": 2.0}

# A Python side: the bare process, or one that imports pykavro (and reads once).
PYTHON_SIDE = r"""
import sys
case = sys.argv[1]
if case != "bare":
    sys.path.insert(0, sys.argv[2])
    import pykavro
    if case == "read" and pykavro.read(sys.argv[3])["data"] != int(sys.argv[4]):
        sys.exit("the read gave another value")
print("ok", flush=True)
sys.stdin.read()
"""


def start_side(arguments):
    process = subprocess.Popen(arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if process.stdout.readline().strip() != "ok":
        process.kill()
        sys.exit(f"{' '.join(arguments[:2])} did not get ready")
    return process


def threads_of(pid):
    """Per thread name: processor ns and voluntary context switches (threads of one name
    summed)."""
    result = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(os.path.join(task, "comm")) as comm:
                name = comm.read().strip()
            with open(os.path.join(task, "schedstat")) as schedstat:
                ns = int(schedstat.read().split()[0])
            with open(os.path.join(task, "status")) as status:
                switches = next(int(line.split()[1]) for line in status
                                if line.startswith("voluntary_ctxt_switches:"))
        except (OSError, IndexError, ValueError, StopIteration):
            continue  # a thread that ended meanwhile
        ns_before, switches_before = result.get(name, (0, 0))
        result[name] = (ns_before + ns, switches_before + switches)
    return result


def deliveries(subscriber):
    subscriber.stdin.write("count\n")
    subscriber.stdin.flush()
    return int(subscriber.stdout.readline())


def main(build_dir):
    source_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sys.path.insert(0, os.path.join(source_dir, "tests", "python"))
    import vask_front_end

    python_dir = os.path.join(build_dir, "python")
    address = f"vask:{SERVER}/DEV0/{PROPERTY}"
    with tempfile.TemporaryDirectory(prefix="vask-idle-bench.") as root:
        home = use_private_vask_home(root)
        engine = vask_front_end.start_engine(os.path.join(build_dir, "tests", "vask_test_server"), home,
                                             [f"{PROPERTY}:1:{INT32}:1:idle value"])
        if engine is None:
            sys.exit("vask_test_server did not start")
        sides = {}
        try:
            engine.values(PROPERTY, INT32, VALUE.to_bytes(4, "little"))
            python = [sys.executable, "-c", PYTHON_SIDE]
            sides["bare"] = start_side(python + ["bare"])
            sides["import"] = start_side(python + ["import", python_dir])
            sides["read"] = start_side(python + ["read", python_dir, address, str(VALUE)])
            sides["subscribed"] = start_side([os.path.join(build_dir, "bench", "vask_idle_subscriber"), SERVER,
                                              PROPERTY, str(SUBSCRIPTIONS), str(INTERVAL_MS)])
            rows = {name: [] for name in sides}
            rates = []
            threads_before = {name: threads_of(p.pid) for name, p in sides.items()}
            began = time.monotonic()
            for _ in range(COMPARISONS):
                delivered = deliveries(sides["subscribed"])
                before = {name: process_counts(p.pid) for name, p in sides.items()}
                start = time.monotonic()
                time.sleep(WINDOW_SECONDS)
                after = {name: process_counts(p.pid) for name, p in sides.items()}
                seconds = time.monotonic() - start
                rates.append((deliveries(sides["subscribed"]) - delivered) / seconds)
                for name in sides:
                    rows[name].append(((after[name].cpu_us - before[name].cpu_us) / 1000.0 / seconds,
                                       (after[name].voluntary - before[name].voluntary) / seconds))
            threads_after = {name: threads_of(p.pid) for name, p in sides.items()}
            span = time.monotonic() - began
        finally:
            for process in sides.values():
                stop(process)
            engine.stop()

    labels = {"bare": "bare Python process", "import": "import pykavro", "read": "one vask read",
              "subscribed": f"{SUBSCRIPTIONS} subscriptions of {INTERVAL_MS} ms"}
    bare = [ms for ms, _ in rows["bare"]]
    verdicts = []
    for name, row in rows.items():
        ms = [m for m, _ in row]
        print(f"{labels[name]:28s} {figures(ms, ' ms/s', 3)}")
        print(f"{'':28s} wake-ups {spread([w for _, w in row], '/s', 1)}")
        if name != "bare":
            # A waiting bare process spends nothing: a ratio to it would divide by 0.
            print(f"{'':28s} above the bare process {spread([m - b for m, b in zip(ms, bare)], ' ms/s', 3)}")
        if name in TARGETS_MS_PER_S:
            target = TARGETS_MS_PER_S[name]
            result = verdict(statistics.median(ms) <= target)
            verdicts.append(result)
            print(f"{'':28s} target: at most {target:g} ms/s -> {result}")
    print(f"{'deliveries':28s} {spread(rates, '/s', 1)} (the subscriptions' updates)")
    for name in sides:
        before, after = threads_before[name], threads_after[name]
        shares = ", ".join(f"{thread} {(ns - before.get(thread, (0, 0))[0]) / 1e6 / span:.3f} ms/s "
                           f"{(switches - before.get(thread, (0, 0))[1]) / span:.1f}/s"
                           for thread, (ns, switches) in sorted(after.items()))
        print(f"threads, {labels[name]}: {shares}")
    return 0 if all(v == "met" for v in verdicts) else 1


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))

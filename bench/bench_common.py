"""What the benchmark scripts share: their peers and C++ sides, and the summary of
interleaved comparisons (median and spread, never one number)."""

import os
import resource
import statistics
import subprocess
import sys
import time

# Each script compares its sides this many times, taking turns.
COMPARISONS = 9


def start_replay_peer(build_dir, prop):
    """A kavro_replay_peer answering every read with the prepared reply of prop; its port."""
    peer = subprocess.Popen([os.path.join(build_dir, "bench/kavro_replay_peer"), prop],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = peer.stdout.readline().strip()
    if not port.isdigit():
        peer.kill()
        sys.exit(f"kavro_replay_peer {prop} did not start")
    return peer, port


def stop(process):
    """Closing standard input ends the peers and the C++ sides."""
    process.stdin.close()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class CppSide:
    """A read_client in mode "raw" or "eqcall"; run() gives (us per call, voluntary and
    involuntary context switches per call)."""

    def __init__(self, build_dir, mode, port, path):
        self.process = subprocess.Popen(
            [os.path.join(build_dir, "bench/read_client"), mode, port, path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ok":
            sys.exit(f"read_client {mode} could not read {path}")

    def run(self, calls):
        self.process.stdin.write(f"run {calls}\n")
        self.process.stdin.flush()
        fields = self.process.stdout.readline().split()
        if len(fields) != 3:
            sys.exit("read_client failed")
        return tuple(float(f) for f in fields)

    def stop(self):
        stop(self.process)


def python_side(read, calls):
    """Times calls of read() in this process: (us per call, voluntary and involuntary
    context switches per call, all threads of the process)."""
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter_ns()
    for _ in range(calls):
        read()
    took = (time.perf_counter_ns() - start) / 1000.0 / calls
    after = resource.getrusage(resource.RUSAGE_SELF)
    return (took, (after.ru_nvcsw - before.ru_nvcsw) / calls, (after.ru_nivcsw - before.ru_nivcsw) / calls)


def interleaved(sides, rounds=COMPARISONS):
    """Runs each side once per round, the starting side moving on each round so that no side
    always runs first; gives each side's list of results."""
    names = list(sides)
    results = {name: [] for name in names}
    for r in range(rounds):
        for k in range(len(names)):
            name = names[(r + k) % len(names)]
            results[name].append(sides[name]())
    return results


def spread(values, unit="", digits=2):
    """'median M (min A .. max B)' of a list of numbers."""
    return (f"median {statistics.median(values):.{digits}f}{unit} "
            f"(min {min(values):.{digits}f} .. max {max(values):.{digits}f}{unit}, n={len(values)})")


def verdict(met):
    return "met" if met else "MISSED"

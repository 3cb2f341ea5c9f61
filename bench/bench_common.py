"""What the benchmark scripts share: their peers and C++ sides, and the summary of
interleaved comparisons (median and spread, never one number)."""

import collections
import glob
import os
import resource
import statistics
import subprocess
import sys
import time

# Each script compares its sides this many times, taking turns.
COMPARISONS = 9


def use_private_vask_home(root):
    """The vask client of the processes started from now on (pykavro's starts as the module
    loads) is stand-alone and keeps its files under root: its home, which it returns."""
    for sub in ("home", "cache", "fec"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    os.environ.update(VASK_STANDALONE="TRUE", FEC_ADDRESS="127.0.0.1",
                      VASK_HOME=os.path.join(root, "home") + "/", VASK_CACHE=os.path.join(root, "cache"),
                      FEC_HOME=os.path.join(root, "fec") + "/")
    for name in ("VASK_ENS", "CONTROLENS"):
        os.environ.pop(name, None)
    return os.environ["VASK_HOME"]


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


# One batch of calls of a side, per call: the mean time, the calling process's voluntary and
# involuntary context switches and processor time; `server`, when a server process was
# watched, the same counts of that process (a Counts); `median_us`, the median time of one
# call, which a stray slow call of the batch leaves as it is.
Batch = collections.namedtuple("Batch", "us voluntary involuntary cpu_us server median_us", defaults=(None, None))
Counts = collections.namedtuple("Counts", "cpu_us voluntary involuntary")


def process_counts(pid):
    """Processor time (us, summed over the threads from schedstat, exact where the tick-based
    times of another process count whole ticks) and context switches of any process."""
    cpu_ns = voluntary = involuntary = 0
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(os.path.join(task, "schedstat")) as schedstat:
                cpu_ns += int(schedstat.read().split()[0])
            with open(os.path.join(task, "status")) as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches:"):
                        voluntary += int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        involuntary += int(line.split()[1])
        except (OSError, IndexError, ValueError):
            pass  # a thread that ended meanwhile
    return Counts(cpu_ns / 1000.0, voluntary, involuntary)


def watching(pid, batch, calls):
    """Runs batch() (giving a Batch) and adds the counts per call of the server process pid."""
    before = process_counts(pid)
    result = batch()
    after = process_counts(pid)
    return result._replace(server=Counts(*((a - b) / calls for a, b in zip(after, before))))


class CppSide:
    """A read_client in mode "raw", "eqcall" or "udp"; run() gives a Batch."""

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
        if len(fields) != 5:
            sys.exit("read_client failed")
        us, voluntary, involuntary, cpu_us, median_us = (float(f) for f in fields)
        return Batch(us, voluntary, involuntary, cpu_us, median_us=median_us)

    def stop(self):
        stop(self.process)


def python_side(read, calls):
    """Times calls of read() in this process: a Batch (the counts of all threads of the
    process)."""
    clock = time.perf_counter_ns
    each = [0] * calls
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = last = clock()
    for i in range(calls):
        read()
        now = clock()
        each[i] = now - last
        last = now
    took = (last - start) / 1000.0 / calls
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu_us = (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) * 1e6
    return Batch(took, (after.ru_nvcsw - before.ru_nvcsw) / calls, (after.ru_nivcsw - before.ru_nivcsw) / calls,
                 cpu_us / calls, median_us=statistics.median(each) / 1000.0)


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


def usable(values):
    """A side's figures are a result only when none is negative and their spread (max - min)
    stays within 3 x their median."""
    return min(values) >= 0 and max(values) - min(values) <= 3 * statistics.median(values)


def figures(values, unit="", digits=2):
    """spread(), marked when the figures are no result."""
    text = spread(values, unit, digits)
    return text if usable(values) else text + " UNUSABLE (negative or spread over 3 x median)"


def verdict(met):
    return "met" if met else "MISSED"

"""The first one-time read of a fresh C++ process (bench/vask_first_read), of a property of the
engine test server on loopback: the time of the call, its client's start included, once per
process. A short-lived program that reads one value pays this, not the cost of a warm call.

Usage: /usr/bin/python3 bench/first_read_bench.py BUILD_DIR [OTHER_FIRST_READ_PROGRAM ...]

With other vask_first_read programs (e.g. of an older tree), the programs take turns, one fresh
process each, the first program moving on each round, against the same server (of BUILD_DIR),
so that the machine's drift falls on all of them alike. Printed per program: the median, the
quartiles and the spread of the first calls in ms, and each other program's median over the
first's. Information only: no target.
"""

import os
import statistics
import subprocess
import sys
import tempfile

from bench_common import use_private_vask_home

ROUNDS = int(os.environ.get("FIRST_READ_ROUNDS", "201"))
DEVICE = "/CTX/ENG/DEV1"
PROPERTY = "ECHO"
ECHO = 4711  # what the engine test server's ECHO answers until written


def first_read(program):
    """The first call's time of one fresh process, in ms."""
    done = subprocess.run([program, DEVICE, PROPERTY], capture_output=True, text=True, timeout=30)
    fields = done.stdout.split()
    if done.returncode != 0 or len(fields) != 2 or int(fields[1]) != ECHO:
        sys.exit(f"{program}: {done.stdout.strip()} {done.stderr.strip()}")
    return int(fields[0]) / 1000.0


def main(build_dir, others):
    source_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sys.path.insert(0, os.path.join(source_dir, "tests", "python"))
    import vask_front_end

    programs = [os.path.join(build_dir, "bench", "vask_first_read")] + others
    with tempfile.TemporaryDirectory(prefix="vask-bench.") as root:
        home = use_private_vask_home(root)
        engine = vask_front_end.start_engine(os.path.join(build_dir, "tests", "vask_test_server"), home,
                                             ["ECHO:1:515:3"])
        if engine is None:
            sys.exit("vask_test_server did not start")
        try:
            for program in programs:  # the server's own first answers, and each program once
                first_read(program)
            times = {program: [] for program in programs}
            for round_ in range(ROUNDS):
                shift = round_ % len(programs)
                for program in programs[shift:] + programs[:shift]:
                    times[program].append(first_read(program))
        finally:
            engine.stop()
    first = statistics.median(times[programs[0]])
    for program in programs:
        quartiles = statistics.quantiles(times[program], n=4)
        median = statistics.median(times[program])
        print(f"{program}: first call median {median:.3f} ms, quartiles {quartiles[0]:.3f}-{quartiles[2]:.3f}, "
              f"range {min(times[program]):.3f}-{max(times[program]):.3f} ms over {ROUNDS} processes; "
              f"{median / first:.3f} x the first program's median")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2:])

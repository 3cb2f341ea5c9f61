#!/usr/bin/env python3
"""Counts how often a restarted subscriber process takes a dead one's delivery as its own.

A by-hand measurement, not a test: run it inside scripts/isolate (it starts a test server on
loopback and many subscriber processes). Subscribers take the first free client port, so with
ALIVE of them alive at a time, each new one takes the port the one killed just before left,
while the server may still send the dead one's link under the same link id and start second.

  scripts/isolate --private build/churn-state -- /usr/bin/python3 bench/restart_churn.py \
      --build build --total 1000 --alive 32 --cpu 5
  ... --alive 1 --total 160 --life 0.3            (one after another, each living 0.3 s)
  ... --pid-namespace                             (each subscriber process 1 of its own)

Each subscriber i subscribes TIMER (--interval ms) to DEV(i mod 100), whose value is 1000 + the
device number. Without --life it is killed right after its first delivery of status 0; with
--life it is killed that many seconds after it started. Printed: the subscribers whose first
value of status 0 was not their own device's, and a summary line.
"""
import argparse
import os
import selectors
import signal
import struct
import subprocess
import sys
import tempfile
import time

DEVICES = 100
INT32 = 515
TIMER = 3


def value_of(device):
    return 1000 + device


def start_server(build, cpu, home):
    server = os.path.abspath(os.path.join(build, "tests", "vask_test_server"))
    command = ["taskset", "-c", str(cpu), server, "--property", "VALUE:1:515:1", "--devices", str(DEVICES)]
    # Its module's files and its log go to its working directory: the home, not the checkout.
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1, cwd=home)
    first = process.stdout.readline().strip()
    if not first.startswith("offset "):
        sys.exit("server did not start: " + first)
    data = b"".join(struct.pack("<i", value_of(k)) for k in range(DEVICES))
    process.stdin.write("values VALUE %d 0 %s\n" % (INT32, data.hex()))
    process.stdin.flush()
    answer = process.stdout.readline().strip()
    if answer != "ok":
        sys.exit("server refused the values: " + answer)
    return process, int(first.split()[1])


def lead_clients(home, offset):
    os.makedirs(os.path.join(home, "cache"), exist_ok=True)
    with open(os.path.join(home, "eqpdbase.csv"), "w") as f:
        f.write("NAME,FEC_NAME,EQP_MODULE,CONTEXT,SUBSYSTEM\nTSTSRV,TSTFEC,TSTEQM,TEST,\n")
    with open(os.path.join(home, "fecaddr.csv"), "w") as f:
        f.write("FEC_NAME,IP_ADDR,PORT_OFFSET,VASK_PROTOCOL,MCAST_RULES\nTSTFEC,127.0.0.1,%d,7,MODERN\n" % offset)
    os.environ.update({"VASK_HOME": home + "/", "VASK_CACHE": os.path.join(home, "cache"),
                       "VASK_STANDALONE": "TRUE", "FEC_ADDRESS": "127.0.0.1"})
    os.environ.pop("VASK_ENS", None)


def descendants(pid):
    """The process and its children's children (unshare's child runs the subscriber)."""
    found = [pid]
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            for child in f.read().split():
                found += descendants(int(child))
    except OSError:
        pass
    return found


def udp_ports(pid):
    """The local UDP ports of the sockets of the process and its descendants (empty when gone)."""
    inodes = set()
    for process in descendants(pid):
        try:
            for fd in os.listdir("/proc/%d/fd" % process):
                link = os.readlink("/proc/%d/fd/%s" % (process, fd))
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
        except OSError:
            pass
    ports = []
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                cols = row.split()
                if cols[9] in inodes:
                    ports.append(int(cols[1].split(":")[-1], 16))
    return sorted(ports)


class Subscriber:
    def __init__(self, index, args):
        self.index = index
        self.device = index % DEVICES
        program = os.path.join(args.build, "tests", "vask_test_subscriber")
        command = [program, "DEV%d" % self.device, "VALUE", str(TIMER), str(args.interval)]
        if args.pid_namespace:
            command = ["unshare", "--pid", "--fork", "--kill-child"] + command
        self.process = subprocess.Popen(["taskset", "-c", str(args.cpu)] + command,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.started = time.monotonic()
        self.buffer = b""
        self.lines = []
        self.first_own_status = None  # the first value of status 0
        self.killed = False
        self.ports = []
        self.before = None  # the subscriber that had its client port before it

    def take(self, data, args):
        self.buffer += data
        while b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            line = line.decode(errors="replace")
            self.lines.append(line)
            if line.startswith("attached"):
                self.ports = udp_ports(self.process.pid)
            parts = line.split()
            if len(parts) == 4 and parts[0] == "value" and parts[3] == "0" and self.first_own_status is None:
                self.first_own_status = int(parts[1])
                if args.life is None:
                    self.kill()

    def kill(self):
        if not self.killed:
            self.killed = True
            try:
                self.process.kill()
            except ProcessLookupError:
                pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--total", type=int, default=1000)
    parser.add_argument("--alive", type=int, default=32)
    parser.add_argument("--cpu", type=int, default=5)
    parser.add_argument("--interval", type=int, default=100)
    parser.add_argument("--life", type=float, default=None)
    parser.add_argument("--limit", type=float, default=10.0, help="seconds before a silent subscriber is killed")
    parser.add_argument("--pid-namespace", action="store_true")
    parser.add_argument("--label", default="")
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="churn-home-")
    server, offset = start_server(args.build, args.cpu, home)
    lead_clients(home, offset)

    selector = selectors.DefaultSelector()
    begun = time.monotonic()
    started = 0
    alive = 0
    wrong, silent, done = [], [], 0
    reused = 0
    last_port_owner = {}
    while done < args.total:
        while alive < args.alive and started < args.total:
            s = Subscriber(started, args)
            os.set_blocking(s.process.stdout.fileno(), False)
            selector.register(s.process.stdout, selectors.EVENT_READ, s)
            started += 1
            alive += 1
        now = time.monotonic()
        for key in selector.get_map().values():
            s = key.data
            if args.life is not None and now - s.started >= args.life:
                s.kill()
            elif now - s.started >= args.limit:
                s.kill()
        for key, _ in selector.select(timeout=0.02):
            s = key.data
            data = s.process.stdout.read()
            if data:
                s.take(data, args)
                continue
            # The end of its output: it has ended (its port is free once it is reaped).
            selector.unregister(s.process.stdout)
            s.process.stdout.close()
            s.kill()
            s.process.wait()
            try:
                s.process.stdin.close()
            except BrokenPipeError:
                pass
            alive -= 1
            done += 1
            # The client port (the first free one from 8050); the others are fixed, shared ones.
            for port in (p for p in s.ports if 8050 <= p < 9000):
                if port in last_port_owner:
                    reused += 1
                s.before = last_port_owner.get(port)
                last_port_owner[port] = s.index
            if s.first_own_status is None:
                silent.append(s)
            elif s.first_own_status != value_of(s.device):
                wrong.append(s)
    wall = time.monotonic() - begun
    for s in wrong:
        print("wrong: #%d DEV%d ports %s (before: #%s) got %d first: %s" %
              (s.index, s.device, s.ports, s.before, s.first_own_status, " | ".join(s.lines[:4])))
    for s in silent[:5]:
        print("no status-0 value: #%d DEV%d %s" % (s.index, s.device, " | ".join(s.lines[:4])))
    print("RESULT %s wrong %d of %d, without a status-0 value %d, port reused %d, alive %d, life %s, "
          "pidns %s, wall %.1f s" % (args.label, len(wrong), args.total, len(silent), reused, args.alive,
                                     args.life, args.pid_namespace, wall))
    server.stdin.write("quit\n")
    server.stdin.flush()
    try:
        server.wait(timeout=3)
    except subprocess.TimeoutExpired:
        server.kill()


if __name__ == "__main__":
    main()

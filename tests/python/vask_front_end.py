"""The engine test server (vask_test_server) and the vask test front end (vask_test_fec), each a
process steered over its standard input, and the vask home that leads a client to them: server
ENG on the engine, SRV on the front end, both of context CTX. Imports no pykavro: the home
must be written before the module's vask client starts."""

import os
import struct
import subprocess

START_SECONDS = 10
INT16 = 513 - 512
STRUCT = 519 - 512


def hex_text(text):
    return text.encode().hex() if text else "-"


def property_record(prop, description, fmt, count, range_max=0.0, units=""):
    """A 432-byte "PRPQSr4" property-query record, laid out field by field."""
    record = bytearray(432)
    struct.pack_into("<64s64s", record, 0, prop.encode(), description.encode())
    struct.pack_into("<i", record, 376, count)
    record[392] = fmt - 512
    struct.pack_into("<16sff", record, 396, units.encode(), 0.0, range_max)
    return bytes(record)


class Peer:
    """A peer program steered by command lines, each answered by one line."""

    def __init__(self, process, offset):
        self.process = process
        self.offset = offset

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=START_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class FrontEnd(Peer):
    """A running vask_test_fec and its answer table."""

    def command(self, line):
        reply = self.ask(line)
        assert reply == "ok", reply

    def answer(self, prop, fmt, elements, data):
        self.command(f"set - {hex_text(prop)} {fmt} {elements} 0 {data.hex()} - 0 0 0")

    def properties(self, *records):
        """The property-query table: its count and its records."""
        self.answer("NPROPERTIES", INT16, 1, struct.pack("<h", len(records)))
        data = b"".join(property_record(*r) for r in records)
        self.answer("PROPERTIES", STRUCT, len(data), data)

    def records(self):
        """The raw bytes of every request received so far."""
        self.process.stdin.write("records\n")
        self.process.stdin.flush()
        raw = []
        for line in iter(self.process.stdout.readline, ""):
            fields = line.split()
            if fields == ["end"]:
                return raw
            raw.append(bytes.fromhex(fields[2]))
        raise AssertionError("the front end ended")


class EngineServer(Peer):
    """A running vask_test_server: a server of this library with one module, answering from
    its registry what a server says about itself."""


def write_home(home, fecs):
    """The vask home that leads the client to the servers: (server, FEC name, port offset)."""
    os.makedirs(os.path.join(home, "cache"), exist_ok=True)
    with open(os.path.join(home, "eqpdbase.csv"), "w", encoding="ascii") as eqp:
        eqp.write("NAME,FEC_NAME,EQP_MODULE,CONTEXT,SUBSYSTEM\n")
        for server, fec_name, _ in fecs:
            eqp.write(f"{server},{fec_name},TSTEQM,CTX,\n")
    with open(os.path.join(home, "fecaddr.csv"), "w", encoding="ascii") as fec:
        fec.write("FEC_NAME,IP_ADDR,PORT_OFFSET,VASK_PROTOCOL\n")
        for _, fec_name, offset in fecs:
            fec.write(f"{fec_name},127.0.0.1,{offset},7\n")


def start_program(arguments):
    """A peer program and the port offset it prints first; None when it did not start."""
    process = subprocess.Popen(arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    first = process.stdout.readline().split()
    if len(first) != 2 or first[0] != "offset":
        process.kill()
        process.wait()
        return None
    return process, int(first[1])


def start(fec_program, server_program, home, properties):
    """Starts the front end and the engine test server with its properties (NAME:COUNT:FORMAT:
    ACCESS[:DESCRIPTION]) and writes the vask home for both; None for one that did not start."""
    started = start_program([fec_program])
    arguments = [server_program, "--name", "TSTFEC"]
    for prop in properties:
        arguments += ["--property", prop]
    served = start_program(arguments)
    front_end = FrontEnd(*started) if started else None
    engine = EngineServer(*served) if served else None
    if front_end and engine:
        write_home(home, [("SRV", "TESTFEC", front_end.offset), ("ENG", "TSTFEC", engine.offset)])
    return front_end, engine

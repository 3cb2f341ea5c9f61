"""A first tour of pykavro against a local kavro server and a vask front end.

Usage: demo.py kavrozmq://127.0.0.1:PORT/FACILITY/DEVICE/LOCATION [vask:/CONTEXT/SERVER/DEVICE
               [vask:/CONTEXT/SERVER/DEVICE]]

scripts/demo starts the local test server (kavro_rep_peer), the engine test server (whose ECHO
keeps one INT32 per device) and the demo's vask server (vask_demo_server: a counter, a setpoint
with an alarm limit, histories; see vask_tour.py) and runs this program with the kavro device
and the two vask devices as its arguments.
"""

import sys

import pykavro
import vask_tour


step = vask_tour.step


def describe(result):
    return (f"data={result['data']!r}  type={result['type']}  "
            f"timestamp={result['timestamp']:.6f}  macropulse={result['macropulse']}")


def main(device, vask_device=None, demo_device=None):
    print(f"pykavro {pykavro.__version__} (client library {pykavro.__LIBNO__})")
    print(f"Every address below is {device}/PROPERTY; the server answers over ZeroMQ.")

    step("1. read() returns a dictionary: the value, its type, time stamp and event number")
    result = pykavro.read(f"{device}/INT")
    print(f"  pykavro.read('.../INT') ->\n  {result}")
    for prop in ("DOUBLE", "ULONG", "BOOL"):
        print(f"  {prop:7} {describe(pykavro.read(f'{device}/{prop}'))}")

    step("2. Texts come back as str, small records as lists")
    for prop in ("STRING", "IFFF"):
        print(f"  {prop:7} {describe(pykavro.read(f'{device}/{prop}'))}")

    step("3. write() checks the value against the property's type, then sends it")
    address = f"{device}/DOUBLE"
    print(f"  before: {pykavro.read(address)['data']}")
    pykavro.write(address, 21.5)
    print("  pykavro.write('.../DOUBLE', 21.5)")
    print(f"  after:  {pykavro.read(address)['data']}")
    pykavro.write(f"{device}/INT", 7.9)
    print(f"  pykavro.write('.../INT', 7.9) truncates toward zero: "
          f"{pykavro.read(f'{device}/INT')['data']}")

    step("4. names() lists what a device offers")
    print(f"  {pykavro.names(f'{device}/*')}")

    step("5. The server's errors arrive as KavroException with a code and a message")
    try:
        pykavro.read(f"{device}/NO_SUCH_PROPERTY")
    except pykavro.KavroException as error:
        print(f"  pykavro.read('.../NO_SUCH_PROPERTY') raised KavroException{error.args}")

    step("6. Wrong arguments raise PyKavroException before anything is sent")
    try:
        pykavro.read(f"{device}/INT", macropulse="soon")
    except pykavro.PyKavroException as error:
        print(f"  pykavro.read('.../INT', macropulse='soon') raised PyKavroException{error.args}")
    try:
        pykavro.write(f"{device}/STRING", "x" * 200)
    except pykavro.PyKavroException as error:
        print(f"  a 200-character text for a STRING property raised PyKavroException{error.args}")

    if vask_device:
        step("7. vask addresses are read and written the same way, through the vask bridge")
        address = f"{vask_device}/ECHO"
        print(f"  {'ECHO':7} {describe(pykavro.read(address))}")
        pykavro.write(address, 1234)
        print(f"  pykavro.write('.../ECHO', 1234), then read: {pykavro.read(address)['data']}")

    if demo_device:
        vask_tour.tour(demo_device, first_step=8)

    print("\nDone.")


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3, 4):
        sys.exit(__doc__)
    main(*sys.argv[1:])

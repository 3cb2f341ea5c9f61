"""read(): the result dictionary of every scalar, text and record type, the request it sends,
argument errors, server errors and the event-number check."""

import math

import pytest

PEER_TIMESTAMP = 1700000000.0005      # 1700000000 s and 500 µs
PEER_MACROPULSE = 5000000000          # above 32 bits

READ_CASES = [
    ("INT", "INT", 42),
    ("BOOL", "BOOL", 1),
    ("SHORT", "SHORT", -12),
    ("USHORT", "USHORT", 65000),
    ("UINT", "UINT", 4000000000),
    ("LONG", "LONG", 5000000000),
    ("ULONG", "ULONG", 18446744073709551615),
    ("FLOAT", "FLOAT", 2.5),
    ("DOUBLE", "DOUBLE", 3.141592653589793),
    ("STRING", "STRING", "hello from the test peer"),
    ("TEXT", "TEXT",
     "A text value longer than seventy-nine characters travels as TEXT rather than as STRING."),
    ("XML", "XML", "<peer><state>ready</state></peer>"),
    ("IIII", "IIII", [1, -2, 3, -4]),
    ("IFFF", "IFFF", [7, 1.5, -2.25, 1e10]),
    # The first time is -1 on the server: times read as unsigned.
    ("TTII", "TTII", [18446744073709551615, 1700000000, 5, -6]),
    ("NULL", "NULL", None),
]


@pytest.mark.parametrize("prop, type_text, data", READ_CASES)
def test_read_returns_the_result_dictionary(pykavro, peer, prop, type_text, data):
    result = pykavro.read(peer.address(prop))
    assert list(result) == ["data", "type", "timestamp", "macropulse", "miscellaneous"]
    assert result["data"] == data
    assert type(result["data"]) is type(data)
    assert result["type"] == type_text
    assert result["miscellaneous"] == {}
    if prop != "NULL":  # the frame of a NULL value carries no header
        assert result["timestamp"] == pytest.approx(PEER_TIMESTAMP, abs=1e-7)
        assert result["macropulse"] == PEER_MACROPULSE


def test_bool_reads_as_int_not_bool(pykavro, peer):
    assert type(pykavro.read(peer.address("BOOL"))["data"]) is int


def test_a_plain_read_sends_an_empty_input(pykavro, peer):
    pykavro.read(peer.address("INT"))
    assert peer.requests() == [
        {"op": "get", "address": "TEST/PEER/LOC/INT", "type": "NULL", "value": ""}]


# Types without a row in the type map.
@pytest.mark.parametrize("prop", ["XY", "USTR", "A_THUMBNAIL"])
def test_types_without_converter_are_not_supported(pykavro, peer, prop):
    with pytest.raises(pykavro.PyKavroException) as raised:
        pykavro.read(peer.address(prop))
    assert raised.value.args == (f"{prop} type not supported yet",)


def test_a_server_error_raises_kavro_exception(pykavro, peer):
    with pytest.raises(pykavro.KavroException) as raised:
        pykavro.read(peer.address("MISSING"))
    assert raised.value.args == ({"code": 1001, "message": "no such property: MISSING"},)


def test_kavro_exception_message_is_cut_to_79_characters(pykavro, peer):
    name = "P" * 64
    with pytest.raises(pykavro.KavroException) as raised:
        pykavro.read(peer.address(name))
    assert raised.value.args[0]["message"] == ("no such property: " + name)[:79]


@pytest.mark.parametrize("kwargs, message", [
    ({"parameters": None}, "wrong parameters format"),
    ({"parameters": 5}, "wrong parameters format"),
    ({"parameters": (1, 2, 3)}, "wrong parameters size"),
    ({"parameters": [1, 2, 3, 4, 5]}, "wrong parameters size"),
    ({"parameters": (1, 2, 3.0, 4)}, "wrong parameters type"),
    ({"parameters": (True, 2, 3, 4)}, "wrong parameters type"),
    ({"parameters": (1, 2, 3, "4")}, "wrong parameters type"),
    # A str passes the sequence and size tests and fails on its elements.
    ({"parameters": "abcd"}, "wrong parameters type"),
    ({"macropulse": None}, "wrong macropulse type"),
    ({"macropulse": True}, "wrong macropulse type"),
    ({"macropulse": 1.0}, "wrong macropulse type"),
    ({"ignore_macropulse_mismatch": None}, "wrong ignore_macropulse_mismatch type"),
    ({"ignore_macropulse_mismatch": 1}, "wrong ignore_macropulse_mismatch type"),
    # The first failing check wins, in the order parameters, macropulse, ignore flag.
    ({"parameters": 5, "macropulse": None}, "wrong parameters format"),
    ({"macropulse": "1", "ignore_macropulse_mismatch": 0}, "wrong macropulse type"),
])
def test_argument_errors_send_nothing(pykavro, peer, kwargs, message):
    with pytest.raises(pykavro.PyKavroException) as raised:
        pykavro.read(peer.address("INT"), **kwargs)
    assert raised.value.args == (message,)
    assert peer.requests() == []


def test_subclasses_of_int_do_not_pass(pykavro, peer):
    class Pulse(int):
        pass
    with pytest.raises(pykavro.PyKavroException, match="^wrong macropulse type$"):
        pykavro.read(peer.address("INT"), macropulse=Pulse(3))


def test_arguments_by_position_and_keyword(pykavro, peer):
    by_position = pykavro.read(peer.address("INT"), (-1, 0, 1, 2), -1, True)
    by_keyword = pykavro.read(address=peer.address("INT"), parameters=(-1, 0, 1, 2), macropulse=-1,
                              ignore_macropulse_mismatch=True)
    assert by_position == by_keyword
    with pytest.raises(TypeError):
        pykavro.read(peer.address("INT"), unknown=1)
    with pytest.raises(TypeError):
        pykavro.read()


@pytest.mark.parametrize("kwargs, sent", [
    ({"macropulse": PEER_MACROPULSE}, f"{PEER_MACROPULSE - 2**32} -1 -1 -1"),   # low 32 bits
    ({"macropulse": -1}, "-1 -1 -1 -1"),
    ({"parameters": (PEER_MACROPULSE, 7.9, 3, -4)}, f"{PEER_MACROPULSE - 2**32} 7 3 -4"),
    ({"parameters": (-1.9, -7.9, 2**32 + 3, 4)}, "-1 -7 3 4"),
    # parameters win over macropulse.
    ({"parameters": (-5, 0, 0, 0), "macropulse": 9}, "-5 0 0 0"),
    # Out-of-range floats saturate instead of being undefined.
    ({"parameters": (-1e30, math.nan, 0, 0)}, "-2147483648 0 0 0"),
])
def test_requested_event_or_range_goes_out_as_iiii(pykavro, peer, kwargs, sent):
    pykavro.read(peer.address("INT"), **kwargs)
    (request,) = peer.requests()
    assert (request["type"], request["value"]) == ("IIII", sent)


@pytest.mark.parametrize("kwargs", [
    {"macropulse": PEER_MACROPULSE},
    {"macropulse": -1},
    {"macropulse": 7, "ignore_macropulse_mismatch": True},
    {"parameters": (float(PEER_MACROPULSE) + 0.7, 0, 0, 0)},
    {"parameters": (-3, 0, 0, 0)},
])
def test_event_number_check_passes(pykavro, peer, kwargs):
    assert pykavro.read(peer.address("INT"), **kwargs)["data"] == 42


@pytest.mark.parametrize("kwargs, difference", [
    ({"macropulse": PEER_MACROPULSE - 10}, "10"),
    ({"macropulse": PEER_MACROPULSE + 3, "ignore_macropulse_mismatch": False}, "-3"),
    ({"parameters": (PEER_MACROPULSE + 1.5, 0, 0, 0)}, "-1"),
    # A huge float saturates to the largest request.
    ({"parameters": (1e300, 0, 0, 0)}, str(PEER_MACROPULSE - (2**63 - 1))),
])
def test_event_number_mismatch_drops_the_data(pykavro, peer, kwargs, difference):
    with pytest.raises(pykavro.PyKavroException) as raised:
        pykavro.read(peer.address("INT"), **kwargs)
    assert raised.value.args == (f"macropulse mismatch: (returned - requested) = {difference}",)

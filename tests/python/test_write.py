"""write(): what the server receives for every scalar, text and record type, refusals that send
nothing, server errors, and reading a written value back."""

import math

import pytest

MAX_U64 = 2**64 - 1

# (property, data written, type the server receives, value it receives)
SCALAR_CASES = [
    ("INT", 7, "INT", "7"),
    ("INT", 3.9, "INT", "3"),
    ("INT", -3.9, "INT", "-3"),
    ("INT", True, "INT", "1"),
    ("INT", 2**32 + 5, "INT", "5"),                        # low 32 bits
    ("INT", 1e20, "INT", "2147483647"),                    # out-of-range floats saturate
    ("INT", -1e20, "INT", "-2147483648"),
    ("INT", math.nan, "INT", "0"),
    ("INT", math.inf, "INT", "2147483647"),
    ("BOOL", True, "INT", "1"),                            # a BOOL address is written as INT
    ("BOOL", 0, "INT", "0"),
    ("SHORT", 65537, "SHORT", "1"),                        # low 16 bits
    ("SHORT", 40000, "SHORT", "-25536"),
    ("SHORT", -2.7, "SHORT", "-2"),
    ("USHORT", -1, "USHORT", "65535"),
    ("USHORT", 70000.9, "USHORT", "4464"),
    ("UINT", 2**63, "UINT", "0"),
    ("UINT", -1, "UINT", "4294967295"),
    ("UINT", 4294967296.5, "UINT", "0"),
    ("LONG", MAX_U64, "LONG", "-1"),                       # wraps modulo 2^64
    ("LONG", 2**64, "LONG", "0"),
    ("LONG", -2**63, "LONG", "-9223372036854775808"),
    ("LONG", 1e30, "LONG", "9223372036854775807"),
    ("LONG", -7.5, "LONG", "-7"),
    ("ULONG", -1, "ULONG", str(MAX_U64)),
    ("ULONG", -1.0, "ULONG", str(MAX_U64)),
    ("ULONG", 2.0**63, "ULONG", str(2**63)),
    ("ULONG", 1e30, "ULONG", str(MAX_U64)),
    ("ULONG", math.nan, "ULONG", "0"),
    ("FLOAT", 1.25, "FLOAT", "1.25"),
    ("FLOAT", 3, "FLOAT", "3"),
    ("FLOAT", 0.1, "FLOAT", "0.100000001"),                # narrowed to single precision
    ("DOUBLE", 0.1, "DOUBLE", "0.10000000000000001"),
    ("DOUBLE", 2**53, "DOUBLE", "9007199254740992"),
]


@pytest.mark.parametrize("prop, data, sent_type, sent_value", SCALAR_CASES)
def test_scalar_writes(pykavro, peer, prop, data, sent_type, sent_value):
    assert pykavro.write(peer.address(prop), data) is None
    get, set_ = peer.requests()
    assert (get["op"], get["type"]) == ("get", "NULL")        # the type is learnt first
    assert set_ == {"op": "set", "address": f"TEST/PEER/LOC/{prop}", "type": sent_type,
                    "value": sent_value}


def text_of(request):
    return bytes.fromhex(request["value"]).decode("utf-8")


@pytest.mark.parametrize("prop, text, sent_type", [
    ("STRING", "short", "STRING"),
    ("STRING", "x" * 79, "STRING"),
    # 79 characters of two bytes each pass the length test and go out as TEXT.
    ("STRING", "\u00e9" * 79, "TEXT"),
    ("TEXT", "y" * 5, "STRING"),                            # the stored text type follows the size
    ("TEXT", "z" * 1000, "TEXT"),
    pytest.param("TEXT", "w" * 1048575, "TEXT", id="TEXT-1048575-characters"),
    ("XML", "<a>1</a>", "XML"),
    ("STRING", "", "STRING"),
])
def test_text_writes(pykavro, peer, prop, text, sent_type):
    pykavro.write(peer.address(prop), text)
    (set_,) = peer.sets()
    assert (set_["type"], text_of(set_)) == (sent_type, text)


@pytest.mark.parametrize("prop, data, sent_type, sent_value", [
    ("IIII", [1, -2, 2**32 + 3, True], "IIII", "1 -2 3 1"),
    ("IIII", (5, 6, 7, 8), "IIII", "5 6 7 8"),
    ("IFFF", [9, 0.5, 2, -1e-3], "IFFF", "9 0.5 2 -0.00100000005"),
    ("TTII", [-1, 2**33, 2**32 + 7, -8], "TTII", f"-1 {2**33} 7 -8"),
])
def test_record_writes(pykavro, peer, prop, data, sent_type, sent_value):
    pykavro.write(peer.address(prop), data)
    (set_,) = peer.sets()
    assert (set_["type"], set_["value"]) == (sent_type, sent_value)


@pytest.mark.parametrize("prop, data, message", [
    ("STRING", "x" * 80, "wrong input data size"),
    pytest.param("TEXT", "t" * 1048576, "wrong input data size", id="TEXT-1048576-characters"),
    # Fewer characters than the limit, but more UTF-8 bytes than a TEXT value keeps.
    pytest.param("TEXT", "\u00e9" * 600000, "wrong input data size", id="TEXT-1200000-bytes"),
    # A NUL would end the stored text early: only "ab" would go out.
    ("STRING", "ab\0cd", "wrong input data format"),
    ("TEXT", "ab\0cd" + "x" * 100, "wrong input data format"),
    ("IIII", (1, 2, 3), "wrong input data size"),
    ("IIII", [1, 2, 3, 4, 5], "wrong input data size"),
    ("IIII", 5, "wrong input data format"),
    ("IFFF", {"a": 1}, "wrong input data format"),
    ("TTII", None, "wrong input data format"),
    ("XY", [1.0, 2.0], "XY type not supported yet"),
    ("USTR", [1, 2.0, 3.0, 4, "text"], "USTR type not supported yet"),
    ("A_THUMBNAIL", [1.0], "A_THUMBNAIL type not supported yet"),
])
def test_refused_writes_send_nothing(pykavro, peer, prop, data, message):
    with pytest.raises(pykavro.PyKavroException) as raised:
        pykavro.write(peer.address(prop), data)
    assert raised.value.args == (message,)
    assert peer.sets() == []


@pytest.mark.parametrize("prop, data, error, text", [
    ("STRING", b"bytes", TypeError, "must be str, not bytes"),
    ("TEXT", 5, TypeError, "must be str, not int"),
    ("INT", "5", TypeError, None),
    ("INT", 2**63, OverflowError, None),
    ("SHORT", 2**64, OverflowError, None),
    ("FLOAT", "1.0", TypeError, None),
    ("IIII", [1, 2.5, 3, 4], TypeError, None),               # no truncation inside records
    ("TTII", [1.0, 2, 3, 4], TypeError, None),
    ("IFFF", [1, "x", 3, 4], TypeError, None),
    ("STRING", "\udc80", UnicodeEncodeError, None),          # a lone surrogate has no UTF-8 form
])
def test_conversion_errors_are_the_interpreters_and_send_nothing(pykavro, peer, prop, data, error, text):
    with pytest.raises(error) as raised:
        pykavro.write(peer.address(prop), data)
    if text is not None:
        assert str(raised.value) == text
    assert peer.sets() == []


def test_null_address_takes_anything_and_sends_nothing(pykavro, peer):
    assert pykavro.write(peer.address("NULL"), object()) is None
    assert [r["op"] for r in peer.requests()] == ["get"]


@pytest.mark.parametrize("value", [None, 1, "yes"])
def test_allow_resizing_must_be_a_bool(pykavro, peer, value):
    with pytest.raises(pykavro.PyKavroException) as raised:
        pykavro.write(peer.address("INT"), 1, allow_resizing=value)
    assert raised.value.args == ("wrong allow_resizing type",)
    assert peer.requests() == []


def test_arguments_by_keyword(pykavro, peer):
    pykavro.write(data=11, address=peer.address("INT"), allow_resizing=False)
    pykavro.write(peer.address("INT"), 12, True)
    assert [s["value"] for s in peer.sets()] == ["11", "12"]
    with pytest.raises(TypeError):
        pykavro.write(peer.address("INT"))


def test_a_missing_property_raises_kavro_exception_before_converting(pykavro, peer):
    with pytest.raises(pykavro.KavroException) as raised:
        pykavro.write(peer.address("MISSING"), "not even looked at")
    assert raised.value.args == ({"code": 1001, "message": "no such property: MISSING"},)
    assert peer.sets() == []


@pytest.mark.parametrize("prop, data, read_back", [
    ("DOUBLE", 6.5, 6.5),
    ("INT", -3.9, -3),
    ("STRING", "written", "written"),
    ("IFFF", [1, 2.5, 3.5, 4.5], [1, 2.5, 3.5, 4.5]),
])
def test_written_value_reads_back(pykavro, peer, prop, data, read_back):
    pykavro.write(peer.address(prop), data)
    assert pykavro.read(peer.address(prop))["data"] == read_back

"""names(): the property list of a device from the server, argument errors."""

import pytest

PEER_PROPERTIES = ["A_FLOAT", "A_THUMBNAIL", "A_USTR", "BOOL", "DOUBLE", "FLOAT", "IFFF", "IIII",
                   "INT", "LONG", "NULL", "SHORT", "STRING", "TEXT", "TTII", "UINT", "ULONG",
                   "USHORT", "USTR", "XML", "XY"]


def test_names_lists_the_properties_of_a_device(pykavro, peer):
    names = pykavro.names(peer.address("*"))
    assert names == PEER_PROPERTIES
    assert all(type(n) is str for n in names)
    assert [r["op"] for r in peer.requests()] == ["names"]


def test_names_of_an_empty_domain_is_an_empty_list(pykavro, peer):
    assert pykavro.names(peer.address("*", device="TEST/EMPTY/LOC")) == []


@pytest.mark.parametrize("args, error", [
    ((), TypeError),
    ((42,), TypeError),
    ((b"TEST/PEER/LOC/INT",), TypeError),
    (("a", "b"), TypeError),
    (("TEST\0PEER",), ValueError),
])
def test_names_argument_errors_are_the_interpreters(pykavro, args, error):
    with pytest.raises(error):
        pykavro.names(*args)


def test_names_takes_no_keywords(pykavro):
    with pytest.raises(TypeError):
        pykavro.names(address="TEST/PEER/LOC/INT")


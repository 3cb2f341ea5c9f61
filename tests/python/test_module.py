"""The module's attributes, functions and exception classes."""

import pytest


def test_version_attributes(pykavro):
    assert pykavro.__version__ == "3.0.7"
    assert pykavro.__LIBNO__ == "24.3.1"
    assert pykavro.__doc__.startswith("Python bindings to the KAVRO client and ZeroMQ API (")
    assert pykavro.__doc__.endswith(").")


@pytest.mark.parametrize("name, doc", [
    ("names", "Function to query names from a given KAVRO address domain."),
    ("read", "Function to read data from a given KAVRO address."),
    ("write", "Function to write data to a given KAVRO address."),
    ("connect", "Function to connect to given ZeroMQ KAVRO addresses."),
    ("getdata", "Function to get data from connected ZeroMQ KAVRO addresses."),
    ("disconnect", "Function to disconnect from connected ZeroMQ KAVRO addresses."),
])
def test_function_docstrings(pykavro, name, doc):
    assert getattr(pykavro, name).__doc__ == doc


@pytest.mark.parametrize("name, doc", [
    ("KavroException",
     "Custom KAVRO exception with dict_keys(['code', 'message']) in its first argument."),
    ("PyKavroException",
     "Custom pykavro exception with specific message in its first argument."),
])
def test_exception_classes(pykavro, name, doc):
    cls = getattr(pykavro, name)
    assert cls.__doc__ == doc
    assert cls.__module__ == "pykavro"
    assert cls.__qualname__ == name
    assert cls.__bases__ == (Exception,)


def test_the_two_exception_classes_are_distinct(pykavro):
    assert not issubclass(pykavro.KavroException, pykavro.PyKavroException)
    assert not issubclass(pykavro.PyKavroException, pykavro.KavroException)


@pytest.mark.parametrize("call", [
    lambda m: m.getdata(1),
    lambda m: m.disconnect(None),
])
def test_stream_functions_without_arguments_refuse_arguments(pykavro, call):
    with pytest.raises(TypeError):
        call(pykavro)

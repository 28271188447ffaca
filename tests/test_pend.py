"""Pend, poll and flush on the calling thread's Channel Access context."""
import pytest

import PyZirv


@pytest.fixture
def zirv(ioc):
    z = PyZirv.CyZirv()
    z.open(ioc.pv("DBL"))
    return z


WARN = ("Exception raised in PyZirv: {} \n"
        "input argument, timeout, must be a positive number!\ntimeout reset to ZIRV default: 0.4")


@pytest.mark.parametrize("call", [
    lambda z: z.ca_pend_event(0.01), lambda z: z.ca_pend_event(0),
    lambda z: z.ca_pend_io(0.5), lambda z: z.ca_poll(), lambda z: z.ca_flush_io(),
])
def test_waits_return_none(zirv, call):
    assert call(zirv) is None


@pytest.mark.parametrize("method", ["ca_pend_event", "ca_pend_io"])
def test_negative_timeout_waits_then_warns(zirv, method):
    with pytest.raises(UserWarning) as info:
        getattr(zirv, method)(-1)
    assert str(info.value) == WARN.format(f"{method}(timeout)")


@pytest.mark.parametrize("timeout, shown", [(0, "0"), (-1, "-1")])
def test_pend_io_reports_illegal_timeout(zirv, capfd, timeout, shown):
    try:
        zirv.ca_pend_io(timeout)
    except UserWarning:
        assert timeout < 0
    out = capfd.readouterr().out.splitlines()
    assert f"Illegal timeout value: {shown} for _ca_pend_io(timeout) " in out
    assert "Setting timeout to default value of 0.4 seconds" in out


def test_pend_io_with_positive_timeout_prints_nothing(zirv, capfd):
    zirv.ca_pend_io(0.2)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("call", [lambda z: z.ca_pend_event("x"), lambda z: z.ca_pend_io(None),
                                  lambda z: z.ca_pend_event(), lambda z: z.ca_poll(1)])
def test_bad_arguments(zirv, call):
    with pytest.raises(TypeError):
        call(zirv)

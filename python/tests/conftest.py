"""Shared fixtures of the Python module's tests."""

import pytest

import vantor_exchange as vx


@pytest.fixture(scope="session")
def kelvo():
    return vx.Topology.kelvo()

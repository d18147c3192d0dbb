import os
import sys

import pytest

import trel


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "t.log")


@pytest.fixture
def python():
    """The interpreter the tests run in: the one the module was built for."""
    return sys.executable


@pytest.fixture
def child_env():
    return dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(trel.__file__)))

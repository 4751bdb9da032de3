import json
import os

import pytest


@pytest.fixture
def db_path(tmp_path):
    """A directory path for a fresh database (not created yet)."""
    return str(tmp_path / "db")


def read_manifest(path):
    with open(os.path.join(path, "manifest.json"), encoding="utf-8") as f:
        return json.load(f)


def write_manifest(path, manifest):
    with open(os.path.join(path, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=2)

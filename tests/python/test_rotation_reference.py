"""The rotation and projection a new database stores, against an independent
reference built from the same seed (seeded_reference.py)."""
import json
import os

import numpy as np
import pytest

import seeded_reference as ref
from lumora import Database
from test_quantizer_state import parse_state, read_bytes, state_path

FIXTURE = os.path.join(os.path.dirname(__file__), "..", "fixtures", "seeded_stream.json")
QJL_SEED_MASK = 0xDEADBEEF


def fixture_streams():
    with open(FIXTURE, encoding="utf-8") as f:
        return json.load(f)["streams"]


@pytest.mark.parametrize("stream", fixture_streams(), ids=lambda s: "seed%d" % s["seed"])
def test_reference_stream_matches_the_published_draws(stream):
    # The reference is only worth comparing against once it reproduces the
    # published draws of the stream and of the normal deviate.
    draws = ref.Stream(stream["seed"])
    assert [draws.next_u64() for _ in stream["u64"]] == stream["u64"]
    normals = ref.Stream(stream["seed"])
    got = [ref.next_normal(normals) for _ in stream["normals"]]
    assert got == stream["normals"]


def test_reference_gram_schmidt_is_orthonormal():
    pi = ref.haar_rotation(24, 7).astype(np.float64)
    assert np.abs(pi @ pi.T - np.eye(24)).max() < 1e-5


@pytest.mark.parametrize("d,seed", [(1, 42), (2, 42), (3, 0), (16, 42), (17, 5), (64, 42), (100, 3735928517)])
def test_stored_rotation_is_the_reference_in_bfloat16(db_path, d, seed):
    Database.open(db_path, dimension=d, seed=seed, quantizer_type="dense").close()
    rec, _ = parse_state(read_bytes(state_path(db_path)))
    stored = np.array(rec["rotation_matrix"], dtype=np.uint16).reshape(d, d)
    want = ref.to_bfloat16(ref.haar_rotation(d, seed))
    differing = np.argwhere(stored != want)
    assert len(differing) == 0, "%d of %d values differ, first at %s" % (
        len(differing), d * d, differing[:5].tolist())


@pytest.mark.parametrize("d,seed", [(5, 42), (48, 9)])
def test_stored_projection_is_the_reference_normals(db_path, d, seed):
    Database.open(db_path, dimension=d, seed=seed, quantizer_type="dense", fast_mode=False).close()
    rec, _ = parse_state(read_bytes(state_path(db_path)))
    stored = np.array(rec["projection_matrix"], dtype=np.float32).reshape(d, d)
    assert np.array_equal(stored, ref.normal_matrix(d, seed ^ QJL_SEED_MASK))

import os
import struct

import pytest

from lumora import Database

GENERIC_TAIL = (". The file is not a valid quantizer state — restore it from a backup, or regenerate "
                "the database from its source vectors.")


def state_path(db_path):
    return os.path.join(db_path, "quantizer.bin")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def parse_state(data, start=8):
    """Reads the quantizer.bin record field by field; returns the fields and
    the offsets of the single-byte fields, for damaging them on purpose."""
    pos = start
    rec, at = {}, {}

    def u64():
        nonlocal pos
        (v,) = struct.unpack_from("<Q", data, pos)
        pos += 8
        return v

    def u8():
        nonlocal pos
        v = data[pos]
        pos += 1
        return v

    def floats(fmt, size):
        nonlocal pos
        count = u64()
        values = struct.unpack_from("<%d%s" % (count, fmt), data, pos)
        pos += count * size
        return list(values)

    for name in ("d", "n", "b", "mse_d", "mse_n", "mse_b"):
        rec[name] = u64()
    rec["rotation_signs"] = floats("f", 4)
    rec["centroids"] = floats("f", 4)
    at["rotation_tag"] = pos
    rec["rotation_matrix"] = floats("H", 2) if u8() else None
    rec["qjl_d"], rec["qjl_n"] = u64(), u64()
    rec["projection_signs"] = floats("f", 4)
    at["projection_tag"] = pos
    rec["projection_matrix"] = floats("f", 4) if u8() else None
    at["fast_mode"] = pos
    rec["fast_mode"] = u8()
    rec["end"] = pos
    return rec, at


def record_size(rec):
    """The record size formula of the format."""
    mse = 24 + 8 + 4 * len(rec["rotation_signs"]) + 8 + 4 * len(rec["centroids"])
    mse += 1 if rec["rotation_matrix"] is None else 9 + 2 * len(rec["rotation_matrix"])
    qjl = 16 + 8 + 4 * len(rec["projection_signs"])
    qjl += 1 if rec["projection_matrix"] is None else 9 + 4 * len(rec["projection_matrix"])
    return 24 + mse + qjl + 1


@pytest.mark.parametrize("d,kwargs,n,mse_b,dense,qjl", [
    (8, {}, 8, 4, True, "placeholder"),
    (8, dict(fast_mode=False), 8, 3, True, "matrix"),
    (8, dict(quantizer_type="exact", bits=2), 8, 2, True, "placeholder"),
    (100, dict(quantizer_type="srht"), 128, 4, False, "signs"),
    (100, dict(quantizer_type="srht", fast_mode=False, bits=3), 128, 2, False, "signs"),
    (1000, {}, 1000, 4, True, "placeholder"),
    (1024, {}, 1024, 4, False, "signs"),
])
def test_created_with_a_new_database(db_path, d, kwargs, n, mse_b, dense, qjl):
    Database.open(db_path, dimension=d, **kwargs).close()
    data = read_bytes(state_path(db_path))
    assert data[:4] == b"LMQZ"
    assert struct.unpack_from("<I", data, 4)[0] == 1
    rec, _ = parse_state(data)
    assert len(data) == 8 + record_size(rec) == rec["end"]
    bits = kwargs.get("bits", 4)
    assert (rec["d"], rec["n"], rec["b"]) == (d, n, bits)
    assert (rec["mse_d"], rec["mse_n"], rec["mse_b"]) == (d, n, mse_b)
    assert rec["fast_mode"] == (1 if kwargs.get("fast_mode", True) else 0)
    assert len(rec["centroids"]) == 2 ** mse_b
    assert rec["centroids"] == sorted(rec["centroids"])
    if dense:
        assert rec["rotation_signs"] == [] and len(rec["rotation_matrix"]) == n * n
    else:
        assert rec["rotation_matrix"] is None and len(rec["rotation_signs"]) == n
        assert set(rec["rotation_signs"]) == {1.0, -1.0}
    assert rec["qjl_d"] == d
    if qjl == "placeholder":
        assert rec["qjl_n"] == d and rec["projection_signs"] == [] and rec["projection_matrix"] is None
    elif qjl == "matrix":
        assert rec["qjl_n"] == d and len(rec["projection_matrix"]) == d * d
    else:
        assert rec["qjl_n"] == n and len(rec["projection_signs"]) == n
        assert rec["projection_signs"] != rec["rotation_signs"]  # independent stream


def test_reopen_loads_the_file_and_never_rewrites_it(db_path):
    Database.open(db_path, dimension=16, seed=3).close()
    path = state_path(db_path)
    before = read_bytes(path)
    mtime = os.stat(path).st_mtime_ns
    # The seed is not consulted again once the state exists.
    Database.open(db_path, dimension=16, seed=99).close()
    Database.open(db_path).close()
    assert read_bytes(path) == before
    assert os.stat(path).st_mtime_ns == mtime


def test_same_seed_gives_the_same_state(tmp_path):
    for name in ("a", "b"):
        Database.open(str(tmp_path / name), dimension=12, seed=5).close()
    Database.open(str(tmp_path / "c"), dimension=12, seed=6).close()
    a, b, c = (read_bytes(state_path(str(tmp_path / name))) for name in "abc")
    assert a == b and a != c


def test_missing_state_fails_the_open(db_path):
    Database.open(db_path, dimension=8).close()
    os.remove(state_path(db_path))
    with pytest.raises(RuntimeError) as err:
        Database.open(db_path)
    assert str(err.value) == "Quantizer state not found"
    assert not os.path.exists(state_path(db_path))


def truncate_in_rotation(data, at):
    return data[:at["rotation_tag"] + 1 + 8 + 10]


def set_byte(offset_name, value):
    def damage(data, at):
        out = bytearray(data)
        out[at[offset_name]] = value
        return bytes(out)
    return damage


def with_version(version):
    def damage(data, at):
        return data[:4] + struct.pack("<I", version) + data[8:]
    return damage


def headerless(inner):
    def damage(data, at):
        return inner(data, at)[8:]
    return damage


@pytest.mark.parametrize("damage,message", [
    (truncate_in_rotation,
     lambda path, at: "%s: unexpected end of data: mse_quantizer.rotation_matrix needs 128 bytes at "
                      "offset %d, 10 remain" % (path, at["rotation_tag"] + 9)),
    (with_version(2),
     lambda path, at: "%s is quantizer format v2, but this build of lumora reads v1. The database was "
                      "written by a newer lumora — upgrade lumora to open it." % path),
    (set_byte("rotation_tag", 5),
     lambda path, at: "%s: invalid option tag 5 for mse_quantizer.rotation_matrix at offset %d"
                      % (path, at["rotation_tag"])),
    (set_byte("fast_mode", 2),
     lambda path, at: "%s: invalid boolean 2 for fast_mode at offset %d" % (path, at["fast_mode"])),
    (headerless(set_byte("fast_mode", 2)),
     lambda path, at: "could not decode %s: invalid boolean 2 for fast_mode at offset %d%s"
                      % (path, at["fast_mode"] - 8, GENERIC_TAIL)),
    (headerless(truncate_in_rotation),
     lambda path, at: "could not decode %s: the file ends before the layout does (unexpected end of data: "
                      "mse_quantizer.rotation_matrix needs 128 bytes at offset %d, 10 remain). This usually "
                      "means the database was written by lumora 0.8.3 or earlier — 0.8.4 changed the dense "
                      "Haar QR rotation matrix from f32 to bf16 on disk, and the two layouts are not "
                      "interchangeable. Regenerate the database from its source vectors; see the \"Migration\" "
                      "section of CHANGELOG 0.8.4. If it was written by 0.8.4 or later, the file is truncated "
                      "and should be restored from a backup." % (path, at["rotation_tag"] + 1)),
], ids=["truncated", "newer-version", "bad-tag", "bad-boolean", "headerless-bad-boolean",
        "headerless-truncated"])
def test_damaged_state_fails_the_open_and_is_left_alone(db_path, damage, message):
    Database.open(db_path, dimension=8).close()
    path = state_path(db_path)
    data = read_bytes(path)
    _, at = parse_state(data)
    damaged = damage(data, at)
    write_bytes(path, damaged)
    with pytest.raises(RuntimeError) as err:
        Database.open(db_path)
    assert str(err.value) == message(path, at)
    assert read_bytes(path) == damaged


@pytest.mark.parametrize("change", [
    lambda data: data[8:],                    # written before the header existed
    lambda data: data + b"\x00\x01" * 50,      # bytes after the record
    lambda data: data[:4] + b"\x00\x00\x00\x00" + data[8:],  # version 0 reads like 1
])
def test_legacy_and_padded_states_open(db_path, change):
    Database.open(db_path, dimension=8, fast_mode=False).close()
    path = state_path(db_path)
    changed = change(read_bytes(path))
    write_bytes(path, changed)
    Database.open(db_path).close()
    assert read_bytes(path) == changed


def test_state_of_another_dimension_is_refused(tmp_path):
    a, b = str(tmp_path / "a"), str(tmp_path / "b")
    Database.open(a, dimension=8).close()
    Database.open(b, dimension=12).close()
    write_bytes(state_path(a), read_bytes(state_path(b)))
    with pytest.raises(RuntimeError) as err:
        Database.open(a)
    assert str(err.value) == ("%s/quantizer.bin does not match manifest.json: it has d=12 b=4, the "
                              "manifest d=8 b=4" % a)

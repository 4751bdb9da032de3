"""Paths and names that try to lead the database's writes out of its
directory: escaped collection names, NUL bytes, symbolic links planted at a
database file's name."""
import os

import numpy as np
import pytest

from lumora import Database

D = 4


def tree(root):
    """Every path under root (directories and files), relative to it."""
    out = set()
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            out.add(os.path.relpath(os.path.join(base, name), root))
    return out


COLLECTION_ERROR = "^invalid collection name .*: must be a single path component with no separators$"


# Names that decode to a separator, a dot segment or something that changes
# the URI around them once they are part of a file:// URI.
ESCAPING_IN_URIS = ["%2e%2e", "%2E%2E", ".%2e", "%2e", "a%2F..%2F..%2Fx", "%2F..", "..%2f..%2fx",
                    "%5c..", "x%2fy", "x#y", "x?y", "%2e%2e%2f%2e%2e"]


@pytest.mark.parametrize("name", ESCAPING_IN_URIS)
def test_escaped_collection_names_are_refused_in_file_uris(tmp_path, name):
    base = tmp_path / "deep" / "base"
    base.mkdir(parents=True)
    before = tree(tmp_path)
    with pytest.raises(ValueError, match=COLLECTION_ERROR):
        Database.open("file://" + str(base), dimension=D, collection=name)
    assert tree(tmp_path) == before


@pytest.mark.parametrize("name", ESCAPING_IN_URIS)
def test_the_same_names_stay_literal_names_under_plain_paths(tmp_path, name):
    # A plain path decodes nothing: "%2e%2e" is just an odd directory name.
    base = tmp_path / "deep" / "base"
    base.mkdir(parents=True)
    Database.open(str(base), dimension=D, collection=name).close()
    assert {p.split(os.sep)[0] for p in tree(tmp_path)} == {"deep"}
    assert (base / name / "manifest.json").is_file()


def test_a_valid_escaped_name_in_a_uri_opens_its_decoded_directory(tmp_path):
    Database.open("file://" + str(tmp_path), dimension=D, collection="my%20db").close()
    assert (tmp_path / "my db" / "manifest.json").is_file()


@pytest.mark.parametrize("kwargs,message", [
    (dict(path="db\0/../x"), r'^invalid path ".*\\0.*": contains a NUL byte$'),
    (dict(collection="c\0"), r'^invalid collection name "c\\0": contains a NUL byte$'),
    (dict(collection="\0"), r'^invalid collection name "\\0": contains a NUL byte$'),
])
def test_nul_bytes_are_refused(tmp_path, kwargs, message):
    args = dict(path=str(tmp_path / "db"), dimension=D)
    args.update(kwargs)
    with pytest.raises(ValueError, match=message):
        Database.open(**args)
    assert os.listdir(tmp_path) == []


def test_an_encoded_nul_in_a_file_uri_is_refused(tmp_path):
    with pytest.raises(RuntimeError, match="^Invalid file URI path$"):
        Database.open("file://" + str(tmp_path / "db%00x"), dimension=D)
    assert os.listdir(tmp_path) == []


# Files the database writes in place or through a sibling temporary file; a
# link at any of these names must neither be written through nor let the
# target be truncated. (Files replaced by rename may replace the link.)
PLANTED = ["wal.log", "live_codes.bin", "live_vectors.bin", "live_ids.bin", "manifest.json",
           "metadata.wal", "metadata.bin", "quantizer.bin", "live_ids.bin.tmp",
           "manifest.json.tmp", "live_codes.bin.tmp", "metadata.tmp", "swap_journal.json.tmp"]


WRITTEN_IN_PLACE = {"wal.log", "live_codes.bin", "live_vectors.bin", "metadata.wal"}


def exercise(path, **open_args):
    """Opens, writes, deletes (so that close compacts), closes; returns the
    error that stopped it, if any."""
    try:
        db = Database.open(path, **open_args)
        try:
            vectors = np.eye(D, dtype=np.float32)
            db.insert_batch(["a", "b", "c", "d"], vectors, metadatas=[{"k": i} for i in range(4)])
            db.update_metadata("a", {"k": 9})
            db.delete("b")
            db.flush()
            db.insert("e", vectors[0])
        finally:
            db.close()
    except RuntimeError as err:
        return str(err)
    return None


@pytest.mark.parametrize("name", PLANTED)
@pytest.mark.parametrize("existing", [False, True], ids=["new", "existing"])
def test_a_symlink_at_a_database_file_is_not_written_through(tmp_path, name, existing):
    db_path = str(tmp_path / "db")
    if existing:
        Database.open(db_path, dimension=D, rerank=True).close()
    os.makedirs(db_path, exist_ok=True)
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    link = os.path.join(db_path, name)
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(victim, link)

    error = exercise(db_path, dimension=D, rerank=True)

    assert victim.read_bytes() == b"precious"
    # A file written in place cannot be replaced instead: the write is
    # refused, naming the link. (A link at live_codes.bin of a directory
    # without manifest is already refused as a remnant of a lost database.)
    if name in WRITTEN_IN_PLACE and (existing or name != "live_codes.bin"):
        assert error is not None and link in error and "symbolic link" in error, error

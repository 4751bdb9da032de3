"""The lumora command-line tool: python -m lumora COMMAND ...

  info DIR          the manifest, counts taken from the files, and every file
                    with its size and format
  verify DIR        decode every file and check them against each other;
                    exit status 0 only when all is sound
  export DIR        every stored vector as JSON Lines on standard output (or
                    --output FILE): {"id", "vector", "metadata", "document"}
  import DIR FILE   the reverse: store the records of a JSON Lines file

info and verify only read: they never open the directory as a database, so
they replay, flush and rewrite nothing and work beside a process that has it
open. export opens the database (which applies its write-ahead log, as any
open does) and reads the vectors from the slot files; import writes through
Database.insert_batch in batches.
"""
from __future__ import annotations

import argparse
import json
import os
import sys
from typing import IO, Any, Iterable, Iterator, Optional, Sequence

import numpy as np

import lumora
from lumora import _directory
from lumora._directory import Directory, NotADatabase
from lumora._lumora import _files

# Rows per insert_batch call of import; also the unit of export's progress.
BATCH = 1000


class Failure(Exception):
    """A command cannot go on; the message names the file or the record."""


class Progress:
    """A progress bar on standard error, drawn only when it is a terminal."""

    def __init__(self, label: str, total: Optional[int], stream: IO[str] = sys.stderr,
                 beside: Optional[IO[str]] = None) -> None:
        self.label, self.total, self.stream, self.done = label, total, stream, 0
        # Not over output of our own going to a terminal as well: the bar
        # would be drawn into the middle of it.
        self.enabled = stream.isatty() and not (beside is not None and beside.isatty())

    def advance(self, n: int) -> None:
        self.done += n
        if not self.enabled:
            return
        if self.total:
            width = 30
            filled = min(width, width * self.done // self.total)
            bar = "#" * filled + "." * (width - filled)
            self.stream.write(f"\r{self.label} [{bar}] {self.done}/{self.total}")
        else:
            self.stream.write(f"\r{self.label} {self.done}")
        self.stream.flush()

    def finish(self) -> None:
        if self.enabled:
            self.stream.write("\n")
            self.stream.flush()


def _size_text(n: int) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024  # type: ignore[assignment]
    return str(n)


def _load(path: str) -> Directory:
    try:
        return _directory.load(path)
    except NotADatabase as e:
        raise Failure(str(e)) from None


# info ---------------------------------------------------------------------

def cmd_info(args: argparse.Namespace) -> int:
    directory = _load(args.dir)
    out = sys.stdout
    m = directory.manifest
    out.write(f"database {os.path.abspath(args.dir)}\n")
    if m is not None:
        out.write("\nmanifest\n")
        for key, value in m.items():
            out.write(f"  {key}: {json.dumps(value)}\n")
    out.write("\ncounts (from the files)\n")
    for key, value in _counts(directory).items():
        out.write(f"  {key}: {value}\n")
    out.write("\nfiles\n")
    width = max((len(n) for n in directory.sizes), default=0)
    for name, size in directory.sizes.items():
        what = _directory.DESCRIPTIONS.get(name, "segment" if _directory.is_segment(name) else "unknown")
        detail = directory.formats.get(name)
        shown = f"{what}; {detail}" if detail else what
        out.write(f"  {name:<{width}}  {_size_text(size):>10}  {shown}\n")
    for line in directory.notes:
        out.write(f"note: {line}\n")
    for line in directory.problems:
        sys.stderr.write(f"problem: {line}\n")
    if directory.problems:
        sys.stderr.write(f"{len(directory.problems)} damaged or inconsistent file(s); run verify for the checks "
                         "between files\n")
        return 1
    return 0


def _counts(directory: Directory) -> dict[str, Any]:
    counts: dict[str, Any] = {}
    pool = directory.pool
    if pool is not None:
        counts["vector_count"] = pool["alive_count"]
        counts["live_slot_count"] = pool["slot_count"]
    if directory.wal is not None:
        counts["buffered_vectors"] = len(directory.wal["entries"])
    counts["segment_count"] = len(directory.segments)
    if directory.manifest is not None:
        counts["dimension"] = directory.manifest["d"]
        counts["bits"] = directory.manifest["b"]
        counts["metric"] = directory.manifest["metric"]
    counts["total_disk_bytes"] = sum(directory.sizes.values())
    graph_ids = directory.graph_ids or []
    counts["index_nodes"] = len(graph_ids)
    counts["graph_nodes"] = directory.graph["node_count"] if directory.graph else 0
    counts["delta_size"] = len(directory.delta_ids or [])
    if directory.properties_slots is not None:
        counts["metadata_records"] = len(directory.properties_slots)
    if directory.documents is not None:
        counts["documents"] = len(directory.documents)
    if directory.bm25 is not None:
        counts["bm25_documents"] = len(directory.bm25["slots"])
        counts["bm25_terms"] = directory.bm25["terms"]
        counts["bm25_total_length"] = directory.bm25["total_length"]
    if directory.ivf is not None:
        counts["ivf_clusters"] = directory.ivf["n_clusters"]
    return counts


# verify -------------------------------------------------------------------

def cmd_verify(args: argparse.Namespace) -> int:
    directory = _load(args.dir)
    _directory.check(directory)
    for line in directory.notes:
        print(f"note: {line}")
    for line in directory.problems:
        print(f"problem: {line}")
    if directory.problems:
        print(f"{args.dir}: {len(directory.problems)} problem(s)")
        return 1
    print(f"{args.dir}: sound ({len(directory.sizes)} files checked)")
    return 0


# export -------------------------------------------------------------------

def cmd_export(args: argparse.Namespace) -> int:
    if not os.path.exists(os.path.join(args.dir, _directory.MANIFEST)):
        raise Failure(f"{os.path.join(args.dir, _directory.MANIFEST)}: missing; {args.dir} is not a database "
                      "directory")
    try:
        db = lumora.Database.open(args.dir)
    except (RuntimeError, ValueError, OSError) as e:
        raise Failure(f"{args.dir}: cannot be opened: {e}") from None
    try:
        if args.output is None:
            return _export(db, args.dir, sys.stdout)
        try:
            out = open(args.output, "w", encoding="utf-8")
        except OSError as e:
            raise Failure(f"{args.output}: cannot be written: {e.strerror or e}") from None
        with out:
            return _export(db, args.dir, out)
    finally:
        db.close()


def _export(db: lumora.Database, path: str, out: IO[str]) -> int:
    # The handle holds the directory and has applied its log, so the slot
    # files and the ID pool on disk are those the handle itself serves.
    directory = Directory(path)
    manifest = directory.decode(_directory.MANIFEST, _directory.manifest)
    quantizer = directory.decode(_directory.QUANTIZER, _files.Quantizer)
    pool = _directory.read_id_pool(directory)
    # Damage in live_ids.wal ends the replay where open's replay ended it, so
    # the pool read is still the handle's own.
    log = directory.file(_directory.LIVE_IDS_LOG)
    problems = [p for p in directory.problems if not p.startswith(f"{log}:")]
    if problems or manifest is None or quantizer is None:
        raise Failure("; ".join(problems) or f"{path}: manifest.json or quantizer.bin missing")
    directory.manifest, directory.quantizer = manifest, quantizer
    slot_of = {id_: slot for id_, slot in pool["entries"]} if pool else {}
    codes = directory.read(_directory.LIVE_CODES) or b""
    precision = directory.raw_precision
    raw = directory.read(_directory.LIVE_VECTORS) if precision != "disabled" else b""
    raw_stride = _files.raw_stride(precision, quantizer.d)
    code_stride = quantizer.code_stride

    ids = db.list_all()
    progress = Progress("export", len(ids), beside=out)
    for start in range(0, len(ids), BATCH):
        chunk = ids[start:start + BATCH]
        for id_, record in zip(chunk, db.get_many(chunk)):
            slot = slot_of.get(id_)
            if record is None or slot is None:
                raise Failure(f"{directory.file(_directory.LIVE_IDS)}: does not hold {id_!r}, which the "
                              "database lists")
            code = codes[slot * code_stride:(slot + 1) * code_stride]
            raw_record = raw[slot * raw_stride:(slot + 1) * raw_stride] if raw else b""
            if len(code) != code_stride or len(raw_record) != raw_stride:
                short = _directory.LIVE_CODES if len(code) != code_stride else _directory.LIVE_VECTORS
                raise Failure(f"{directory.file(short)}: too short for slot {slot}")
            line = {"id": id_, "vector": quantizer.vector(code, raw_record, precision),
                    "metadata": record["metadata"], "document": record.get("document")}
            out.write(json.dumps(line, ensure_ascii=False) + "\n")
        progress.advance(len(chunk))
    progress.finish()
    return 0


# import -------------------------------------------------------------------

def _records(lines: Iterable[str], source: str) -> Iterator[dict[str, Any]]:
    numbered = enumerate(lines, 1)
    last = 0
    while True:
        try:
            number, line = next(numbered)
        except StopIteration:
            return
        except UnicodeDecodeError as e:
            raise Failure(f"{source}: not UTF-8 text ({e.reason}) after line {last}") from None
        last = number
        if not line.strip():
            continue
        try:
            record = json.loads(line)
        except ValueError as e:
            raise Failure(f"{source}:{number}: not JSON: {e}") from None
        if not isinstance(record, dict) or not isinstance(record.get("id"), str):
            raise Failure(f"{source}:{number}: expected an object with a string \"id\"")
        vector = record.get("vector")
        if not isinstance(vector, list) or not vector or not all(
                isinstance(v, (int, float)) and not isinstance(v, bool) for v in vector):
            raise Failure(f"{source}:{number}: \"vector\" must be a non-empty list of numbers")
        metadata = record.get("metadata")
        if metadata is not None and not isinstance(metadata, dict):
            raise Failure(f"{source}:{number}: \"metadata\" must be an object or null")
        document = record.get("document")
        if document is not None and not isinstance(document, str):
            raise Failure(f"{source}:{number}: \"document\" must be a string or null")
        record["_line"] = number
        yield record


def _batches(records: Iterator[dict[str, Any]], size: int) -> Iterator[list[dict[str, Any]]]:
    batch: list[dict[str, Any]] = []
    for record in records:
        batch.append(record)
        if len(batch) == size:
            yield batch
            batch = []
    if batch:
        yield batch


def cmd_import(args: argparse.Namespace) -> int:
    source = "<stdin>" if args.file == "-" else args.file
    try:
        stream = sys.stdin if args.file == "-" else open(args.file, encoding="utf-8")
    except OSError as e:
        raise Failure(f"{source}: cannot be read: {e.strerror or e}") from None
    total = None
    if args.file != "-":
        with open(args.file, "rb") as f:
            total = sum(1 for line in f if line.strip())
    db: Optional[lumora.Database] = None
    progress = Progress("import", total)
    try:
        for batch in _batches(_records(stream, source), BATCH):
            if db is None:
                db = _open_for_import(args, len(batch[0]["vector"]))
            vectors = [r["vector"] for r in batch]
            if any(len(v) != len(vectors[0]) for v in vectors):
                first = next(r for r in batch if len(r["vector"]) != len(vectors[0]))
                raise Failure(f"{source}:{first['_line']}: vector of {len(first['vector'])} values; the batch "
                              f"before it has {len(vectors[0])}")
            try:
                db.insert_batch([r["id"] for r in batch], np.asarray(vectors, dtype=np.float64),
                                metadatas=[r.get("metadata") for r in batch],
                                documents=[r.get("document") for r in batch], mode=args.mode)
            except (RuntimeError, ValueError, TypeError) as e:
                raise Failure(f"{source}: lines {batch[0]['_line']}-{batch[-1]['_line']}: {e}") from None
            progress.advance(len(batch))
        progress.finish()
        if db is None:
            print(f"{source}: no records", file=sys.stderr)
        else:
            print(f"{args.dir}: {progress.done} records stored, {len(db)} vectors in the database",
                  file=sys.stderr)
    finally:
        if db is not None:
            db.close()
        if stream is not sys.stdin:
            stream.close()
    return 0


def _open_for_import(args: argparse.Namespace, dimension: int) -> lumora.Database:
    exists = os.path.exists(os.path.join(args.dir, _directory.MANIFEST))
    try:
        if exists:
            return lumora.Database.open(args.dir)
        return lumora.Database.open(args.dir, dimension=dimension, bits=args.bits, metric=args.metric)
    except (RuntimeError, ValueError, OSError) as e:
        raise Failure(f"{args.dir}: cannot be opened: {e}") from None


# entry point --------------------------------------------------------------

def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python -m lumora", description="Inspect, check, export and import a "
                                "lumora database directory.")
    sub = p.add_subparsers(dest="command", required=True)
    info = sub.add_parser("info", help="manifest, counts and files of a database")
    info.add_argument("dir")
    info.set_defaults(run=cmd_info)
    verify = sub.add_parser("verify", help="decode every file and check them against each other")
    verify.add_argument("dir")
    verify.set_defaults(run=cmd_verify)
    export = sub.add_parser("export", help="write every vector as JSON Lines")
    export.add_argument("dir")
    export.add_argument("-o", "--output", help="file to write (default: standard output)")
    export.set_defaults(run=cmd_export)
    imp = sub.add_parser("import", help="store the records of a JSON Lines file")
    imp.add_argument("dir")
    imp.add_argument("file", help="JSON Lines file, - for standard input")
    imp.add_argument("--mode", default="insert", choices=("insert", "upsert", "update"),
                     help="what to do with IDs already stored (default: insert, which refuses them)")
    imp.add_argument("--bits", type=int, default=4, help="bits per coordinate of a new database (default 4)")
    imp.add_argument("--metric", default="ip", help="metric of a new database: ip, cosine or l2 (default ip)")
    imp.set_defaults(run=cmd_import)
    return p


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parser().parse_args(argv)
    try:
        return int(args.run(args))
    except Failure as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # export piped into a command that stopped reading (head, less).
        sys.stderr.close()
        return 1

"""The metadata filter language, checked against a small evaluator written
here from the rules of the language, over hand-picked cases and over
generated metadata and filters; its use by count, list_ids, search, query
and delete_batch; and the filters that are refused."""
import tempfile

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from lumora import Database

D = 4
MAX_DEPTH = 32

# ---------------------------------------------------------------------------
# Reference evaluator
#
# Values are the Python forms metadata reads back as: None, bool, int, float,
# str, list, dict. Python's own == says True == 1 == 1.0, so equality and
# ordering are spelled out by kind.

MISSING = object()


def kind(v):
    return type(v).__name__  # NoneType, bool, int, float, str, list, dict


def strict_eq(a, b):
    """Same kind and same value; an int never equals a float."""
    if kind(a) != kind(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(strict_eq(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(strict_eq(a[k], b[k]) for k in a)
    return a == b


def is_number(v):
    return kind(v) in ("int", "float")


def ordered(op, v, x):
    """$gt/$gte/$lt/$lte: two strings byte by byte, or two numbers as
    doubles; anything else does not hold."""
    if kind(v) == "str" and kind(x) == "str":
        a, b = v.encode(), x.encode()
    elif is_number(v) and is_number(x):
        a, b = float(v), float(x)
    else:
        return False
    return {"$gt": a > b, "$gte": a >= b, "$lt": a < b, "$lte": a <= b}[op]


def operator_holds(op, x, v):
    present = v is not MISSING
    if op == "$eq":
        return present and strict_eq(v, x)
    if op == "$ne":
        return not present or not strict_eq(v, x)
    if op in ("$gt", "$gte", "$lt", "$lte"):
        return present and ordered(op, v, x)
    if op == "$in":
        return isinstance(x, list) and present and any(strict_eq(v, e) for e in x)
    if op == "$nin":
        return isinstance(x, list) and (not present or not any(strict_eq(v, e) for e in x))
    if op == "$exists":
        return kind(x) == "bool" and x == present
    if op == "$contains":
        return kind(v) == "str" and kind(x) == "str" and x.encode() in v.encode()
    return False


def resolve(properties, path):
    at = properties
    for segment in path.split("."):
        if not isinstance(at, dict) or segment not in at:
            return MISSING
        at = at[segment]
    return at


def reference_match(properties, flt, depth=0):
    if depth > MAX_DEPTH:
        return False
    for key, cond in flt.items():
        if key == "$and":
            if not isinstance(cond, list):
                return False
            if not all(isinstance(e, dict) and reference_match(properties, e, depth + 1) for e in cond):
                return False
        elif key == "$or":
            if not isinstance(cond, list):
                return False
            if not any(isinstance(e, dict) and reference_match(properties, e, depth + 1) for e in cond):
                return False
        else:
            v = resolve(properties, key)
            if isinstance(cond, dict):
                if not all(operator_holds(op, x, v) for op, x in cond.items()):
                    return False
            elif v is MISSING or not strict_eq(v, cond):
                return False
    return True


# ---------------------------------------------------------------------------
# Helpers


def vec(seed):
    return np.random.default_rng(seed).standard_normal(D).astype(np.float32)


def load(db, records):
    """records: list of (properties or None, document or None), stored under
    the IDs r0, r1, ... in that order."""
    ids = [f"r{i}" for i in range(len(records))]
    if ids:
        db.insert_batch(ids, np.stack([vec(i) for i in range(len(ids))]),
                        [p for p, _ in records], [d for _, d in records])
    return ids


def expected_ids(model, flt, skip_without_record=False):
    """IDs in slot order whose properties match; model is a list of
    (id, properties or None, document or None) in slot order."""
    out = []
    for id_, props, doc in model:
        has_record = bool(props) or doc is not None
        if skip_without_record and not has_record:
            continue
        if reference_match(props or {}, flt):
            out.append(id_)
    return out


@pytest.fixture
def db(db_path):
    handle = Database.open(db_path, dimension=D, metric="l2")
    yield handle
    handle.close()


# ---------------------------------------------------------------------------
# Hand-picked cases: each is checked against the engine and, so that the
# generated comparison below rests on a sound reference, against the
# reference evaluator too.

CASES = [
    ([{"year": 2020}, {"year": 2023}, {"year": 2023.5}, {"year": 2024}, {"year": "2021"}],
     {"year": {"$gte": 2020, "$lt": 2024}}, [0, 1, 2]),
    ([{"price": 10.0}, {"price": 10}], {"price": 10}, [1]),
    ([{"price": 10.0}, {"price": 10}], {"price": {"$gte": 10, "$lte": 10}}, [0, 1]),
    ([{"price": 10.0}, {"price": 10}], {"price": {"$eq": 10.0}}, [0]),
    ([{"n": 2}, {"n": 2.0}, {"n": True}, {"n": 1}], {"n": {"$in": [2, True]}}, [0, 2]),
    ([{"n": 1}, {"n": True}, {"n": 1.0}], {"n": True}, [1]),
    ([{"name": "ba"}, {"name": "c"}, {"name": "b"}, {"name": "B"}, {"name": 5}], {"name": {"$gt": "b"}}, [0, 1]),
    ([{"name": "é"}, {"name": "z"}], {"name": {"$gt": "z"}}, [0]),
    ([{"tags": ["a", "b"]}, {"tags": "a"}], {"tags": "a"}, [1]),
    ([{"tags": ["a", "b"]}, {"tags": ["b", "a"]}], {"tags": ["a", "b"]}, [0]),
    ([{"tags": ["a", "b"]}, {"tags": "a"}], {"tags": {"$in": [["a", "b"]]}}, [0]),
    ([{"o": {"x": 1, "y": [2]}}, {"o": {"x": 1}}], {"o": {"$eq": {"y": [2], "x": 1}}}, [0]),
    ([{"x": 1}, {}, None, {"y": 1}], {"x": {"$exists": False}}, [1, 2, 3]),
    ([{"x": 1}, {}, None], {"x": {"$exists": True}}, [0]),
    ([{"x": 1}, None], {"x": {"$exists": 1}}, []),
    ([{"x": 1}, {}, None], {"x": {}}, [0, 1, 2]),
    ([{"x": 1}, None], {"$or": []}, []),
    ([{"x": 1}, None], {"$and": []}, [0, 1]),
    ([{"x": 1}, None], {"$and": 1}, []),
    ([{"x": 1}, {"x": 2}], {"$and": [{"x": 1}, 5]}, []),
    ([{"x": 1}, {"x": 2}], {"$or": [5, {"x": 2}]}, [1]),
    ([{"x": 1}, {"x": 2}], {"$or": "x"}, []),
    ([{"a": {"b": 1}}, {"a.b": 1}, {"a": 1}], {"a.b": 1}, [0]),
    ([{"a": {"b": {"c": None}}}, {"a": {"b": None}}], {"a.b.c": None}, [0]),
    ([{"x": 1}, {"x": 2}, {}, None], {"x": {"$ne": 1}}, [1, 2, 3]),
    ([{"x": 1}, {"x": 2}, {}, None], {"x": {"$nin": [1]}}, [1, 2, 3]),
    ([{"x": 1}, None], {"x": {"$nin": 1}}, []),
    ([{"x": 1}, None], {"x": {"$in": []}}, []),
    ([{"x": 1}, None], {"x": {"$nin": []}}, [0, 1]),
    ([{"s": "Hello"}, {"s": "hello"}, {"s": ["Hello"]}], {"s": {"$contains": "Hell"}}, [0]),
    ([{"s": "abc"}, {"s": ""}, {"s": 1}], {"s": {"$contains": ""}}, [0, 1]),
    ([{"x": 0.0}, {"x": -0.0}, {"x": 0}], {"x": 0.0}, [0, 1]),
    ([{"x": 0.0}, {"x": -0.0}, {"x": 0}], {"x": {"$gt": -0.0}}, []),
    ([{"x": 0.0}, {"x": -0.0}, {"x": 0}], {"x": {"$gte": 0.0, "$lte": -0.0}}, [0, 1, 2]),
    ([{"x": 2 ** 53 + 1}, {"x": float(2 ** 53)}], {"x": 2 ** 53 + 1}, [0]),
    ([{"x": 2 ** 53 + 1}, {"x": float(2 ** 53)}], {"x": {"$gte": 2 ** 53, "$lte": 2 ** 53}}, [0, 1]),
    ([{"x": 5}, {"x": 6}], {"x": {"$gt": 5, "$gte": 5}}, [1]),
    ([{"x": 5}, {"x": 6}], {"x": {"$lt": 6, "$lte": 6.0}}, [0]),
    ([{"x": 5}, {"x": "6"}], {"x": {"$gt": 1, "$lt": "z"}}, []),
    ([{"x": None}, {}, {"x": False}], {"x": None}, [0]),
    ([{"x": 1, "y": 2}, {"x": 1, "y": 3}, {"x": 1}], {"x": 1, "y": {"$eq": 2}}, [0]),
    ([{"x": 1}, {"x": 2}, {"x": 3}], {"$or": [{"x": 1}, {"x": {"$eq": 3}}]}, [0, 2]),
    ([{"x": 1, "y": 1}, {"x": 2}], {"$or": [{"x": 1}, {"y": 1}]}, [0]),
    ([{"x": 1}, {"x": 2}], {"$or": [{"$or": [{"x": 1}]}, {"$and": [{"x": 2}]}]}, [0, 1]),
    ([{"x": [1, 2]}, {"x": 1}], {"x": {"$gte": 1}}, [1]),
    ([{"x": 1}, {"x": 1}], {"$and": [{"x": 1}], "x": {"$ne": 1}}, []),
]


@pytest.mark.parametrize("records, flt, want", CASES)
def test_filter_rules(db, records, flt, want):
    model = [(f"r{i}", p, None) for i, p in enumerate(records)]
    want_ids = [f"r{i}" for i in want]
    assert expected_ids(model, flt) == want_ids, "the reference disagrees with the case"
    load(db, [(p, None) for p in records])
    assert db.count(flt) == len(want_ids)
    assert db.list_ids(where_filter=flt) == want_ids
    for _ in range(2):
        hits = db.search(vec(0), len(records), filter=flt, include=["id"])
        assert sorted(h["id"] for h in hits) == sorted(want_ids)
        db.flush()  # the second round reads the indexes as flushed


# ---------------------------------------------------------------------------
# Generated metadata and filters against the reference.

# Small pools make equal values, and so matches, common; the rarer values
# are the ones where kinds and precision matter.
COMMON = [None, True, False, 0, 1, 2, 0.0, -0.0, 1.0, 2.5, "", "a", "ab", "B", "é"]
RARE = [2 ** 53 + 1, float(2 ** 53), -2 ** 63, 2 ** 63 - 1, 1e300, -3.75, "a\x00", "2", "b"]
SCALARS = st.one_of(
    *[st.sampled_from(COMMON)] * 6, st.sampled_from(RARE), st.integers(-3, 3),
    st.floats(allow_nan=False, allow_infinity=False), st.text(alphabet="abéB", max_size=3),
)
SMALL = st.sampled_from(COMMON)
VALUES = st.one_of(
    SCALARS, SCALARS, SCALARS,
    st.lists(SMALL, max_size=2),
    st.dictionaries(st.sampled_from(["x", "y"]), SMALL, max_size=2),
    st.dictionaries(st.sampled_from(["x", "y"]), st.dictionaries(st.sampled_from(["y"]), SMALL), max_size=1),
    st.lists(st.lists(SMALL, max_size=1) | st.dictionaries(st.just("x"), SMALL), max_size=2),
)
PATHS = ["a", "b", "c", "n", "n.x", "n.y", "n.x.y", "zz", ""]
PROPERTIES = st.fixed_dictionaries({}, optional={"a": VALUES, "b": VALUES, "c": SCALARS, "n": VALUES,
                                                 "n.x": SMALL, "": SMALL})
RECORDS = st.tuples(st.one_of(*[PROPERTIES] * 3, st.none()), st.none() | st.just("doc"))

NUMBERS = st.one_of(st.sampled_from([0, 1, 2, -1, 0.0, -0.0, 1.0, 2.5, 2 ** 53, -2 ** 63]), st.integers(-3, 3),
                    st.floats(-1e6, 1e6, allow_nan=False))
STRINGS = st.one_of(st.sampled_from(["", "a", "ab", "B", "é", "b"]), st.text(alphabet="abéB", max_size=3))
OPERATORS = ["$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in", "$nin", "$exists", "$contains"]
PLAIN = st.sampled_from(["a", "b", "c", "n"])


def filter_strategy(seen):
    """Filters whose operands are often values the records hold (seen), so
    that matches are common, and otherwise any value."""
    scalars = st.one_of(st.sampled_from(seen), SCALARS) if seen else SCALARS
    values = st.one_of(scalars, scalars, VALUES)
    numbers = st.one_of(NUMBERS, scalars)
    not_a_dict = st.one_of(scalars, st.lists(values, max_size=3))

    def operand(op):
        if op in ("$eq", "$ne"):
            return values
        if op in ("$gt", "$gte", "$lt", "$lte"):
            return st.one_of(numbers, STRINGS, values)
        if op in ("$in", "$nin"):
            return st.one_of(st.lists(values, max_size=4), st.lists(scalars, max_size=4), values)
        if op == "$exists":
            return st.one_of(st.booleans(), values)
        return st.one_of(STRINGS, scalars)  # $contains

    operator_objects = st.lists(
        st.sampled_from(OPERATORS).flatmap(lambda op: st.tuples(st.just(op), operand(op))), max_size=3).map(dict)
    field_filters = st.dictionaries(st.sampled_from(PATHS), st.one_of(not_a_dict, operator_objects),
                                    min_size=1, max_size=3)

    # The shapes the metadata indexes answer, generated on purpose so that
    # they are common (the general generator rarely hits them exactly).
    equality = st.one_of(scalars, scalars.map(lambda x: {"$eq": x}))
    range_ops = st.dictionaries(st.sampled_from(["$gt", "$gte", "$lt", "$lte"]), numbers, min_size=1, max_size=4)
    index_shapes = st.one_of(
        st.dictionaries(PLAIN, equality, min_size=1, max_size=3),
        st.tuples(PLAIN, st.lists(scalars, min_size=1, max_size=4)).map(lambda t: {t[0]: {"$in": t[1]}}),
        st.tuples(PLAIN, st.lists(scalars, max_size=4)).map(lambda t: {t[0]: {"$nin": t[1]}}),
        st.tuples(PLAIN, st.lists(equality, min_size=1, max_size=4)).map(
            lambda t: {"$or": [{t[0]: x} for x in t[1]]}),
        st.tuples(PLAIN, range_ops).map(lambda t: {t[0]: t[1]}),
    )

    # What "$and"/"$or" may hold besides filters: never an object, which
    # would be validated as a filter.
    junk = st.one_of(scalars, st.lists(scalars, max_size=2))

    def logical(children):
        elements = st.lists(st.one_of(children, children, junk), max_size=3)
        return st.one_of(
            elements.map(lambda xs: {"$and": xs}),
            elements.map(lambda xs: {"$or": xs}),
            st.tuples(elements, children).map(lambda t: {"$or": t[0], **t[1]}),
            st.tuples(elements, field_filters).map(lambda t: {"$and": t[0], **t[1]}),
            junk.map(lambda x: {"$and": x}),
            junk.map(lambda x: {"$or": x}),
        )

    return st.one_of(index_shapes, st.recursive(st.one_of(field_filters, index_shapes), logical, max_leaves=6))


def leaves(value):
    if isinstance(value, dict):
        for v in value.values():
            yield from leaves(v)
    elif isinstance(value, list):
        for v in value:
            yield from leaves(v)
    else:
        yield value


@st.composite
def scenarios(draw):
    records = draw(st.lists(RECORDS, min_size=8, max_size=30))
    n = len(records)
    # Changes after the first load: (index, new properties or None, new document or None).
    updates = draw(st.lists(st.tuples(st.integers(0, n - 1), st.none() | PROPERTIES,
                                      st.none() | st.just("new doc")), max_size=4))
    deletes = draw(st.lists(st.integers(0, n - 1), max_size=3, unique=True))
    seen = [v for props, _ in records for v in leaves(props or {})]
    filters = draw(st.lists(filter_strategy(seen), min_size=1, max_size=6))
    return records, updates, deletes, filters


def check_against_reference(db, model, filters):
    alive = len(model)
    for flt in filters:
        want = expected_ids(model, flt)
        assert db.count(flt) == len(want), flt
        assert db.list_ids(where_filter=flt) == want, flt
        assert db.list_ids(where_filter=flt, offset=1, limit=2) == want[1:3], flt
        if alive:
            hits = db.search(vec(0), alive, filter=flt, include=["id"])
            assert sorted(h["id"] for h in hits) == sorted(want), flt


@settings(max_examples=200, deadline=None, database=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(scenarios())
def test_filters_agree_with_the_reference(scenario):
    records, updates, deletes, filters = scenario
    with tempfile.TemporaryDirectory() as tmp:
        path = tmp + "/db"
        db = Database.open(path, dimension=D, metric="l2")
        ids = load(db, records)
        state = {id_: [props or {}, doc] for id_, (props, doc) in zip(ids, records)}
        for i, props, doc in updates:
            db.update_metadata(ids[i], props, doc)
            if props is not None:
                state[ids[i]][0] = props
            if doc is not None:
                state[ids[i]][1] = doc
        for i in deletes:
            db.delete(ids[i])
            del state[ids[i]]
        model = [(id_, *state[id_]) for id_ in ids if id_ in state]

        check_against_reference(db, model, filters)
        db.close()
        db = Database.open(path)  # compacted, indexes read back from disk
        check_against_reference(db, model, filters)

        flt = filters[0]
        if flt:
            want = expected_ids(model, flt, skip_without_record=True)
            assert db.delete_batch(where_filter=flt) == len(want), flt
            assert db.list_all() == [id_ for id_, _, _ in model if id_ not in want]
        db.close()


def test_large_scans_keep_slot_order(db):
    """Enough vectors that filters evaluated record by record run in chunks
    on the worker pool; the answers must still come in slot order."""
    n = 50_000
    rng = np.random.default_rng(7)
    metas = [None if i % 10 == 0 else {"g": i % 7, "s": f"s{i % 13}", "w": float(i % 5)} for i in range(n)]
    ids = [f"v{i}" for i in range(n)]
    db.insert_batch(ids, rng.standard_normal((n, D)).astype(np.float32), metas)
    db.delete_batch([f"v{i}" for i in range(0, n, 17)])
    model = [(id_, m, None) for i, (id_, m) in enumerate(zip(ids, metas)) if i % 17 != 0]
    for flt in ({"g": {"$ne": 3}}, {"s": {"$contains": "1"}}, {"$or": [{"g": 1}, {"s": "s2"}]},
                {"g": {"$exists": False}}, {"g": 3}, {"w": {"$gte": 1, "$lt": 3}}, {"g": {"$nin": [1, 2]}}):
        want = expected_ids(model, flt)
        assert db.count(flt) == len(want), flt
        assert db.list_ids(where_filter=flt) == want, flt
        assert db.list_ids(where_filter=flt, offset=1000, limit=5) == want[1000:1005], flt


# ---------------------------------------------------------------------------
# Entry points


def test_search_and_query_return_only_matches_best_first(db):
    n = 40
    load(db, [({"half": i % 2, "i": i}, f"doc {i}" if i % 3 == 0 else None) for i in range(n)])
    q = vec(5)
    flt = {"half": 1, "i": {"$lt": 30}}
    want = {f"r{i}" for i in range(n) if i % 2 == 1 and i < 30}
    hits = db.search(q, 100, filter=flt)
    assert {h["id"] for h in hits} == want
    assert all(h["metadata"]["half"] == 1 for h in hits)
    scores = [h["score"] for h in hits]
    assert scores == sorted(scores)  # L2: distances, nearest first
    top = db.search(q, 3, filter=flt)
    assert [h["id"] for h in top] == [h["id"] for h in hits[:3]]
    rows = db.query(np.stack([q, vec(6), vec(7), vec(8), vec(9)]), n_results=100, where_filter={"half": 0})
    assert len(rows) == 5
    assert all({h["id"] for h in row} == {f"r{i}" for i in range(0, n, 2)} for row in rows)
    assert db.search(q, 5, filter={"half": 7}) == []
    assert db.query(q[None, :], where_filter={"half": 7}) == [[]]


def test_no_filter_and_empty_filter_are_the_same(db):
    load(db, [({"k": 1}, None), (None, None), (None, "doc")])
    assert db.count() == db.count({}) == db.count(None) == len(db) == 3
    assert db.list_ids(where_filter={}) == db.list_ids() == ["r0", "r1", "r2"]
    assert len(db.search(vec(0), 10, filter={})) == 3
    assert db.delete_batch(where_filter={}) == 0 and len(db) == 3


def test_delete_batch_never_selects_vectors_without_a_record(db):
    load(db, [({"x": 1}, None), ({}, "doc only"), (None, None), ({"y": 2}, None), (None, None)])
    assert db.count({"x": {"$exists": False}}) == 4
    assert db.list_ids(where_filter={"x": {"$exists": False}}) == ["r1", "r2", "r3", "r4"]
    assert db.delete_batch(where_filter={"x": {"$exists": False}}) == 2
    assert db.list_all() == ["r0", "r2", "r4"]
    # Listed IDs are deleted whatever the filter, and counted once.
    assert db.delete_batch(["r2", "r0", "missing"], where_filter={"x": 1}) == 2
    assert db.list_all() == ["r4"]
    assert db.delete_batch(where_filter={"x": {"$nin": [5]}}) == 0
    assert db.list_all() == ["r4"]


def test_delete_batch_by_filter_is_durable(db_path):
    db = Database.open(db_path, dimension=D)
    load(db, [({"k": i % 3}, None) for i in range(9)])
    db.close()
    db = Database.open(db_path)
    assert db.delete_batch(where_filter={"k": {"$in": [0, 2]}}) == 6
    del db  # the deletions are in wal.log only
    db = Database.open(db_path)
    assert db.list_all() == ["r1", "r4", "r7"]
    assert db.count({"k": 1}) == 3 and db.count({"k": 0}) == 0
    db.close()


def test_list_ids_pages_through_matches(db):
    load(db, [({"k": i % 2}, None) for i in range(10)])
    evens = [f"r{i}" for i in range(0, 10, 2)]
    assert db.list_ids(where_filter={"k": 0}) == evens
    assert db.list_ids(where_filter={"k": 0}, limit=2) == evens[:2]
    assert db.list_ids(where_filter={"k": 0}, offset=2, limit=2) == evens[2:4]
    assert db.list_ids(where_filter={"k": 0}, offset=4) == evens[4:]
    assert db.list_ids(where_filter={"k": 0}, offset=5) == []
    assert db.list_ids(where_filter={"k": 0}, limit=0) == []


# ---------------------------------------------------------------------------
# Refused filters


def nested(levels, inner=None, ops=("$and",)):
    """inner wrapped in `levels` levels of $and/$or (taken from ops in turn),
    so that inner sits at depth `levels`."""
    flt = {"x": 1} if inner is None else inner
    for level in range(levels):
        flt = {ops[level % len(ops)]: [flt]}
    return flt


DEPTH_MESSAGE = "filter nesting exceeds MAX_FILTER_DEPTH (32); reduce $and/$or nesting"


def entry_points(db):
    q = vec(0)
    return {
        "count": lambda f: db.count(f),
        "count_kw": lambda f: db.count(filter=f),
        "list_ids": lambda f: db.list_ids(where_filter=f),
        "search": lambda f: db.search(q, 3, filter=f),
        "query": lambda f: db.query(q[None, :], 3, where_filter=f),
        "delete_batch": lambda f: db.delete_batch(["a"], where_filter=f),
    }


@pytest.mark.parametrize("entry", ["count", "count_kw", "list_ids", "search", "query", "delete_batch"])
@pytest.mark.parametrize("flt, message", [
    ({"$foo": 1}, "unknown top-level filter operator '$foo'"),
    ({"x": 1, "$not": {"x": 1}}, "unknown top-level filter operator '$not'"),
    ({"x": {"$regex": "a"}}, "unknown filter operator '$regex' on field 'x'"),
    ({"x": {"y": 1}}, "unknown filter operator 'y' on field 'x'"),
    ({"a.b": {"$eq": 1, "$EQ": 1}}, "unknown filter operator '$EQ' on field 'a.b'"),
    ({"$or": [1, {"$and": [{"n": {"$gt": 1, "$between": [1, 2]}}]}]},
     "unknown filter operator '$between' on field 'n'"),
    ({"$and": [{"$nor": []}]}, "unknown top-level filter operator '$nor'"),
    (nested(33), DEPTH_MESSAGE),
    (nested(33, ops=("$or", "$and")), DEPTH_MESSAGE),
    (nested(33, inner={}), DEPTH_MESSAGE),
    ({"$and": [{"x": 1}, nested(32)]}, DEPTH_MESSAGE),
])
def test_refused_filters_raise_value_error_before_any_work(db, entry, flt, message):
    db.insert("a", vec(1), {"x": 1})
    with pytest.raises(ValueError) as err:
        entry_points(db)[entry](flt)
    assert str(err.value) == message
    assert db.list_all() == ["a"]


@pytest.mark.parametrize("flt, matches", [
    (nested(32), True),
    (nested(32, ops=("$or",)), True),
    (nested(32, inner={"x": 2}), False),
    (nested(31, inner={"$and": [1]}), False),  # not an object: not descended into
    (nested(32, inner={"$and": "x"}), False),
    ({"$and": [nested(31)], "x": 1}, True),
])
def test_filters_up_to_32_levels_are_accepted(db, flt, matches):
    db.insert("a", vec(1), {"x": 1})
    for name, call in entry_points(db).items():
        if name != "delete_batch":
            call(flt)
    assert db.count(flt) == (1 if matches else 0)


@pytest.mark.parametrize("method, argument", [
    ("count", "filter"), ("list_ids", "where_filter"), ("search", "filter"), ("query", "where_filter"),
    ("delete_batch", "where_filter"),
])
@pytest.mark.parametrize("bad", [[("x", 1)], "x", 1, ("x",)])
def test_filter_that_is_not_a_dict_raises_type_error(db, method, argument, bad):
    db.insert("a", vec(1), {"x": 1})
    args = {"count": (), "list_ids": (), "search": (vec(0), 3), "query": (vec(0)[None, :],),
            "delete_batch": (["a"],)}[method]
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        getattr(db, method)(*args, **{argument: bad})
    assert db.list_all() == ["a"]


@pytest.mark.parametrize("bad", [{1: 2}, {"x": {"$in": [{2: 1}]}}, {"$and": [{"x": {None: 1}}]}])
def test_filter_with_a_non_str_key_raises_type_error(db, bad):
    db.insert("a", vec(1), {"x": 1})
    for name, call in entry_points(db).items():
        with pytest.raises(TypeError, match="metadata keys must be str"):
            call(bad)
    assert db.list_all() == ["a"]


def test_filter_values_convert_like_metadata(db):
    db.insert("a", vec(1), {"t": [1, 2], "n": None, "big": float(2 ** 64)})
    assert db.count({"t": (1, 2)}) == 1
    assert db.count({"n": float("nan")}) == 1  # NaN converts to null
    assert db.count({"n": {"$in": [{1, 2}]}}) == 1  # so does a set
    assert db.count({"big": 2 ** 64}) == 1  # beyond int64: a float
    assert db.count({"t": {"$in": ((1, 2),)}}) == 1

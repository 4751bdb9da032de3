"""BM25 scores and order against a reference written from the definition.

The reference below is the plain term-at-a-time algorithm with a score map,
every operation in numpy float32 and the logarithm from the C library's
logf: analyze the query, keep each key once, sort the keys, add each term's
contribution idf * tf * (k1 + 1) / (k1 * (1 - b + b * dl / avgdl) + tf) to
the slot's score, then take the k best by score descending, ties by smaller
slot. Scores must match bit for bit. The index runs through the test-only
text_tool (LUMORA_TEXT_TOOL), with language "none" (terms are the lowercased
tokens themselves) and with English stemming and a small stopword list, for
which the reference stems with the independent snowballstemmer package.
"""
import ctypes
import os
import random
import subprocess

import numpy as np
import pytest
import snowballstemmer

F = np.float32
K1 = F(1.2)
B = F(0.75)
_libm = ctypes.CDLL("libm.so.6")
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]


def logf(x):
    return F(_libm.logf(float(x)))


def fnv1a64(text):
    h = 0xcbf29ce484222325
    for byte in text.encode("utf-8"):
        h = ((h ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def tokens(text):
    # Language "none", punctuation splitting on: ASCII test texts split at
    # anything not alphanumeric and are lowercased.
    out, cur = [], []
    for c in text:
        if c.isalnum():
            cur.append(c.lower())
        elif cur:
            out.append("".join(cur))
            cur = []
    if cur:
        out.append("".join(cur))
    return out


class Analysis:
    """Language "none" without stopwords, or English with the given ones."""

    def __init__(self, language, stopwords):
        self.stemmer = snowballstemmer.stemmer(language) if language != "none" else None
        self.stopwords = set(stopwords)

    def terms(self, text):
        kept = [t for t in tokens(text) if t not in self.stopwords]
        return self.stemmer.stemWords(kept) if self.stemmer else kept

    def tool_config(self):
        language = "english" if self.stemmer else "none"
        return f"config\t{language}\t1\t{','.join(sorted(self.stopwords))}"


class Reference:
    def __init__(self, analysis):
        self.analysis = analysis
        self.docs = {}  # slot -> list of terms

    def add(self, slot, text):
        self.docs.pop(slot, None)
        terms = self.analysis.terms(text)
        if terms:
            self.docs[slot] = terms

    def remove(self, slot):
        self.docs.pop(slot, None)

    def search(self, query, k):
        n = len(self.docs)
        if n == 0 or k == 0:
            return []
        total = sum(len(t) for t in self.docs.values())
        avgdl = max(F(total) / F(n), F(1.0))
        keys = sorted({fnv1a64(t): t for t in self.analysis.terms(query)}.items())
        scores = {}
        for _, term in keys:
            postings = [(s, t.count(term)) for s, t in self.docs.items() if term in t]
            if not postings:
                continue
            df = F(len(postings))
            idf = logf((F(n) - df + F(0.5)) / (df + F(0.5)) + F(1.0))
            for slot, tf in postings:
                tf = F(tf)
                dl = F(len(self.docs[slot]))
                s = idf * tf * (K1 + F(1.0)) / (K1 * (F(1.0) - B + B * dl / avgdl) + tf)
                scores[slot] = scores.get(slot, F(0.0)) + s
        ranked = sorted(scores.items(), key=lambda kv: (-kv[1], kv[0]))
        return [(slot, float(score)) for slot, score in ranked[:k]]


def run_tool(commands):
    out = subprocess.run([os.environ["LUMORA_TEXT_TOOL"]], input="\n".join(commands) + "\n",
                         capture_output=True, text=True, check=True).stdout
    return out.split("\n")[:len(commands)]


def parse_hits(line):
    if not line:
        return []
    return [(int(s), float.fromhex(v)) for s, v in (pair.split(" ") for pair in line.split("\t"))]


def random_text(rng, words, lo, hi):
    # A skewed choice, so that some terms are common and scores tie often.
    n = rng.randint(lo, hi)
    return " ".join(words[min(int(rng.expovariate(0.25)), len(words) - 1)] for _ in range(n))


ANALYSES = {
    "none": (Analysis("none", []), [f"w{i}" for i in range(30)] + ["Mixed-Case", "x_y", "42"]),
    # Inflected forms that stem together, and stopwords among them.
    "english": (Analysis("english", ["the", "of", "and"]),
                ["run", "running", "runs", "runner", "shoe", "shoes", "The", "of", "and",
                 "connect", "connected", "connection", "connections", "generous", "generously",
                 "database", "databases", "index", "indexes", "indexing", "search", "searched",
                 "quick", "quickly", "fox", "foxes", "jumping", "jumps", "lazy", "laziness"]),
}


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("analysis", list(ANALYSES))
def test_scores_and_order_match_reference(analysis, seed):
    rng = random.Random(seed)
    analysis, words = ANALYSES[analysis]
    ref = Reference(analysis)
    commands = [analysis.tool_config()]
    checks = []  # (command index, expected hits)
    slots = rng.sample(range(5000), 150)
    for step in range(400):
        action = rng.random()
        slot = rng.choice(slots)
        if action < 0.55:
            text = random_text(rng, words, 0, 25)
            commands.append(f"add\t{slot}\t{text}")
            ref.add(slot, text)
        elif action < 0.7:
            commands.append(f"remove\t{slot}")
            ref.remove(slot)
        else:
            k = rng.choice([1, 3, 10, 1000])
            query = random_text(rng, words + ["absent"], 1, 5)
            if rng.random() < 0.2:
                query += " " + query  # repeats count once
            commands.append(f"search\t{k}\t{query}")
            checks.append((len(commands) - 1, ref.search(query, k)))
    out = run_tool(commands)
    assert out[0] == "ok"
    nonempty = 0
    for index, expected in checks:
        got = parse_hits(out[index])
        assert got == expected, f"{commands[index]!r}"
        nonempty += bool(expected)
    assert nonempty > len(checks) // 2


def test_identical_documents_tie_by_smaller_slot():
    commands = ["config\tnone\t1\t*"]
    for slot in (9, 3, 7, 5):
        commands.append(f"add\t{slot}\tred fox")
    commands.append("add\t1\tblue fox")
    commands.append("search\t3\tred")
    commands.append("search\t10\tfox")
    out = run_tool(commands)
    assert [s for s, _ in parse_hits(out[-2])] == [3, 5, 7]
    assert [s for s, _ in parse_hits(out[-1])] == [1, 3, 5, 7, 9]
    assert len({v for _, v in parse_hits(out[-1])}) == 1

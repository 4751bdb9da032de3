"""analyze() keys, which come from a cache of recent tokens, against the
FNV-1a hashes of analyze_terms(), which never use it.

Texts mix Snowball vocabulary words of several languages in every case
form with stopwords, numbers, punctuation and tokens around the cache's
length limit; each text is analysed twice in one process, so the second
pass reads what the first one cached. Concurrent use is covered by the
C++ analyzer tests.
"""
import os
import subprocess

from hypothesis import given, settings, strategies as st

LANGUAGES = ["english", "french", "german", "spanish", "russian", "swedish"]
VOCABULARIES = "/usr/share/snowball/data"
STOPWORDS = ["the", "The", "AND", "of", "der", "Und", "le", "les", "и", "НЕ", "och", "y", "2024"]


def words_of(language, count=300):
    with open(os.path.join(VOCABULARIES, language, "voc.txt"), encoding="utf-8") as f:
        words = [w for w in f.read().split("\n") if w and not any(c.isspace() for c in w)]
    return words[:: max(1, len(words) // count)]


POOL = sorted({w for language in LANGUAGES for w in words_of(language)})


def fnv1a64(term):
    h = 0xcbf29ce484222325
    for b in term.encode("utf-8"):
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


def cased(word, how):
    return [word, word.upper(), word.capitalize()][how]


word = st.one_of(
    st.builds(cased, st.sampled_from(POOL), st.integers(0, 2)),
    st.sampled_from(STOPWORDS),
    st.integers(0, 10**6).map(str),
    st.builds(lambda n, end: "x" * n + end, st.integers(18, 26), st.sampled_from(["", "ing", "é"])),
)
text = st.lists(st.tuples(word, st.sampled_from([" ", ", ", "-", ". "])), min_size=1, max_size=30).map(
    lambda parts: "".join(w + sep for w, sep in parts))


@settings(max_examples=60, deadline=None)
@given(language=st.sampled_from(LANGUAGES), texts=st.lists(text, min_size=1, max_size=20),
       stopwords=st.sampled_from(["*", "the,2024,und,и", ""]))
def test_cached_keys_equal_uncached_terms(language, texts, stopwords):
    lines = [f"config\t{language}\t1\t{stopwords}"]
    for t in texts + texts:
        lines += [f"terms\t{t}", f"keys\t{t}"]
    out = subprocess.run([os.environ["LUMORA_TEXT_TOOL"]], input="\n".join(lines) + "\n",
                         capture_output=True, text=True, encoding="utf-8", check=True).stdout
    rows = out.split("\n")
    assert rows[0] == "ok"
    for i, t in enumerate(texts + texts):
        terms, keys = rows[1 + 2 * i], rows[2 + 2 * i]
        expected = [fnv1a64(term) for term in terms.split("\t")] if terms else []
        assert (keys.split("\t") if keys else []) == expected, t

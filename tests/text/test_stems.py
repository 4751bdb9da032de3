"""The analyzer's stems against an independent Snowball implementation.

Words come from the Snowball project's own test vocabularies (Debian's
snowball-data); reference stems from Debian's pure-Python snowballstemmer.
The analyzer runs through the test-only text_tool built beside this file
(LUMORA_TEXT_TOOL), with no stopwords and splitting only at white space, so
that each vocabulary word is one token.
"""
import os
import subprocess

import pytest
import snowballstemmer

LANGUAGES = ["english", "french", "german", "spanish", "portuguese", "italian",
             "dutch", "swedish", "norwegian", "danish", "russian"]
VOCABULARIES = "/usr/share/snowball/data"
# Every STRIDE-th word: the vocabularies are sorted, so a stride still spans
# every ending; the pure-Python reference makes the full lists slow.
STRIDE = 4


def run_tool(language, words):
    lines = [f"config\t{language}\t0\t"] + [f"terms\t{w}" for w in words]
    out = subprocess.run([os.environ["LUMORA_TEXT_TOOL"]], input="\n".join(lines) + "\n",
                         capture_output=True, text=True, encoding="utf-8", check=True).stdout
    rows = out.split("\n")
    assert rows[0] == "ok"
    return rows[1:1 + len(words)]


def vocabulary(language):
    with open(os.path.join(VOCABULARIES, language, "voc.txt"), encoding="utf-8") as f:
        words = [w for w in f.read().split("\n") if w and not any(c.isspace() for c in w)]
    return [w for w in words[::STRIDE] if w == w.lower()]


@pytest.mark.parametrize("language", LANGUAGES)
def test_stems_match_reference(language):
    words = vocabulary(language)
    assert len(words) > 4000
    reference = snowballstemmer.stemmer(language).stemWords(words)
    got = run_tool(language, words)
    wrong = [(w, g, r) for w, g, r in zip(words, got, reference) if g != r]
    assert not wrong, f"{len(wrong)} of {len(words)} stems differ, e.g. {wrong[:10]}"


@pytest.mark.parametrize("language", ["english", "german", "russian"])
def test_capitalised_words_stem_like_lowercase(language):
    # Only words whose case round trip is exact (German "ß" upper-cases to
    # "SS", which lower-cases to "ss").
    words = [w for w in vocabulary(language)[::10]
             if w.upper().lower() == w and w.capitalize().lower() == w]
    cased = [w.upper() if i % 2 else w.capitalize() for i, w in enumerate(words)]
    assert run_tool(language, cased) == snowballstemmer.stemmer(language).stemWords(words)

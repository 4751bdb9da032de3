"""The extension must load and run on any x86-64 processor: instructions
beyond baseline x86-64 (SSE2) may appear only in the kernel forms that are
reached after a run-time check of the processor, whose names end in _avx2
or _avx512."""
import re
import subprocess

import lumora._lumora

# Mnemonics a baseline x86-64 build never emits: every VEX/EVEX instruction
# (v...), AVX-512 mask registers, BMI1/2, POPCNT/LZCNT, MOVBE, and the
# SSSE3/SSE4 ones the compiler would pick for -msse4.2 and above.
BEYOND_BASELINE = re.compile(
    r"^(v[a-z0-9]+|k(mov|and|or|xor|not|shift|test|add|unpck)[a-z0-9]*"
    r"|popcnt|lzcnt|tzcnt|shlx|shrx|sarx|rorx|bzhi|pdep|pext|andn|bls(i|r|msk)|movbe"
    r"|pshufb|palignr|ph(add|sub)[a-z]*|pabs[bwd]|psign[bwd]|pmaddubsw|pmulhrsw"
    r"|p?blend[a-z]*|ptest|round[sp][sd]|pmins[bd]|pminu[wd]|pmaxs[bd]|pmaxu[wd]"
    r"|pmov[sz]x[a-z]*|pmulld|pcmp[eg][qt]q|pextr[bdq]|pinsr[bdq]|insertps|extractps"
    r"|dpp[sd]|mpsadbw|packusdw|crc32|movntdqa|pcmp[ei]str[im])$"
)
FORM_NAME = re.compile(r"_avx(2|512)\b")


def functions_beyond_baseline(path):
    out = subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", path],
                         check=True, capture_output=True, text=True).stdout
    found = {}
    current = None
    for line in out.splitlines():
        header = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if header:
            current = header.group(1)
            continue
        parts = line.split("\t")
        if current is None or len(parts) < 2:
            continue
        mnemonic = parts[1].split()[0] if parts[1].split() else ""
        if BEYOND_BASELINE.match(mnemonic):
            found.setdefault(current, mnemonic)
    return found


def test_only_the_dispatched_kernel_forms_use_wider_instructions():
    found = functions_beyond_baseline(lumora._lumora.__file__)
    # The kernels do have wider forms (else this test proves nothing).
    assert any("_avx2" in name for name in found), sorted(found)
    def bare(name):  # the function's own name, without its parameter list
        return name.replace("(anonymous namespace)", "").split("(")[0]

    stray = {name: m for name, m in found.items() if not FORM_NAME.search(bare(name))}
    assert stray == {}, stray

"""An independent NumPy rendering of the seeded rotations, written from their
description alone, to check what the engine stores in quantizer.bin.

The seeded stream is ChaCha12 keyed by a PCG-style expansion of the 64-bit
seed; standard normals come from a 256-layer ziggurat; the dense rotation is
modified Gram-Schmidt over d*d normals in float32, every product and every
sum rounded to float32 on its own and every sum taken in index order, then
transposed.
"""
import math

import numpy as np

MASK64 = (1 << 64) - 1
CHACHA_CONSTANTS = (0x61707865, 0x3320646E, 0x79622D32, 0x6B206574)


def expand_key(seed):
    """Eight 32-bit key words from the seed (each used little-endian, which
    for a word is the word itself)."""
    s = seed & MASK64
    words = []
    for _ in range(8):
        s = (s * 6364136223846793005 + 11634580027462260723) & MASK64
        t = (((s >> 18) ^ s) >> 27) & 0xFFFFFFFF
        r = s >> 59
        words.append(((t >> r) | (t << (32 - r))) & 0xFFFFFFFF)
    return words


def chacha12_blocks(key, first, count):
    """Keystream blocks first .. first+count-1 as a (count, 16) uint32 array."""
    counters = np.arange(first, first + count, dtype=np.uint64)
    state = np.zeros((16, count), dtype=np.uint32)
    for i, c in enumerate(CHACHA_CONSTANTS):
        state[i] = c
    for i, k in enumerate(key):
        state[4 + i] = k
    state[12] = (counters & 0xFFFFFFFF).astype(np.uint32)
    state[13] = (counters >> np.uint64(32)).astype(np.uint32)
    x = state.copy()

    def rotl(v, n):
        return (v << np.uint32(n)) | (v >> np.uint32(32 - n))

    def quarter(a, b, c, d):
        x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7)

    for _ in range(6):
        quarter(0, 4, 8, 12); quarter(1, 5, 9, 13); quarter(2, 6, 10, 14); quarter(3, 7, 11, 15)
        quarter(0, 5, 10, 15); quarter(1, 6, 11, 12); quarter(2, 7, 8, 13); quarter(3, 4, 9, 14)
    return (x + state).T


class Stream:
    """The seeded stream read as 64-bit draws, low word first."""

    BLOCKS_PER_REFILL = 256

    def __init__(self, seed):
        self.key = expand_key(seed)
        self.next_block = 0
        self.words = []
        self.pos = 0

    def _word(self):
        if self.pos == len(self.words):
            blocks = chacha12_blocks(self.key, self.next_block, self.BLOCKS_PER_REFILL)
            self.next_block += self.BLOCKS_PER_REFILL
            self.words = [int(w) for w in blocks.reshape(-1)]
            self.pos = 0
        w = self.words[self.pos]
        self.pos += 1
        return w

    def next_u64(self):
        lo = self._word()
        return lo | (self._word() << 32)


def _ziggurat_tables():
    r, v = 3.6541528853610088, 0.00492867323399

    def f(x):
        return math.exp(-x * x / 2)

    x = [0.0] * 257
    x[0] = v / f(r)
    x[1] = r
    for i in range(2, 256):
        x[i] = math.sqrt(-2 * math.log(v / x[i - 1] + f(x[i - 1])))
    x[256] = 0.0
    return r, x, [f(t) for t in x]


ZIG_R, ZIG_X, ZIG_F = _ziggurat_tables()


def next_normal(stream):
    while True:
        w = stream.next_u64()
        i = w & 255
        u = (w >> 12) * 2.0 ** -51 - 1
        x = u * ZIG_X[i]
        if abs(x) < ZIG_X[i + 1]:
            return x
        if i == 0:
            while True:
                a = math.log((stream.next_u64() >> 12) * 2.0 ** -52 + 2.0 ** -53) / ZIG_R
                c = math.log((stream.next_u64() >> 12) * 2.0 ** -52 + 2.0 ** -53)
                if -2 * c >= a * a:
                    return a - ZIG_R if u < 0 else ZIG_R - a
        big_u = (stream.next_u64() >> 11) * 2.0 ** -53
        if ZIG_F[i + 1] + big_u * (ZIG_F[i] - ZIG_F[i + 1]) < math.exp(-x * x / 2):
            return x


def normal_matrix(d, seed):
    """d*d deviates in draw order, row-major, each rounded to float32."""
    stream = Stream(seed)
    return np.array([next_normal(stream) for _ in range(d * d)], dtype=np.float64) \
        .astype(np.float32).reshape(d, d)


def ordered_sums(m):
    """Sum of each row of a float32 matrix, in index order, in float32."""
    return np.add.accumulate(m, axis=1, dtype=np.float32)[:, -1]


def haar_rotation(d, seed):
    rows = normal_matrix(d, seed)
    for k in range(d):
        rk = rows[k]
        m = np.sqrt(ordered_sums((rk * rk)[None, :])[0])
        if m > np.float32(1e-10):
            rows[k] = rk / m
            rk = rows[k]
        later = rows[k + 1:]
        if len(later):
            proj = ordered_sums(later * rk[None, :])
            rows[k + 1:] = later - proj[:, None] * rk[None, :]
    return rows.T.copy()


def to_bfloat16(values):
    """Nearest bfloat16 bit patterns, ties to even, of float32 values."""
    p = np.ascontiguousarray(values, dtype=np.float32).view(np.uint32).astype(np.uint64)
    return ((p + ((p >> np.uint64(16)) & np.uint64(1)) + np.uint64(0x7FFF)) >> np.uint64(16)).astype(np.uint16)

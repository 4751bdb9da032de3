"""Readers for the graph index's files, written from their documented formats
so that tests check the engine's bytes rather than the engine's own reader."""
import json
import os
import struct


class GraphBin:
    """graph.bin decoded whole: header, offsets and every node's lists."""

    def __init__(self, data):
        self.data = data
        assert data[:4] == b"LMG3", data[:4]
        self.node_count, self.entry_node, self.max_level = struct.unpack_from("<III", data, 4)
        n = self.node_count
        self.offsets = list(struct.unpack_from(f"<{n + 1}Q", data, 16))
        self.payload_start = 16 + 8 * (n + 1)
        self.lists = [self._record(i) for i in range(n)]

    def _record(self, node):
        rec = self.data[self.payload_start + self.offsets[node]:self.payload_start + self.offsets[node + 1]]
        (levels,) = struct.unpack_from("<I", rec, 0)
        pos = 4
        out = []
        for _ in range(levels):
            (count,) = struct.unpack_from("<I", rec, pos)
            pos += 4
            total, nbrs = 0, []
            for _ in range(count):
                gap, shift = 0, 0
                while True:
                    byte = rec[pos]
                    pos += 1
                    gap |= (byte & 0x7F) << shift
                    shift += 7
                    if not byte & 0x80:
                        break
                total += gap
                nbrs.append(total)
            out.append(nbrs)
        assert pos == len(rec), f"node {node}: {len(rec) - pos} bytes after its last list"
        return out

    def level(self, node):
        return len(self.lists[node]) - 1

    def edges(self):
        return sum(len(l) for node in self.lists for l in node)

    def reachable(self):
        """The nodes a walk can reach from the entry node: each level is
        searched from every node reached on the level above, as the descent
        does."""
        seen = {self.entry_node}
        for level in range(self.max_level, -1, -1):
            todo = list(seen)
            while todo:
                lists = self.lists[todo.pop()]
                for v in lists[level] if level < len(lists) else []:
                    if v not in seen:
                        seen.add(v)
                        todo.append(v)
        return seen


def read_graph(path):
    with open(os.path.join(path, "graph.bin"), "rb") as f:
        return GraphBin(f.read())


def read_text(path, name):
    with open(os.path.join(path, name), encoding="utf-8") as f:
        return f.read()


def read_slot_list(path, name):
    return json.loads(read_text(path, name))


def slot_list_text(slots):
    """The documented layout of graph_ids.json and delta_ids.json."""
    if not slots:
        return "[]"
    return "[\n" + ",\n".join(f"  {s}" for s in slots) + "\n]"

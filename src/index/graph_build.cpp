#include "index/graph_build.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <random>

#include "util/format.h"

namespace lumora {

namespace {

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// xoshiro256**: fast, and good enough for drawing candidates and levels.
class Rng {
 public:
  explicit Rng(uint64_t seed) {
    for (uint64_t& w : s_) w = splitmix64(seed);
  }

  uint64_t next() {
    const uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
  }

  // Uniform in [0, n), n > 0, without bias (multiply and reject).
  uint64_t below(uint64_t n) {
    unsigned __int128 m = static_cast<unsigned __int128>(next()) * n;
    uint64_t low = static_cast<uint64_t>(m);
    if (low < n) {
      const uint64_t threshold = (0 - n) % n;
      while (low < threshold) {
        m = static_cast<unsigned __int128>(next()) * n;
        low = static_cast<uint64_t>(m);
      }
    }
    return static_cast<uint64_t>(m >> 64);
  }

 private:
  uint64_t s_[4];
};

// A generator per stream: from the operating system, or derived from the
// caller's seed so that a test can replay a build.
class SeedSource {
 public:
  explicit SeedSource(std::optional<uint64_t> base) : base_(base) {}
  uint64_t next() {
    if (!base_) {
      std::random_device rd;
      return (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }
    uint64_t state = *base_ ^ (0xA0761D6478BD642Full * (stream_.fetch_add(1) + 1));
    return splitmix64(state);
  }

 private:
  std::optional<uint64_t> base_;
  std::atomic<uint64_t> stream_{0};
};

// Per-thread state of a pass: a flat visited array stamped with an epoch
// (a fresh set costs one increment), the candidate buffers and a generator.
struct Scratch {
  explicit Scratch(size_t nodes, uint64_t seed)
      : stamp(nodes, 0), reach_stamp(nodes, 0), reach(nodes, 0.0f), rng(seed) {}

  void new_set() {
    if (++epoch == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      epoch = 1;
    }
    candidates.clear();
  }
  // Adds v to the candidates unless it is already in the set.
  void offer(uint32_t v) {
    if (stamp[v] == epoch) return;
    stamp[v] = epoch;
    candidates.push_back(v);
  }
  void exclude(uint32_t v) { stamp[v] = epoch; }

  // reach[c], valid when reach_stamp[c] == reach_epoch: the best score any
  // node already selected has for c.
  void new_reach() {
    if (++reach_epoch == 0) {
      std::fill(reach_stamp.begin(), reach_stamp.end(), 0);
      reach_epoch = 1;
    }
  }
  void note_reach(uint32_t c, float score) {
    if (reach_stamp[c] != reach_epoch || reach[c] < score) {
      reach_stamp[c] = reach_epoch;
      reach[c] = score;
    }
  }
  bool reached_better(uint32_t c, float score) const {
    return reach_stamp[c] == reach_epoch && reach[c] > score;
  }

  std::vector<uint32_t> stamp;
  uint32_t epoch = 0;
  std::vector<uint32_t> reach_stamp;
  std::vector<float> reach;
  uint32_t reach_epoch = 0;
  std::vector<uint32_t> candidates;
  std::vector<std::pair<float, uint32_t>> scored;
  std::vector<std::pair<float, uint32_t>> rejected;
  NodeData::Probe probe;
  Rng rng;
};

class LevelBuilder {
 public:
  LevelBuilder(const NodeData& nodes, const GraphBuildParams& params, Graph& graph)
      : nodes_(nodes),
        params_(params),
        graph_(graph),
        seeds_(params.seed),
        scratch_([this] { return Scratch(nodes_.size(), seeds_.next()); }) {}

  // Builds the lists at `level` of the nodes in `active` (ascending), drawing
  // from `members` (the nodes of level >= `level`, ascending, at least 2).
  void run(uint32_t level, const std::vector<uint32_t>& members, const std::vector<uint32_t>& active) {
    start_level(level, members);
    const size_t bound = static_cast<size_t>(degree_bound(level, params_.max_degree));
    std::vector<Selection> next(active.size());
    for_each(active.size(), [&](size_t i, Scratch& s) {
      initial(active[i], members, s);
      next[i] = select(active[i], bound, s);
    });
    install(active, next);
    // A pass gives a node the list it already has unless something it reads
    // changed: its own list, or the list of a node in its neighbourhood
    // (candidates and their lists). Such nodes are skipped; the result is
    // the same as recomputing them.
    std::vector<uint8_t> changed(nodes_.size(), 0), changed_next(nodes_.size(), 0);
    for (uint32_t u : active) changed[u] = 1;
    std::vector<uint8_t> redo(active.size());
    for (uint64_t r = 0; r < params_.n_refinements; ++r) {
      for_each(active.size(), [&](size_t i, Scratch& s) {
        const uint32_t u = active[i];
        neighbourhood(u, s);
        bool stale = changed[u];
        for (size_t k = 0; k < s.candidates.size() && !stale; ++k) stale = changed[s.candidates[k]];
        redo[i] = stale;
        if (!stale) return;
        next[i] = select(u, bound, s);
        changed_next[u] = next[i].nodes != graph_.lists[level_][u];
      });
      bool any = false;
      for (size_t i = 0; i < active.size(); ++i) {
        if (!redo[i]) continue;
        const uint32_t u = active[i];
        any |= changed_next[u] != 0;
        graph_.lists[level_][u] = std::move(next[i].nodes);
        scores_[u] = std::move(next[i].scores);
      }
      changed.swap(changed_next);
      std::fill(changed_next.begin(), changed_next.end(), 0);
      if (!any) break;
    }
  }

  // Offers every node to the nodes that link to it, all nodes of the level
  // at once: each node's candidates are its own list and the nodes whose
  // lists hold it, selected by prune. Chosen lists alone are one-way: under
  // l2 with varied norms every node prefers neighbours of smaller norm than
  // its own, so the nodes of largest norm are on nobody's list and no walk
  // can reach them. Like a pass, this reads only the lists from before it.
  void link_reverse(const std::vector<uint32_t>& members) {
    const size_t bound = static_cast<size_t>(degree_bound(level_, params_.max_degree));
    const auto& lists = graph_.lists[level_];
    // incoming[v]: (s(u, v), u) for every u whose list holds v.
    std::vector<std::vector<std::pair<float, uint32_t>>> incoming(nodes_.size());
    for (uint32_t u : members) {
      for (size_t i = 0; i < lists[u].size(); ++i) incoming[lists[u][i]].push_back({scores_[u][i], u});
    }
    std::vector<Selection> next(members.size());
    for_each(members.size(), [&](size_t i, Scratch& s) {
      const uint32_t v = members[i];
      s.new_set();
      s.exclude(v);
      s.scored.clear();
      for (size_t k = 0; k < lists[v].size(); ++k) {
        s.offer(lists[v][k]);
        s.scored.push_back({scores_[v][k], lists[v][k]});
      }
      for (const auto& [score, u] : incoming[v]) {
        if (s.stamp[u] == s.epoch) continue;
        s.exclude(u);
        s.scored.push_back({score, u});
      }
      next[i] = prune(bound, s);
    });
    install(members, next);
  }

  // Links every node of the level into the part a walk reaches from
  // `starts` at this level: the nodes of the level above (or the entry node
  // on the top level). Level by level this makes every node reachable from
  // the entry node by the descent. Selection alone does not: a node that
  // every chooser passed over is on no list. Such a node joins the list of
  // its best reached neighbour (any reached node of the level, scored, when
  // none of its own neighbours is reached), displacing that list's worst
  // link to a node that another reached node also links to. That can still
  // cut off a loop hanging behind the displaced link, so the sweep repeats
  // while it attaches anything, a few times at most. Runs on the
  // calling thread; lists that may hold no node (bound 0, ef_construction 0)
  // are left alone.
  void connect(const std::vector<uint32_t>& members, const std::vector<uint32_t>& starts) {
    const size_t bound = static_cast<size_t>(degree_bound(level_, params_.max_degree));
    if (bound == 0 || params_.ef_construction == 0) return;
    auto& lists = graph_.lists[level_];
    // reached_in[v]: links to v from reached nodes, so a link given up to
    // make room never strands the node it pointed to.
    std::vector<uint32_t> reached_in(nodes_.size(), 0);
    std::vector<uint8_t> reached(nodes_.size(), 0);
    std::vector<uint32_t> todo;
    auto spread = [&](uint32_t from) {
      if (reached[from]) return;
      reached[from] = 1;
      todo.push_back(from);
      while (!todo.empty()) {
        const uint32_t u = todo.back();
        todo.pop_back();
        for (uint32_t v : lists[u]) {
          ++reached_in[v];
          if (!reached[v]) {
            reached[v] = 1;
            todo.push_back(v);
          }
        }
      }
    };
    Scratch& s = scratch_.local();
    for (int round = 0; round < 8; ++round) {
      std::fill(reached.begin(), reached.end(), 0);
      std::fill(reached_in.begin(), reached_in.end(), 0);
      for (uint32_t u : starts) spread(u);
      bool attached_any = false;
      for (uint32_t w : members) {
        if (reached[w]) continue;
        s.scored.clear();
        for (size_t i = 0; i < lists[w].size(); ++i) {
          if (reached[lists[w][i]]) s.scored.push_back({scores_[w][i], lists[w][i]});
        }
        if (s.scored.empty()) {
          nodes_.prepare(w, s.probe);
          for (uint32_t u : members) {
            if (reached[u]) s.scored.push_back({nodes_.score(s.probe, u), u});
          }
        }
        std::sort(s.scored.begin(), s.scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [score, u] : s.scored) {
          if (!attach(u, w, score, bound, reached_in)) continue;
          attached_any = true;
          spread(w);
          break;
        }
      }
      if (!attached_any) break;
    }
  }

  // Puts u on the list of every node it links to at the current level,
  // cutting a list that grows past the bound back by the same selection.
  void link_back(uint32_t u) {
    const size_t bound = static_cast<size_t>(degree_bound(level_, params_.max_degree));
    Scratch& s = scratch_.local();
    auto& lists = graph_.lists[level_];
    const std::vector<uint32_t> chosen = lists[u];
    const std::vector<float> chosen_scores = scores_[u];
    for (size_t i = 0; i < chosen.size(); ++i) {
      const uint32_t v = chosen[i];
      std::vector<uint32_t>& lv = lists[v];
      auto at = std::lower_bound(lv.begin(), lv.end(), u);
      if (at != lv.end() && *at == u) continue;
      // The similarity is symmetric, so u's score for v is v's for u.
      scores_[v].insert(scores_[v].begin() + (at - lv.begin()), chosen_scores[i]);
      lv.insert(at, u);
      if (lv.size() <= bound) continue;
      s.scored.clear();
      for (size_t k = 0; k < lv.size(); ++k) s.scored.push_back({scores_[v][k], lv[k]});
      Selection kept = prune(bound, s);
      lv = std::move(kept.nodes);
      scores_[v] = std::move(kept.scores);
    }
  }

 private:
  template <class F>
  void for_each(size_t count, F&& f) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 16), [&](const tbb::blocked_range<size_t>& r) {
      Scratch& s = scratch_.local();
      for (size_t i = r.begin(); i != r.end(); ++i) f(i, s);
    });
  }

  struct Selection {
    std::vector<uint32_t> nodes;  // ascending
    std::vector<float> scores;    // aligned with nodes
  };

  // The lists of a level carry their scores while the level is built, so a
  // selection can look up s(k, c) for any c on k's list without scoring.
  // Lists read back from an old graph get theirs here.
  void start_level(uint32_t level, const std::vector<uint32_t>& members) {
    if (level == level_ && !scores_.empty()) return;
    level_ = level;
    scores_.assign(nodes_.size(), {});
    const auto& lists = graph_.lists[level];
    for_each(members.size(), [&](size_t i, Scratch& s) {
      const uint32_t u = members[i];
      if (lists[u].empty()) return;
      nodes_.prepare(u, s.probe);
      for (uint32_t v : lists[u]) scores_[u].push_back(nodes_.score(s.probe, v));
    });
  }

  void install(const std::vector<uint32_t>& active, std::vector<Selection>& next) {
    auto& lists = graph_.lists[level_];
    for (size_t i = 0; i < active.size(); ++i) {
      lists[active[i]] = std::move(next[i].nodes);
      scores_[active[i]] = std::move(next[i].scores);
    }
  }

  void initial(uint32_t u, const std::vector<uint32_t>& members, Scratch& s) {
    s.new_set();
    s.exclude(u);
    const uint64_t others = members.size() - 1;
    const uint64_t target = std::min<uint64_t>(params_.ef_construction, others);
    if (target == others) {
      for (uint32_t v : members) s.offer(v);
      return;
    }
    while (s.candidates.size() < target) s.offer(members[s.rng.below(members.size())]);
  }

  void neighbourhood(uint32_t u, Scratch& s) {
    const auto& lists = graph_.lists[level_];
    s.new_set();
    s.exclude(u);
    for (uint32_t v : lists[u]) s.offer(v);
    for (uint32_t v : lists[u]) {
      for (uint32_t w : lists[v]) s.offer(w);
    }
  }

  // Scores the candidates against u and selects its list.
  Selection select(uint32_t u, size_t bound, Scratch& s) const {
    const std::vector<uint32_t>& c = s.candidates;
    s.scored.resize(c.size());
    nodes_.prepare(u, s.probe);
    for (size_t i = 0; i < c.size(); ++i) {
      if (i + 1 < c.size()) nodes_.prefetch(c[i + 1]);
      s.scored[i] = {nodes_.score(s.probe, c[i]), c[i]};
    }
    return diversify(bound, s);
  }

  // Best first, a candidate c joins the list unless a node k already on it
  // is closer to c than the owner is (c on k's list with s(k, c) > s(u, c)):
  // such a c is reached through k anyway. Pure nearest-neighbour lists keep
  // tight clusters apart, and a walk that starts in the wrong cluster can
  // then never leave it; the slots freed here go to farther nodes, which
  // keeps the clusters linked. Only scores already known are consulted.
  Selection diversify(size_t bound, Scratch& s) const {
    const auto& lists = graph_.lists[level_];
    auto worse = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::make_heap(s.scored.begin(), s.scored.end(), worse);
    s.new_reach();
    Selection out;
    for (auto end = s.scored.end(); end != s.scored.begin() && out.nodes.size() < bound; --end) {
      std::pop_heap(s.scored.begin(), end, worse);
      const auto [score, c] = *(end - 1);
      if (s.reached_better(c, score)) continue;
      out.nodes.push_back(c);
      out.scores.push_back(score);
      const auto& lc = lists[c];
      for (size_t i = 0; i < lc.size(); ++i) s.note_reach(lc[i], scores_[c][i]);
    }
    return ascending(std::move(out));
  }

  // Adds w (scored `score` against u) to u's list at the current level. A
  // full list first gives up its worst link to a node with another link in;
  // false when it has none to give.
  bool attach(uint32_t u, uint32_t w, float score, size_t bound, std::vector<uint32_t>& indegree) {
    std::vector<uint32_t>& lu = graph_.lists[level_][u];
    std::vector<float>& su = scores_[u];
    if (lu.size() >= bound) {
      size_t victim = lu.size();
      for (size_t k = 0; k < lu.size(); ++k) {
        if (indegree[lu[k]] >= 2 && (victim == lu.size() || su[k] < su[victim])) victim = k;
      }
      if (victim == lu.size()) return false;
      --indegree[lu[victim]];
      lu.erase(lu.begin() + static_cast<ptrdiff_t>(victim));
      su.erase(su.begin() + static_cast<ptrdiff_t>(victim));
    }
    const auto at = std::lower_bound(lu.begin(), lu.end(), w);
    su.insert(su.begin() + (at - lu.begin()), score);
    lu.insert(at, w);
    ++indegree[w];
    return true;
  }

  // The selection in ascending node order, scores carried along.
  static Selection ascending(Selection out) {
    std::vector<size_t> order(out.nodes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return out.nodes[a] < out.nodes[b]; });
    Selection sorted;
    for (size_t i : order) {
      sorted.nodes.push_back(out.nodes[i]);
      sorted.scores.push_back(out.scores[i]);
    }
    return sorted;
  }

  // Best first, a candidate c joins the list unless a node k already on it
  // is closer to c than the owner is: s(k, c) > s(u, c), every such score
  // computed. Unlike diversify, this sees every pair, so a candidate far
  // from the owner but farther still from what it already keeps (a node of
  // large norm under l2) finds room even when nearer candidates abound.
  // Slots left over go to the best candidates passed over, so lists stay
  // full: every extra link is another way in.
  Selection prune(size_t bound, Scratch& s) const {
    std::sort(s.scored.begin(), s.scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    s.rejected.clear();
    Selection out;
    for (const auto& [score, c] : s.scored) {
      if (out.nodes.size() >= bound) break;
      nodes_.prepare(c, s.probe);
      bool dominated = false;
      for (uint32_t k : out.nodes) {
        if (nodes_.score(s.probe, k) > score) {
          dominated = true;
          break;
        }
      }
      if (dominated) {
        s.rejected.push_back({score, c});
        continue;
      }
      out.nodes.push_back(c);
      out.scores.push_back(score);
    }
    for (const auto& [score, c] : s.rejected) {
      if (out.nodes.size() >= bound) break;
      out.nodes.push_back(c);
      out.scores.push_back(score);
    }
    return ascending(std::move(out));
  }

  const NodeData& nodes_;
  const GraphBuildParams& params_;
  Graph& graph_;
  SeedSource seeds_;
  tbb::enumerable_thread_specific<Scratch> scratch_;
  uint32_t level_ = 0;
  std::vector<std::vector<float>> scores_;  // scores_[u][i]: s(u, lists[level_][u][i])
};

std::vector<uint32_t> nodes_at_or_above(const Graph& g, uint32_t level, uint32_t from) {
  std::vector<uint32_t> out;
  for (uint32_t u = from; u < g.node_count(); ++u) {
    if (g.level[u] >= level) out.push_back(u);
  }
  return out;
}

// Where a walk enters `level`: every node of the level above (the descent
// has reached them all), or the entry node on the top level.
std::vector<uint32_t> walk_starts(const Graph& g, uint32_t level) {
  if (level >= g.max_level) return {g.entry_node};
  return nodes_at_or_above(g, level + 1, 0);
}

// Draws levels for nodes first..N-1, moving the entry node to every node
// whose level reaches the current maximum (so ties go to the later node).
void draw_levels(Graph& g, size_t first, const GraphBuildParams& params) {
  SeedSource seeds(params.seed ? std::optional<uint64_t>(*params.seed ^ 0x5EEDull) : std::nullopt);
  Rng rng(seeds.next());
  for (size_t u = first; u < g.node_count(); ++u) {
    const uint32_t level = level_from_word(rng.next(), params.max_degree);
    g.level[u] = static_cast<uint8_t>(level);
    if (level >= g.max_level) {
      g.entry_node = static_cast<uint32_t>(u);
      g.max_level = level;
    }
  }
}

Graph empty_graph(size_t count) {
  Graph g;
  g.level.assign(count, 0);
  g.lists.assign(kMaxGraphLevel + 1, std::vector<std::vector<uint32_t>>(count));
  return g;
}

}  // namespace

uint32_t level_from_word(uint64_t word, uint64_t max_degree) {
  const double u = std::bit_cast<double>(0x3FF0000000000000ull | (word >> 12)) - 1.0;
  const double ml = 1.0 / std::log(static_cast<double>(upper_degree(max_degree)));
  const double x = -std::log(u) * ml;  // +inf for u == 0
  // Conversion to u32 saturates.
  const uint32_t level = x >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(x);
  return std::min(level, kMaxGraphLevel);
}

Graph build_graph(const NodeData& nodes, const GraphBuildParams& params) {
  Graph g = empty_graph(nodes.size());
  if (nodes.size() == 0) return g;
  draw_levels(g, 0, params);
  LevelBuilder builder(nodes, params, g);
  for (uint32_t level = 0; level <= g.max_level; ++level) {
    std::vector<uint32_t> members = nodes_at_or_above(g, level, 0);
    if (members.size() < 2) continue;
    builder.run(level, members, members);
    builder.link_reverse(members);
    builder.connect(members, walk_starts(g, level));
  }
  return g;
}

Result<Graph> update_graph(const GraphFile& old, const NodeData& nodes, const GraphBuildParams& params) {
  const uint32_t old_count = old.node_count();
  if (old_count > nodes.size()) {
    return fail(strfmt("update_index: the stored graph has {} nodes but only {} were given", old_count,
                       nodes.size()));
  }
  Graph g = empty_graph(nodes.size());
  std::vector<uint32_t> list;
  for (uint32_t u = 0; u < old_count; ++u) {
    g.level[u] = static_cast<uint8_t>(old.node_level(u));
    for (uint32_t l = 0; l <= g.level[u]; ++l) {
      if (!old.read_neighbours(u, l, list)) continue;  // a damaged list counts as empty
      // A damaged record may name nodes outside the graph, itself, or
      // repeats; keep the list a valid ascending set of old nodes.
      std::erase_if(list, [&](uint32_t v) { return v >= old_count || v == u; });
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      g.lists[l][u] = list;
    }
  }
  if (old_count > 0 && old.entry_node() < old_count) {
    g.entry_node = old.entry_node();
    g.max_level = std::min(old.max_level(), kMaxGraphLevel);
  } else {
    for (uint32_t u = 0; u < old_count; ++u) {
      if (g.level[u] >= g.max_level) {
        g.entry_node = u;
        g.max_level = g.level[u];
      }
    }
  }
  draw_levels(g, old_count, params);
  LevelBuilder builder(nodes, params, g);
  for (uint32_t level = 0; level <= g.max_level; ++level) {
    std::vector<uint32_t> members = nodes_at_or_above(g, level, 0);
    std::vector<uint32_t> added = nodes_at_or_above(g, level, old_count);
    if (members.size() < 2 || added.empty()) continue;
    builder.run(level, members, added);
    for (uint32_t u : added) builder.link_back(u);
    builder.connect(members, walk_starts(g, level));
  }
  return g;
}

}  // namespace lumora

/*
 * Compiles a JSON filter into a tree of clauses that is evaluated against each record's
 * properties, and separately looks for a few simple shapes that a metadata index can answer.
 * compile_node does validation and compilation in one pass; validate_filter runs it without
 * building anything, and Filter::parse builds the tree and then tries plan_for. select_slots
 * chooses the cheapest route: every candidate for an empty filter, index lookups intersected with
 * the candidates when a plan exists and the index can serve it, and otherwise a per-record scan
 * that runs in parallel chunks for large candidate lists. The index route combines lists with the
 * sorted-list helpers, so candidates are treated as ascending.
 */
#include "metadata/filter.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "metadata/metadata_store.h"
#include "util/format.h"

namespace lumora {

namespace {

enum class OpKind { Eq, Ne, Gt, Gte, Lt, Lte, In, Nin, Exists, Contains };

constexpr std::array<std::pair<std::string_view, OpKind>, 10> kOperators = {{
    {"$eq", OpKind::Eq},
    {"$ne", OpKind::Ne},
    {"$gt", OpKind::Gt},
    {"$gte", OpKind::Gte},
    {"$lt", OpKind::Lt},
    {"$lte", OpKind::Lte},
    {"$in", OpKind::In},
    {"$nin", OpKind::Nin},
    {"$exists", OpKind::Exists},
    {"$contains", OpKind::Contains},
}};

// Linear search over the ten operator names; an unknown name gives nullopt, which compile_node
// reports as an error.
std::optional<OpKind> operator_of(std::string_view key) {
  for (const auto& [name, kind] : kOperators)
    if (name == key) return kind;
  return std::nullopt;
}

bool is_logical(std::string_view key) { return key == "$and" || key == "$or"; }

// Integers become doubles, so values beyond 2^53 round to the nearest representable double before
// range comparisons.
std::optional<double> as_double(const MetaValue& v) {
  switch (v.type()) {
    case MetaValue::value_t::number_integer: return static_cast<double>(v.get<int64_t>());
    case MetaValue::value_t::number_unsigned: return static_cast<double>(v.get<uint64_t>());
    case MetaValue::value_t::number_float: return v.get<double>();
    default: return std::nullopt;
  }
}

bool is_integer(const MetaValue& v) { return v.is_number_integer(); }  // signed or unsigned

// A mixed pair compares only when the signed side is non-negative, so -1 never equals any unsigned
// value.
bool integers_equal(const MetaValue& a, const MetaValue& b) {
  const bool a_unsigned = a.is_number_unsigned(), b_unsigned = b.is_number_unsigned();
  if (a_unsigned && b_unsigned) return a.get<uint64_t>() == b.get<uint64_t>();
  if (!a_unsigned && !b_unsigned) return a.get<int64_t>() == b.get<int64_t>();
  const MetaValue& u = a_unsigned ? a : b;
  const MetaValue& s = a_unsigned ? b : a;
  int64_t sv = s.get<int64_t>();
  return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
}

}  // namespace

bool strict_equal(const MetaValue& a, const MetaValue& b) {
  // Integers match only integers, so 1 and 1.0 are not equal; any two integers go through
  // integers_equal whatever their signedness.
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case MetaValue::value_t::null: return true;
    case MetaValue::value_t::boolean: return a.get<bool>() == b.get<bool>();
    // Ordinary double equality: NaN never equals itself, and 0.0 equals -0.0.
    case MetaValue::value_t::number_float: return a.get<double>() == b.get<double>();
    case MetaValue::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case MetaValue::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!strict_equal(a[i], b[i])) return false;
      return true;
    }
    case MetaValue::value_t::object: {
      if (a.size() != b.size()) return false;
      // Both are ordered maps: equal key sets line up pairwise.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !strict_equal(ia.value(), ib.value())) return false;
      }
      return true;
    }
    default: return false;
  }
}

// Splits on every dot, so "a.b.c" gives a, b, c; "a..b" gives an empty middle segment and an empty
// path gives one empty segment.
FieldPath::FieldPath(std::string_view path) {
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    segments_.emplace_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
}

// Walks object members one segment at a time; an array or scalar on the way, or a missing key,
// yields null.
const MetaValue* FieldPath::resolve(const MetaValue& properties) const {
  const MetaValue* at = &properties;
  for (const auto& segment : segments_) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(segment);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// ---------------------------------------------------------------------------
// Compiled form.

namespace {

// One compiled operator of a field clause; which members are filled depends on kind, as compile_op
// sets them.
struct Op {
  OpKind kind = OpKind::Eq;
  // An operand of the wrong shape ($in without an array, ...) makes the
  // operator fail for every value.
  bool usable = true;
  MetaValue operand;           // $eq, $ne, $in, $nin
  std::optional<double> number;  // comparisons with a number
  std::string text;            // comparisons with a string, $contains
  bool want = false;           // $exists

  bool holds(const MetaValue* v) const {
    if (!usable) return false;
    switch (kind) {
      case OpKind::Eq: return v != nullptr && strict_equal(*v, operand);
      // A missing field counts as not equal, so $ne holds for it, as $nin does below.
      case OpKind::Ne: return v == nullptr || !strict_equal(*v, operand);
      case OpKind::Gt:
      case OpKind::Gte:
      case OpKind::Lt:
      case OpKind::Lte: return v != nullptr && compare(*v);
      case OpKind::In:
        if (v == nullptr) return false;
        for (const auto& e : operand)
          if (strict_equal(*v, e)) return true;
        return false;
      case OpKind::Nin:
        if (v == nullptr) return true;
        for (const auto& e : operand)
          if (strict_equal(*v, e)) return false;
        return true;
      // want true requires the field to be present, want false requires it absent.
      case OpKind::Exists: return want == (v != nullptr);
      case OpKind::Contains:
        return v != nullptr && v->is_string() &&
               v->get_ref<const std::string&>().find(text) != std::string::npos;
    }
    return false;
  }

  bool compare(const MetaValue& v) const {
    // A numeric operand needs a numeric value, and a string operand a string value; for example
    // {"$gt": 5} fails for the string "7".
    if (number) {
      auto x = as_double(v);
      if (!x) return false;
      switch (kind) {
        case OpKind::Gt: return *x > *number;
        case OpKind::Gte: return *x >= *number;
        case OpKind::Lt: return *x < *number;
        // Only Lte reaches the default here, since holds calls compare just for the four range
        // kinds.
        default: return *x <= *number;
      }
    }
    if (!v.is_string()) return false;
    int c = v.get_ref<const std::string&>().compare(text);  // byte-wise: char_traits<char> compares unsigned
    switch (kind) {
      case OpKind::Gt: return c > 0;
      case OpKind::Gte: return c >= 0;
      case OpKind::Lt: return c < 0;
      default: return c <= 0;
    }
  }
};

Op compile_op(OpKind kind, const MetaValue& operand) {
  Op op;
  op.kind = kind;
  switch (kind) {
    case OpKind::Eq:
    case OpKind::Ne: op.operand = operand; break;
    case OpKind::Gt:
    case OpKind::Gte:
    case OpKind::Lt:
    case OpKind::Lte:
      // A numeric operand is tried first, then a string; anything else, such as null or a boolean,
      // makes the operator fail for every value.
      if (auto x = as_double(operand)) {
        op.number = *x;
      } else if (operand.is_string()) {
        op.text = operand.get<std::string>();
      } else {
        op.usable = false;
      }
      break;
    case OpKind::In:
    case OpKind::Nin:
      // A non-array list makes both $in and $nin fail, including on a missing field.
      op.usable = operand.is_array();
      if (op.usable) op.operand = operand;
      break;
    case OpKind::Exists:
      op.usable = operand.is_boolean();
      if (op.usable) op.want = operand.get<bool>();
      break;
    case OpKind::Contains:
      op.usable = operand.is_string();
      if (op.usable) op.text = operand.get<std::string>();
      break;
  }
  return op;
}

}  // namespace

// A node is the implicit AND of its clauses; Never stands for a logical clause whose operand was
// malformed.
struct Filter::Node {
  enum class Kind { All, Any, Field, Never };
  struct Clause {
    Kind kind = Kind::Never;
    std::vector<Node> children;  // All, Any
    std::optional<FieldPath> path;  // Field
    bool implicit = false;       // Field: equality with `value`
    MetaValue value;
    std::vector<Op> ops;         // Field: every operator must hold
  };
  std::vector<Clause> clauses;

  // Clauses are checked in order and the first failing one ends the walk.
  bool matches(const MetaValue& properties) const {
    for (const auto& c : clauses) {
      switch (c.kind) {
        case Kind::Never: return false;
        case Kind::All:
          for (const auto& child : c.children)
            if (!child.matches(properties)) return false;
          break;
        case Kind::Any: {
          bool any = false;
          for (const auto& child : c.children) {
            if (child.matches(properties)) {
              any = true;
              break;
            }
          }
          if (!any) return false;
          break;
        }
        case Kind::Field: {
          // Resolved once per clause; null means the path is absent or passes through a
          // non-object.
          const MetaValue* v = c.path->resolve(properties);
          if (c.implicit) {
            if (v == nullptr || !strict_equal(*v, c.value)) return false;
          } else {
            // An empty operator object leaves ops empty, so such a clause holds for every record,
            // present field or not.
            for (const auto& op : c.ops)
              if (!op.holds(v)) return false;
          }
          break;
        }
      }
    }
    return true;
  }
};

namespace {

// Validates obj (at the given $and/$or depth) and, when out is given,
// compiles it. Only object elements of "$and"/"$or" arrays are descended
// into, so the recursion is bounded by kMaxFilterDepth.
template <class NodeT>
Status compile_node(const MetaValue& obj, size_t depth, NodeT* out) {
  using Kind = typename NodeT::Kind;
  using Clause = typename NodeT::Clause;
  // The depth counts nested $and/$or levels; the top object is depth 0.
  if (depth > kMaxFilterDepth) {
    return fail(strfmt("filter nesting exceeds MAX_FILTER_DEPTH ({}); reduce $and/$or nesting", kMaxFilterDepth));
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    const MetaValue& value = it.value();
    Clause clause;
    if (is_logical(key)) {
      const bool all = key == "$and";
      clause.kind = all ? Kind::All : Kind::Any;
      // A non-array operand to $and or $or makes that clause always fail.
      if (!value.is_array()) {
        clause.kind = Kind::Never;
      } else {
        for (const auto& element : value) {
          if (!element.is_object()) {
            // A non-object fails an "$and" and is ignored by an "$or". The
            // remaining elements are still validated.
            if (all) clause.kind = Kind::Never;
            continue;
          }
          NodeT child;
          // With `out` null, children are only validated, so validate_filter reports the same
          // errors as parse without building a tree.
          if (auto st = compile_node(element, depth + 1, out ? &child : nullptr); !st) return st;
          if (out) clause.children.push_back(std::move(child));
        }
        // A Never clause is never descended into, so its compiled children are dropped.
        if (clause.kind == Kind::Never) clause.children.clear();
      }
    } else if (!key.empty() && key[0] == '$') {
      return fail(strfmt("unknown top-level filter operator '{}'", key));
    } else {
      clause.kind = Kind::Field;
      if (value.is_object()) {
        for (auto op = value.begin(); op != value.end(); ++op) {
          auto kind = operator_of(op.key());
          // An unknown operator is an error, but an operand of the wrong shape is not: compile_op
          // marks it unusable instead.
          if (!kind) return fail(strfmt("unknown filter operator '{}' on field '{}'", op.key(), key));
          if (out) clause.ops.push_back(compile_op(*kind, op.value()));
        }
      } else {
        clause.implicit = true;
        if (out) clause.value = value;
      }
      // The key is parsed as a dotted path, so "a.b" reaches into nested objects.
      if (out) clause.path.emplace(key);
    }
    if (out) out->clauses.push_back(std::move(clause));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Index plans.

struct Filter::IndexPlan {
  enum class Shape { Equalities, In, NotIn, OrEquals, Range };
  Shape shape = Shape::Equalities;
  std::vector<std::pair<std::string, std::string>> terms;  // Equalities: (property, typed key)
  std::string property;                                   // the other shapes
  std::vector<std::string> keys;                          // In, NotIn, OrEquals
  std::optional<RangeBound> lower, upper;                 // Range
};

namespace {

// Index plans take only top-level property names: no leading '$' and no dot.
bool plain_field(const std::string& key) {
  return (key.empty() || key[0] != '$') && key.find('.') == std::string::npos;
}

// x of a condition that is x itself (not an object) or {"$eq": x}.
const MetaValue* equality_operand(const MetaValue& condition) {
  // A non-object condition, arrays included, is itself the equality operand.
  if (!condition.is_object()) return &condition;
  if (condition.size() == 1 && condition.begin().key() == "$eq") return &condition.begin().value();
  return nullptr;
}

// Typed keys of every element, or none when one element has none.
std::optional<std::vector<std::string>> keys_of(const MetaValue& values) {
  std::vector<std::string> keys;
  for (const auto& v : values) {
    auto key = typed_key(v);
    if (!key) return std::nullopt;
    keys.push_back(std::move(*key));
  }
  return keys;
}

template <class Plan>
std::optional<Plan> plan_for(const MetaValue& filter) {
  using Shape = typename Plan::Shape;
  // An empty object or a non-object has no plan and goes through the clause tree.
  if (!filter.is_object() || filter.empty()) return std::nullopt;
  Plan plan;

  // 1. Equalities on one or more fields.
  bool equalities = true;
  // Equalities apply when every key is a non-'$' field compared by plain value or a lone $eq.
  for (auto it = filter.begin(); it != filter.end() && equalities; ++it) {
    const std::string& key = it.key();
    equalities = !key.starts_with('$') && equality_operand(it.value()) != nullptr;
  }
  if (equalities) {
    plan.shape = Shape::Equalities;
    for (auto it = filter.begin(); it != filter.end(); ++it) {
      // A dotted key or an operand without a typed key abandons index planning for the whole
      // filter rather than trying the other shapes.
      if (!plain_field(it.key())) return std::nullopt;
      auto key = typed_key(*equality_operand(it.value()));
      if (!key) return std::nullopt;
      plan.terms.emplace_back(it.key(), std::move(*key));
    }
    return plan;
  }
  // Every other shape needs exactly one top-level key.
  if (filter.size() != 1) return std::nullopt;
  const std::string& key = filter.begin().key();
  const MetaValue& cond = filter.begin().value();

  // 4. "$or" of equalities on one field.
  if (key == "$or") {
    // For example {"$or": [{"c": 1}, {"c": 2}]} becomes OrEquals on c with the typed keys of 1 and
    // 2; a second field name, a nested object or an empty array gives no plan.
    if (!cond.is_array() || cond.empty()) return std::nullopt;
    plan.shape = Shape::OrEquals;
    for (size_t i = 0; i < cond.size(); ++i) {
      const MetaValue& element = cond[i];
      if (!element.is_object() || element.size() != 1) return std::nullopt;
      const std::string& field = element.begin().key();
      if (!plain_field(field) || (i > 0 && field != plan.property)) return std::nullopt;
      const MetaValue* x = equality_operand(element.begin().value());
      if (x == nullptr) return std::nullopt;
      auto typed = typed_key(*x);
      if (!typed) return std::nullopt;
      plan.property = field;
      plan.keys.push_back(std::move(*typed));
    }
    return plan;
  }

  // A top-level $and reaches here and has no plan, because '$and' is not a plain field.
  if (!plain_field(key) || !cond.is_object() || cond.empty()) return std::nullopt;
  plan.property = key;

  // 2 and 3. Membership lists.
  if (cond.size() == 1 && (cond.begin().key() == "$in" || cond.begin().key() == "$nin")) {
    const bool in = cond.begin().key() == "$in";
    const MetaValue& list = cond.begin().value();
    // An empty $in list gets no plan, while an empty $nin list is planned.
    if (!list.is_array() || (in && list.empty())) return std::nullopt;
    auto keys = keys_of(list);
    if (!keys) return std::nullopt;
    plan.shape = in ? Shape::In : Shape::NotIn;
    plan.keys = std::move(*keys);
    return plan;
  }

  // 5. Numeric range. Operators come in key order: $gt, $gte, $lt, $lte.
  plan.shape = Shape::Range;
  for (auto it = cond.begin(); it != cond.end(); ++it) {
    const std::string& op = it.key();
    const bool is_lower = op == "$gt" || op == "$gte";
    const bool is_upper = op == "$lt" || op == "$lte";
    if (!is_lower && !is_upper) return std::nullopt;
    auto order = order_key(it.value());
    if (!order) return std::nullopt;  // not a finite number
    RangeBound bound{*order, op == "$gte" || op == "$lte"};
    auto& side = is_lower ? plan.lower : plan.upper;
    // The tightest bound wins; at equal values the exclusive one.
    bool tighter = !side || (is_lower ? bound.key > side->key : bound.key < side->key) ||
                   (bound.key == side->key && !bound.inclusive);
    if (tighter) side = bound;
  }
  return plan;
}

}  // namespace

// The default filter has no clauses, so it is empty and matches every record.
Filter::Filter() : root_(std::make_shared<Node>()) {}

Status validate_filter(const MetaValue& filter) {
  if (!filter.is_object()) return fail("filter must be a JSON object");
  return compile_node<Filter::Node>(filter, 0, nullptr);
}

Result<Filter> Filter::parse(const MetaValue& filter) {
  if (!filter.is_object()) return fail("filter must be a JSON object");
  auto root = std::make_shared<Node>();
  // Compilation errors are returned before any plan is looked for.
  if (auto st = compile_node(filter, 0, root.get()); !st) return std::unexpected(st.error());
  Filter out;
  out.root_ = std::move(root);
  // The plan is optional and built from the raw JSON; matches always uses the compiled tree.
  if (auto plan = plan_for<IndexPlan>(filter)) out.plan_ = std::make_shared<IndexPlan>(std::move(*plan));
  return out;
}

// A filter of {} also compiles to no clauses and counts as empty.
bool Filter::empty() const { return root_->clauses.empty(); }

bool Filter::matches(const MetaValue& properties) const { return root_->matches(properties); }

bool Filter::index_resolvable() const { return plan_ != nullptr; }

// nullopt means the index cannot answer this filter and the caller must scan records instead.
std::optional<SlotList> Filter::resolve_by_index(const MetadataIndex& index,
                                                 std::span<const uint32_t> candidates) const {
  if (!plan_) return std::nullopt;
  const IndexPlan& plan = *plan_;
  using Shape = IndexPlan::Shape;
  switch (plan.shape) {
    case Shape::Equalities: {
      // Every property must have an equality index before any lookup is made, so a partly indexed
      // filter falls back whole.
      for (const auto& [property, key] : plan.terms)
        if (!index.has_equality_property(property)) return std::nullopt;
      std::vector<SlotList> lists;
      for (const auto& [property, key] : plan.terms) {
        lists.push_back(index.equal(property, key));
        // One empty list makes the whole conjunction empty, so later lookups are skipped.
        if (lists.back().empty()) return SlotList{};
      }
      // Shortest first keeps every intermediate result small.
      std::sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
      // The smallest list is cut down by the candidates first, and intersection stops as soon as
      // the result is empty.
      SlotList out = intersect_sorted(lists[0], candidates);
      for (size_t i = 1; i < lists.size() && !out.empty(); ++i) out = intersect_sorted(out, lists[i]);
      return out;
    }
    case Shape::In:
    case Shape::OrEquals: {
      auto found = index.equal_any(plan.property, plan.keys);
      if (!found) return std::nullopt;
      return intersect_sorted(*found, candidates);
    }
    case Shape::NotIn: {
      auto found = index.equal_any(plan.property, plan.keys);
      if (!found) return SlotList(candidates.begin(), candidates.end());
      return subtract_sorted(candidates, *found);
    }
    case Shape::Range: {
      auto found = index.range(plan.property, plan.lower, plan.upper);
      if (!found) return std::nullopt;
      return intersect_sorted(*found, candidates);
    }
  }
  return std::nullopt;
}

SlotList select_slots(const Filter& filter, const MetadataStore& store, std::span<const uint32_t> candidates,
                      MissingRecord missing) {
  // With Skip, slots that have no record are dropped on every path; otherwise they are judged as
  // an empty object.
  const bool skip_missing = missing == MissingRecord::Skip;
  auto keep_recorded = [&](SlotList slots) {
    if (skip_missing) {
      std::erase_if(slots, [&](uint32_t s) { return !store.has_record(s); });
    }
    return slots;
  };
  if (filter.empty()) return keep_recorded(SlotList(candidates.begin(), candidates.end()));
  if (auto resolved = filter.resolve_by_index(store.index(), candidates)) return keep_recorded(std::move(*resolved));

  // Every slot without a record gets the same answer.
  const bool missing_matches = !skip_missing && filter.matches(MetaValue::object());
  auto scan = [&](size_t begin, size_t end, SlotList& out) {
    for (size_t i = begin; i < end; ++i) {
      const std::optional<MetaValue> props = store.properties_of(candidates[i]);
      if (!props ? missing_matches : filter.matches(*props)) out.push_back(candidates[i]);
    }
  };
  constexpr size_t kChunk = 8192;
  SlotList out;
  // Up to 4 * 8192 = 32768 candidates are scanned on the calling thread.
  if (candidates.size() <= 4 * kChunk) {
    scan(0, candidates.size(), out);
    return out;
  }
  // Large scans run in chunks on the worker pool; each chunk keeps its own
  // ascending list and the lists are joined in chunk order.
  const size_t chunks = (candidates.size() + kChunk - 1) / kChunk;
  std::vector<SlotList> parts(chunks);
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    scan(c * kChunk, std::min(candidates.size(), (c + 1) * kChunk), parts[c]);
  });
  // Joining the parts in chunk order keeps the output in the same order as the candidates.
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace lumora

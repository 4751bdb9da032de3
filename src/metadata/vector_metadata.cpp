#include "metadata/vector_metadata.h"

#include "metadata/compact_json.h"
#include "metadata/metadata_files.h"

#include <cstdint>
#include <set>
#include <vector>

#include "util/format.h"

namespace lumora {

namespace {

// Refuses duplicate keys at any depth while building the DOM, and nesting
// beyond max_depth levels of arrays and objects.
class StrictDomSax : public nlohmann::detail::json_sax_dom_parser<MetaValue> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<MetaValue>;
  explicit StrictDomSax(MetaValue& root, size_t max_depth = SIZE_MAX)
      : Base(root, false), max_depth_(max_depth) {}

  bool start_object(std::size_t len) {
    if (!enter()) return false;
    keys_.emplace_back();
    return Base::start_object(len);
  }
  bool end_object() {
    --depth_;
    keys_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t len) {
    if (!enter()) return false;
    return Base::start_array(len);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool key(std::string& k) {
    if (!keys_.back().insert(k).second) {
      duplicate = k;
      return false;
    }
    return Base::key(k);
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }

  std::string duplicate;
  std::string error;
  bool too_deep = false;

 private:
  bool enter() {
    if (++depth_ > max_depth_) {
      too_deep = true;
      return false;
    }
    return true;
  }

  std::vector<std::set<std::string>> keys_;
  size_t max_depth_;
  size_t depth_ = 0;
};

}  // namespace

std::string metadata_text(const MetaValue& properties, const std::optional<std::string>& document) {
  // Built by hand to keep "properties" before "document". Invalid UTF-8
  // cannot reach here (Python strings are valid), but if it ever does the
  // library's serializer replaces it rather than throwing.
  std::string out;
  out.reserve(64 + (document ? document->size() : 0));
  out += "{\"properties\":";
  bool ok = append_compact_json(out, properties);
  out += ",\"document\":";
  if (!document) {
    out += "null";
  } else if (ok) {
    ok = append_json_string(out, *document);
  }
  if (!ok) return metadata_text_by_library(properties, document);
  out += "}";
  return out;
}

std::string metadata_text_by_library(const MetaValue& properties, const std::optional<std::string>& document) {
  std::string out = "{\"properties\":";
  out += compact_json_by_library(properties);
  out += ",\"document\":";
  out += document ? compact_json_by_library(MetaValue(*document)) : std::string("null");
  out += "}";
  return out;
}

std::string_view properties_text_of(std::string_view metadata_text) {
  // The document part is null or a JSON string, in which every quote is
  // escaped, so the last unescaped ,"document": is the separator.
  constexpr std::string_view kHead = "{\"properties\":";
  constexpr std::string_view kSeparator = ",\"document\":";
  const size_t separator = metadata_text.rfind(kSeparator);
  LUMORA_CHECK(metadata_text.starts_with(kHead) && separator != std::string_view::npos && separator >= kHead.size(),
               "not a metadata text");
  return metadata_text.substr(kHead.size(), separator - kHead.size());
}

Result<MetaValue> parse_json_limited(std::string_view text, size_t max_depth) {
  MetaValue root;
  StrictDomSax sax(root, max_depth);
  MetaValue::sax_parse(text.begin(), text.end(), &sax);
  if (sax.too_deep) return fail(strfmt("JSON nesting exceeds {} levels", max_depth));
  if (!sax.duplicate.empty()) return fail(strfmt("duplicate field `{}`", sax.duplicate));
  if (!sax.error.empty()) return fail(sax.error);
  return root;
}

Result<VectorMetadata> parse_metadata_text(std::string_view text) {
  // Writers keep properties within kMaxMetadataDepth levels and the record
  // object adds one above them. Deeper text is damage, and taking the
  // properties out of it would recurse once per level.
  auto root = parse_json_limited(text, kMaxMetadataDepth + 1);
  if (!root) return std::unexpected(root.error());
  return metadata_from_json(*root);
}

Result<VectorMetadata> metadata_from_json(const MetaValue& root) {
  VectorMetadata meta;
  const MetaValue* props = nullptr;
  const MetaValue* doc = nullptr;
  if (root.is_object()) {
    if (auto it = root.find("properties"); it != root.end()) props = &*it;
    if (auto it = root.find("document"); it != root.end()) doc = &*it;
  } else if (root.is_array()) {
    if (root.size() > 0) props = &root[0];
    if (root.size() > 1) doc = &root[1];
  } else {
    return fail("invalid type: expected struct VectorMetadata");
  }
  if (props == nullptr) return fail("missing field `properties`");
  if (!props->is_object()) return fail("invalid type: field `properties` must be an object");
  meta.properties = *props;
  if (doc != nullptr && !doc->is_null()) {
    if (!doc->is_string()) return fail("invalid type: field `document` must be a string or null");
    meta.document = doc->get<std::string>();
  }
  return meta;
}

}  // namespace lumora

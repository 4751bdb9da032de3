/*
 * Converts vector metadata between its JSON text and a VectorMetadata value. metadata_text writes
 * an object with "properties" first, then "document". parse_metadata_text reads the text back
 * through StrictDomSax, which builds the tree and stops at any key an object repeats. It then
 * accepts either that object form or a two-element array in the same order.
 */
#include "storage/vector_metadata.h"

#include <set>
#include <vector>

#include "util/format.h"

namespace lumora {

namespace {

// Refuses duplicate keys at any depth while building the DOM.
class StrictDomSax : public nlohmann::detail::json_sax_dom_parser<MetaValue> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<MetaValue>;
  // Passing false turns off exceptions in the base parser, so syntax errors reach parse_error
  // instead of throwing.
  explicit StrictDomSax(MetaValue& root) : Base(root, false) {}

  bool start_object(std::size_t len) {
    // One key set per open object, so sibling or nested objects may reuse a key; end_object pops
    // it to keep the stack matched.
    keys_.emplace_back();
    return Base::start_object(len);
  }
  bool end_object() {
    keys_.pop_back();
    return Base::end_object();
  }
  bool key(std::string& k) {
    // insert reports false for a key this object already holds; returning false stops the parse.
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

 private:
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

std::string metadata_text(const MetaValue& properties, const std::optional<std::string>& document) {
  // Built by hand to keep "properties" before "document"; the values are
  // serialised by the JSON library. Invalid UTF-8 cannot reach here (Python
  // strings are valid), but replace rather than throw if it ever does.
  std::string out = "{\"properties\":";
  // An indent of -1 gives compact output with no newlines.
  out += properties.dump(-1, ' ', false, MetaValue::error_handler_t::replace);
  out += ",\"document\":";
  out += document ? MetaValue(*document).dump(-1, ' ', false, MetaValue::error_handler_t::replace)
                  : std::string("null");
  out += "}";
  return out;
}

Result<VectorMetadata> parse_metadata_text(std::string_view text) {
  MetaValue root;
  StrictDomSax sax(root);
  MetaValue::sax_parse(text.begin(), text.end(), &sax);
  if (!sax.duplicate.empty()) return fail(strfmt("duplicate field `{}`", sax.duplicate));
  if (!sax.error.empty()) return fail(sax.error);
  VectorMetadata meta;
  const MetaValue* props = nullptr;
  const MetaValue* doc = nullptr;
  if (root.is_object()) {
    if (auto it = root.find("properties"); it != root.end()) props = &*it;
    if (auto it = root.find("document"); it != root.end()) doc = &*it;
  } else if (root.is_array()) {
    // Positional form: [{"a":1},"x"] gives properties {"a":1} and document "x"; further elements
    // are ignored.
    if (root.size() > 0) props = &root[0];
    if (root.size() > 1) doc = &root[1];
  } else {
    return fail("invalid type: expected struct VectorMetadata");
  }
  if (props == nullptr) return fail("missing field `properties`");
  if (!props->is_object()) return fail("invalid type: field `properties` must be an object");
  meta.properties = *props;
  // A missing "document" and an explicit null both leave meta.document empty.
  if (doc != nullptr && !doc->is_null()) {
    if (!doc->is_string()) return fail("invalid type: field `document` must be a string or null");
    meta.document = doc->get<std::string>();
  }
  return meta;
}

}  // namespace lumora

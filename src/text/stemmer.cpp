#include "text/stemmer.h"

#include <libstemmer.h>

#include <climits>
#include <new>

#include "util/format.h"

namespace lumora {

sb_stemmer* Stemmer::make_object() const {
  // "UTF_8" is libstemmer's name for the encoding of its input and output.
  return sb_stemmer_new(algorithm_.c_str(), "UTF_8");
}

Result<std::unique_ptr<Stemmer>> Stemmer::create(std::string_view algorithm) {
  std::unique_ptr<Stemmer> s(new Stemmer(std::string(algorithm)));
  sb_stemmer* first = s->make_object();
  if (first == nullptr) return fail(strfmt("no Snowball stemmer for {}", quote_name(algorithm)));
  s->free_.push_back(first);
  s->objects_ = 1;
  return s;
}

Stemmer::~Stemmer() {
  for (sb_stemmer* object : free_) sb_stemmer_delete(object);
}

Stemmer::Lease Stemmer::lease() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      sb_stemmer* object = free_.back();
      free_.pop_back();
      return Lease(this, object);
    }
    // Room for this object's return, so that the lease's destructor never
    // has to allocate.
    free_.reserve(++objects_);
  }
  // The algorithm was accepted at create, so only memory can be lacking.
  sb_stemmer* object = make_object();
  if (object == nullptr) throw std::bad_alloc();
  return Lease(this, object);
}

Stemmer::Lease::~Lease() {
  if (object_ == nullptr) return;  // moved from
  std::lock_guard<std::mutex> lock(owner_->mu_);
  owner_->free_.push_back(object_);
}

std::string_view Stemmer::Lease::stem(std::string_view word) {
  // libstemmer takes an int length; a word beyond that is left unstemmed
  // (no language has a suffix rule that could matter at that size).
  if (word.size() > static_cast<size_t>(INT_MAX)) return word;
  const sb_symbol* out = sb_stemmer_stem(object_, reinterpret_cast<const sb_symbol*>(word.data()),
                                         static_cast<int>(word.size()));
  if (out == nullptr) throw std::bad_alloc();  // libstemmer's only failure
  return {reinterpret_cast<const char*>(out), static_cast<size_t>(sb_stemmer_length(object_))};
}

}  // namespace lumora

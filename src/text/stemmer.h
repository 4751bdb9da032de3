// Snowball stemming through libstemmer, safe for concurrent callers.
//
// A libstemmer stemmer object keeps its working buffer inside itself, so one
// object must never be used by two threads at once. Searches analyse queries
// under the shared lock, possibly on several threads; the Stemmer therefore
// keeps a small free list of objects and lends one out per analysed text.
// The list only grows to the number of texts analysed at the same moment.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

struct sb_stemmer;

namespace lumora {

class Stemmer {
 public:
  // Fails when libstemmer does not know the algorithm.
  static Result<std::unique_ptr<Stemmer>> create(std::string_view algorithm);
  ~Stemmer();
  Stemmer(const Stemmer&) = delete;
  Stemmer& operator=(const Stemmer&) = delete;

  // One borrowed libstemmer object; returned to the free list when dropped.
  class Lease {
   public:
    ~Lease();
    Lease(Lease&& other) noexcept : owner_(other.owner_), object_(other.object_) {
      other.object_ = nullptr;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Stem of a lowercase UTF-8 word. The view stays valid until the next
    // call on this lease.
    std::string_view stem(std::string_view word);

   private:
    friend class Stemmer;
    Lease(const Stemmer* owner, sb_stemmer* object) : owner_(owner), object_(object) {}
    const Stemmer* owner_;
    sb_stemmer* object_;
  };

  Lease lease() const;

 private:
  explicit Stemmer(std::string algorithm) : algorithm_(std::move(algorithm)) {}
  sb_stemmer* make_object() const;

  std::string algorithm_;
  mutable std::mutex mu_;
  mutable std::vector<sb_stemmer*> free_;  // guarded by mu_
  mutable size_t objects_ = 0;             // all made so far; guarded by mu_
};

}  // namespace lumora

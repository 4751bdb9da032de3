// Snowball stemming through libstemmer, safe for concurrent callers.
//
// A libstemmer stemmer object keeps its working buffer inside itself, so one
// object must never be used by two threads at once. Searches analyse queries
// under the shared lock, possibly on several threads; the Stemmer therefore
// keeps a small free list of objects and lends one out per analysed text.
// The list only grows to the number of texts analysed at the same moment.
// Each object comes with a TermCache, which its lease's holder may use as
// exclusively as the object itself.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "text/term_cache.h"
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

 private:
  // A libstemmer object and its cache, lent out together.
  struct Worker {
    sb_stemmer* object = nullptr;
    TermCache cache;
  };

 public:
  // One borrowed libstemmer object; returned to the free list when dropped.
  class Lease {
   public:
    ~Lease();
    Lease(Lease&& other) noexcept : owner_(other.owner_), worker_(other.worker_) { other.worker_ = nullptr; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Stem of a lowercase UTF-8 word. The view stays valid until the next
    // call on this lease.
    std::string_view stem(std::string_view word);

    // The borrowed object's cache, for the owner of this Stemmer to fill.
    TermCache& cache() { return worker_->cache; }

   private:
    friend class Stemmer;
    Lease(const Stemmer* owner, Worker* worker) : owner_(owner), worker_(worker) {}
    const Stemmer* owner_;
    Worker* worker_;
  };

  Lease lease() const;

 private:
  explicit Stemmer(std::string algorithm) : algorithm_(std::move(algorithm)) {}
  // Null when libstemmer refuses (unknown algorithm or no memory).
  std::unique_ptr<Worker> make_worker() const;

  std::string algorithm_;
  mutable std::mutex mu_;
  mutable std::vector<Worker*> free_;  // owned; guarded by mu_
  mutable size_t objects_ = 0;         // all made so far; guarded by mu_
};

}  // namespace lumora

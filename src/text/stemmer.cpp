#include "text/stemmer.h"

#include <libstemmer.h>

#include <climits>
#include <new>

#include "util/format.h"

namespace lumora {

std::unique_ptr<Stemmer::Worker> Stemmer::make_worker() const {
  auto worker = std::make_unique<Worker>();
  // "UTF_8" is libstemmer's name for the encoding of its input and output.
  worker->object = sb_stemmer_new(algorithm_.c_str(), "UTF_8");
  if (worker->object == nullptr) return nullptr;
  return worker;
}

Result<std::unique_ptr<Stemmer>> Stemmer::create(std::string_view algorithm) {
  std::unique_ptr<Stemmer> s(new Stemmer(std::string(algorithm)));
  auto first = s->make_worker();
  if (first == nullptr) return fail(strfmt("no Snowball stemmer for {}", quote_name(algorithm)));
  s->free_.push_back(first.release());
  s->objects_ = 1;
  return s;
}

Stemmer::~Stemmer() {
  // Every lease has ended: all workers are back in the list.
  for (Worker* worker : free_) {
    sb_stemmer_delete(worker->object);
    delete worker;
  }
}

Stemmer::Lease Stemmer::lease() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      Worker* worker = free_.back();
      free_.pop_back();
      return Lease(this, worker);
    }
    // Room for this worker's return, so that the lease's destructor never
    // has to allocate.
    free_.reserve(++objects_);
  }
  // The algorithm was accepted at create, so only memory can be lacking.
  auto worker = make_worker();
  if (worker == nullptr) throw std::bad_alloc();
  return Lease(this, worker.release());
}

Stemmer::Lease::~Lease() {
  if (worker_ == nullptr) return;  // moved from
  std::lock_guard<std::mutex> lock(owner_->mu_);
  owner_->free_.push_back(worker_);
}

std::string_view Stemmer::Lease::stem(std::string_view word) {
  // libstemmer takes an int length; a word beyond that is left unstemmed
  // (no language has a suffix rule that could matter at that size).
  if (word.size() > static_cast<size_t>(INT_MAX)) return word;
  sb_stemmer* object = worker_->object;
  const sb_symbol* out = sb_stemmer_stem(object, reinterpret_cast<const sb_symbol*>(word.data()),
                                         static_cast<int>(word.size()));
  if (out == nullptr) throw std::bad_alloc();  // libstemmer's only failure
  return {reinterpret_cast<const char*>(out), static_cast<size_t>(sb_stemmer_length(object))};
}

}  // namespace lumora

// quantizer.bin: the parser, then the operations an open database runs on
// the quantizer it returns, so that a file whose fields disagree with each
// other (a matrix of the wrong size, n below d, ...) is caught by the
// parser and not later by an out-of-bounds read.
#include <cmath>
#include <vector>

#include "fuzz_support.h"
#include "quantizer/quantizer_state.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto q = parse_quantizer_state("quantizer.bin", {data, size});
  if (!q) {
    FUZZ_REQUIRE(!q.error().message.empty());
    return 0;
  }
  std::string bytes = serialize_quantizer_state(*q);
  auto again = parse_quantizer_state("quantizer.bin",
                                     {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  FUZZ_REQUIRE(again.has_value());
  FUZZ_REQUIRE(serialize_quantizer_state(*again) == bytes);

  // Encoding costs about n * n per vector; a larger accepted file is only
  // checked for the round trip above.
  if (q->d == 0 || q->n > 1024) return 0;
  std::vector<float> x(q->d);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 3) - 1.0f;
  x[0] = 1.0f;
  float norm = 0.0f;
  for (float v : x) norm += v * v;
  for (float& v : x) v /= std::sqrt(norm);
  EncodedVector code = q->encode(x);
  std::vector<uint8_t> slot(q->code_stride());
  q->write_code_slot(code, 1.0f, slot.data());
  EncodedVector back = q->read_code_slot(slot.data());
  FUZZ_REQUIRE(back.idx == code.idx);
  PreparedQuery pq = q->prepare_query(std::span<const float>(x));
  (void)q->score_ip_encoded(pq, back.idx, back.qjl, back.gamma);
  (void)q->dequantize_full(back.idx, back.qjl, back.gamma);
  return 0;
}

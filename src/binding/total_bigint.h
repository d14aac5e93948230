// A walk's total as a JavaScript BigInt.
#ifndef DIRTALLY_BINDING_TOTAL_BIGINT_H_
#define DIRTALLY_BINDING_TOTAL_BIGINT_H_

#include <cstdint>

#include "binding/napi.h"
#include "folder_size/total_size.h"

namespace dirtally::binding {

// One 64-bit word holds every total but those of trees of huge sparse files;
// the rest take the two words of the 128-bit total.
inline napi_status create_total_bigint(napi_env env, TotalSize total, napi_value* result) {
  const auto [low, high] = total_words(total);
  if (high == 0) return napi_create_bigint_uint64(env, low, result);
  const std::uint64_t words[2] = {low, high};
  return napi_create_bigint_words(env, 0, 2, words, result);
}

}  // namespace dirtally::binding

#endif  // DIRTALLY_BINDING_TOTAL_BIGINT_H_

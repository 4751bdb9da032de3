/*
 * Turns a broken invariant into a thrown InternalError carrying the message.
 */
#include "util/error.h"

namespace lumora {

void internal_failure(const std::string& message) { throw InternalError(message); }

}  // namespace lumora

/*
 * Builds the error that lock_mutex returns for a poisoned mutex.
 */
#include "base/managed_state.hpp"

#include <fmt/format.h>

namespace quillan {

AppError poisoned_mutex_error() {
    return AppError::internal(fmt::format("Mutex poisoned: {}", POISONED_LOCK_TEXT));
}

}  // namespace quillan

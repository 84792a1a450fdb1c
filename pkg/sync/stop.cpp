/*
 * Defines the shared cancellation error, built once and never destroyed.
 */
#include "pkg/sync/stop.h"

namespace opsagent::sync {

const Error& ErrCancelled() {
  static const Error& err = *new Error(Error::New("operation cancelled"));
  return err;
}

}  // namespace opsagent::sync

/*
 * Hands out text whose size is counted in account while any shared owner lives: the holder adds
 * the size when made and removes it when destroyed.
 */
#include "server/core/queued_bytes.h"

#include <utility>

namespace opsagent::server {

std::shared_ptr<const std::string> ShareText(std::string text, QueuedBytes* account) {
  struct Counted {
    Counted(std::string t, QueuedBytes* a) : Text(std::move(t)), Account(a) {
      if (Account != nullptr) Account->Add(Text.size());
    }
    ~Counted() {
      if (Account != nullptr) Account->Remove(Text.size());
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    const std::string Text;
    QueuedBytes* const Account;
  };
  auto held = std::make_shared<const Counted>(std::move(text), account);
  // Aliasing: the pointer shows the text but owns the holder.
  return std::shared_ptr<const std::string>(held, &held->Text);
}

}  // namespace opsagent::server

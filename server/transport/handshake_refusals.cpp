#include "server/transport/handshake_refusals.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace opsagent::server {
namespace {

// The reason without the words every reason starts with: "tls handshake: X"
// is X, "tls handshake not done within 10s" is "not done within 10s".
std::string ReasonText(std::string_view why) {
  constexpr std::string_view kPrefix = "tls handshake";
  if (why.substr(0, kPrefix.size()) == kPrefix) why.remove_prefix(kPrefix.size());
  if (why.substr(0, 2) == ": ") why.remove_prefix(2);
  while (!why.empty() && why.front() == ' ') why.remove_prefix(1);
  return std::string(why.empty() ? std::string_view("no reason given") : why);
}

}  // namespace

HandshakeRefusals::HandshakeRefusals(DeadlineQueue* queue, std::chrono::nanoseconds every,
                                     SayFunc sayFunc)
    : deadlines(queue), period(every), say(std::move(sayFunc)) {}

void HandshakeRefusals::Note(const std::string& addr, const std::string& why) {
  if (!deadlines->Pending(periodEnd)) {
    say("connection from " + addr + " refused: " + why, addr, why);
    deadlines->ScheduleIn(&periodEnd, period, [this] { endPeriod(); });
    return;
  }
  ++total;
  std::string text = ReasonText(why);
  auto it = std::find_if(reasons.begin(), reasons.end(),
                         [&text](const Reason& r) { return r.Text == text; });
  if (it != reasons.end()) {
    ++it->Count;
  } else if (reasons.size() < kMaxReasons) {
    reasons.push_back(Reason{std::move(text), addr, 1});
  } else {
    ++others;
  }
}

void HandshakeRefusals::endPeriod() {
  if (total == 0) return;  // quiet: the next refusal is said at once
  std::string line = "refused " + std::to_string(total) + " TLS handshake" +
                     (total == 1 ? "" : "s") + " in the last second: ";
  if (reasons.size() == 1 && others == 0) {
    line += reasons.front().Text + ", e.g. " + reasons.front().Example;
  } else {
    for (size_t i = 0; i < reasons.size(); ++i) {
      const Reason& r = reasons[i];
      line += (i == 0 ? "" : "; ") + std::to_string(r.Count) + " " + r.Text + ", e.g. " + r.Example;
    }
    if (others > 0) line += "; " + std::to_string(others) + " for other reasons";
  }
  reasons.clear();
  total = others = 0;
  say(line, "", line);
  // Refusals go on being counted for another period.
  deadlines->ScheduleIn(&periodEnd, period, [this] { endPeriod(); });
}

}  // namespace opsagent::server

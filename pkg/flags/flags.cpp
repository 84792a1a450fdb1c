/*
 * Splits command-line words into options by a table of flags, from a start index until an operand,
 * "--", a fault or the end. Every return records the reason, the index and any offending name.
 */
#include "pkg/flags/flags.h"

#include <utility>

namespace opsagent::flags {
namespace {

const Flag* Find(std::span<const Flag> table, std::string_view name) {
  for (const Flag& f : table) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

}  // namespace

Tokens Tokenize(const std::vector<std::string>& words, std::span<const Flag> table, size_t from,
                DoubleDash doubleDash) {
  Tokens t;
  // Moves t out, so each return hands back the options gathered before the stop.
  auto stop = [&t](Stop why, size_t at, std::string_view name = {}) {
    t.Stopped = why;
    t.At = at;
    t.Name = name;
    return std::move(t);
  };
  for (size_t i = from; i < words.size(); ++i) {
    std::string_view word = words[i];
    // An empty word and a lone "-" are shorter than two characters and count as operands.
    if (word.size() < 2 || word[0] != '-') return stop(Stop::kOperand, i);
    if (word == "--" && doubleDash == DoubleDash::kEndsOptions) {
      return stop(Stop::kDoubleDash, i + 1);
    }
    // Only two dashes are stripped, so "---x" leaves "-x" and is refused below.
    std::string_view name = word.substr(word[1] == '-' ? 2 : 1);
    std::string_view value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name = name.substr(0, eq);
    }
    if (name.empty() || name[0] == '-') return stop(Stop::kBadSyntax, i, name);
    const Flag* flag = Find(table, name);
    if (flag == nullptr) return stop(Stop::kUnknown, i, name);
    if (flag->TakesValue && !hasValue) {
      if (i + 1 == words.size()) return stop(Stop::kNoValue, i, name);
      // The next word is taken whatever it looks like, even "--", and i moves past it.
      value = words[++i];
      hasValue = true;
    }
    t.Options.push_back(Option{std::string(name), std::string(value), hasValue});
  }
  return stop(Stop::kEnd, words.size());
}

}  // namespace opsagent::flags

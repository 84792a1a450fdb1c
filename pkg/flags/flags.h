// Splits a command line into options by a table of the options a program
// takes. It decides only which words are options, which are their values and
// where the options end; the program gives each value its meaning and words
// every error itself.
//
//   constexpr flags::Flag kTable[] = {{"server", true}, {"h", false}, {"help", false}};
//   flags::Tokens t = flags::Tokenize(args, kTable);
//   for (const flags::Option& o : t.Options) ...   // in the order written
//   if (t.Stopped == flags::Stop::kUnknown) ...     // "flag provided but not defined: -" + t.Name
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace opsagent::flags {

// One option of a program's table.
struct Flag {
  // Without dashes: "server", "tls-cert".
  std::string_view Name;
  // True: the value follows "=" in the same word, else it is the next word,
  // whatever that looks like. False: a switch, which has a value only when
  // one follows "=" (-verbose=false); the next word is never its value.
  bool TakesValue = true;
};

// One option as written.
struct Option {
  std::string Name;       // as in the table
  std::string Value;      // "" when none was written
  bool HasValue = false;  // always true for an option that takes a value
};

// Why the options ended.
enum class Stop {
  kEnd,         // every word was read
  kOperand,     // at a word that is no option: "-" or a word without a leading "-"
  kDoubleDash,  // after the word "--"
  kUnknown,     // at an option the table does not hold
  kNoValue,     // at an option that takes a value, the last word, without "="
  kBadSyntax,   // at a word with three or more dashes or whose name is empty or
                // starts with "=" ("---x", "-=x", "--=x")
};

// What "--" means to a program.
enum class DoubleDash {
  kEndsOptions,  // the words after it are operands, whatever they look like
  kIsBadSyntax,  // a program without operands: an option with an empty name
};

// The options read from one command line, up to where they stopped.
struct Tokens {
  // Every option before the stop, in the order written. A program handles
  // these before it reports the stop, so that its first complaint is about
  // the first bad word.
  std::vector<Option> Options;
  Stop Stopped = Stop::kEnd;
  // The index in the words of: the operand (kOperand), the word after "--"
  // (kDoubleDash), the word at fault (kUnknown, kNoValue, kBadSyntax), or
  // the number of words (kEnd).
  size_t At = 0;
  // For kUnknown, kNoValue and kBadSyntax: the name as written, without its
  // first one or two dashes and without "=" and what follows.
  std::string Name;
};

// Reads `words` from index `from` on: options with one or two dashes, each
// value after "=" or as the next word (see Flag). Stops at the first word
// that is no option, at "--" (as `doubleDash` says) or at the first bad
// word; names are matched exactly. A program whose options may also follow
// its operands calls it again from the word after each operand. Safe to call
// from any thread.
Tokens Tokenize(const std::vector<std::string>& words, std::span<const Flag> table, size_t from = 0,
                DoubleDash doubleDash = DoubleDash::kEndsOptions);

}  // namespace opsagent::flags

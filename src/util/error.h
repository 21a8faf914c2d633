#pragma once
// Errors are values: a text plus the texts of its causes, outermost first.
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {

struct Error {
  std::string text;
  std::vector<std::string> causes;

  // "text: cause: cause" — the form main prints after "Error: ".
  std::string chain() const {
    std::string out = text;
    for (const auto& c : causes) {
      out += ": ";
      out += c;
    }
    return out;
  }

  Error context(std::string outer) && {
    causes.insert(causes.begin(), std::move(text));
    text = std::move(outer);
    return std::move(*this);
  }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error{std::move(text), {}});
}

}  // namespace tavrin

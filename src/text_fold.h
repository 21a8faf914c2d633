#pragma once
// Search folding: the form in which a path and a search text are compared, so
// that case and accents do not matter ("bjork" finds "Björk", "CAFE" finds
// "Café"). Compatibility decomposition (NFKD), combining marks dropped, full
// case folding. Pure functions, safe on any thread.
#include <string>
#include <string_view>

namespace tavrin {

// Appends the folded form of `text` to `out`. Ill-formed UTF-8 is read with
// each bad sequence as U+FFFD.
void append_folded(std::string& out, std::string_view text);
std::string folded(std::string_view text);

// Case folding alone (marks and compatibility forms kept): for comparing
// names such as file extensions without regard to case.
std::string case_folded(std::string_view text);

}  // namespace tavrin

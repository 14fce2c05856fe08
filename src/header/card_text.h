// Caller text that becomes the value of a string card (an EXTNAME, a column
// name or unit): the check made before anything is written, and the card
// that keeps such a value whole. Pure: no locks, no I/O, no Python.
#pragma once

#include <string>
#include <string_view>

namespace header {

// Refuses caller text that would become a card value (before anything is
// written): ValueError "{op}: {arg} must be printable ASCII text; ..." or
// "{op}: {arg} is too long to fit on one header card ...".
void check_card_text(std::string_view op, std::string_view arg, std::string_view text);

// A string card "KEYWORD = 'value'" with `comment` when the comment fits on
// the card after the value, without it otherwise (the value never is cut).
std::string string_card_keeping_value(std::string_view keyword, std::string_view value, std::string_view comment);

}  // namespace header

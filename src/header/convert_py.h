// Conversions between Python objects and the card codec's values, and the
// Python side of update(). Everything here calls Python: run it before any
// engine lock is taken (the header classes convert first, then lock and
// edit cards with plain C++ values).
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "header/cards.h"
#include "header/update.h"
#include "header/value.h"

namespace header {

// Card text as a Python str. Text read from a file need not be UTF-8:
// undecodable bytes become U+FFFD, never an error.
nanobind::object text_to_py(std::string_view text);
nanobind::list texts_to_py(const std::vector<std::string>& texts);

// A value read from a card: None, bool, int (of any size), float, complex
// or str.
nanobind::object value_to_py(const HeaderValue& value);
// What header[key] gives: the value, or the list of commentary texts.
nanobind::object item_to_py(const ItemValue& item);

// An assigned Python value, tried in this order: a bool or a numpy bool
// (written T/F, never as a number); anything
// the integer protocol converts (int, numpy integers; beyond 64 bits kept
// exactly as a BigInt); a complex or a numpy complex scalar (whose float
// conversion would drop the imaginary part); anything with a float
// conversion; a str.
// Anything else is Unsupported (refused later, after the key checks). A
// conversion that raises anything but TypeError propagates.
HeaderValue value_from_py(nanobind::handle value);

// The right-hand side of an assignment: a bare value (no comment), or a
// 2-tuple (value, comment). ValueError kTupleCommentNotStr /
// kTupleWrongLength for other tuples.
struct AssignedValue {
    HeaderValue value;
    std::optional<std::string> comment;
};
AssignedValue parse_setitem_value(nanobind::handle value);

// The steps of update(other): from a FITSHeader (its snapshot; protected
// and, unless copy_commentary, commentary cards skipped), or from any
// object whose items() yields (key, value) tuples (anything else, a list of
// pairs included, is refused with the mapping message). Validated in full before anything is changed; ValueError with the
// update() messages, TypeError for a non-str key, and the errors of the
// iteration itself unchanged.
std::vector<UpdateAction> collect_update_actions(nanobind::handle other, bool copy_commentary);

}  // namespace header

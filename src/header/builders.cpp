/*
 * Builds single 80-column FITS header cards from a keyword, a value and an optional comment. The
 * integer and logical builders turn their value into text and share one path that right-aligns it;
 * strings are escaped and quoted on a path of their own. Both paths end in finish_card, which
 * places the comment and pads the card with blanks. A value or comment that does not fit raises
 * ValueError.
 */
#include "header/builders.h"

#include "common/checked.h"
#include "common/errors.h"

namespace header {

namespace {

constexpr size_t kCard = common::kCardSize;

// Keyword left-aligned in 8 columns, then "= ".
std::string key_prefix(std::string_view keyword) {
    std::string card(keyword);
    // A keyword longer than 8 characters is kept whole, so its value starts further right.
    if (card.size() < 8) card.append(8 - card.size(), ' ');
    card += "= ";
    return card;
}

}  // namespace

void throw_value_too_long(std::string_view keyword, size_t length, size_t max_length) {
    throw common::ValueError("value for key '" + std::string(keyword) + "' is too long (" + std::to_string(length) +
                             " chars) to fit in an 80-column card; at most " + std::to_string(max_length) +
                             " chars fit");
}

std::string finish_card(std::string card, std::string_view keyword, std::string_view comment, CommentAt at) {
    if (!comment.empty()) {
        size_t before_slash = at == CommentAt::StringCard ? 32 : 31;  // card shorter than this: slash in column 32
        // The integer 42 fills 30 columns, so its slash lands in column 32 and up to 47 comment
        // characters fit.
        if (card.size() < before_slash && 33 + comment.size() <= kCard) {
            card.resize(31, ' ');
            card += "/ ";
        } else if (card.size() + 3 + comment.size() <= kCard) {
            card += " / ";
        } else {
            // Sizes are unsigned, so the test avoids a wrap below zero: a 78-column card reports
            // room 0.
            size_t room = card.size() + 3 < kCard ? kCard - card.size() - 3 : 0;
            throw common::ValueError("comment for key '" + std::string(keyword) + "' is too long (" +
                                     std::to_string(comment.size()) +
                                     " chars) to fit on the card; at most " + std::to_string(room) +
                                     " chars fit after the value");
        }
        card += comment;
    }
    return pad_to_card(card);
}

std::string card_fixed_value(std::string_view keyword, std::string_view value_text, std::string_view comment) {
    std::string card = key_prefix(keyword);
    if (card.size() + value_text.size() > kCard)
        throw_value_too_long(keyword, value_text.size(), kCard > card.size() ? kCard - card.size() : 0);
    // With a keyword of up to 8 characters, a short value ends in column 30.
    if (value_text.size() < 20) card.append(20 - value_text.size(), ' ');
    card += value_text;
    return finish_card(std::move(card), keyword, comment, CommentAt::ValueCard);
}

std::string card_int(std::string_view keyword, int64_t value, std::string_view comment) {
    return card_fixed_value(keyword, std::to_string(value), comment);
}

std::string card_uint(std::string_view keyword, uint64_t value, std::string_view comment) {
    return card_fixed_value(keyword, std::to_string(value), comment);
}

std::string card_logical(std::string_view keyword, bool value, std::string_view comment) {
    return card_fixed_value(keyword, value ? "T" : "F", comment);
}

std::string card_string(std::string_view keyword, std::string_view value, std::string_view comment) {
    std::string escaped;
    escaped.reserve(value.size() + 8);
    for (char c : value) {
        escaped += c;
        // A quote inside the value is doubled, and both characters count towards the limit.
        if (c == '\'') escaped += '\'';
    }
    // The padding goes inside the quotes, so M31 is stored with five blanks after it.
    if (escaped.size() < 8) escaped.append(8 - escaped.size(), ' ');
    std::string card = key_prefix(keyword);
    size_t framing = card.size() + 2;
    if (framing + escaped.size() > kCard)
        throw_value_too_long(keyword, escaped.size(), kCard > framing ? kCard - framing : 0);
    card += '\'';
    card += escaped;
    card += '\'';
    return finish_card(std::move(card), keyword, comment, CommentAt::StringCard);
}

std::string pad_to_card(std::string_view text) {
    // Text beyond 80 characters is cut off without an error; empty text gives a blank card.
    std::string card(text.substr(0, kCard));
    card.resize(kCard, ' ');
    return card;
}

}  // namespace header

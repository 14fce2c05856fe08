// The primary header of a file written by other software, read through the
// card codec and compared with the values that software reports
// (header_conventions.json beside the file).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "common/checked.h"
#include "header/cards.h"
#include "header/keywords.h"
#include "header/set_card.h"
#include "header/values.h"
#include "test_header_util.h"

using namespace header;

namespace {

// Reads the first header of a FITS fixture and checks the card codec against the expected values
// in a JSON file. read_file supplies the raw bytes of both. primary_cards cuts the FITS bytes into
// cards, and JsonReader turns the JSON text into key and value pairs that keep their file order.
// expect_item then compares one decoded item with one JSON value, choosing the comparison by the
// JSON kind. The tests read values card by card and through the dictionary, check comments and key
// order, and set values again on a copy.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The cards of the first header, right-trimmed as they are held in memory.
Cards primary_cards(const std::string& bytes) {
    Cards cards;
    // Only whole cards are read; a shorter remainder at the end of the bytes is ignored.
    for (size_t off = 0; off + common::kCardSize <= bytes.size(); off += common::kCardSize) {
        std::string card = bytes.substr(off, common::kCardSize);
        card.resize(trim_right(card).size());
        cards.push_back(card);
        // The test runs after the trim and on the whole card, so END padded with spaces matches
        // and a longer keyword starting with END does not. The END card itself is part of the
        // result.
        if (card == "END") return cards;
    }
    throw std::runtime_error("no END card");
}

// Just enough JSON for a flat object of strings, numbers, booleans and
// arrays of them. Numbers keep their text.
struct Json {
    enum Kind { String, Number, Bool, Array } kind = String;
    // Keeping the literal lets expect_item tell 5 from 5.0 and compare large integers without
    // rounding them through a double.
    std::string text;  // String: the string; Number: the literal
    bool b = false;
    std::vector<Json> items;
};

// A recursive-descent reader with a single cursor, i_, that every method advances. object() is the
// entry point, and a nested array is read by value() calling itself.
class JsonReader {
public:
    explicit JsonReader(std::string s) : s_(std::move(s)) {}

    std::vector<std::pair<std::string, Json>> object() {
        std::vector<std::pair<std::string, Json>> out;
        expect('{');
        // The comma expression steps over the closing brace and then returns the empty list.
        if (peek() == '}') return ++i_, out;
        for (;;) {
            std::string key = string();
            expect(':');
            out.emplace_back(key, value());
            if (peek() == ',') {
                ++i_;
                continue;
            }
            expect('}');
            return out;
        }
    }

private:
    // Skips white space and leaves the cursor on the next character without consuming it. It
    // throws at the end of the text, so callers may index s_[i_] right after it.
    char peek() {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
        if (i_ >= s_.size()) throw std::runtime_error("json: unexpected end");
        return s_[i_];
    }
    void expect(char c) {
        if (peek() != c) throw std::runtime_error(std::string("json: expected ") + c);
        ++i_;
    }
    std::string string() {
        expect('"');
        std::string out;
        // Characters are read directly and not through peek(), which would drop spaces inside the
        // string. An unterminated string ends in the out_of_range exception of at().
        while (s_.at(i_) != '"') {
            char c = s_[i_++];
            if (c == '\\') {
                char e = s_.at(i_++);
                if (e == 'u') throw std::runtime_error("json: \\u escapes not needed here");
                // Only n and t are translated; otherwise the character after the backslash is
                // taken as it stands, which covers an escaped quote or backslash.
                out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            } else {
                out += c;
            }
        }
        ++i_;
        return out;
    }
    // The first character picks the kind. What is not a string, array or boolean is tried as a
    // number, so null or a nested object collects no characters and ends in "json: bad value".
    Json value() {
        Json v;
        char c = peek();
        if (c == '"') {
            v.text = string();
        } else if (c == '[') {
            ++i_;
            v.kind = Json::Array;
            if (peek() == ']') return ++i_, v;
            for (;;) {
                v.items.push_back(value());
                if (peek() == ',') {
                    ++i_;
                    continue;
                }
                expect(']');
                break;
            }
        } else if (s_.compare(i_, 4, "true") == 0 || s_.compare(i_, 5, "false") == 0) {
            v.kind = Json::Bool;
            v.b = s_[i_] == 't';
            i_ += v.b ? 4 : 5;
        } else {
            v.kind = Json::Number;
            // The literal is gathered by character set alone, without a check of its grammar;
            // conversion is left to the comparison.
            size_t start = i_;
            while (i_ < s_.size() && std::string_view("+-0123456789.eE").find(s_[i_]) != std::string_view::npos) ++i_;
            v.text = s_.substr(start, i_ - start);
            if (v.text.empty()) throw std::runtime_error("json: bad value");
        }
        return v;
    }

    std::string s_;
    size_t i_ = 0;
};

// Uses the codec's own float parser, so the text must be one that parse_fits_float accepts.
double number(const Json& j) { return *parse_fits_float(j.text); }

// Compares a header item with its expected JSON value.
void expect_item(const std::string& key, const ItemValue& item, const Json& want) {
    // Adds the key to failure messages from this call, since the callers run it in loops.
    SCOPED_TRACE(key);
    switch (want.kind) {
        case Json::String:
            EXPECT_EQ(item.value, HeaderValue(want.text));
            break;
        case Json::Bool:
            EXPECT_EQ(item.value, HeaderValue(want.b));
            break;
        case Json::Number:
            // A literal with a point or an exponent is a float, the rest are integers: 42 goes to
            // make_integer_value, 4.2e1 to number().
            if (want.text.find_first_of(".eE") == std::string::npos)
                EXPECT_EQ(item.value, *make_integer_value(want.text));  // integers compare exactly
            else
                EXPECT_EQ(item.value, HeaderValue(number(want)));
            break;
        case Json::Array:
            // An array of strings stands for the texts of commentary cards. An empty array takes
            // the other branch and fails the size check there.
            if (!want.items.empty() && want.items[0].kind == Json::String) {
                std::vector<std::string> texts;
                for (const auto& t : want.items) texts.push_back(t.text);
                EXPECT_EQ(item.texts, texts);
            } else {
                ASSERT_EQ(want.items.size(), 2u);  // a complex pair
                EXPECT_EQ(item.value, HeaderValue(Complex{number(want.items[0]), number(want.items[1])}));
            }
            break;
    }
}

const std::string kDir = SKYLOOM_FIXTURES_DIR;

}  // namespace

TEST(HeaderFixture, ConventionsFileReadsAsItsWriterReports) {
    Cards cards = primary_cards(read_file(kDir + "/header_conventions.fits"));
    auto expected = JsonReader(read_file(kDir + "/header_conventions.json")).object();
    // Without a minimum count, an empty JSON object would let both loops pass without checking
    // anything.
    ASSERT_GE(expected.size(), 12u);
    for (const auto& [key, want] : expected) {
        // Stops the test here, before get_item is asked for a missing key.
        ASSERT_TRUE(contains_key(cards, key)) << key;
        expect_item(key, get_item(cards, key), want);
    }
    // The same values through the whole-header dictionary.
    HeaderDict d = parse_header_dict(cards);
    // The pointers refer into d.entries, so d has to stay alive and unchanged while the map is
    // used.
    std::map<std::string, const DictEntry*> by_key;
    for (const auto& e : d.entries) by_key[e.key] = &e;
    for (const auto& [key, want] : expected) {
        // Commentary is compared through texts, which the ItemValue built below does not carry.
        if (key == "COMMENT" || key == "HISTORY") continue;
        ASSERT_TRUE(by_key.count(key)) << key;
        expect_item(key, ItemValue{by_key[key]->value, std::nullopt}, want);
    }
    EXPECT_EQ(d.blank, (std::vector<std::string>{"a blank-keyword commentary card"}));
}

TEST(HeaderFixture, ConventionsFileCommentsAndKeys) {
    Cards cards = primary_cards(read_file(kDir + "/header_conventions.fits"));
    EXPECT_EQ(comment_of(cards, "LONGSTR"), "a long string");
    // The lower-case query finds the key that the list below shows as ESO DET CHIP TEMP.
    EXPECT_EQ(comment_of(cards, "eso det chip temp"), "a hierarch key");
    EXPECT_EQ(comment_of(cards, "FLT"), "D exponent");
    // A card without a comment gives an empty string, not an error.
    EXPECT_EQ(comment_of(cards, "BIGINT"), "");
    auto longstr = find_card_for_key(cards, "LONGSTR");
    ASSERT_TRUE(longstr);
    EXPECT_EQ(find_chain_end(cards, longstr->index), longstr->index + 3);
    std::vector<std::string> keys = unique_keys_in_order(cards);
    // Each key appears once, at the place of its first card. HIERARCH names stand without that
    // prefix and keep their letter case, blank-keyword cards give the empty key, and CONTINUE and
    // END give none.
    std::vector<std::string> want = {"SIMPLE", "BITPIX",   "NAXIS",   "NAXIS1",  "NAXIS2",
                                     "EXTEND", "LONGSTR",  "ESO DET CHIP TEMP", "Long Mixed Case Key",
                                     "QUOTED", "BOOLT",    "BOOLF",   "INTV",    "BIGINT",
                                     "FLT",    "CPLX",     "CHECKSUM", "DATASUM", "COMMENT",
                                     "HISTORY", ""};
    EXPECT_EQ(keys, want);
    auto items = header_items(cards);
    EXPECT_EQ(items.size(), want.size());
    // Without the structural and checksum cards.
    Cards free = filter_protected_cards(cards);
    EXPECT_FALSE(find_card_for_key(free, "NAXIS1"));
    EXPECT_FALSE(find_card_for_key(free, "CHECKSUM"));
    // A key that is not protected must remain, or a filter that dropped everything would pass.
    EXPECT_TRUE(find_card_for_key(free, "LONGSTR"));
}

TEST(HeaderFixture, ConventionsValuesSurviveARewrite) {
    // Setting each value again (as update from this header would) and
    // reading it back gives the same value and comment.
    Cards cards = primary_cards(read_file(kDir + "/header_conventions.fits"));
    Cards copy = cards;
    for (const char* key : {"LONGSTR", "ESO DET CHIP TEMP", "Long Mixed Case Key", "QUOTED", "BOOLT", "INTV",
                            "BIGINT", "FLT", "CPLX"}) {
        // The position is looked up anew for each key because earlier rounds have already edited
        // the same list.
        auto m = find_card_for_key(copy, normalize_keyword(key));
        ASSERT_TRUE(m) << key;
        ParsedValue before = parse_value_with_continue(copy, m->index, m->field);
        // Passing no comment must leave the existing one in place, which the check of comment_of
        // below relies on.
        apply_setitem(copy, key, before.value, std::nullopt);
        EXPECT_EQ(get_item(copy, key).value, before.value) << key;
        EXPECT_EQ(comment_of(copy, key), before.comment) << key;
    }
    // Long values have to be split over several cards again and may not be stored as one oversized
    // card.
    for (const auto& c : copy) EXPECT_LE(c.size(), 80u);
}

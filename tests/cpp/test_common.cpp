// Kernel tests for the storage, byte-order and keyword-lookup helpers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "common/byteswap.h"
#include "common/checked.h"
#include "common/keywords.h"
#include "common/storage.h"
#include "common/sync.h"
#include "test_expect.h"
#include "test_storage.h"
#include "test_temp.h"

using common::Cards;

// A 16-byte element is handled as two 8-byte values: bytes 0..7 reverse among themselves, then
// bytes 8..15. Nothing crosses the midpoint, so a full 16-byte reversal would fail here.
TEST(CommonByteswap, SixteenByteElementsSwapEachHalf) {
    std::vector<uint8_t> b(16);
    std::iota(b.begin(), b.end(), 0);
    common::byteswap_in_place(b.data(), b.size(), 16);
    std::vector<uint8_t> want = {7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8};
    EXPECT_EQ(b, want);
}

// The element size need not be a power of two, and only whole elements are reversed. Seven bytes
// at size 3 hold two elements, so the final 7 stays where it was.
TEST(CommonByteswap, OddSizeReversesWholeAndLeavesRemainder) {
    std::vector<uint8_t> b = {1, 2, 3, 4, 5, 6, 7};
    common::byteswap_in_place(b.data(), b.size(), 3);
    EXPECT_EQ(b, (std::vector<uint8_t>{3, 2, 1, 6, 5, 4, 7}));
    std::vector<uint8_t> c(10);
    std::iota(c.begin(), c.end(), 0);
    // Ten bytes at size 4 give two swapped elements; bytes 8 and 9 are too few for a third and
    // keep their order.
    common::byteswap_in_place(c.data(), c.size(), 4);
    EXPECT_EQ(c, (std::vector<uint8_t>{3, 2, 1, 0, 7, 6, 5, 4, 8, 9}));
}

TEST(CommonStorage, MemWriteBeyondEndZeroFillsGap) {
    auto s = common::Storage::from_memory({1, 2, 3});
    // Seeking past the end is accepted and by itself adds nothing. The write then lands at 103, so
    // offsets 3..102 become zeros and the length is 103 + 2 = 105.
    s.seek(103);
    std::vector<uint8_t> w = {9, 9};
    s.write_all(w);
    ASSERT_EQ(s.len(), 105u);
    EXPECT_EQ(s.mem()->data[3], 0);
    EXPECT_EQ(s.mem()->data[102], 0);
    EXPECT_EQ(s.mem()->data[103], 9);
    EXPECT_TRUE(s.is_dirty());
}

// The dirty flag follows the kind of call rather than a change in bytes: an empty write leaves it
// clear, while set_len to the current length of 3 sets it. After read_all the position is 0,
// although the cursor had been moved to 3.
TEST(CommonStorage, MemReadAtEndFailsShortAndEmptyWriteKeepsClean) {
    auto s = common::Storage::from_memory({1, 2, 3});
    s.seek(3);
    std::vector<uint8_t> buf(1);
    EXPECT_THROW(s.read_exact(buf), common::OsError);
    s.write_all({});
    EXPECT_FALSE(s.is_dirty());
    s.set_len(3);
    EXPECT_TRUE(s.is_dirty());
    auto copy = s.read_all();
    EXPECT_EQ(copy.size(), 3u);
    EXPECT_EQ(s.position(), 0u);
}

TEST(CommonStorage, RequireExtentRefusesEndsPastTheFile) {
    // Both backings must give the same answers and the same error texts, so one set of
    // expectations runs against each.
    for (bool on_disk : {false, true}) {
        std::optional<common::Storage> holder;
        if (on_disk) {
            std::string path;
            const int fd = make_temp_file("skyloom_extent_", path);
            ::unlink(path.c_str());
            holder.emplace(common::Storage::from_fd(fd));
            holder->write_all_at(0, std::vector<uint8_t>(100, 1));
        } else {
            holder.emplace(common::Storage::from_memory(std::vector<uint8_t>(100, 1)));
        }
        const common::Storage& st = *holder;
        // The argument is an end offset, not an index: 100 is accepted for 100 bytes and 101 is
        // the first value refused.
        EXPECT_NO_THROW(st.require_extent(100));
        EXPECT_NO_THROW(st.require_extent(0));
        expect_error<common::OsError>([&] { st.require_extent(101); }, common::kShortRead);
        expect_error<common::OsError>([&] { st.require_extent(std::nullopt); }, common::kShortRead);
        // Naming the unit replaces the generic short-read text with one that gives the required
        // end and the actual length.
        expect_error<common::OsError>([&] { st.require_extent(2881, "image data unit"); },
                                      "image data unit ends at byte 2881, past the end of the file (100 bytes)");
        // With no end there is no byte number to print, so the generic text comes back even though
        // a unit is named.
        expect_error<common::OsError>([&] { st.require_extent(std::nullopt, "image data unit"); }, common::kShortRead);
        EXPECT_NO_THROW(st.require_extent(100, "image data unit"));
    }
}

// Block sizes round up to multiples of 2880, and zero stays zero. The last multiple that fits in
// 64 bits is 2^64 - 2176, so UINT64_MAX - 5 has no representable round-up: the sat_ form clamps to
// UINT64_MAX and the plain form throws.
TEST(CommonChecked, OverflowIsValueError) {
    EXPECT_THROW(common::checked_mul(UINT64_MAX / 2, 3, "x"), common::ValueError);
    EXPECT_EQ(common::padded_to_block(1, "x"), 2880u);
    EXPECT_EQ(common::padded_to_block(0, "x"), 0u);
    EXPECT_EQ(common::sat_padded_to_block(UINT64_MAX - 5), UINT64_MAX);
    EXPECT_THROW(common::padded_to_block(UINT64_MAX - 5, "x"), common::ValueError);
}

// One row of the table below: the header cards to search, and the integer expected for NAXIS, with
// nullopt meaning that no value may be returned.
struct IntCase {
    Cards cards;
    std::optional<int64_t> want;
};

class CommonParseKeyword : public ::testing::TestWithParam<IntCase> {};

// Each row is run through three lookups, so a change to the parsing rules has to reach
// parse_keyword, KeywordIndex and parse_count_keyword together.
TEST_P(CommonParseKeyword, Reads) {
    EXPECT_EQ(common::parse_keyword(GetParam().cards, "NAXIS"), GetParam().want);
    // The index answers by the same rules.
    EXPECT_EQ(common::KeywordIndex(GetParam().cards).integer("NAXIS"), GetParam().want);
    // As a count: absent, unreadable and negative values are all 0.
    const std::optional<int64_t> want = GetParam().want;
    // The check for a value has to come before the dereference, since reading an empty optional is
    // undefined. For example, 42 stays 42 while INT64_MIN becomes 0.
    EXPECT_EQ(common::parse_count_keyword(GetParam().cards, "NAXIS"),
              want && *want > 0 ? static_cast<uint64_t>(*want) : 0u);
}

// A card with a blank value is passed over and the next NAXIS card is used, but a card with an
// unreadable value such as 'abc' ends the search with nothing. Names match case-sensitively,
// leading blanks before the name are tolerated, and the comment slash may touch the number.
// INT64_MIN is read exactly, while one past INT64_MAX gives nullopt instead of wrapping.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommonParseKeyword,
    ::testing::Values(IntCase{{"NAXIS   =                    2 / axes"}, 2},
                      IntCase{{"NAXIS   =", "NAXIS   =                    3"}, 3},
                      IntCase{{"NAXIS   = 'abc'", "NAXIS   =                    3"}, std::nullopt},
                      IntCase{{"NAXIS   =                   42/"}, 42},
                      IntCase{{"NAXIS   =    2/comment"}, 2},
                      IntCase{{"  NAXIS =                    7"}, 7},
                      IntCase{{"naxis   =                    7"}, std::nullopt},
                      IntCase{{"NAXIS   =                  2.0"}, std::nullopt},
                      IntCase{{"NAXIS   = -9223372036854775808"}, INT64_MIN},
                      IntCase{{"NAXIS   =  9223372036854775808"}, std::nullopt},
                      IntCase{{"NAXIS   =                   +5"}, 5},
                      IntCase{{"HIERARCH NAXIS = 5"}, std::nullopt}));

// Digits on either side of the point are enough, so .5 and 1. are read, but a lone point is not a
// number. An exponent letter, E or D, needs digits after it: 1e is refused outright rather than
// read as 1.
TEST(CommonParseKeywordFloat, ExponentsAndWords) {
    EXPECT_EQ(common::parse_keyword_float({"BSCALE  =                  1E0"}, "BSCALE"), 1.0);
    EXPECT_EQ(common::parse_keyword_float({"BSCALE  =                2.5D0"}, "BSCALE"), 2.5);
    EXPECT_EQ(common::parse_keyword_float({"BSCALE  =                  .5"}, "BSCALE"), 0.5);
    EXPECT_EQ(common::parse_keyword_float({"BSCALE  =                  1."}, "BSCALE"), 1.0);
    EXPECT_TRUE(std::isinf(*common::parse_keyword_float({"BSCALE  = -Infinity"}, "BSCALE")));
    EXPECT_FALSE(common::parse_keyword_float({"BSCALE  =                  1e"}, "BSCALE"));
    EXPECT_FALSE(common::parse_keyword_float({"BSCALE  =                  ."}, "BSCALE"));
}

// Inside the quotes, '' stands for one quote, so in 'ABC'' the last two characters are an escaped
// quote and the string never closes. Trailing blanks are dropped and leading ones kept. An
// all-blank string is still a value, distinct from nullopt. A first card holding a number ends the
// search even though a valid string follows.
TEST(CommonParseStringKeyword, QuotesAndFirstCardDecides) {
    EXPECT_EQ(common::parse_string_keyword({"EXTNAME = 'AB''C  ' / comment"}, "EXTNAME"), "AB'C");
    EXPECT_FALSE(common::parse_string_keyword({"EXTNAME = 'ABC"}, "EXTNAME"));
    EXPECT_FALSE(common::parse_string_keyword({"EXTNAME = 'ABC''"}, "EXTNAME"));
    EXPECT_FALSE(common::parse_string_keyword({"EXTNAME =                    5", "EXTNAME = 'X'"}, "EXTNAME"));
    EXPECT_EQ(common::parse_string_keyword({"EXTNAME = '   '"}, "EXTNAME"), "");
    EXPECT_EQ(common::parse_string_keyword({"EXTNAME = '  sci'"}, "EXTNAME"), "  sci");
}

// The primary header of a file written by other software, as 80-column
// cards and as the right-trimmed cards discovery keeps: both forms read the
// same values.
TEST(CommonKeywordLookups, CardsWrittenByOtherSoftware) {
    std::ifstream in(std::string(SKYLOOM_FIXTURES_DIR) + "/header_conventions.fits", std::ios::binary);
    ASSERT_TRUE(in);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Cards full, trimmed;
    // Only complete 80-byte cards are taken, and the loop stops at END so that bytes after the
    // header are not mistaken for cards.
    for (size_t off = 0; off + 80 <= bytes.size(); off += 80) {
        std::string card = bytes.substr(off, 80);
        full.push_back(card);
        // For an all-blank card find_last_not_of returns npos, and adding 1 wraps to 0, which
        // yields an empty card as intended.
        trimmed.push_back(card.substr(0, card.find_last_not_of(' ') + 1));
        if (trimmed.back() == "END") break;
    }
    // Confirms that the loop stopped at END and did not simply run out of bytes.
    ASSERT_EQ(trimmed.back(), "END");
    for (const Cards* cards : {&full, &trimmed}) {
        EXPECT_EQ(common::parse_keyword(*cards, "BITPIX"), 32);   // "32 / array data type"
        EXPECT_EQ(common::parse_keyword(*cards, "NAXIS1"), 9);
        EXPECT_EQ(common::parse_keyword(*cards, "INTV"), -42);
        // This is 2^53 + 1, which a double cannot represent, so a lookup that went through
        // floating point would return a neighbouring value.
        EXPECT_EQ(common::parse_keyword(*cards, "BIGINT"), 9007199254740993LL);
        EXPECT_EQ(common::parse_keyword_float(*cards, "FLT"), 1.5e-300);  // "1.5D-300": a D exponent
        // The conversion works one way only: an integer card can be read as a float, but the float
        // card FLT is refused as an integer.
        EXPECT_EQ(common::parse_keyword_float(*cards, "INTV"), -42.0);
        EXPECT_FALSE(common::parse_keyword(*cards, "FLT"));
        EXPECT_EQ(common::parse_string_keyword(*cards, "QUOTED"), "it's quoted");
        EXPECT_EQ(common::parse_string_keyword(*cards, "DATASUM"), "4150");
        EXPECT_EQ(common::parse_logical_keyword(*cards, "BOOLT"), true);
        EXPECT_EQ(common::parse_logical_keyword(*cards, "BOOLF"), false);
        // HIERARCH, CONTINUE and commentary cards never match a keyword.
        EXPECT_FALSE(common::parse_keyword_float(*cards, "ESO"));
        EXPECT_FALSE(common::parse_string_keyword(*cards, "CONTINUE"));
        EXPECT_FALSE(common::parse_string_keyword(*cards, "COMMENT"));
        // A complex value is not a number.
        EXPECT_FALSE(common::parse_keyword_float(*cards, "CPLX"));

        // The index is built once from the same cards and must agree with the one-shot functions,
        // including on what it refuses.
        const common::KeywordIndex index(*cards);
        EXPECT_EQ(index.integer("BITPIX"), 32);
        EXPECT_EQ(index.integer("BIGINT"), 9007199254740993LL);
        EXPECT_EQ(index.floating("FLT"), 1.5e-300);
        EXPECT_FALSE(index.integer("FLT"));
        EXPECT_EQ(index.string("QUOTED"), "it's quoted");
        EXPECT_FALSE(index.string("CONTINUE"));
        EXPECT_FALSE(index.floating("ESO"));
        EXPECT_FALSE(index.integer("ABSENT"));
    }
}

TEST(CommonSync, InternalErrorPoisonsOrdinaryErrorDoesNot) {
    common::PoisonMutex mu("test lock poisoned");
    try {
        auto g = mu.lock();
        // The guard is still alive at the throw, so its destructor runs during unwinding, and the
        // lock is released before the handler is entered. The type of exception in flight decides
        // whether the mutex ends up poisoned.
        throw common::ValueError("ordinary");
    } catch (const common::ValueError&) {
    }
    EXPECT_FALSE(mu.poisoned());
    try {
        auto g = mu.lock();
        throw common::InternalError("invariant");
    } catch (const common::InternalError&) {
    }
    EXPECT_TRUE(mu.poisoned());
    try {
        // Once poisoned, lock() itself throws, carrying the text given at construction. FAIL() is
        // reached only if the lock was wrongly granted.
        auto g = mu.lock();
        FAIL();
    } catch (const common::OsError& e) {
        EXPECT_STREQ(e.what(), "test lock poisoned");
    }
}

TEST(CommonSync, BorrowExclusiveExcludesShared) {
    common::BorrowFlag f;
    {
        common::SharedBorrow a(f);
        common::SharedBorrow b(f);
        // The refused attempt must leave the flag as it was. If it left an exclusive mark behind,
        // the later exclusive borrow would fail even after a and b had been released at the end of
        // the scope.
        EXPECT_THROW(common::ExclusiveBorrow c(f), common::RuntimeError);
    }
    common::ExclusiveBorrow c(f);
    EXPECT_THROW(common::SharedBorrow d(f), common::RuntimeError);
}

TEST(CommonStorage, ProbeRefusesAReadOnlyFileWithoutChangingIt) {
    std::string path;
    int fd = make_temp_file("skyloom_probe_", path);
    const std::vector<uint8_t> bytes = {7, 8, 9};
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), 3);
    ::close(fd);
    {
        // Writes are refused because of the descriptor's access mode, so the result does not
        // depend on the file's permissions or on the user running the test.
        auto ro = common::Storage::from_fd(::open(path.c_str(), O_RDONLY));
        EXPECT_THROW(common::probe_writable(ro, 1), common::OsError);
        EXPECT_THROW(common::probe_writable(ro, 0), common::OsError);  // a refusal is never remembered as a pass
        auto rw = common::Storage::from_fd(::open(path.c_str(), O_RDWR));
        rw.fail_writes_after_for_testing(1);
        // This has to come before the probe at offset 1. Offset 3 equals the length, and if it
        // were probed it would use up the single write the hook allows.
        common::probe_writable(rw, 3);  // past the end: not probed, the file does not grow
        common::probe_writable(rw, 1);  // the one write the hook lets through
        // Proven once: later probes, of this storage or the one it moves
        // into, send no write to the (now failing) storage.
        common::probe_writable(rw, 2);
        common::Storage moved = std::move(rw);
        common::probe_writable(moved, 0);
        // A direct write through the moved storage fails, which shows that the hook moved along
        // with it and that the preceding probe passed without writing.
        EXPECT_THROW(moved.write_all_at(0, bytes), common::OsError);
        // The one probe write that did go through left the contents at 7, 8, 9.
        EXPECT_EQ(moved.read_all(), bytes);
    }
    ::unlink(path.c_str());
    auto mem = common::Storage::from_memory({});
    common::probe_writable(mem, 10);  // memory takes every write; nothing to probe
    EXPECT_TRUE(mem.mem()->data.empty() && !mem.is_dirty());
}

// seen_to_hold answers from a remembered length, which set_len and len() update. A true answer can
// therefore be out of date: after the outside truncation to 10 bytes it still vouches for 100,
// until len() looks again.
TEST(CommonStorage, SeenLengthFollowsLenAndSetLenButNeverAsksTheSystem) {
    std::string path;
    int fd = make_temp_file("skyloom_seen_", path);
    auto st = common::Storage::from_fd(fd);
    EXPECT_FALSE(st.seen_to_hold(1));  // nothing seen yet
    EXPECT_TRUE(st.seen_to_hold(0));
    st.set_len(100);
    EXPECT_TRUE(st.seen_to_hold(100));
    EXPECT_FALSE(st.seen_to_hold(101));
    ASSERT_EQ(::ftruncate(fd, 10), 0);  // another writer shortens the file
    EXPECT_TRUE(st.seen_to_hold(100));  // unseen until the length is asked for
    EXPECT_EQ(st.len(), 10u);
    EXPECT_FALSE(st.seen_to_hold(11));
    ::unlink(path.c_str());
}

TEST(CommonStorage, VectoredReadFillsBuffersInFileOrder) {
    std::vector<uint8_t> file(10000);
    // The pattern repeats every 251 bytes, out of step with power-of-two sizes, so data read from
    // an offset wrong by such an amount does not match.
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i % 251);
    for (bool on_disk : {false, true}) {
        SCOPED_TRACE(on_disk ? "file" : "memory");
        auto st = storage_holding(file, on_disk);
        // 3000 buffers (more than one call takes): runs of 1..3 bytes kept,
        // gaps of 0..4 bytes read into one shared scratch, empty ones
        // anywhere, a large one at the end.
        std::vector<uint8_t> out(6000, 0xAA), scratch(4), want;
        // pos tracks the place in out and at the place in the file; they drift apart because gap
        // bytes advance only at. The loop keeps 3000 bytes and skips 3000, so with the final 1000
        // the read covers 7000 bytes from offset 17, of which 4000 land in out.
        std::vector<std::span<uint8_t>> buffers = {std::span<uint8_t>()};
        size_t pos = 0, at = 17;
        const size_t start = at;
        for (size_t i = 0; i < 1500; ++i) {
            const size_t keep = 1 + i % 3, gap = i % 5;
            buffers.push_back(std::span<uint8_t>(out.data() + pos, keep));
            want.insert(want.end(), file.begin() + at, file.begin() + at + keep);
            buffers.push_back(std::span<uint8_t>(scratch.data(), gap));
            pos += keep;
            at += keep + gap;
        }
        buffers.push_back(std::span<uint8_t>(out.data() + pos, 1000));
        want.insert(want.end(), file.begin() + at, file.begin() + at + 1000);
        at += 1000;
        buffers.push_back(std::span<uint8_t>());
        // Guards the premise of the test: there must be more than two full batches, so that
        // resuming between system calls is exercised more than once.
        ASSERT_GT(buffers.size(), 2 * common::kMaxVectoredBuffers);
        EXPECT_EQ(st.read_vectored_at(start, buffers), at - start);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + want.size()), want);
        EXPECT_EQ(out[want.size()], 0xAA);  // nothing beyond the last buffer

        // Short only at the end of the file; the exact form then fails.
        std::vector<uint8_t> a(30), b(30);
        std::vector<std::span<uint8_t>> tail = {a, b};
        // The buffers ask for 60 bytes where 40 remain: a is filled with 30 and b receives the
        // last 10.
        EXPECT_EQ(st.read_vectored_at(file.size() - 40, tail), 40u);
        EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 10),
                  std::vector<uint8_t>(file.end() - 10, file.end()));
        expect_error<common::OsError>([&] { st.read_exact_vectored_at(file.size() - 40, tail); }, common::kShortRead);
        EXPECT_EQ(st.read_vectored_at(file.size() + 5, tail), 0u);
        // An offset of 2^63 does not fit a signed 64-bit file offset, yet it must count as past
        // the end and read 0 bytes, not raise an error.
        EXPECT_EQ(st.read_vectored_at(uint64_t{1} << 63, tail), 0u);
        EXPECT_EQ(st.read_vectored_at(0, {}), 0u);
        // Asking for no bytes is satisfied even at the end of the file, so the exact form has
        // nothing to fall short of.
        EXPECT_NO_THROW(st.read_exact_vectored_at(file.size(), {}));
    }
}

// The expected text is taken from a plain read of the same write-only descriptor rather than
// spelled out, so the test does not depend on the platform's wording.
TEST(CommonStorage, VectoredReadFailsWithTheSystemsTextLikeAPlainRead) {
    std::string path;
    ::close(make_temp_file("skyloom_vectored_", path));
    auto st = common::Storage::from_fd(::open(path.c_str(), O_WRONLY));
    ::unlink(path.c_str());
    std::vector<uint8_t> a(4);
    std::string plain;
    try {
        st.read_exact_at(0, a);
    } catch (const common::OsError& e) {
        plain = e.what();
    }
    // An empty string here means that the plain read did not throw, which would leave the
    // comparison below with nothing to compare against.
    ASSERT_FALSE(plain.empty());
    std::vector<std::span<uint8_t>> buffers = {a};
    expect_error<common::OsError>([&] { st.read_exact_vectored_at(0, buffers); }, plain);
}

// Kernel tests for the storage, byte-order and keyword-lookup helpers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numeric>

#include "common/byteswap.h"
#include "common/checked.h"
#include "common/keywords.h"
#include "common/storage.h"
#include "common/sync.h"
#include "test_expect.h"

using common::Cards;

TEST(CommonByteswap, SixteenByteElementsSwapEachHalf) {
    std::vector<uint8_t> b(16);
    std::iota(b.begin(), b.end(), 0);
    common::byteswap_in_place(b.data(), b.size(), 16);
    std::vector<uint8_t> want = {7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8};
    EXPECT_EQ(b, want);
}

TEST(CommonByteswap, OddSizeReversesWholeAndLeavesRemainder) {
    std::vector<uint8_t> b = {1, 2, 3, 4, 5, 6, 7};
    common::byteswap_in_place(b.data(), b.size(), 3);
    EXPECT_EQ(b, (std::vector<uint8_t>{3, 2, 1, 6, 5, 4, 7}));
    std::vector<uint8_t> c(10);
    std::iota(c.begin(), c.end(), 0);
    common::byteswap_in_place(c.data(), c.size(), 4);
    EXPECT_EQ(c, (std::vector<uint8_t>{3, 2, 1, 0, 7, 6, 5, 4, 8, 9}));
}

TEST(CommonStorage, MemWriteBeyondEndZeroFillsGap) {
    auto s = common::Storage::from_memory({1, 2, 3});
    s.seek(103);
    std::vector<uint8_t> w = {9, 9};
    s.write_all(w);
    ASSERT_EQ(s.len(), 105u);
    EXPECT_EQ(s.mem()->data[3], 0);
    EXPECT_EQ(s.mem()->data[102], 0);
    EXPECT_EQ(s.mem()->data[103], 9);
    EXPECT_TRUE(s.is_dirty());
}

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
    for (bool on_disk : {false, true}) {
        std::optional<common::Storage> holder;
        if (on_disk) {
            char path[] = "/tmp/skyloom_extent_XXXXXX";
            const int fd = ::mkstemp(path);
            ASSERT_GE(fd, 0);
            ::unlink(path);
            holder.emplace(common::Storage::from_fd(fd));
            holder->write_all_at(0, std::vector<uint8_t>(100, 1));
        } else {
            holder.emplace(common::Storage::from_memory(std::vector<uint8_t>(100, 1)));
        }
        const common::Storage& st = *holder;
        EXPECT_NO_THROW(st.require_extent(100));
        EXPECT_NO_THROW(st.require_extent(0));
        expect_error<common::OsError>([&] { st.require_extent(101); }, common::kShortRead);
        expect_error<common::OsError>([&] { st.require_extent(std::nullopt); }, common::kShortRead);
        expect_error<common::OsError>([&] { st.require_extent(2881, "image data unit"); },
                                      "image data unit ends at byte 2881, past the end of the file (100 bytes)");
        expect_error<common::OsError>([&] { st.require_extent(std::nullopt, "image data unit"); }, common::kShortRead);
        EXPECT_NO_THROW(st.require_extent(100, "image data unit"));
    }
}

TEST(CommonChecked, OverflowIsValueError) {
    EXPECT_THROW(common::checked_mul(UINT64_MAX / 2, 3, "x"), common::ValueError);
    EXPECT_EQ(common::padded_to_block(1, "x"), 2880u);
    EXPECT_EQ(common::padded_to_block(0, "x"), 0u);
    EXPECT_EQ(common::sat_padded_to_block(UINT64_MAX - 5), UINT64_MAX);
    EXPECT_THROW(common::padded_to_block(UINT64_MAX - 5, "x"), common::ValueError);
}

struct IntCase {
    Cards cards;
    std::optional<int64_t> want;
};

class CommonParseKeyword : public ::testing::TestWithParam<IntCase> {};

TEST_P(CommonParseKeyword, Reads) {
    EXPECT_EQ(common::parse_keyword(GetParam().cards, "NAXIS"), GetParam().want);
    // The index answers by the same rules.
    EXPECT_EQ(common::KeywordIndex(GetParam().cards).integer("NAXIS"), GetParam().want);
}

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

TEST(CommonParseKeywordFloat, ExponentsAndWords) {
    EXPECT_EQ(common::parse_keyword_float({"BSCALE  =                  1E0"}, "BSCALE"), 1.0);
    EXPECT_EQ(common::parse_keyword_float({"BSCALE  =                2.5D0"}, "BSCALE"), 2.5);
    EXPECT_EQ(common::parse_keyword_float({"BSCALE  =                  .5"}, "BSCALE"), 0.5);
    EXPECT_EQ(common::parse_keyword_float({"BSCALE  =                  1."}, "BSCALE"), 1.0);
    EXPECT_TRUE(std::isinf(*common::parse_keyword_float({"BSCALE  = -Infinity"}, "BSCALE")));
    EXPECT_FALSE(common::parse_keyword_float({"BSCALE  =                  1e"}, "BSCALE"));
    EXPECT_FALSE(common::parse_keyword_float({"BSCALE  =                  ."}, "BSCALE"));
}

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
    for (size_t off = 0; off + 80 <= bytes.size(); off += 80) {
        std::string card = bytes.substr(off, 80);
        full.push_back(card);
        trimmed.push_back(card.substr(0, card.find_last_not_of(' ') + 1));
        if (trimmed.back() == "END") break;
    }
    ASSERT_EQ(trimmed.back(), "END");
    for (const Cards* cards : {&full, &trimmed}) {
        EXPECT_EQ(common::parse_keyword(*cards, "BITPIX"), 32);   // "32 / array data type"
        EXPECT_EQ(common::parse_keyword(*cards, "NAXIS1"), 9);
        EXPECT_EQ(common::parse_keyword(*cards, "INTV"), -42);
        EXPECT_EQ(common::parse_keyword(*cards, "BIGINT"), 9007199254740993LL);
        EXPECT_EQ(common::parse_keyword_float(*cards, "FLT"), 1.5e-300);  // "1.5D-300": a D exponent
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
        EXPECT_THROW(common::ExclusiveBorrow c(f), common::RuntimeError);
    }
    common::ExclusiveBorrow c(f);
    EXPECT_THROW(common::SharedBorrow d(f), common::RuntimeError);
}

TEST(CommonStorage, ProbeRefusesAReadOnlyFileWithoutChangingIt) {
    char path[] = "/tmp/skyloom_probe_XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> bytes = {7, 8, 9};
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), 3);
    ::close(fd);
    {
        auto ro = common::Storage::from_fd(::open(path, O_RDONLY));
        EXPECT_THROW(common::probe_writable(ro, 1), common::OsError);
        auto rw = common::Storage::from_fd(::open(path, O_RDWR));
        common::probe_writable(rw, 1);
        common::probe_writable(rw, 3);  // past the end: not probed, the file does not grow
        EXPECT_EQ(rw.read_all(), bytes);
    }
    ::unlink(path);
    auto mem = common::Storage::from_memory({});
    common::probe_writable(mem, 10);  // memory takes every write; nothing to probe
    EXPECT_TRUE(mem.mem()->data.empty() && !mem.is_dirty());
}

// Kernel tests for the gzip encoder and the .gz write-back's file work:
// the member's framing, temporary names, path rules and the taint refusal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_lock.h"
#include "common/storage.h"
#include "fits/gz_writeback.h"
#include "fits/gzip_codec.h"
#include "test_temp.h"

namespace {

// Repeatable data that compresses only in part: every seventh byte is the top byte of a generator,
// the others form runs that change every 97 positions. For 3 MiB that leaves about 439 KiB of
// hard-to-compress bytes, enough to fill more than one 256 KiB output piece.
std::vector<uint8_t> sample(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on each platform.
        x = x * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(i % 7 == 0 ? x >> 24 : i / 97);
    }
    return v;
}

// A file that cannot be opened reads as empty, so callers notice it through their comparison with
// the expected bytes.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(FitsGzip, EncodedMemberHasFixedHeaderAndTrailer) {
    // Empty input must still give a complete member; 3 MiB makes the encoder call its sink more
    // than once.
    for (size_t n : {size_t(0), size_t(1), size_t(3) << 20}) {
        auto in = sample(n);
        size_t pieces = 0;
        std::vector<uint8_t> out;
        auto err = fits::gzip_encode(in, 6, [&](std::span<const uint8_t> p) -> std::optional<std::string> {
            EXPECT_LE(p.size(), size_t(256) << 10);
            ++pieces;
            out.insert(out.end(), p.begin(), p.end());
            // An empty optional tells the encoder to go on; a string would stop it, as
            // SinkErrorStopsTheEncoder shows.
            return std::nullopt;
        });
        ASSERT_FALSE(err);
        // A gzip member has a 10-byte header and an 8-byte trailer, so nothing shorter can be
        // valid.
        ASSERT_GE(out.size(), 18u);
        // The header holds no file name and no timestamp, so equal input gives equal output. The
        // comparison with gzip_compress below depends on that.
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 10),
                  (std::vector<uint8_t>{0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff}));
        // The trailer ends with the input length modulo 2^32, lowest byte first. For 3 MiB,
        // 0x300000, the four bytes are 00 00 30 00.
        const uint8_t* t = out.data() + out.size() - 4;
        EXPECT_EQ(uint32_t(t[0]) | uint32_t(t[1]) << 8 | uint32_t(t[2]) << 16 | uint32_t(t[3]) << 24,
                  static_cast<uint32_t>(n));
        EXPECT_EQ(fits::gunzip_all_members(out), in);
        // gzip_compress takes no level, and this holds it to the same bytes as level 6.
        EXPECT_EQ(fits::gzip_compress(in), out);
        if (n > (size_t(1) << 20)) {
            EXPECT_GT(pieces, 1u);
        }
    }
}

TEST(FitsGzip, SinkErrorStopsTheEncoder) {
    auto in = sample(1 << 20);
    int calls = 0;
    // The sink's text comes back unchanged as the encoder's result, and the sink is not called
    // again after it.
    auto err = fits::gzip_encode(in, 6, [&](std::span<const uint8_t>) -> std::optional<std::string> {
        ++calls;
        return std::string("No space left on device");
    });
    EXPECT_EQ(err, std::optional<std::string>("No space left on device"));
    EXPECT_EQ(calls, 1);
}

TEST(FitsGzip, SplitsPathsLikeTheirComponents) {
    struct Case {
        const char* path;
        const char* dir;
        const char* name;
    };
    // A bare name gets "." as its directory, a leading "./" and a trailing slash are dropped, and
    // doubled slashes count as one.
    for (const Case& c : {Case{"img.fits.gz", ".", "img.fits.gz"}, Case{"/img.gz", "/", "img.gz"},
                          Case{"data/img.fits.gz", "data", "img.fits.gz"}, Case{"./a/b.gz/", "a", "b.gz"},
                          Case{"/x//y/z.gz", "/x/y", "z.gz"}}) {
        auto p = fits::split_writeback_path(c.path);
        ASSERT_TRUE(p) << c.path;
        EXPECT_EQ(p->dir, c.dir) << c.path;
        EXPECT_EQ(p->name, c.name) << c.path;
    }
    // None of these ends in a usable file name, so there is nothing to replace and the split
    // returns no value.
    for (const char* bad : {"", "/", ".", "..", "a/..", "//"}) EXPECT_FALSE(fits::split_writeback_path(bad)) << bad;
}

TEST(FitsGzip, TemporaryNames) {
    // The temporary file is hidden by a leading dot and sits in the target's own directory, since
    // a rename can replace a file only within one file system. The two numbers keep names apart.
    EXPECT_EQ(fits::writeback_temp_path({"data", "img.fits.gz"}, 4242, 0), "data/.img.fits.gz.skyloom-tmp.4242.0");
    // The root directory already ends in a slash, so no second one is added.
    EXPECT_EQ(fits::writeback_temp_path({"/", "img.gz"}, 7, 12), "/.img.gz.skyloom-tmp.7.12");
    EXPECT_EQ(fits::writeback_temp_path({".", "img.fits.gz"}, 1, 2), "./.img.fits.gz.skyloom-tmp.1.2");
}

TEST(FitsGzip, InvalidPathIsRefusedBeforeTheCounterMoves) {
    // The counter is shared by the whole process and other tests move it too, so tests compare
    // with its value at the start.
    const uint64_t before = fits::GZ_TMP_COUNTER.load();
    auto bytes = sample(10);
    EXPECT_EQ(fits::gzip_write_back("", bytes), std::optional<std::string>("invalid .gz path ''"));
    EXPECT_EQ(fits::gzip_write_back("/tmp/..", bytes), std::optional<std::string>("invalid .gz path '/tmp/..'"));
    EXPECT_EQ(fits::GZ_TMP_COUNTER.load(), before);
}

TEST(FitsGzip, WriteBackReplacesTheFileAndTakesOneCounterValue) {
    const std::string dir = make_temp_dir("skyloom_gz_");
    const std::string path = dir + "/t.fits.gz";
    { std::ofstream(path) << "old"; }
    ::chmod(path.c_str(), 0604);
    auto image = sample(100000);
    const uint64_t before = fits::GZ_TMP_COUNTER.load();
    // A returned string is an error, so an empty result means success.
    EXPECT_FALSE(fits::gzip_write_back(path, image));
    EXPECT_EQ(fits::GZ_TMP_COUNTER.load(), before + 1);
    EXPECT_EQ(fits::gunzip_all_members(read_file(path)), image);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The new file takes over the old one's mode. 0604 is an unusual value, so a file merely
    // created with default permissions would not match it.
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    // A missing directory: the create fails, nothing is left behind.
    auto err = fits::gzip_write_back(dir + "/missing/t.fits.gz", image);
    EXPECT_EQ(err, std::optional<std::string>("No such file or directory"));
    ::unlink(path.c_str());
    // rmdir refuses a directory that still has entries, so success shows that both write-backs
    // cleaned up.
    EXPECT_EQ(::rmdir(dir.c_str()), 0);  // empty: no temporary file left
}

// The writer's lock moves to the file the rename puts in place; a failed
// write-back leaves it on the old file.
TEST(FitsGzip, WriteBackCarriesTheWritersLockToTheNewFile) {
    const std::string dir = make_temp_dir("skyloom_gz_");
    const std::string path = dir + "/t.fits.gz";
    { std::ofstream(path) << "old"; }
    // An flock lock belongs to an open file description, so a fresh open of the path conflicts
    // with it even within one process. It probes whichever file the path names now.
    auto locked_by_another = [&] {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        common::FileLock probe(fd);
        return !common::try_flock_exclusive(probe.fd());
    };
    // Compares inode and device, as inode numbers are unique only within one file system.
    auto same_file = [&](int fd) {
        struct stat a, b;
        return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
    };
    common::FileLock lock(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(lock.held());
    ASSERT_TRUE(common::try_flock_exclusive(lock.fd()));
    EXPECT_TRUE(locked_by_another());

    auto image = sample(5000);
    // The rename gives the path a new inode. A lock left on the old descriptor would guard a file
    // that no longer has this name, so the lock object must end up on the new one.
    EXPECT_FALSE(fits::gzip_write_back(path, image, &lock));
    EXPECT_TRUE(lock.held() && same_file(lock.fd()));
    EXPECT_TRUE(locked_by_another());
    EXPECT_EQ(fits::gunzip_all_members(read_file(path)), image);

    // A failure: the lock stays on the file the path still names.
    const int held_fd = lock.fd();
    EXPECT_TRUE(fits::gzip_write_back(dir + "/missing/t.fits.gz", image, &lock));
    // The same descriptor number shows that the failed call did not swap the lock's file.
    EXPECT_EQ(lock.fd(), held_fd);
    EXPECT_TRUE(same_file(lock.fd()) && locked_by_another());

    // Releasing the lock lets the probe succeed, so the earlier refusals came from this lock and
    // not from another holder.
    lock.reset();
    EXPECT_FALSE(locked_by_another());
    ::unlink(path.c_str());
    EXPECT_EQ(::rmdir(dir.c_str()), 0);  // no temporary file left
}

TEST(FitsGzip, TaintRefusal) {
    auto taint = common::new_taint();
    // With a clear taint the check returns without throwing; an exception here would fail the
    // test, being outside the try block.
    fits::gz_writeback_taint_check(taint, "a.fits.gz");
    common::set_taint(taint);
    try {
        fits::gz_writeback_taint_check(taint, "a.fits.gz");
        FAIL();
    } catch (const common::OsError& e) {
        EXPECT_STREQ(e.what(),
                     "not writing back 'a.fits.gz': the file is in an indeterminate state after a mid-write I/O "
                     "failure, so its in-memory buffer may be inconsistent; the existing .gz on disk is left "
                     "unchanged \u2014 reopen to recover");
    }
}

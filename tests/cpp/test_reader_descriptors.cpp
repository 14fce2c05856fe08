// Reads of one file that run at the same time go through descriptors of
// their own: the same inode whatever its name now points to, a slot per
// concurrent burst, the file's own descriptor where no other can be had,
// and every extra descriptor closed with the storage.
#include <gtest/gtest.h>

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/reader_descriptors.h"
#include "common/storage.h"
#include "test_temp.h"

namespace {

size_t open_descriptor_count() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

std::string temp_file_with(const std::vector<uint8_t>& bytes) {
    std::string path;
    const int fd = make_temp_file("skyloom_readers_", path);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return path;
}

std::vector<uint8_t> pread_all(int fd, size_t n) {
    std::vector<uint8_t> out(n);
    EXPECT_EQ(::pread(fd, out.data(), n, 0), static_cast<ssize_t>(n));
    return out;
}

bool have_proc() { return ::access("/proc/self/fd", R_OK) == 0; }

}  // namespace

TEST(CommonReaderDescriptors, EachConcurrentClaimReadsTheSameInodeThroughItsOwnDescriptor) {
    if (!have_proc()) GTEST_SKIP() << "no /proc";
    const std::vector<uint8_t> first = {1, 2, 3, 4};
    const std::string path = temp_file_with(first);
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The name now points to another file: the extra descriptors still
    // read the one this descriptor has open.
    const std::string other = temp_file_with({9, 9, 9, 9});
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    {
        common::ReaderDescriptors readers(fd);
        const auto own = readers.claim();
        EXPECT_EQ(own.slot, 0u);
        EXPECT_EQ(own.fd, fd);  // a burst alone reads through the file's own
        std::vector<common::ReaderDescriptors::Claim> claims;
        for (unsigned k = 1; k <= common::ReaderDescriptors::kMaxExtra; ++k) {
            claims.push_back(readers.claim());
            EXPECT_EQ(claims.back().slot, k);
            EXPECT_NE(claims.back().fd, fd);
            EXPECT_EQ(pread_all(claims.back().fd, 4), first);
        }
        EXPECT_EQ(readers.open_extra_for_testing(), common::ReaderDescriptors::kMaxExtra);
        const auto none = readers.claim();  // every slot taken
        EXPECT_EQ(none.slot, common::ReaderDescriptors::kNoSlot);
        EXPECT_EQ(none.fd, fd);
        readers.release(none.slot);
        // A freed slot is the next one claimed, with the descriptor it had.
        const int third = claims[2].fd;
        readers.release(claims[2].slot);
        const auto again = readers.claim();
        EXPECT_EQ(again.slot, 3u);
        EXPECT_EQ(again.fd, third);
        // A write through the file's own descriptor is seen through the others.
        const uint8_t b = 42;
        ASSERT_EQ(::pwrite(fd, &b, 1, 0), 1);
        EXPECT_EQ(pread_all(again.fd, 4), (std::vector<uint8_t>{42, 2, 3, 4}));
        EXPECT_EQ(::write(again.fd, &b, 1), -1);  // opened for reading only
    }
    ::close(fd);
    ::unlink(path.c_str());
}

TEST(CommonReaderDescriptors, NotARegularFileReadsThroughItsOwnDescriptor) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const size_t before = open_descriptor_count();
    {
        common::ReaderDescriptors readers(p[0]);
        const auto a = readers.claim();
        const auto b = readers.claim();
        EXPECT_EQ(b.slot, 1u);
        EXPECT_EQ(a.fd, p[0]);
        EXPECT_EQ(b.fd, p[0]);  // a pipe opened again would be another reader of it
        EXPECT_EQ(readers.open_extra_for_testing(), 0u);
        EXPECT_EQ(open_descriptor_count(), before);
    }
    ::close(p[0]);
    ::close(p[1]);
}

TEST(CommonReaderDescriptors, StorageBurstsBesideAnotherReadThroughTheirOwnAndCloseThemWithTheStorage) {
    if (!have_proc()) GTEST_SKIP() << "no /proc";
    std::vector<uint8_t> bytes(5000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    const std::string path = temp_file_with(bytes);
    const size_t before = open_descriptor_count();
    auto slot = std::make_shared<common::StorageSlot>();
    *common::lock_file(slot) = common::Storage::from_fd(::open(path.c_str(), O_RDWR));
    ::unlink(path.c_str());  // read through the open inode, not the name
    {
        auto first = common::lock_file_shared(slot);  // held while the other thread reads
        std::vector<uint8_t> got(bytes.size()), vectored(bytes.size());
        std::thread other([&] {
            auto access = common::lock_file_shared(slot);
            const common::Storage& st = common::open_storage(access);
            st.read_exact_at(0, got);
            std::span<uint8_t> halves[] = {std::span<uint8_t>(vectored).first(100),
                                           std::span<uint8_t>(vectored).subspan(100)};
            st.read_exact_vectored_at(0, halves);
            EXPECT_EQ(st.len(), bytes.size());
            EXPECT_EQ(st.reader_descriptors_for_testing(), 1u);
        });
        other.join();
        EXPECT_EQ(got, bytes);
        EXPECT_EQ(vectored, bytes);
        EXPECT_EQ(open_descriptor_count(), before + 2);  // the file's own and one for the second burst
    }
    {
        // A write under the exclusive lock; a later burst through the
        // extra descriptor sees it.
        auto access = common::lock_file(slot);
        common::open_storage(access).write_all_at(1, std::vector<uint8_t>{0xEE});
    }
    {
        auto first = common::lock_file_shared(slot);
        uint8_t b = 0;
        std::thread other([&] {
            auto access = common::lock_file_shared(slot);
            common::open_storage(access).read_exact_at(1, std::span<uint8_t>(&b, 1));
        });
        other.join();
        EXPECT_EQ(b, 0xEE);
    }
    common::lock_file(slot)->reset();  // the file closes
    EXPECT_EQ(open_descriptor_count(), before);
}

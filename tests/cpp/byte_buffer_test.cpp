// The byte buffer's memory: the C library's allocator below 2 MiB; from there
// a mapping of its own, aligned to 2 MiB, that grows by mremap in place when
// the address space after it is free and moves its pages elsewhere when it
// is not. Each way is forced here by laying out the address space around the
// block; the test runs on one thread, so nothing maps in between.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "support/byte_buffer.hpp"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace {

using tavik::ByteBuffer;
namespace byte_block = tavik::byte_block;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kMapped = 2 * kMiB;  // where mappings begin, and their alignment

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

char pattern(std::size_t i) { return static_cast<char>((i * 131) ^ (i >> 11)); }

void fill(char* bytes, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) bytes[i] = pattern(i);
}

// The offset of the first byte that is not the pattern, or `size`.
std::size_t pattern_ends(const char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != pattern(i)) return i;
    }
    return size;
}

void append_pattern(ByteBuffer& buffer, std::size_t up_to) {
    std::string chunk;
    while (buffer.size() < up_to) {
        const std::size_t start = buffer.size();
        chunk.resize(std::min<std::size_t>(4099, up_to - start));
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(start + i);
        buffer.append(chunk);
    }
}

bool is_aligned(const void* address) {
    return reinterpret_cast<std::uintptr_t>(address) % kMapped == 0;
}

// Whether every page of [address, address + bytes) is mapped.
bool is_mapped(const void* address, std::size_t bytes) {
    std::vector<unsigned char> pages(bytes / page_size() + 1);
    return ::mincore(const_cast<void*>(address), bytes, pages.data()) == 0;
}

// Whether every page of [address, address + bytes) is in memory.
bool is_resident(const void* address, std::size_t bytes) {
    std::vector<unsigned char> pages((bytes + page_size() - 1) / page_size());
    if (::mincore(const_cast<void*>(address), bytes, pages.data()) != 0) return false;
    for (unsigned char page : pages) {
        if (!(page & 1)) return false;
    }
    return true;
}

// A block as the buffer maps one (aligned, readable and writable), with at
// least `free_after` bytes of free address space after it.
char* map_block(std::size_t capacity, std::size_t free_after) {
    const std::size_t reserved = capacity + free_after + kMapped;
    void* start =
        ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) return nullptr;
    auto* const base = static_cast<char*>(start);
    const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(base) % kMapped;
    char* const block = offset ? base + (kMapped - offset) : base;
    if (block != base) ::munmap(base, static_cast<std::size_t>(block - base));
    ::munmap(block + capacity, static_cast<std::size_t>(base + reserved - (block + capacity)));
    return block;
}

// A page of its own at `address`: false when that space is taken already.
// A kernel that would put the page elsewhere instead fails the test.
bool map_guard(char* address) {
    void* guard = ::mmap(address, page_size(), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (guard == MAP_FAILED) return false;
    if (guard != address) {
        ::munmap(guard, page_size());
        ADD_FAILURE() << "MAP_FIXED_NOREPLACE is not supported here";
        return false;
    }
    std::memset(address, 'g', page_size());
    return true;
}

bool guard_intact(const char* address) {
    for (std::size_t i = 0; i < page_size(); ++i) {
        if (address[i] != 'g') return false;
    }
    return true;
}

TEST(ByteBuffer, AllocatedBelowTwoMiBMappedAndAlignedFromThere) {
    ByteBuffer buffer(0);
    append_pattern(buffer, kMiB - 12345);
    EXPECT_EQ(buffer.capacity(), kMiB);
    EXPECT_EQ(pattern_ends(buffer.data(), buffer.size()), kMiB - 12345);

    // The growth to 2 MiB copies the allocator's block into a mapping.
    append_pattern(buffer, kMiB + 1);
    EXPECT_EQ(buffer.size(), kMiB + 1);
    EXPECT_EQ(buffer.capacity(), kMapped);
    EXPECT_EQ(buffer.capacity() % kMapped, 0u) << buffer.capacity();
    EXPECT_TRUE(is_aligned(buffer.data()));
    EXPECT_EQ(pattern_ends(buffer.data(), buffer.size()), buffer.size());

    // Then mapping to mapping, wherever the address space allows.
    append_pattern(buffer, 9 * kMiB + 7);
    EXPECT_EQ(buffer.size(), 9 * kMiB + 7);
    EXPECT_EQ(buffer.capacity() % kMapped, 0u) << buffer.capacity();
    EXPECT_TRUE(is_aligned(buffer.data()));
    EXPECT_EQ(pattern_ends(buffer.data(), buffer.size()), buffer.size());
}

TEST(ByteBlock, GrowsInPlaceWhenTheSpaceAfterIsFree) {
    char* const block = map_block(kMapped, 3 * kMapped);
    ASSERT_NE(block, nullptr);
    fill(block, 0, kMapped);
    auto* const grown = static_cast<char*>(byte_block::grow(block, kMapped, kMapped, 4 * kMapped));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown, block);
    EXPECT_EQ(pattern_ends(grown, kMapped), kMapped);
    fill(grown, kMapped, 4 * kMapped);  // the new part is there to write
    EXPECT_EQ(pattern_ends(grown, 4 * kMapped), 4 * kMapped);
    byte_block::release(grown, 4 * kMapped);
    EXPECT_FALSE(is_mapped(grown, page_size()));
}

TEST(ByteBlock, MovesItsPagesWhenTheSpaceAfterIsTaken) {
    char* const block = map_block(kMapped, page_size());
    ASSERT_NE(block, nullptr);
    ASSERT_TRUE(map_guard(block + kMapped));
    fill(block, 0, kMapped);
    auto* const grown = static_cast<char*>(byte_block::grow(block, kMapped, kMapped, 2 * kMapped));
    ASSERT_NE(grown, nullptr);
    EXPECT_NE(grown, block);
    EXPECT_TRUE(is_aligned(grown));
    EXPECT_EQ(pattern_ends(grown, kMapped), kMapped);
    fill(grown, kMapped, 2 * kMapped);
    EXPECT_EQ(pattern_ends(grown, 2 * kMapped), 2 * kMapped);
    EXPECT_TRUE(guard_intact(block + kMapped));
    EXPECT_FALSE(is_mapped(block, page_size())) << "the old place is still mapped";
    byte_block::release(grown, 2 * kMapped);
    ::munmap(block + kMapped, page_size());
}

TEST(ByteBuffer, MovesPastAMappingRightAfterIt) {
    ByteBuffer buffer(kMapped);
    ASSERT_EQ(buffer.capacity(), kMapped);
    ASSERT_TRUE(is_aligned(buffer.data()));
    append_pattern(buffer, kMapped);
    char* const old = buffer.data();
    const bool guarded = map_guard(old + kMapped);  // or the space was taken already
    append_pattern(buffer, kMapped + 100);
    EXPECT_NE(buffer.data(), old);
    EXPECT_TRUE(is_aligned(buffer.data()));
    EXPECT_EQ(buffer.size(), kMapped + 100);
    EXPECT_EQ(buffer.capacity(), 2 * kMapped);
    EXPECT_EQ(pattern_ends(buffer.data(), buffer.size()), buffer.size());
    if (guarded) {
        EXPECT_TRUE(guard_intact(old + kMapped));
        ::munmap(old + kMapped, page_size());
    }
}

TEST(ByteBlock, AFailedGrowthLeavesTheBlockAsItWas) {
    // More than a process's address space: every way of growing fails.
    constexpr std::size_t kTooMuch = std::size_t{1} << 47;
    char* const mapped = map_block(kMapped, 0);
    ASSERT_NE(mapped, nullptr);
    fill(mapped, 0, kMapped);
    EXPECT_EQ(byte_block::grow(mapped, kMapped, kMapped, kTooMuch), nullptr);
    EXPECT_EQ(pattern_ends(mapped, kMapped), kMapped);
    byte_block::release(mapped, kMapped);

    ByteBuffer buffer(0);
    append_pattern(buffer, 1000);
    const char* const data = buffer.data();
    const std::size_t capacity = buffer.capacity();
    EXPECT_THROW(buffer.reserve_more(kTooMuch), std::bad_alloc);
    EXPECT_EQ(buffer.data(), data);
    EXPECT_EQ(buffer.capacity(), capacity);
    EXPECT_EQ(pattern_ends(buffer.data(), buffer.size()), 1000u);
}

TEST(ByteBuffer, PrefaultProvidesTheWholePagesAhead) {
    void* probe =
        ::mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const bool accepted = ::madvise(probe, page_size(), MADV_POPULATE_WRITE) == 0;
    const bool populates = accepted && is_resident(probe, page_size());
    ::munmap(probe, page_size());
    if (!accepted) GTEST_SKIP() << "this kernel has no MADV_POPULATE_WRITE";
    // An emulator (qemu's user mode) accepts the advice and populates nothing.
    if (!populates) GTEST_SKIP() << "MADV_POPULATE_WRITE is accepted here but populates nothing";

    ByteBuffer buffer(8 * kMiB);
    buffer.append(std::string(100, 'x'));
    buffer.prefault(3 * kMiB);
    // From the page after the one in use to the last whole page of the range.
    const char* const from = buffer.data() + page_size();
    const std::size_t bytes = (100 + 3 * kMiB) / page_size() * page_size() - page_size();
    EXPECT_TRUE(is_resident(from, bytes));
}

}  // namespace

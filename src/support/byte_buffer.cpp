#include "support/byte_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it, which is harmless
#endif

namespace tavik::byte_block {
namespace {

// From this capacity on a block is a mapping of its own. Below it the C
// library's allocator serves it, and a growth copies at most this much.
constexpr std::size_t kMapped = std::size_t{2} << 20;  // also the huge page size

bool is_mapped(std::size_t capacity) noexcept { return capacity >= kMapped; }

// `bytes` (a multiple of kMapped) of fresh memory at a kMapped boundary, so
// that the kernel can back it with huge pages from the first touch on. On
// these machines a fault costs microseconds, and huge pages take 512 times fewer.
void* map_aligned(std::size_t bytes) noexcept {
    void* reserved = ::mmap(nullptr, bytes + kMapped, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(reserved);
    const std::uintptr_t aligned = (start + kMapped - 1) & ~(std::uintptr_t{kMapped} - 1);
    if (aligned != start) ::munmap(reserved, aligned - start);
    const std::size_t tail = kMapped - (aligned - start);
    if (tail) ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    void* block = reinterpret_cast<void*>(aligned);
    ::madvise(block, bytes, MADV_HUGEPAGE);  // only advice: without it, small pages serve
    return block;
}

}  // namespace

std::size_t next_capacity(std::size_t capacity, std::size_t needed) noexcept {
    std::size_t grown = capacity ? capacity : 16;
    while (grown < needed) {
        if (grown > (~std::size_t{0} >> 2)) return needed;  // doubling would overflow
        grown *= 2;
    }
    if (is_mapped(grown)) grown = (grown + kMapped - 1) & ~(kMapped - 1);
    return grown;
}

void* grow(void* block, std::size_t used, std::size_t capacity, std::size_t wanted) noexcept {
    if (!is_mapped(wanted)) return std::realloc(block, wanted);
    if (!is_mapped(capacity)) {
        void* mapped = map_aligned(wanted);
        if (!mapped) return nullptr;
        if (used) std::memcpy(mapped, block, used);
        std::free(block);
        return mapped;
    }
    // In place when the address space after the block is free; otherwise the
    // pages move (no bytes are copied) to a new aligned place.
    void* grown = ::mremap(block, capacity, wanted, 0);
    if (grown != MAP_FAILED) return grown;
    void* target = map_aligned(wanted);
    if (!target) return nullptr;
    grown = ::mremap(block, capacity, capacity, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (grown == MAP_FAILED) {
        ::munmap(target, wanted);
        return nullptr;
    }
    return grown;
}

void prefault(void* block, std::size_t capacity, std::size_t from, std::size_t bytes) noexcept {
    if (!is_mapped(capacity) || from >= capacity) return;
    if (bytes > capacity - from) bytes = capacity - from;
    // madvise wants a page-aligned start: the start rounds up to a page (the
    // page holding `from` may be in use already, and is then left as it is).
    // The end rounds down, so that only whole pages of the range are asked for.
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = (reinterpret_cast<std::uintptr_t>(block) + from + page - 1) & ~(page - 1);
    const auto stop = (reinterpret_cast<std::uintptr_t>(block) + from + bytes) & ~(page - 1);
    if (stop > start) ::madvise(reinterpret_cast<void*>(start), stop - start, MADV_POPULATE_WRITE);
}

void release(void* block, std::size_t capacity) noexcept {
    if (is_mapped(capacity)) {
        ::munmap(block, capacity);
    } else {
        std::free(block);
    }
}

}  // namespace tavik::byte_block

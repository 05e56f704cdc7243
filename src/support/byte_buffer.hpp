// A growable byte buffer appended to through a raw pointer: the collected
// output of the agent and the text the writer makes both live in one.
//
// Unlike std::string it never zero-fills the space it is about to overwrite,
// and a large buffer grows without copying: from 2 MiB on its memory is a
// mapping of its own, aligned to 2 MiB and marked for huge pages, that grows
// by remapping. Untouched capacity costs address space only, never memory.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace tavik {

namespace byte_block {
// Moves the block of `capacity` bytes, whose first `used` bytes matter, to a
// block of `wanted` bytes (more than `capacity`); `block` may be null when
// `capacity` is 0. Returns the new block, or null with the old one untouched
// when memory runs out.
void* grow(void* block, std::size_t used, std::size_t capacity, std::size_t wanted) noexcept;
void release(void* block, std::size_t capacity) noexcept;
// Asks the kernel to provide the memory of [from, from + bytes) of a block
// of `capacity` bytes now, rather than at the first writes into it; only
// advice, and only for the blocks that are mappings of their own.
void prefault(void* block, std::size_t capacity, std::size_t from, std::size_t bytes) noexcept;
// The capacity to grow to from `capacity` to hold at least `needed` bytes.
std::size_t next_capacity(std::size_t capacity, std::size_t needed) noexcept;
}  // namespace byte_block

class ByteBuffer {
public:
    explicit ByteBuffer(std::size_t initial_capacity = 128) {
        if (initial_capacity) grow_to(initial_capacity);
    }
    ~ByteBuffer() { byte_block::release(data_, capacity_); }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        return *this;
    }

    const char* data() const noexcept { return data_; }
    char* data() noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    std::string_view view() const noexcept { return {data_, size_}; }
    void clear() noexcept { size_ = 0; }

    // Room for at least `extra` more bytes; returns where they go.
    char* reserve_more(std::size_t extra) {
        if (capacity_ - size_ < extra) grow_to(size_ + extra);
        return data_ + size_;
    }

    // The memory for the next `bytes` bytes (within the capacity), provided
    // now: a reader of a pipe then takes no page faults while the pipe is locked.
    void prefault(std::size_t bytes) noexcept {
        byte_block::prefault(data_, capacity_, size_, bytes);
    }

    // Write cursor for hot loops: take cursor(), write below limit(), then set_cursor().
    char* cursor() noexcept { return data_ + size_; }
    char* limit() noexcept { return data_ + capacity_; }
    void set_cursor(char* position) noexcept { size_ = static_cast<std::size_t>(position - data_); }

    void append(char byte) {
        reserve_more(1)[0] = byte;
        ++size_;
    }
    void append(std::string_view bytes) {
        if (bytes.empty()) return;
        std::memcpy(reserve_more(bytes.size()), bytes.data(), bytes.size());
        size_ += bytes.size();
    }

private:
    void grow_to(std::size_t needed) {
        const std::size_t capacity = byte_block::next_capacity(capacity_, needed);
        void* grown = byte_block::grow(data_, size_, capacity_, capacity);
        if (!grown) throw std::bad_alloc();
        data_ = static_cast<char*>(grown);
        capacity_ = capacity;
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace tavik

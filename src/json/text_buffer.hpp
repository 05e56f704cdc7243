// A growable byte buffer that the writer appends to through a raw pointer.
// Unlike std::string it never zero-fills the space it is about to overwrite.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace tavik::json {

class TextBuffer {
public:
    explicit TextBuffer(std::size_t initial_capacity = 128) {
        if (initial_capacity) grow_to(initial_capacity);
    }
    ~TextBuffer() { std::free(data_); }
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    TextBuffer(TextBuffer&& other) noexcept
        : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }

    TextBuffer& operator=(TextBuffer&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        return *this;
    }

    const char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::string_view view() const noexcept { return {data_, size_}; }
    void clear() noexcept { size_ = 0; }

    // Room for at least `extra` more bytes; returns where they go.
    char* reserve_more(std::size_t extra) {
        if (capacity_ - size_ < extra) grow_to(size_ + extra);
        return data_ + size_;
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
        std::memcpy(reserve_more(bytes.size()), bytes.data(), bytes.size());
        size_ += bytes.size();
    }

private:
    void grow_to(std::size_t needed) {
        std::size_t capacity = capacity_ ? capacity_ : 16;
        while (capacity < needed) capacity = capacity * 2;
        void* grown = std::realloc(data_, capacity);
        if (!grown) throw std::bad_alloc();
        data_ = static_cast<char*>(grown);
        capacity_ = capacity;
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace tavik::json

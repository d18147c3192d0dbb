// One line's buffer for a read or an append: on the stack for usual line
// lengths, one malloc for longer ones, released on every path.
#ifndef TREL_LINE_BUFFER_H
#define TREL_LINE_BUFFER_H

#include <cstddef>
#include <cstdlib>

class LineBuffer {
public:
    explicit LineBuffer(size_t size) noexcept
        : data_(size <= sizeof stack_ ? stack_ : static_cast<unsigned char*>(std::malloc(size))) {}
    ~LineBuffer() {
        if (data_ != stack_) std::free(data_);
    }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    // Null when the allocation failed.
    unsigned char* get() const noexcept { return data_; }

private:
    unsigned char stack_[2048];
    unsigned char* data_;
};

#endif

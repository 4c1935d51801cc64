#pragma once
// The log view's text store: lines of UTF-8 in blocks, with no Qt in it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

/// Text lines stored as UTF-8 in blocks of up to `blockBytes` (a longer line
/// gets a block of its own), each block with the start of every line in it.
/// Appending goes into the last block and costs the same at the millionth
/// line as at the first and moves no line already held. Replacing a
/// range of lines splits at most two blocks and moves whole blocks in and
/// out, so an edit costs a block's bytes plus a pointer per block, whatever
/// the number of lines. Dropping lines from the front frees each block once
/// all its lines are gone.
class LogLines {
public:
    explicit LogLines(std::size_t blockBytes = std::size_t(1) << 18);
    ~LogLines();
    LogLines(LogLines&&) noexcept;
    LogLines& operator=(LogLines&&) noexcept;

    /// Adds one line; `utf8` holds no line break.
    void append(std::string_view utf8);
    std::size_t size() const { return count_; }
    /// Line `index` (< size()); valid until the next dropFront() or replace().
    std::string_view operator[](std::size_t index) const;
    /// The bytes of all lines together, without breaks.
    std::size_t bytes() const { return bytes_; }
    /// The bytes of lines [first, first + count) (first + count <= size()),
    /// without breaks; costs a step per block, not per line.
    std::size_t bytes(std::size_t first, std::size_t count) const;
    /// Calls `visit` with lines [first, first + count) in order, block by
    /// block: cheaper than indexing each of many lines.
    void forEach(std::size_t first, std::size_t count, const std::function<void(std::string_view)>& visit) const;

    /// Removes the first `count` lines (at most size()).
    void dropFront(std::size_t count);
    /// The number of lines dropFront() has removed so far: line `index` has
    /// been the `dropped() + index`-th line since the start, until a replace
    /// before it changes the count of lines.
    std::size_t dropped() const { return dropped_; }

    /// Puts the lines of `with` in place of lines [first, first + count)
    /// (first + count <= size()) and returns the lines taken out. Blocks are
    /// moved, not copied, both ways.
    LogLines replace(std::size_t first, std::size_t count, LogLines with);

private:
    struct Block;
    std::size_t blockOf(std::size_t index) const;
    std::size_t splitAt(std::size_t index);
    void mergeWithNext(std::size_t block);
    void renumberFrom(std::size_t block);
    // Calls `part(block, k, n)` for each run of lines [first, first + count)
    // within a block: its `n` lines from the block's `k`-th on.
    template <class Part>
    void walk(std::size_t first, std::size_t count, Part part) const;

    std::size_t blockBytes_;
    std::vector<std::unique_ptr<Block>> blocks_;
    std::unique_ptr<Block> spare_; // the last block freed, reused by the next one
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
    std::size_t dropped_ = 0;
};

#include "LogLines.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <string>

namespace {

// Lines a block holds at most, so that its line starts are reserved once.
constexpr std::size_t kBlockLines = 4096;

} // namespace

struct LogLines::Block {
    std::string text;                  // the lines back to back
    std::vector<std::uint32_t> starts; // where each line starts in `text`
    std::size_t dead = 0;              // leading lines already dropped (first block only)
    std::size_t base = 0;              // the number of the first live line since the start

    std::size_t live() const { return starts.size() - dead; }
    std::size_t end(std::size_t k) const { return k + 1 < starts.size() ? starts[k + 1] : text.size(); }
    std::string_view line(std::size_t k) const { return std::string_view(text).substr(starts[k], end(k) - starts[k]); }
    // Forgets the dropped lines for good, so the block can move elsewhere.
    void compact()
    {
        if (dead == 0)
            return;
        const std::uint32_t cut = starts[dead];
        text.erase(0, cut);
        starts.erase(starts.begin(), starts.begin() + std::ptrdiff_t(dead));
        for (std::uint32_t& start : starts)
            start -= cut;
        dead = 0;
    }
};

LogLines::LogLines(std::size_t blockBytes) : blockBytes_(std::max<std::size_t>(1, blockBytes)) {}
LogLines::~LogLines() = default;
LogLines::LogLines(LogLines&&) noexcept = default;
LogLines& LogLines::operator=(LogLines&&) noexcept = default;

void LogLines::append(std::string_view utf8)
{
    Block* tail = blocks_.empty() ? nullptr : blocks_.back().get();
    // A block left by replace() may have no room reserved: it is never grown.
    if (!tail || tail->text.size() + utf8.size() > std::min(blockBytes_, tail->text.capacity())
        || tail->starts.size() >= kBlockLines) {
        std::unique_ptr<Block> block = spare_ ? std::move(spare_) : std::make_unique<Block>();
        block->text.clear();
        block->starts.clear();
        block->dead = 0;
        block->text.reserve(std::max(blockBytes_, utf8.size()));
        block->starts.reserve(kBlockLines);
        block->base = dropped_ + count_;
        blocks_.push_back(std::move(block));
        tail = blocks_.back().get();
    }
    tail->starts.push_back(std::uint32_t(tail->text.size()));
    tail->text.append(utf8);
    ++count_;
    bytes_ += utf8.size();
}

std::size_t LogLines::blockOf(std::size_t index) const
{
    const std::size_t number = dropped_ + index;
    const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), number,
                                        [](std::size_t n, const std::unique_ptr<Block>& b) { return n < b->base; });
    return std::size_t(after - blocks_.begin()) - 1;
}

std::string_view LogLines::operator[](std::size_t index) const
{
    const Block& block = *blocks_[blockOf(index)];
    return block.line(block.dead + (dropped_ + index - block.base));
}

template <class Part>
void LogLines::walk(std::size_t first, std::size_t count, Part part) const
{
    if (count == 0)
        return;
    std::size_t b = blockOf(first);
    std::size_t k = blocks_[b]->dead + (dropped_ + first - blocks_[b]->base);
    for (;;) {
        const Block& block = *blocks_[b];
        const std::size_t n = std::min(count, block.starts.size() - k);
        part(block, k, n);
        count -= n;
        if (count == 0)
            return;
        k = blocks_[++b]->dead;
    }
}

std::size_t LogLines::bytes(std::size_t first, std::size_t count) const
{
    assert(first + count <= count_);
    std::size_t sum = 0;
    walk(first, count, [&](const Block& block, std::size_t k, std::size_t n) {
        sum += block.end(k + n - 1) - block.starts[k];
    });
    return sum;
}

void LogLines::forEach(std::size_t first, std::size_t count, const std::function<void(std::string_view)>& visit) const
{
    assert(first + count <= count_);
    walk(first, count, [&](const Block& block, std::size_t k, std::size_t n) {
        for (const std::size_t end = k + n; k < end; ++k)
            visit(block.line(k));
    });
}

void LogLines::dropFront(std::size_t count)
{
    count = std::min(count, count_);
    while (count > 0) {
        Block& front = *blocks_.front();
        const std::size_t take = std::min(count, front.live());
        bytes_ -= front.end(front.dead + take - 1) - front.starts[front.dead];
        front.dead += take;
        front.base += take;
        count_ -= take;
        dropped_ += take;
        count -= take;
        if (front.live() == 0) {
            // A block of the usual size is kept for the next one: at the
            // bound every append frees about what it takes.
            if (front.text.capacity() <= 2 * blockBytes_)
                spare_ = std::move(blocks_.front());
            blocks_.erase(blocks_.begin());
        }
    }
}

// Makes line `index` the first of a block; returns that block's position
// (blocks_.size() for index == size()).
std::size_t LogLines::splitAt(std::size_t index)
{
    if (index == count_)
        return blocks_.size();
    const std::size_t b = blockOf(index);
    Block& block = *blocks_[b];
    const std::size_t k = dropped_ + index - block.base;
    if (k == 0)
        return b;
    const std::size_t at = block.dead + k;
    auto rest = std::make_unique<Block>();
    rest->text.assign(block.text, block.starts[at]);
    rest->starts.reserve(block.starts.size() - at);
    for (std::size_t i = at; i < block.starts.size(); ++i)
        rest->starts.push_back(block.starts[i] - block.starts[at]);
    rest->base = block.base + k;
    block.text.resize(block.starts[at]);
    block.starts.resize(at);
    blocks_.insert(blocks_.begin() + std::ptrdiff_t(b + 1), std::move(rest));
    return b + 1;
}

// Joins block `b` and the next one where both fit in one block, so that edits
// do not leave ever more small blocks behind.
void LogLines::mergeWithNext(std::size_t b)
{
    if (b + 1 >= blocks_.size())
        return;
    Block& block = *blocks_[b];
    Block& next = *blocks_[b + 1];
    if (block.text.size() + next.text.size() > blockBytes_ || block.starts.size() + next.starts.size() > kBlockLines)
        return;
    next.compact();
    const auto offset = std::uint32_t(block.text.size());
    block.text += next.text;
    for (std::uint32_t start : next.starts)
        block.starts.push_back(start + offset);
    blocks_.erase(blocks_.begin() + std::ptrdiff_t(b + 1));
}

void LogLines::renumberFrom(std::size_t b)
{
    for (; b < blocks_.size(); ++b)
        blocks_[b]->base = b == 0 ? dropped_ : blocks_[b - 1]->base + blocks_[b - 1]->live();
}

LogLines LogLines::replace(std::size_t first, std::size_t count, LogLines with)
{
    assert(first + count <= count_);
    if (!blocks_.empty())
        blocks_.front()->compact(); // its base stays: it numbers the first live line
    const std::size_t from = splitAt(first);
    const std::size_t to = splitAt(first + count);

    LogLines removed(blockBytes_);
    removed.blocks_.assign(std::make_move_iterator(blocks_.begin() + std::ptrdiff_t(from)),
                           std::make_move_iterator(blocks_.begin() + std::ptrdiff_t(to)));
    blocks_.erase(blocks_.begin() + std::ptrdiff_t(from), blocks_.begin() + std::ptrdiff_t(to));
    for (const auto& block : removed.blocks_) {
        removed.count_ += block->live();
        removed.bytes_ += block->text.size();
    }
    removed.renumberFrom(0);

    const std::size_t added = with.blocks_.size();
    for (auto& block : with.blocks_)
        block->compact();
    blocks_.insert(blocks_.begin() + std::ptrdiff_t(from), std::make_move_iterator(with.blocks_.begin()),
                   std::make_move_iterator(with.blocks_.end()));
    count_ += with.count_ - removed.count_;
    bytes_ += with.bytes_ - removed.bytes_;
    with = LogLines(blockBytes_);
    renumberFrom(from);
    if (added > 0)
        mergeWithNext(from + added - 1); // the seam after the new lines ...
    if (from > 0)
        mergeWithNext(from - 1);         // ... and the one before them
    return removed;
}

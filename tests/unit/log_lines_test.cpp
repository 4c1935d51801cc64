// The log view's line store on its own: blocks, drops and replacements
// checked against a plain list of strings.

#include "LogLines.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct Chunking {
    const char* name;
    std::size_t blockBytes;
    std::vector<std::string> lines;
};

class StoresLinesAcrossBlocks : public testing::TestWithParam<Chunking> {};

// Lines that fill a block exactly, run past it, outgrow it or are empty at
// its edge all come back whole, also after many later appends and past the
// first block's line limit; a line read right after its append stays valid.
TEST_P(StoresLinesAcrossBlocks, EveryLineComesBackWhole)
{
    const Chunking& c = GetParam();
    LogLines store{c.blockBytes};
    std::vector<std::string> expected;
    std::vector<std::string_view> taken;
    for (int round = 0; round < 20000; ++round) {
        for (const std::string& line : c.lines) {
            expected.push_back(line + (round % 2 ? std::to_string(round) : std::string()));
            store.append(expected.back());
            taken.push_back(store[store.size() - 1]);
        }
    }
    ASSERT_EQ(store.size(), expected.size());
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(store[i], expected[i]) << i;
        ASSERT_EQ(taken[i], expected[i]) << i;
        bytes += expected[i].size();
    }
    EXPECT_EQ(store.bytes(), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, StoresLinesAcrossBlocks,
    testing::Values(Chunking{"FillsExactly", 4, {"ab", "cd", "ef", "gh"}},
                    Chunking{"SpillsOver", 5, {"abc", "def", "g", "hijk"}},
                    Chunking{"LongerThanABlock", 3, {"a", "bcdefgh", "i", "jklmnop"}},
                    Chunking{"EmptyAtTheEdges", 2, {"ab", "", "", "c", "", "de", ""}},
                    Chunking{"MultiByte", 6, {"ёж", "Ш", "абв", "x"}}),
    [](const testing::TestParamInfo<Chunking>& info) { return std::string(info.param.name); });

// Random appends, replacements and drops with small blocks, checked against a
// list of strings after each step: every line, the byte counts of the whole
// and of a random range, and the lines a walk over that range visits.
// Putting back what a replacement took out restores the lines.
TEST(LogLines, BehavesLikeAListOfStrings)
{
    LogLines store{16};
    std::vector<std::string> model;
    std::mt19937 random(13);
    const auto word = [&] { return std::string(random() % 12, char('a' + random() % 26)); };
    for (int step = 0; step < 3000; ++step) {
        const unsigned op = random() % 10;
        if (op < 4 || model.empty()) {
            model.push_back(word());
            store.append(model.back());
        } else if (op < 5) {
            const std::size_t count = random() % 3;
            store.dropFront(count);
            model.erase(model.begin(), model.begin() + std::ptrdiff_t(std::min(count, model.size())));
        } else {
            const std::size_t first = random() % (model.size() + 1);
            const std::size_t count = random() % (model.size() - first + 1);
            LogLines with{16};
            std::vector<std::string> added;
            for (unsigned i = random() % 5; i > 0; --i) {
                added.push_back(word());
                with.append(added.back());
            }
            const std::vector<std::string> before = model;
            LogLines removed = store.replace(first, count, std::move(with));
            ASSERT_EQ(removed.size(), count);
            model.erase(model.begin() + std::ptrdiff_t(first), model.begin() + std::ptrdiff_t(first + count));
            model.insert(model.begin() + std::ptrdiff_t(first), added.begin(), added.end());
            if (op == 9) { // and back again
                store.replace(first, added.size(), std::move(removed));
                model = before;
            }
        }
        ASSERT_EQ(store.size(), model.size());
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < model.size(); ++i) {
            ASSERT_EQ(store[i], model[i]) << "step " << step << ", line " << i;
            bytes += model[i].size();
        }
        ASSERT_EQ(store.bytes(), bytes);

        const std::size_t first = random() % (model.size() + 1);
        const std::size_t count = random() % (model.size() - first + 1);
        std::size_t rangeBytes = 0;
        for (std::size_t i = first; i < first + count; ++i)
            rangeBytes += model[i].size();
        ASSERT_EQ(store.bytes(first, count), rangeBytes) << "step " << step;
        std::vector<std::string> visited;
        store.forEach(first, count, [&](std::string_view line) { visited.emplace_back(line); });
        ASSERT_EQ(visited, std::vector<std::string>(model.begin() + std::ptrdiff_t(first),
                                                    model.begin() + std::ptrdiff_t(first + count)))
            << "step " << step;
    }
}

} // namespace

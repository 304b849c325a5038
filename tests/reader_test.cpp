// Splitting a command into tokens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/grammar.h"
#include "service/reader.h"

namespace {

// Checks command splitting and the service name rule directly, without starting a process; split
// takes its text by value, so split_command gets a writable buffer of its own, and copies the
// tokens into strings before that buffer goes.
std::vector<std::string>
split(std::string text)
{
    char *tokens[MAX_TOKENS];
    int count = split_command(text.data(), tokens);
    return std::vector<std::string>(tokens, tokens + count);
}

using Tokens = std::vector<std::string>;

// Tabs and carriage returns stay inside their token, blank text gives a count of zero, and of five
// words the last two are dropped, not joined to the third.
TEST(SplitCommand, OnlySpacesSeparateAndAtMostThreeTokensAreKept)
{
    struct {
        const char *text;
        Tokens tokens;
    } cases[] = {
        {"spawn A B", {"spawn", "A", "B"}},
        {"  kill   A  ", {"kill", "A"}},
        {"", {}},
        {"     ", {}},
        {"one two three four five", {"one", "two", "three"}},
        {"spawn\tA B", {"spawn\tA", "B"}},
        {"kill A\r", {"kill", "A\r"}},
        {"killall", {"killall"}},
        {"exchange_foundone A B", {"exchange_foundone", "A", "B"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split(c.text), c.tokens);
    }
}

TEST(ServiceName, OneToFifteenBytesWithoutSlash)
{
    EXPECT_TRUE(valid_service_name("A"));
    EXPECT_TRUE(valid_service_name("ABCDEFGHIJKLMNO"));
    // Dots get no special treatment: two bytes without a slash pass.
    EXPECT_TRUE(valid_service_name(".."));
    EXPECT_FALSE(valid_service_name(""));
    // Sixteen letters, one more than the longest name accepted above.
    EXPECT_FALSE(valid_service_name("ABCDEFGHIJKLMNOP"));
    EXPECT_FALSE(valid_service_name("a/b"));
    EXPECT_FALSE(valid_service_name("/"));
}

} // namespace

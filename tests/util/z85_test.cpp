/*
 * Checks Z85 encoding, invoke keys and the text helpers for broken UTF-8 and Unicode white space.
 */
#include <gtest/gtest.h>

#include "util/text.h"
#include "util/z85.h"

using namespace orlenta;

TEST(Z85, EncodesTheReferenceVector) {
    const unsigned char hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    // Five characters for each four bytes, so eight bytes give ten.
    EXPECT_EQ(z85_encode(hello), "HelloWorld");
}

TEST(Z85, InvokeKeysAreTwentyCharactersAndFresh) {
    const auto a = make_invoke_key();
    const auto b = make_invoke_key();
    EXPECT_EQ(a.size(), 20u);
    EXPECT_NE(a, b);
}

TEST(Text, LossyUtf8AndUnicodeTrim) {
    // The final C3 starts a sequence that never ends, so U+FFFD replaces it.
    EXPECT_EQ(utf8_lossy("za\xC5\xBC\xC3"), "za\xC5\xBC\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");  // one mark for a cut sequence
    EXPECT_EQ(utf8_lossy("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(trim_unicode("\xC2\xA0 \t Lecznica \xE3\x80\x80"), "Lecznica");
    EXPECT_EQ(trim_unicode(" \xE2\x80\x83 "), "");
}

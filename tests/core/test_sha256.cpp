#include <gtest/gtest.h>

#include <string>

#include "velora/core/sha256.hpp"
#include "velora/io/connect_in_memory.hpp"

namespace velora {
namespace {

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Every length around the block and padding boundaries, and several blocks: the accelerated and
// the portable implementation agree with each other and with DuckDB's sha256.
TEST(Sha256Hex, AgreesWithDuckDBAndThePortableFormAtEveryLength) {
  Connection con = io::connect_in_memory();
  std::string text;
  for (size_t length = 0; length <= 300; ++length) {
    const std::string expected = std::get<std::string>(con.query_value("SELECT sha256(?)", {Value{text}}));
    EXPECT_EQ(sha256_hex(text), expected) << "length " << length;
    std::string portable(SHA256_HEX_LENGTH, '\0');
    detail::sha256_hex_portable(text, portable.data());
    EXPECT_EQ(portable, expected) << "length " << length;
    text.push_back(static_cast<char>('a' + length % 26));
  }
}

}  // namespace
}  // namespace velora

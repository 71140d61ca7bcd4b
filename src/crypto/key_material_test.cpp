// SPDX-License-Identifier: MIT
#include "crypto/key_material.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks the rebuilding of key and IV against the hex settings of the build and from small
// hand-made tables whose result can be worked out by eye. Decoded bytes are turned back into hex
// text here, so that whole keys can be compared as strings. The tests own the buffers they get and
// free them. The last test covers the two digit helpers by themselves.
std::string to_hex(const unsigned char* bytes, int length) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < length; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return hex;
}

std::string lower(std::string text) {
  // tolower expects a value in the range of unsigned char, so a negative char has to be converted
  // first.
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(KeyMaterial, RebuildsTheConfiguredKeyAndIvOnEveryCall) {
  // Two runs, because the digits are drawn in random order and the tables must still serve a
  // second call.
  for (int run = 0; run < 2; ++run) {
    unsigned char* key = nullptr;
    unsigned char* iv = nullptr;
    ASSERT_EQ(build_key_material(&key, &iv), 0);
    EXPECT_EQ(to_hex(key, key_length), lower(TEST_KEY_HEX));
    EXPECT_EQ(to_hex(iv, iv_length), lower(TEST_IV_HEX));
    // A zero byte follows the decoded bytes.
    EXPECT_EQ(key[key_length], 0);
    EXPECT_EQ(iv[iv_length], 0);
    free(key);
    free(iv);
  }
}

TEST(KeyMaterial, PositionZeroIsStoredAs255AndUnlistedPositionsDecodeAsZero) {
  unsigned char key_table[16][key_position_cells] = {};
  unsigned char iv_table[16][iv_position_cells] = {};
  // Key text "a" at 0 and 63, "5" at 1: bytes a5 .. 0a (unlisted characters decode as 0).
  key_table[10][1] = 255;
  key_table[10][2] = 63;
  key_table[5][1] = 1;
  // IV text: "f" at position 0 only, the row's list ending at its last cell.
  iv_table[15][1] = 255;
  unsigned char* key = nullptr;
  unsigned char* iv = nullptr;
  ASSERT_EQ(build_key_material_from_tables(key_table, iv_table, &key, &iv), 0);
  EXPECT_EQ(key[0], 0xa5);
  for (int i = 1; i < 31; ++i) EXPECT_EQ(key[i], 0) << i;
  // Characters 62 and 63 make byte 31: 62 is unlisted and gives 0, 63 is 'a'.
  EXPECT_EQ(key[31], 0x0a);
  EXPECT_EQ(iv[0], 0xf0);
  EXPECT_EQ(iv[iv_length], 0);
  // The tables passed in are left as they were.
  EXPECT_EQ(key_table[10][0], 0);
  EXPECT_EQ(key_table[10][1], 255);
  free(key);
  free(iv);
}

TEST(KeyMaterial, FullRowsHold63And31Positions) {
  unsigned char key_table[16][key_position_cells] = {};
  unsigned char iv_table[16][iv_position_cells] = {};
  // No cell after the first is left zero, so the count has to stop at the end of the row. Position
  // 0 no longer fits and goes to another digit's row.
  for (int cell = 1; cell < key_position_cells; ++cell) key_table[1][cell] = static_cast<unsigned char>(cell);
  key_table[2][1] = 255;
  for (int cell = 1; cell < iv_position_cells; ++cell) iv_table[3][cell] = static_cast<unsigned char>(cell);
  iv_table[4][1] = 255;
  unsigned char* key = nullptr;
  unsigned char* iv = nullptr;
  ASSERT_EQ(build_key_material_from_tables(key_table, iv_table, &key, &iv), 0);
  EXPECT_EQ(to_hex(key, key_length), "2" + std::string(63, '1'));
  EXPECT_EQ(to_hex(iv, iv_length), "4" + std::string(31, '3'));
  free(key);
  free(iv);
}

TEST(KeyMaterial, HexHelpers) {
  struct Case {
    unsigned char value;
    unsigned char character;
  };
  const Case cases[] = {{0, '0'}, {9, '9'}, {10, 'a'}, {15, 'f'}};
  for (const Case& c : cases) {
    EXPECT_EQ(hex_digit_char(c.value), c.character);
    EXPECT_EQ(hex_nibble(c.character), c.value);
  }
  EXPECT_EQ(hex_digit_char(16), 0xFF);
  EXPECT_EQ(hex_digit_char(255), 0xFF);
  // Upper case is accepted when reading but not produced by hex_digit_char, so it stands outside
  // the two-way cases above.
  EXPECT_EQ(hex_nibble('A'), 10);
  EXPECT_EQ(hex_nibble('F'), 15);
  // Anything else comes back unchanged.
  for (unsigned char c : {'g', 'G', 'x', '\0', '/', ':', '@', '`'}) EXPECT_EQ(hex_nibble(c), c);
}

}  // namespace
